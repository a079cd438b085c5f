#include "app/app_reset.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/config.h"
#include "processor/processor.h"
#include "titles/manager.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"

namespace tidemill::app {

namespace {

// The absolute, cleaned form of `p`: as it is when it starts with "/", else
// joined to the given working folder.
Result<std::string> AbsAgainst(std::string_view p, const HostPaths& host) {
  if (p.starts_with('/')) return filepath::Clean(p);
  if (host.working_dir.empty()) return Fail(Error("getwd: working folder unknown"));
  return filepath::Clean(filepath::Join(host.working_dir, p));
}

std::string Parent(const std::string& clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string Base(const std::string& clean) {
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// `inner` is `outer` or lies below it (both clean and absolute).
bool IsSameOrBelow(const std::string& inner, const std::string& outer) {
  if (inner == outer || outer == "/") return true;
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace

HostPaths ProcessHostPaths() {
  HostPaths host;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    host.home = home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    host.home = pw->pw_dir;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) host.working_dir = cwd.string();
  return host;
}

bool unsafeResetPath(std::string_view abs, const HostPaths& host) {
  const std::string clean = filepath::Clean(abs);
  if (clean == "/" || clean == ".") return true;
  const std::string home = host.home.empty() ? std::string() : filepath::Clean(host.home);
  if (!home.empty() && clean == home) return true;
  // Emptying the folder the service runs in (or one holding it) would take
  // the service's own files with it.
  if (!host.working_dir.empty() && clean.starts_with('/') && IsSameOrBelow(filepath::Clean(host.working_dir), clean)) {
    return true;
  }
  static constexpr std::array<std::string_view, 8> kGuarded = {"Documents", "Desktop", "Downloads", "Pictures",
                                                               "Movies",    "Music",   "Users",     "home"};
  if (std::find(kGuarded.begin(), kGuarded.end(), Base(clean)) == kGuarded.end()) return false;
  const std::string parent = Parent(clean);
  if (parent == "/") return true;
  return !home.empty() && (parent == home || parent == Parent(home));
}

bool pathInsideAny(std::string_view child, const std::vector<std::string>& parents, const HostPaths& host) {
  auto abs_child = AbsAgainst(child, host);
  if (!abs_child) return false;
  for (const auto& p : parents) {
    std::string trimmed = str::TrimSpace(p);
    if (trimmed.empty()) continue;
    auto abs_parent = AbsAgainst(trimmed, host);
    if (!abs_parent) continue;
    if (IsSameOrBelow(*abs_child, *abs_parent)) return true;
  }
  return false;
}

Status removeDirContents(std::string_view dir, const HostPaths& host) {
  std::string trimmed = str::TrimSpace(dir);
  if (trimmed.empty()) return Ok();
  auto abs = AbsAgainst(trimmed, host);
  if (!abs) return Fail(abs.error());
  if (unsafeResetPath(*abs, host)) return Fail(Error::Invalid(fmt::format("refusing to reset {}", *abs)));

  struct stat st{};
  if (::stat(abs->c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno(errno, "stat", *abs));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::Invalid(fmt::format("reset path is not a directory: {}", *abs)));

  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*abs, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Error::FromErrno(ec.value(), "open", *abs));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = filepath::Join(*abs, name);
    std::filesystem::remove_all(path, ec);
    if (ec) return FailWrap(fmt::format("failed to remove {}", name), Error::FromErrno(ec.value(), "unlinkat", path));
  }
  return Ok();
}

Result<bool> wipeLocalAppData(const config::Config* cfg, const HostPaths& host) {
  if (cfg == nullptr) return Fail(Error::Invalid("config is required"));
  const std::vector<std::string> emptied = {cfg->titles_root, cfg->storage.local_path, cfg->processing.temp_dir};

  // Every folder is judged before the first one is touched: a refused
  // scratch folder must not leave the titles and data folders already gone.
  for (const auto& dir : emptied) {
    std::string trimmed = str::TrimSpace(dir);
    if (trimmed.empty()) continue;
    auto abs = AbsAgainst(trimmed, host);
    if (!abs) return Fail(abs.error());
    if (unsafeResetPath(*abs, host)) return Fail(Error::Invalid(fmt::format("refusing to reset {}", *abs)));
  }
  for (const auto& dir : emptied) {
    if (auto st = removeDirContents(dir, host); !st) return Fail(st.error());
  }

  const std::string ingest = str::TrimSpace(cfg->IngestPath());
  const bool ingest_kept = !ingest.empty() && !pathInsideAny(ingest, emptied, host);

  auto blank = [](const std::string& s) { return str::TrimSpace(s).empty(); };
  const std::string& data = cfg->storage.local_path;
  std::vector<std::string> recreate = {data, cfg->processing.temp_dir, cfg->titles_root};
  if (!blank(cfg->titles_root)) recreate.push_back(filepath::Join(cfg->titles_root, titles::kQueuesDirName));
  if (!blank(data)) {
    for (const char* sub : {"uploads", "outputs", "temp"}) recreate.push_back(filepath::Join(data, sub));
  }
  if (!ingest.empty() && !ingest_kept) recreate.push_back(ingest);
  for (const auto& dir : recreate) {
    if (blank(dir)) continue;
    if (auto st = files::MkdirAll(dir, 0755); !st) return FailWrap(fmt::format("failed to recreate {}", dir), st.error());
  }
  return ingest_kept;
}

// ---------------------------------------------------------------- App

Result<AppResetResult> App::resetLocalApp() {
  // Jobs are asked to stop; nothing waits for them to end.
  s_.processor->CancelActiveJobs();

  Status rebuilt;
  bool ingest_kept = false;
  // Dropped after the lock is released: dropping waits for a pass under way,
  // and a pass may need the lock (the chapter pusher starts title services).
  std::shared_ptr<queues::QueueProcessor> old_processor;
  {
    MutexLock lock(title_mu_);
    // The old services are closed before the wipe: a queue pass or a save
    // still under way ends first, and whatever they try later is refused,
    // so nothing of theirs lands in the emptied tree.
    if (title_queue_processor_) title_queue_processor_->Close();
    old_processor = std::move(title_queue_processor_);
    if (title_queues_) title_queues_->Close();
    if (title_manager_) title_manager_->Close();

    auto wiped = wipeLocalAppData(s_.config.get(), s_.host);
    title_queues_.reset();
    title_manager_.reset();
    if (!wiped) return Fail(wiped.error());
    ingest_kept = *wiped;
    token_.Clear();
    rebuilt = buildTitleServicesLocked();
  }
  if (!rebuilt) return Fail(rebuilt.error());
  return AppResetResult{.reset = true, .ingest_kept = ingest_kept};
}

}  // namespace tidemill::app
