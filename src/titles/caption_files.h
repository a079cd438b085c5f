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

// Copies every regular file of `source` into `target` (created with its
// parents), in listing order: same name, same permissions, replacing what
// was there. Sub-folders and links are skipped. The first error is
// returned at once; files copied before it stay (one it cut short does
// not: see copyFile).
[[nodiscard]] Status copyDir(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tidemill::titles
