/*
 * Turns job, upload and track state into the short texts and yes/no answers that queue workers act
 * on or show. The functions keep no state and do not call one another, so they may be used in any
 * order. Paths are compared as text, without looking at the disk.
 */
#include "queues/worker_util.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/strings.h"

namespace tidemill::queues {

std::string RelativePath(std::string_view base, std::string_view path) {
  const std::filesystem::path from(filepath::Clean(base));
  const std::filesystem::path to(filepath::Clean(path));
  // A relative and an absolute path have no lexical relation.
  if (from.is_absolute() != to.is_absolute()) return std::string();
  // The result may climb: from /a/b to /a/c it is ../c, and equal paths give a single dot.
  return to.lexically_relative(from).string();
}

std::string MediaRecordError(const processor::JobSnapshot& status) {
  // The order sets the precedence: the media record's own error wins over the upload error, and
  // the fixed text covers a job that reported neither.
  if (!status.media_record_error.empty()) return status.media_record_error;
  if (!status.upload_error.empty()) return status.upload_error;
  return "Vantyr media record was not created";
}

bool IsLive(const std::string& status) {
  return status == models::kQueuePending || status == models::kQueueProcessing;
}

bool queueProgressChanged(double prev_progress, double next_progress, std::string_view prev_op,
                          std::string_view next_op) {
  if (prev_op != next_op) return true;
  // With the operation unchanged, 10.0 to 10.2 is no change but 10.0 to 10.25 is; a fall in
  // progress alone does not count.
  if (next_progress - prev_progress >= 0.25) return true;
  // The first sign of progress counts however small, such as 0 to 0.01.
  return prev_progress == 0 && next_progress > 0;
}

std::string describeUploadOperation(std::string_view upload_status, int64_t uploaded, int64_t total) {
  const std::string status = str::ToLower(upload_status);
  if (status == "failed") return "Upload failed";
  if (status == "pending") return "Preparing upload";
  if (status == "uploaded" || status == "completed") return "Upload complete";
  if (total > 0) return fmt::format("Uploading files ({}/{})", uploaded, total);
  return status == "uploading" ? "Uploading to S3" : "Uploading";
}

std::optional<models::TitleTrack> FindTrack(const models::TitleProjectMetadata& project, std::string_view id) {
  const models::TitleTrack* track = project.FindTrack(id);
  // Hands out a copy, so the result does not depend on how long the project lives.
  return track ? std::optional(*track) : std::nullopt;
}

std::string trackTitleOrFilename(const models::TitleTrack& track) {
  // An empty title is blank too, since all_of holds for an empty range. The unsigned char
  // parameter keeps isspace defined for bytes above 127.
  const bool blank = std::all_of(track.title.begin(), track.title.end(),
                                 [](unsigned char c) { return std::isspace(c) != 0; });
  return blank ? track.source_filename : track.title;
}

}  // namespace tidemill::queues
