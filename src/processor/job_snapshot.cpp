/*
 * Turns a job snapshot into the API's JSON object by filling a sorted map and converting it at the
 * end. The snapshot's from_export_log flag picks one of two key sets: a short one for a job known
 * only from the log, a full one with run and upload fields otherwise. The two durations are
 * handled after that choice, so either kind of job can show them. The function reads nothing but
 * the snapshot, so it needs no lock.
 */
#include "processor/job_snapshot.h"

#include <map>

namespace tidemill::processor {

json::Json SnapshotJson(const JobSnapshot& s) {
  using json::Json;
  // Keys in byte order: the documented form of a job in the API.
  std::map<std::string, Json> m;
  m["id"] = s.id;
  m["status"] = s.status;
  if (s.from_export_log) {
    // A logged job leaves the error key out when there is no error, whereas the other branch
    // writes it even when empty.
    if (!s.error.empty()) m["error"] = s.error;
    // Such a job is over: its progress is the whole number 100.
    m["progress"] = static_cast<int64_t>(s.progress);
    m["created_at"] = json::ToJson(s.created_at);
    m["updated_at"] = json::ToJson(s.updated_at);
    m["completed_at"] = json::ToJson(s.completed_at);
    m["preset"] = s.preset;
    m["file_name"] = s.file_name;
    m["output_files"] = Json::array();
  } else {
    m["progress"] = s.progress;
    m["error"] = s.error;
    m["created_at"] = json::ToJson(s.created_at);
    m["updated_at"] = json::ToJson(s.updated_at);
    m["started_at"] = json::ToJson(s.started_at);
    m["completed_at"] = json::ToJson(s.completed_at);
    m["current_file"] = s.current_file;
    m["current_quality"] = s.current_quality;
    m["current_operation"] = s.current_operation;
    m["retry_count"] = s.retry_count;
    m["max_retries"] = s.max_retries;
    m["output_files"] = json::ToJson(s.output_files);  // null while none
    m["upload_status"] = s.upload_status;
    m["upload_progress"] = s.upload_progress;
    m["uploaded_files"] = s.uploaded_files;
    m["total_files"] = s.total_files;
    m["upload_error"] = s.upload_error;
    // The media-record keys are absent rather than empty until the run has set them, so a client
    // must test for their presence.
    if (!s.remote_media_id.empty()) m["remote_media_id"] = s.remote_media_id;
    if (!s.media_record_status.empty()) m["media_record_status"] = s.media_record_status;
    if (!s.media_record_error.empty()) m["media_record_error"] = s.media_record_error;
  }
  // An unset duration drops its key, while a duration of 0 that was set is still written.
  if (s.duration_seconds) m["duration_seconds"] = *s.duration_seconds;
  if (s.processing_duration_seconds) m["processing_duration_seconds"] = *s.processing_duration_seconds;
  return json::ToJson(m);
}

}  // namespace tidemill::processor
