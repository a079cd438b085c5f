#include "base/filepath.h"
#include "config/paths.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/config.h"

namespace tidemill::config {

namespace {

std::string TrimPathQuotes(std::string s) {
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    return str::TrimSpace(std::string_view(s).substr(1, s.size() - 2));
  }
  return s;
}

bool IsASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool LooksLikeWindowsPath(std::string_view s) {
  if (s.size() < 2) return false;
  if (s.starts_with("\\\\") || s.starts_with("//")) return true;
  return s[1] == ':' && IsASCIILetter(s[0]);
}

Result<std::string> ProcessWorkingDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return Fail(Error::FromErrno(errno, "getwd"));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> AbsStoragePathWith(std::string_view p, const std::function<Result<std::string>()>& working_dir) {
  std::string s = TrimPathQuotes(str::TrimSpace(p));
  if (s.empty()) return Fail(Error::Invalid("path is required"));
  if (LooksLikeWindowsPath(s)) {
    return Fail(Error::Invalid(fmt::format(
        "Windows network paths such as {} are not a Linux folder. Mount the share and choose that folder, "
        "for example /mnt/share or a GVFS path under /run/user",
        s)));
  }
  std::string cleaned = filepath::Clean(s);
  if (cleaned.starts_with('/')) return cleaned;
  auto wd = working_dir();
  if (!wd) return Fail(Error::Wrap(fmt::format("could not resolve {}", p), wd.error()));
  return filepath::Join(*wd, cleaned);
}

// --- bounded folder creation ---------------------------------------------

// One creation in progress. `deadline` is the bound of the caller that
// started it: until then others may wait for its result, after it nobody
// does. The result is written once, under `mu`.
struct Flight {
  explicit Flight(std::chrono::steady_clock::time_point d) : deadline(d) {}
  const std::chrono::steady_clock::time_point deadline;
  Mutex mu;
  std::condition_variable done;
  std::optional<Status> result TM_GUARDED_BY(mu);
};

// The in-flight set and its mutex. Allocated once and never destroyed: a
// creation stuck on a dead share may still be running while the process
// exits, and it must find these alive when the operating system answers.
struct Registry {
  Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> in_flight TM_GUARDED_BY(mu);
};

Registry& Flights() {
  static Registry* registry = new Registry();
  return *registry;
}

Status RunMkdir(const MkdirFunc& mkdir, const std::string& dir) {
  try {
    if (mkdir) return mkdir(dir);
    return files::MkdirAll(dir, 0755);
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("mkdir {}: {}", dir, e.what()), Error::Kind::kIO));
  } catch (...) {
    return Fail(Error(fmt::format("mkdir {}: unknown failure", dir), Error::Kind::kIO));
  }
}

}  // namespace

Result<std::string> AbsStoragePath(std::string_view p) { return AbsStoragePathWith(p, ProcessWorkingDir); }

Result<std::string> AbsStoragePath(std::string_view p, std::string_view working_dir) {
  return AbsStoragePathWith(p, [&]() -> Result<std::string> { return std::string(working_dir); });
}

bool IsPathUnavailable(const Error& err) {
  // Only the error itself, or the system error that it carries as a path
  // error, speaks for a time-out or a missing path; the causes it wraps are
  // judged by the text alone.
  const int e = err.sys_errno();
  if (e == ETIMEDOUT || e == ENOENT) return true;
  if (err.cause() == nullptr && (err.kind() == Error::Kind::kTimeout || err.kind() == Error::Kind::kNotFound)) {
    return true;
  }
  static constexpr std::string_view kPhrases[] = {
      "timed out waiting",
      "network",
      "not ready",
      "unreachable",
      "no such host",
      "host is down",
      "stale file handle",
      "input/output error",
      "device not configured",
      "not connected",
      "the system cannot find the path",
      "the network path was not found",
      "the specified network name",
      "no connection",
  };
  const std::string text = str::ToLower(err.what());
  for (std::string_view phrase : kPhrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Error NewUnavailablePathError(std::string path, const Error& cause) {
  std::string text = fmt::format(
      "{} is not reachable ({}). Connect the network drive or mount, then try again.", path, cause.what());
  auto payload = std::make_shared<const UnavailablePathError>(std::move(path), cause);
  return Error::WrapText(std::move(text), cause).WithPayload(std::move(payload));
}

const UnavailablePathError* AsUnavailablePathError(const Error& err) {
  return err.FindPayload<UnavailablePathError>();
}

Status mkdirAllWithin(const std::string& dir, std::chrono::milliseconds timeout) {
  return mkdirAllWithin(dir, timeout, MkdirFunc());
}

Status mkdirAllWithin(const std::string& dir, std::chrono::milliseconds timeout, const MkdirFunc& mkdir) {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + timeout;
  auto timed_out = [&] { return Fail(Error(fmt::format("timed out waiting for {}", dir), Error::Kind::kTimeout)); };
  Registry& reg = Flights();
  std::shared_ptr<Flight> flight;
  {
    MutexLock lock(reg.mu);
    if (auto it = reg.in_flight.find(dir); it != reg.in_flight.end()) {
      // Never a second creation of the same folder. Waiting for the running
      // one makes sense only while it is within its own bound: once it has
      // overrun, the share hangs, and every caller would pay its full wait.
      if (now >= it->second->deadline) return timed_out();
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>(deadline);
      reg.in_flight.emplace(dir, flight);
      try {
        // Detached on purpose: a creation on a dead share cannot be
        // interrupted, and nobody may wait for it longer than the time-out.
        // The thread owns copies of everything it touches (the folder text,
        // the function, the flight) and the registry is never destroyed.
        std::thread([dir, mkdir, flight]() {
          Status st = RunMkdir(mkdir, dir);
          {
            Registry& r = Flights();
            MutexLock guard(r.mu);
            if (auto it = r.in_flight.find(dir); it != r.in_flight.end() && it->second == flight) {
              r.in_flight.erase(it);
            }
          }
          MutexLock guard(flight->mu);
          flight->result = std::move(st);
          flight->done.notify_all();
        }).detach();
      } catch (const std::exception& e) {
        reg.in_flight.erase(dir);
        return Fail(Error(fmt::format("mkdir {}: cannot start: {}", dir, e.what()), Error::Kind::kIO));
      }
    }
  }
  CondLock lock(flight->mu);
  const bool answered = lock.WaitUntil(flight->done, std::min(deadline, flight->deadline), [&] {
    flight->mu.AssertHeld();
    return flight->result.has_value();
  });
  if (!answered) return timed_out();
  return *flight->result;
}

std::string volumeKey(std::string_view dir) { return std::string(dir); }

Status EnsureDirectories(Config* cfg) { return EnsureDirectories(cfg, DirOptions{}); }

Status EnsureDirectories(Config* cfg, const DirOptions& opts) {
  if (cfg == nullptr) return Fail(Error::Invalid("config is required"));

  auto below = [](const std::string& base, std::string_view name) {
    // No base folder means no folder below it (rather than one in the
    // working folder).
    return str::TrimSpace(base).empty() ? std::string() : filepath::Join(base, name);
  };
  const std::string& data = cfg->storage.local_path;
  const std::vector<std::string> dirs = {
      data,
      cfg->processing.temp_dir,
      cfg->titles_root,
      below(cfg->titles_root, ".queues"),
      below(data, "uploads"),
      below(data, "outputs"),
      below(data, "temp"),
      cfg->IngestPath(),
  };

  std::vector<std::string> warnings;
  std::set<std::string> unreachable;
  Status result = Ok();
  for (const std::string& raw : dirs) {
    const std::string dir = str::TrimSpace(raw);
    if (dir.empty()) continue;
    const std::string key = volumeKey(dir);
    if (unreachable.contains(key)) continue;
    Status st = mkdirAllWithin(dir, opts.timeout, opts.mkdir);
    if (st) continue;
    const Error& err = st.error();
    if (IsPathUnavailable(err)) {
      warnings.push_back(fmt::format(
          "{} is not reachable ({}). Connect the network drive or mount, then try again.", dir, err.what()));
      unreachable.insert(key);
      continue;
    }
    result = Fail(Error::Wrap(fmt::format("failed to create directory {}", dir), err));
    break;
  }
  cfg->SetPathWarnings(std::move(warnings));
  return result;
}

std::string DropInputPath(std::string_view ingest_path, std::string_view local_path) {
  if (!str::TrimSpace(ingest_path).empty()) return std::string(ingest_path);
  return filepath::Join(local_path, "input");
}

}  // namespace tidemill::config
