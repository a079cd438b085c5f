#include "titles/manager.h"

#include "base/filepath.h"
#include "base/strings.h"

namespace tidemill::titles {

Manager::Manager(std::string root, logger::Logger log)
    : root_(std::move(root)), logger_(log ? std::move(log) : logger::Discard()) {}

Status Manager::WhileOpen(const std::function<Status()>& write) const {
  ReaderLock lock(mu_);
  if (closed_) return Fail(Error("title manager is closed"));
  return write();
}

void Manager::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

bool Manager::closed() const {
  ReaderLock lock(mu_);
  return closed_;
}

Result<std::shared_ptr<Manager>> NewManager(const std::string& root, logger::Logger log,
                                            const config::DirOptions& dirs) {
  if (str::TrimSpace(root).empty()) return Fail(Error::Invalid("titles root path is required"));
  auto mkdir = [&dirs](const std::string& dir) {
    return dirs.mkdir ? config::mkdirAllWithin(dir, dirs.timeout, dirs.mkdir) : config::mkdirAllWithin(dir, dirs.timeout);
  };
  if (auto st = mkdir(root); !st) return FailWrap("failed to create titles root", st.error());
  if (auto st = mkdir(filepath::Join(root, kQueuesDirName)); !st) {
    return FailWrap("failed to create queues directory", st.error());
  }
  return std::make_shared<Manager>(root, std::move(log));
}

}  // namespace tidemill::titles
