/*
 * Guards one token string with a mutex, so a reader gets the whole old or whole new value.
 */
#include "app/session_token.h"

#include <utility>

namespace tidemill::app {

void SessionToken::Store(std::string token) {
  MutexLock lock(mu_);
  token_ = std::move(token);
}

std::string SessionToken::lastAuthToken() const {
  MutexLock lock(mu_);
  return token_;
}

void SessionToken::Clear() {
  MutexLock lock(mu_);
  token_.clear();
}

}  // namespace tidemill::app
