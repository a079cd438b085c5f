// The remembered bearer token: the operator's platform token that background
// work (queue uploads, chapter pushes) uses when no request is at hand.
//
// Thread-safety: every member takes the record's own lock; readers get a
// copy. The token lives in memory only and never reaches a log line.
#pragma once

#include <string>

#include "base/mutex.h"

namespace tidemill::app {

class App;

class SessionToken {
 public:
  // Replaces the remembered token.
  void Store(std::string token) TM_EXCLUDES(mu_);
  // The remembered token, "" when none.
  std::string lastAuthToken() const TM_EXCLUDES(mu_);
  void Clear() TM_EXCLUDES(mu_);

 private:
  // The app states that its title-services lock comes before this one.
  friend class App;
  mutable Mutex mu_;
  std::string token_ TM_GUARDED_BY(mu_);
};

}  // namespace tidemill::app
