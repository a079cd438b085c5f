// What is known about one job at one moment, as the job API shows it and the
// queue workers follow it. Plain value; encoded to the API's JSON only at the
// route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "models/job.h"

namespace tidemill::processor {

struct JobSnapshot {
  std::string id{};
  std::string status{};
  double progress = 0;
  std::string error{};
  Time created_at{};
  Time updated_at{};
  Time started_at{};
  Time completed_at{};
  std::string current_file{};
  std::string current_quality{};
  std::string current_operation{};
  int64_t retry_count = 0;
  int64_t max_retries = 0;
  std::vector<models::OutputFile> output_files{};
  std::string upload_status{};
  double upload_progress = 0;
  int64_t uploaded_files = 0;
  int64_t total_files = 0;
  std::string upload_error{};
  // The media-record entries of the run; shown only when set.
  std::string remote_media_id{};
  std::string media_record_status{};
  std::string media_record_error{};
  std::optional<double> duration_seconds{};
  std::optional<double> processing_duration_seconds{};
  // A job of an earlier run of the service, known from the export log and
  // its output folder: it shows its preset and file name instead of the run
  // and upload fields, which it does not know.
  bool from_export_log = false;
  std::string preset{};
  std::string file_name{};
};

// The job API's object of a snapshot.
json::Json SnapshotJson(const JobSnapshot& s);

}  // namespace tidemill::processor
