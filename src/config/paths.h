// Storage paths and folder creation. Every configured storage path becomes
// one absolute, clean path here; Windows-style paths are refused with an
// operator sentence; folders are created without ever hanging the caller on
// a network share that stopped answering; and an unreachable place (a
// warning for the operator) is told apart from a real failure.
//
// Thread-safety: every function may be called from any thread. The set of
// folder creations in progress is process-wide and guarded by its own mutex,
// which is never held while a folder is created.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tidemill::config {

class Config;

// The bound of every folder creation the service makes.
inline constexpr std::chrono::milliseconds kMkdirTimeout{5000};

// Creates a folder with its parents (mode 0755). The default is
// files::MkdirAll; tests pass a function that hangs or fails. A creation
// that timed out goes on after its caller has returned, so the function must
// own (or share) everything it uses.
using MkdirFunc = std::function<Status(const std::string& dir)>;

// How folders are created: the wait bound and the creating function (empty:
// files::MkdirAll with mode 0755).
struct DirOptions {
  std::chrono::milliseconds timeout = kMkdirTimeout;
  MkdirFunc mkdir;
};

// Turns a configured path into an absolute, clean one: surrounding blanks and
// one pair of enclosing quotes dropped, Windows network and drive-letter
// paths refused, "." and ".." resolved lexically, a relative path joined to
// the working folder. "~" and environment variables are not expanded.
Result<std::string> AbsStoragePath(std::string_view p);
// As above with an explicit working folder (absolute) in place of the
// process's own.
Result<std::string> AbsStoragePath(std::string_view p, std::string_view working_dir);

// True when the failure means the place cannot be reached now (a time-out,
// a missing file or folder, a network, device or mount fault) rather than
// that it is broken. Only the error itself is inspected for a time-out or a
// missing path, not the causes it wraps; the text is searched as a whole.
bool IsPathUnavailable(const Error& err);

// The payload of an UnavailablePathError: the folder that could not be
// reached and the cause.
struct UnavailablePathError : Error::Payload {
  UnavailablePathError(std::string p, Error e) : path(std::move(p)), err(std::move(e)) {}
  std::string path;
  Error err;
};

// An error whose text is "<path> is not reachable (<cause>). Connect the
// network drive or mount, then try again." and whose cause is `cause`; it
// carries an UnavailablePathError payload.
Error NewUnavailablePathError(std::string path, const Error& cause);
// The payload when `err` or an error it wraps is an UnavailablePathError.
const UnavailablePathError* AsUnavailablePathError(const Error& err);
inline bool IsUnavailablePathError(const Error& err) { return AsUnavailablePathError(err) != nullptr; }

// Creates `dir` with its parents but waits at most `timeout`; then fails
// with "timed out waiting for <dir>". The creation runs on a thread of its
// own and, when the wait times out, goes on in the background until the
// operating system answers. At most one creation of the same text runs at a
// time: a caller that finds one running shares its result, waiting no longer
// than its own time-out nor past the bound of the caller that started it; a
// creation that has already overrun that bound fails every later caller at
// once with the time-out text.
Status mkdirAllWithin(const std::string& dir, std::chrono::milliseconds timeout);
// An empty `mkdir` is files::MkdirAll (mode 0755).
Status mkdirAllWithin(const std::string& dir, std::chrono::milliseconds timeout, const MkdirFunc& mkdir);

// Creates the service's folders in order (data folder, scratch folder,
// titles root, its ".queues", the data folder's "uploads", "outputs" and
// "temp", the ingest folder) and replaces the configuration's path warnings
// with one sentence per unreachable folder. Any other failure stops at that
// folder with "failed to create directory <dir>: <cause>"; the warnings
// gathered so far are stored all the same.
Status EnsureDirectories(Config* cfg);
Status EnsureDirectories(Config* cfg, const DirOptions& opts);

// The key under which EnsureDirectories remembers an unreachable place.
std::string volumeKey(std::string_view dir);

// The drop folder: `ingest_path` unchanged when it is not blank, else the
// folder "input" of `local_path`.
std::string DropInputPath(std::string_view ingest_path, std::string_view local_path);

}  // namespace tidemill::config
