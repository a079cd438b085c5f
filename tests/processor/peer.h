// Reaches job records and steps of the processor that the public operations
// never hand out, for the processor's tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "processor/processor.h"
#include "support/job_id.h"

namespace tidemill::processor {

class ProcessorTestPeer {
 public:
  static void SetOutputFiles(Processor& p, const std::string& id, std::vector<models::OutputFile> files) {
    MutexLock lock(p.jobs_mu_);
    auto job = p.FindJob(id);
    ASSERT_TRUE(job);
    Job& j = *job;
    j.mu.AssertHeld();
    j.output_files = std::move(files);
  }

  // Puts a job into the table as a finished run left it, without running it.
  static void AddJob(Processor& p, models::TranscodeRequest request, std::string status, double progress,
                     std::map<std::string, std::vector<models::OutputFile>> streaming,
                     std::vector<models::OutputFile> outputs = {}) {
    models::JobId id = testing::Jid(request.id);
    auto job = std::make_shared<Job>(p.jobs_mu_, std::move(id), std::move(request), Context::WithCancel(p.root_ctx_));
    MutexLock lock(p.jobs_mu_);
    Job& j = *job;
    j.mu.AssertHeld();
    j.status = std::move(status);
    j.progress = progress;
    j.streaming_files = std::move(streaming);
    j.output_files = std::move(outputs);
    p.jobs_.emplace(j.id, job);
  }

  // Changes the request of a job in the table.
  static void EditRequest(Processor& p, const std::string& id,
                          const std::function<void(models::TranscodeRequest&)>& edit) {
    MutexLock lock(p.jobs_mu_);
    auto job = p.FindJob(id);
    ASSERT_TRUE(job);
    Job& j = *job;
    j.mu.AssertHeld();
    edit(j.request);
  }

  // Adds files to a job's streaming lists.
  static void AddStreamingFiles(Processor& p, const std::string& id, const std::string& quality,
                                const std::vector<models::OutputFile>& files) {
    MutexLock lock(p.jobs_mu_);
    auto job = p.FindJob(id);
    ASSERT_TRUE(job);
    Job& j = *job;
    j.mu.AssertHeld();
    auto& list = j.streaming_files[quality];
    list.insert(list.end(), files.begin(), files.end());
  }

  // The upload step on its own, as a re-upload runs it (not inside a run).
  static Status Upload(Processor& p, const std::string& id, const std::vector<models::OutputFile>& files = {}) {
    Processor::JobPtr job;
    Context ctx;
    {
      ReaderLock lock(p.jobs_mu_);
      job = p.FindJob(id);
      if (!job) return Fail("no such job");
      Job& j = *job;
      j.mu.AssertHeld();
      ctx = j.ctx;
    }
    return p.uploadToS3(job, ctx, files, /*in_run=*/false);
  }

  static std::map<std::string, std::string> Metadata(Processor& p, const std::string& id) {
    ReaderLock lock(p.jobs_mu_);
    auto job = p.FindJob(id);
    if (!job) return {};
    Job& j = *job;
    j.mu.AssertHeld();
    return j.metadata;
  }

  static Time CompletedAt(Processor& p, const std::string& id) {
    ReaderLock lock(p.jobs_mu_);
    auto job = p.FindJob(id);
    if (!job) return Time();
    Job& j = *job;
    j.mu.AssertHeld();
    return j.completed_at;
  }

  // The output and streaming lists of a job of the table.
  struct JobFiles {
    std::vector<models::OutputFile> outputs;
    std::map<std::string, std::vector<models::OutputFile>> streaming;
  };
  static JobFiles Files(Processor& p, const std::string& id) {
    ReaderLock lock(p.jobs_mu_);
    auto job = p.FindJob(id);
    if (!job) return {};
    Job& j = *job;
    j.mu.AssertHeld();
    return {j.output_files, j.streaming_files};
  }

  // The folder's files as a fresh record of `id` would list them.
  static Result<JobFiles> LoadOutputFiles(Processor& p, const std::string& id) {
    Job job(p.jobs_mu_, testing::Jid(id), models::TranscodeRequest{}, Context());
    if (auto st = p.loadOutputFilesIntoJob(job); !st) return Fail(st.error());
    ReaderLock lock(p.jobs_mu_);
    job.mu.AssertHeld();
    return JobFiles{job.output_files, job.streaming_files};
  }

  // Loads the folder's files into a job of the table, as a re-upload of a
  // job with empty lists does.
  static Status LoadOutputFilesInto(Processor& p, const std::string& id) {
    Processor::JobPtr job;
    {
      ReaderLock lock(p.jobs_mu_);
      job = p.FindJob(id);
    }
    if (!job) return Fail("no such job");
    return p.loadOutputFilesIntoJob(*job);
  }

  static models::TranscodeRequest RequestOf(Processor& p, const std::string& id) {
    ReaderLock lock(p.jobs_mu_);
    auto job = p.FindJob(id);
    if (!job) return {};
    Job& j = *job;
    j.mu.AssertHeld();
    return j.request;
  }

  static bool ReuploadRunning(Processor& p, const std::string& id) {
    ReaderLock lock(p.jobs_mu_);
    auto job = p.FindJob(id);
    if (!job) return false;
    Job& j = *job;
    j.mu.AssertHeld();
    return j.reupload_running;
  }

  static bool InTable(Processor& p, const std::string& id) {
    ReaderLock lock(p.jobs_mu_);
    return p.FindJob(id) != nullptr;
  }
};

}  // namespace tidemill::processor
