#include "captions/keyed_lock.h"

#include <utility>

namespace tidemill::captions {

struct KeyedLocks::Entry {
  Mutex mu;
  int users = 0;  // holders and waiters; guarded by the owner's mu_
};

// The entry's lock outlives the constructor by design: the guard holds it.
KeyedLocks::Guard::Guard(KeyedLocks& owner, std::string key) TM_NO_THREAD_SAFETY_ANALYSIS : owner_(owner), key_(std::move(key)) {
  {
    MutexLock table(owner_.mu_);
    auto& slot = owner_.entries_[key_];
    if (!slot) slot = std::make_shared<Entry>();
    ++slot->users;
    entry_ = slot;
  }
  entry_->mu.Lock();
}

KeyedLocks::Guard::~Guard() TM_NO_THREAD_SAFETY_ANALYSIS {
  entry_->mu.Unlock();
  MutexLock table(owner_.mu_);
  if (--entry_->users == 0) owner_.entries_.erase(key_);
}

}  // namespace tidemill::captions
