// Small helpers of the caption run that belong to the title library: the
// elapsed-time text shown on a long caption item, and the plain copy of a
// track's caption folder beside a job's renditions.
//
// Thread-safety: formatCaptionElapsed is pure; copyDir touches only the two
// folders it is given, so concurrent copies of different folders are safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace tidemill::titles {

// The duration rounded to the nearest second: "59s", "1m", "2m", "1h",
// "1h 2m" (whole minutes and hours, the rest dropped).
std::string formatCaptionElapsed(std::chrono::nanoseconds elapsed);

// Copies every entry of `source` that is not a folder into `target`
// (created with its parents), in listing order: same name, created or
// truncated with mode 0666 before the umask. Sub-folders are skipped. The
// first error is returned at once; files copied before it stay (one it
// cut short does not: see copyFile).
[[nodiscard]] Status copyDir(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tidemill::titles
