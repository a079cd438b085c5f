// What a racing process does to a name between a check of it and its use:
// the file is taken aside and the name becomes a symbolic link, or another
// thing that is no regular file. Tests do it at a seam (base/seam.h).
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace tidemill::testing {

enum class SwapTo { kLink, kFolder, kPipe };

// Moves the file at `name` into the folder `aside` (created; on the same
// file system) and puts `to` in its place: a link to `target`, an empty
// folder, or a FIFO.
inline void SwapName(const std::filesystem::path& name, const std::filesystem::path& aside, SwapTo to,
                     const std::filesystem::path& target = {}) {
  std::filesystem::create_directories(aside);
  std::filesystem::rename(name, aside / name.filename());
  switch (to) {
    case SwapTo::kLink: std::filesystem::create_symlink(target, name); break;
    case SwapTo::kFolder: std::filesystem::create_directory(name); break;
    case SwapTo::kPipe: (void)::mkfifo(name.c_str(), 0644); break;
  }
}

}  // namespace tidemill::testing
