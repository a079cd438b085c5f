/*
 * Decides job questions from plain values: which statuses are active, when a progress figure is
 * stored or dropped, how far a nested run has come, and whether a job can be uploaded again. The
 * functions keep no state and take no locks, so callers pass in the stored progress and elapsed
 * time.
 */
#include "processor/job.h"

#include <algorithm>

namespace tidemill::processor {

namespace {
constexpr auto kThrottleWindow = std::chrono::milliseconds(300);
constexpr double kThrottleStep = 0.25;
}  // namespace

bool IsActiveStatus(std::string_view status) {
  return status == models::kJobPending || status == models::kJobRetrying || status == models::kJobUploading ||
         status == models::kJobProcessing;
}

bool StoresProcessingProgress(double stored, double next, std::chrono::nanoseconds since_update) {
  return stored == 0 || next - stored > kThrottleStep || since_update > kThrottleWindow || next >= 100;
}

// Dropping needs both a small step and a recent update; a first value or 100 always gets through.
bool DropsUploadProgress(double stored, double next, std::chrono::nanoseconds since_update) {
  return stored > 0 && next - stored < kThrottleStep && since_update < kThrottleWindow && next < 100;
}

std::string AfterLastSlash(std::string_view path) {
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Input 1 of 2, level 0 of 2, step 1 of 2 at 50 percent is 5.5 of 8 parts, 68.75. Indexes count
// from zero.
double JobProgress(int64_t input, int64_t inputs, int64_t level, int64_t levels, int64_t step, int64_t steps,
                   double percent) {
  inputs = std::max<int64_t>(inputs, 1);
  levels = std::max<int64_t>(levels, 1);
  steps = std::max<int64_t>(steps, 1);
  const double parts = static_cast<double>(inputs * levels * steps);
  const double done = static_cast<double>((input * levels + level) * steps + step);
  const double p = std::clamp(percent, 0.0, 100.0) / 100.0;
  return std::clamp((done + p) / parts * 100.0, 0.0, 100.0);
}

bool ReadyForReupload(std::string_view status, double progress, bool has_files) {
  if (status == models::kJobCompleted || status == models::kJobUploading || status == models::kJobFailed) {
    return progress >= 100 || has_files;
  }
  if (status == models::kJobPending || status == models::kJobRetrying || status == models::kJobProcessing ||
      status == models::kJobCancelled) {
    return false;
  }
  return progress >= 100;
}

}  // namespace tidemill::processor
