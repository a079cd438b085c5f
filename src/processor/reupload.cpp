// Re-upload of a job's outputs, document upload to a title and removal of a
// job's outputs.
#include "processor/processor.h"

namespace tidemill::processor {

std::string Processor::OutputPathForJob(std::string_view /*job_id*/) const { return ""; }

Status Processor::JobOutputReusable(std::string_view /*job_id*/) { return Fail(Error("not implemented")); }

Result<vantyr::DocumentUploadResult> Processor::UploadDocumentFile(const Context& /*ctx*/,
                                                                   const std::string& /*file_path*/,
                                                                   std::string_view /*title_uuid*/,
                                                                   std::string_view /*token*/,
                                                                   std::string_view /*app_id*/,
                                                                   std::function<void(double percent)> /*progress*/) {
  return Fail(Error("Vantyr client not initialized"));
}

Status Processor::ReuploadJobWithMetadata(std::string_view /*job_id*/, std::string_view /*token*/,
                                          const std::map<std::string, std::string>& /*metadata*/,
                                          std::string_view /*record_id*/, std::string_view /*app_id*/) {
  return Fail(Error("not implemented"));
}

Status Processor::RemoveJob(std::string_view /*job_id*/) { return Fail(Error("not implemented")); }

}  // namespace tidemill::processor
