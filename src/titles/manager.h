// The title library's manager: the title projects kept in the titles root,
// one folder per project with its metadata.json. For now it owns the root
// and its ".queues" folder; the project operations join it later.
//
// Thread-safety: every method may be called from any thread. Close marks the
// manager closed under its lock; once Close has returned no write of this
// manager is under way and every later write is refused, so a manager that
// was replaced (after an app reset) never writes into the new tree.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "config/paths.h"
#include "logger/logger.h"

namespace tidemill::titles {

// The folder of the four queue files inside the titles root.
inline constexpr const char* kQueuesDirName = ".queues";

class Manager {
 public:
  Manager(std::string root, logger::Logger log);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& root() const { return root_; }

  // Runs `write` (a change to the files under the root) unless the manager
  // is closed, then fails with "title manager is closed" without running it.
  // Close waits for a write under way.
  Status WhileOpen(const std::function<Status()>& write) const;

  // Refuses every later write; waits for a write under way to end.
  void Close();
  bool closed() const;

 private:
  const std::string root_;
  const logger::Logger logger_;
  // Held shared by writers for the whole write, exclusively by Close.
  mutable SharedMutex mu_;
  bool closed_ TM_GUARDED_BY(mu_) = false;
};

// Builds the manager on `root`, creating the root and its ".queues" (mode
// 0755) within the bound of `dirs` (the root may lie on a network share).
// Errors: "titles root path is required", "failed to create titles root:
// %w", "failed to create queues directory: %w".
Result<std::shared_ptr<Manager>> NewManager(const std::string& root, logger::Logger log,
                                            const config::DirOptions& dirs = {});

}  // namespace tidemill::titles
