/*
 * Turns job ids from the path, query text and JSON bodies into calls on the server's processor or
 * its ffmpeg service, and the results into one JSON answer per request. Each handler returns as
 * soon as it has written an error, so a later step can rely on the earlier checks having passed.
 * Re-upload and removal go further than the other job actions: they parse the id and look up the
 * job's status before they act. The jobapi helpers read a body and check an input path;
 * extractMetadata runs them in that order before it probes the file.
 */
#include "api/job_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "api/job_routes_internal.h"
#include "api/server.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/time.h"
#include "ffmpeg/ffmpeg.h"
#include "models/job_id.h"
#include "processor/processor.h"

namespace tidemill::api {

namespace jobapi {

// The body is read up to kMaxJSONBody, tested for blankness, then parsed. Extra text after a
// complete value is not an error: for {"a":1} xyz the first parse fails with kAfterValue, and the
// second sees only the part before the reported offset, so the caller gets {"a":1}.
Result<json::Document> ReadJSONBody(http::RequestContext& c) {
  auto body = c.Body(kMaxJSONBody);
  if (!body) return Fail(body.error());
  std::string_view text = *body;
  // These four characters are the whitespace JSON allows, so a body of only blanks or newlines
  // counts as empty too. The separate kEmpty kind lets a caller tell "no body" from a malformed
  // one.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(Error("request body is empty", Error::Kind::kEmpty));
  auto doc = json::ParseDocument(text);
  if (doc) return doc;
  const auto* syntax = doc.error().FindPayload<json::SyntaxError>();
  // An error without a SyntaxError payload has no fault or offset to examine, so it goes back
  // unchanged.
  if (syntax == nullptr) return doc;
  if (syntax->fault == json::SyntaxError::kEndsEarly) return Fail(Error::Invalid("JSON body cut short"));
  // A stream reader stops after the first value; what follows is not read.
  if (syntax->fault == json::SyntaxError::kAfterValue) return json::ParseDocument(text.substr(0, syntax->offset));
  return doc;
}

// An absent key and an explicit null both give false. Values such as false, 0 and "" give true,
// since only null is tested.
bool HasValue(const json::Json& root, std::string_view key) {
  const json::Json* v = json::FindMember(root, key);
  return v != nullptr && !v->is_null();
}

// Returns the path in absolute, normalised form, and that same form is what gets checked. With
// /srv as the working directory, "in/../a.mp4" becomes "/srv/a.mp4". Normalising works on the text
// alone and does not look at the disk.
Result<std::string> CheckInputFile(const std::string& path) {
  if (path.empty()) return Fail(Error::Invalid("input path is empty"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Error::Invalid(fmt::format("input path {} cannot be resolved: {}", path, ec.message())));
  abs = abs.lexically_normal();
  struct stat sb;
  // stat follows symbolic links, so a link to a regular file passes and the type test below
  // applies to the link's target.
  if (::stat(abs.c_str(), &sb) != 0) {
    return Fail(Error::Invalid(fmt::format("input file not found: {}", path)));
  }
  if (!S_ISREG(sb.st_mode)) return Fail(Error::Invalid(fmt::format("input path is not a regular file: {}", path)));
  return abs.string();
}

}  // namespace jobapi

using jobapi::CheckInputFile;
using jobapi::ReadJSONBody;

namespace {

void NotFound(http::RequestContext& c) { ErrorAnswer(c, 404, "Job not found"); }

struct MetadataRequest {
  static constexpr const char* kTypeName = "MetadataRequest";
  std::string input_path;
  template <class V>
  void Fields(V& v) {
    v("input_path", input_path);
  }
};

}  // namespace

void getJobStatus(Server& s, http::RequestContext& c) {
  // A lookup failure of whatever cause is answered as 404.
  auto status = s.processor()->GetDetailedJobStatus(c.Param("id"));
  if (!status) return NotFound(c);
  c.JSON(200, processor::SnapshotJson(*status));
}

void listJobs(Server& s, http::RequestContext& c) {
  auto jobs = s.processor()->ListJobs();
  if (!jobs) {
    ErrorAnswer(c, 500, "Failed to list jobs");
    return;
  }
  c.JSON(200, json::Json{{"jobs", json::ToJson(*jobs)}});
}

void debugJobs(Server& s, http::RequestContext& c) {
  auto jobs = s.processor()->ListJobs();
  if (!jobs) {
    s.logger()->error("Failed to list jobs: {}", jobs.error().what());
    ErrorAnswer(c, 500, "Failed to list jobs");
    return;
  }
  // Rows become an array only once there is a job to add, so with no jobs the answer holds "jobs":
  // null and "total_jobs": 0, not an empty array.
  json::Json rows = nullptr;
  for (const auto& j : *jobs) {
    if (rows.is_null()) rows = json::Json::array();
    rows.push_back(json::Json{{"created_at", json::ToJson(j.created_at)},
                              {"error", j.error},
                              {"id", j.id},
                              {"progress", j.progress},
                              {"status", j.status},
                              {"updated_at", json::ToJson(j.updated_at)}});
  }
  c.JSON(200, json::Json{{"jobs", rows}, {"total_jobs", jobs->size()}});
}

// Consults no service, so it shows that requests are being answered, not that the processor is
// working.
void healthCheck(Server&, http::RequestContext& c) {
  c.JSON(200, json::Json{{"capabilities", json::Json{{"browser_auth", true}}},
                         {"status", "healthy"},
                         {"timestamp", Time::Now().UTC().Format()}});
}

void extractMetadata(Server& s, http::RequestContext& c) {
  auto doc = ReadJSONBody(c);
  if (!doc) return ErrorAnswer(c, 400, doc.error().what());
  MetadataRequest req;
  if (auto st = doc->Decode(req); !st) return ErrorAnswer(c, 400, st.error().what());
  // Tested before CheckInputFile, which would refuse an empty path too but with its own wording
  // instead of the required-field message.
  if (req.input_path.empty()) return ErrorAnswer(c, 400, json::RequiredFieldError("MetadataRequest", "InputPath"));
  auto path = CheckInputFile(req.input_path);
  if (!path) return ErrorAnswer(c, 400, path.error().what());
  // The background context is not tied to the request, so the probe is not cancelled through it
  // when the client goes away.
  auto media = s.ffmpeg().ExtractMetadata(Context::Background(), *path);
  if (!media) {
    s.logger()->error("Failed to extract metadata: {}", media.error().what());
    ErrorAnswer(c, 500, "Failed to extract metadata");
    return;
  }
  c.JSON(200, json::ToJson(*media));
}

void cancelJobHandler(Server& s, http::RequestContext& c) {
  const std::string id = c.Param("id");
  // The processor alone decides whether the id exists and the job can be cancelled; each refusal
  // is a 400 carrying its text, not a 404.
  if (auto st = s.processor()->CancelJob(id); !st) {
    s.logger()->error("Failed to cancel job {}: {}", id, st.error().what());
    return ErrorAnswer(c, 400, st.error().what());
  }
  c.JSON(200, json::Json{{"message", "Job cancelled successfully"}});
}

void retryJobHandler(Server& s, http::RequestContext& c) {
  const std::string id = c.Param("id");
  if (auto st = s.processor()->RetryJob(id); !st) {
    s.logger()->error("Failed to retry job {}: {}", id, st.error().what());
    return ErrorAnswer(c, 400, st.error().what());
  }
  c.JSON(200, json::Json{{"message", "Job retry started successfully"}});
}

void deleteJobHandler(Server& s, http::RequestContext& c) {
  const std::string id = c.Param("id");
  // Only the exact text "true" asks for the files to go as well; "1", "TRUE" or a missing
  // parameter passes false.
  if (auto st = s.processor()->DeleteJob(id, c.Query("delete_files") == "true"); !st) {
    s.logger()->error("Failed to delete job {}: {}", id, st.error().what());
    return ErrorAnswer(c, 400, st.error().what());
  }
  c.JSON(200, json::Json{{"message", "Job deleted successfully"}});
}

void reuploadJob(Server& s, http::RequestContext& c) {
  const std::string text = c.Param("id");
  // Ids name folders: text that is no job id is no job.
  auto id = models::JobId::Parse(text);
  if (!id) return NotFound(c);
  auto status = s.processor()->GetDetailedJobStatus(*id);
  if (!status) return NotFound(c);
  // Tested after the lookup, so an unknown job answers 404 and a known but unfinished one 400.
  if (status->status != models::kJobCompleted) return ErrorAnswer(c, 400, "Job must be completed to reupload");
  // Whether there is whole output to publish is the processor's to find:
  // a job known only from the export log lists no output files, and one
  // rebuilt from its folder lists only its MP4 files. Output that is missing
  // or not whole answers as a job without output files.
  const std::string token = http::getAuthTokenFromRequest(c);
  if (auto st = s.processor()->ReuploadJobWithMetadata(*id, token, {}, "", ""); !st) {
    s.logger()->error("Failed to reupload job {}: {}", text, st.error().what());
    // Missing or partial output is answered as 400; other failures give a general 500, with the
    // detail kept in the log.
    if (processor::IsOutputNotWhole(st.error())) return ErrorAnswer(c, 400, "No output files found for this job");
    ErrorAnswer(c, 500, "Failed to reupload job");
    return;
  }
  c.JSON(200, json::Json{{"message", "Reupload started successfully"}});
}

// Unlike deleteJobHandler, this accepts only completed jobs and takes no delete_files choice.
void removeJob(Server& s, http::RequestContext& c) {
  const std::string text = c.Param("id");
  auto id = models::JobId::Parse(text);
  if (!id) return NotFound(c);
  auto status = s.processor()->GetDetailedJobStatus(*id);
  if (!status) return NotFound(c);
  if (status->status != models::kJobCompleted) return ErrorAnswer(c, 400, "Job must be completed to remove");
  // The error is logged before its kind is examined, so the log holds the cause for both the 400
  // and the 500 answer.
  if (auto st = s.processor()->RemoveJob(*id); !st) {
    s.logger()->error("Failed to remove job {}: {}", text, st.error().what());
    // A job of an earlier run whose logged files are gone: nothing removed.
    if (st.error().IsNotFound()) return ErrorAnswer(c, 400, st.error().what());
    ErrorAnswer(c, 500, "Failed to remove job");
    return;
  }
  c.JSON(200, json::Json{{"message", "Job and files removed successfully"}});
}

}  // namespace tidemill::api
