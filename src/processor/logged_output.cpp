/*
 * Judges an earlier job's output folder by comparing two lists: the paths its export-log entries
 * name and the files found on disk. The first loop checks each entry against the disk and notes
 * which folders may hold HLS or DASH segments. The second walks the disk files, looks for
 * renditions the log does not name and collects the files it accounts for. The folder is whole
 * only when neither direction finds a mismatch.
 */
#include "processor/logged_output.h"

#include <sys/stat.h>

#include <set>

#include "base/filepath.h"
#include "base/strings.h"

namespace tidemill::processor {

namespace {

// For "/out/j/720p/a.ts" this gives "/out/j/720p"; a path without a slash gives an empty string.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsDir(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

}  // namespace

LoggedOutput InspectLoggedOutput(const storage::Storage& storage, const models::JobId& job_id,
                                 const std::vector<const models::ExportLog*>& entries) {
  LoggedOutput out;
  const std::string dir = storage.GetOutputPath(job_id);
  if (!IsDir(dir)) return out;
  out.folder = true;
  auto listing = storage.ListFiles(dir);
  // A folder that cannot be listed is reported as existing but not whole, with no files.
  if (!listing) return out;
  const std::set<std::string> present(listing->begin(), listing->end());
  // The trailing slash keeps a sibling with a longer name out: "/out/j1/" does not match
  // "/out/j10/a.mp4".
  const std::string prefix = dir + "/";
  const std::string master = prefix + "master.m3u8";

  std::set<std::string> named;
  std::set<std::string> ts_dirs;
  std::set<std::string> m4s_dirs;
  // Without entries nothing vouches for the folder, so it starts as missing and can never come out
  // whole.
  bool missing = entries.empty();
  bool hls = false;
  for (const auto* e : entries) {
    const std::string& path = e->output_path;
    // An entry naming a file outside this job's folder is not this folder's.
    if (!str::HasPrefix(path, prefix) || filepath::Clean(path) != path) {
      missing = true;
      continue;
    }
    named.insert(path);
    if (!present.contains(path)) missing = true;
    if (e->format == "hls") {
      hls = true;
      ts_dirs.insert(DirOf(path));
    } else if (e->format == "dash") {
      m4s_dirs.insert(DirOf(path));
    }
  }
  if (hls && !present.contains(master)) missing = true;

  bool stray = false;
  for (const auto& path : *listing) {
    // Lower case is used only to spot renditions, so an unlogged "X.MP4" still counts as a stray.
    // The segment tests below compare the path as it is.
    const std::string lower = str::ToLower(path);
    const bool rendition = str::HasSuffix(lower, ".mp4") || str::HasSuffix(lower, ".mpd") ||
                           (str::HasSuffix(lower, ".m3u8") && path != master);
    if (rendition && !named.contains(path)) stray = true;
    // Files are collected even when the folder turns out not to be whole. A segment counts only in
    // the same folder as a logged playlist or manifest of its own kind.
    const bool logged = named.contains(path) || (hls && path == master) ||
                        (str::HasSuffix(path, ".ts") && ts_dirs.contains(DirOf(path))) ||
                        (str::HasSuffix(path, ".m4s") && m4s_dirs.contains(DirOf(path)));
    if (logged) out.files.push_back(path);
  }
  out.whole = !missing && !stray;
  return out;
}

}  // namespace tidemill::processor
