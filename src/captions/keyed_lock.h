// Process-wide locks keyed by a text (a file path, a media id): two holders
// of the same key run one after the other, holders of different keys never
// wait for each other. An entry lives only while someone holds or waits for
// its key, so the table does not grow with every key ever used.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"

namespace tidemill::captions {

class KeyedLocks {
 public:
  // Holds the lock of one key for its scope.
  struct Entry;

  class Guard {
   public:
    Guard(KeyedLocks& owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedLocks& owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  Guard Lock(std::string key) { return Guard(*this, std::move(key)); }

 private:
  friend class Guard;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_ TM_GUARDED_BY(mu_);
};

}  // namespace tidemill::captions
