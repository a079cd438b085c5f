// The path rules of the app reset: which folders it empties, which it
// refuses to touch, and how it re-creates the service's folders afterwards.
// The reset itself (App::resetLocalApp) stops the title services around
// the wipe.
//
// A folder is refused when it is the file-system root, the user's home
// folder, a well-known personal or system folder ("Documents", "Home", ...)
// directly in the root, the home folder or the home folder's parent, or the
// service's working folder or one of its ancestors. Every folder of a wipe is
// checked before anything is removed, so a refused folder leaves all of them
// untouched.
//
// Thread-safety: the functions keep no state; they may run on any thread.
// The home and working folders are passed in (HostPaths), never read from
// the process's environment behind the caller's back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tidemill::config {
class Config;
}  // namespace tidemill::config

namespace tidemill::app {

// The folders the reset rules are judged against: the user's home folder
// ("" when unknown) and the service's working folder (absolute).
struct HostPaths {
  std::string home;
  std::string working_dir;
};
// The process's own: $HOME (else the password database's entry) and the
// current working folder.
HostPaths ProcessHostPaths();

// The answer of a successful reset.
struct AppResetResult {
  static constexpr const char* kTypeName = "appResetResult";
  bool reset = false;
  bool ingest_kept = false;  // the ingest folder lay outside the emptied folders

  template <class V>
  void Fields(V& v) {
    v("reset", reset);
    v("ingest_kept", ingest_kept);
  }
};

// Empties the titles root, the data folder and the scratch folder, in this
// order, after checking all three with unsafeResetPath; then re-creates the
// service's folders (mode 0755). Returns whether the ingest folder was kept
// (it lies outside all three). Errors: "config is required", "refusing to
// reset <path>", those of removeDirContents, "failed to recreate <path>: <cause>".
Result<bool> wipeLocalAppData(const config::Config* cfg, const HostPaths& host);

// Removes everything inside `dir` (blank: nothing to do; missing: nothing
// to do), in name order, and keeps the folder. Errors: "refusing to reset
// <path>", "reset path is not a directory: <path>", "failed to remove <path>: <cause>".
Status removeDirContents(std::string_view dir, const HostPaths& host);

// Whether the reset must never empty `abs` (see the file comment).
bool unsafeResetPath(std::string_view abs, const HostPaths& host);

// Whether `child` (made absolute against the working folder) is one of
// `parents` or lies inside one; blank parents are skipped. Lexical only: no
// symbolic link is resolved.
bool pathInsideAny(std::string_view child, const std::vector<std::string>& parents, const HostPaths& host);

}  // namespace tidemill::app
