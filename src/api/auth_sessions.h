// The browser sign-in sessions of the running service: one pending attempt
// per random state, completed or failed by the callback, polled by the UI.
// Sessions live in memory only and expire 900 seconds after they start; the
// status poll removes an expired session it finds, and every new session
// sweeps the expired ones first, so sign-ins that were never finished do not
// pile up.
//
// Thread-safety: every operation holds the store's mutex for its whole run;
// Get hands out a copy, so callers never see a session another request is
// changing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace tidemill::api {

inline constexpr std::chrono::seconds kBrowserAuthTTL{900};

struct BrowserAuthSession {
  std::string State{};
  std::string Status{};  // "pending", "complete" or "error"
  std::string AccessToken{};
  std::string Email{};
  std::string ErrorMessage{};
  std::string Source{};  // "api" or "admin"
  Time CreatedAt{};
  Time ExpiresAt{};
};

class BrowserAuthStore {
 public:
  using Clock = std::function<Time()>;

  explicit BrowserAuthStore(Clock now = nullptr);
  BrowserAuthStore(const BrowserAuthStore&) = delete;
  BrowserAuthStore& operator=(const BrowserAuthStore&) = delete;

  // Replaces the clock (tests); nullptr restores the real one.
  void SetClock(Clock now);

  // A new pending session under `state`, replacing any of that state;
  // expired sessions are dropped first.
  BrowserAuthSession Create(const std::string& state, std::string source);
  // A copy of the session; an expired one is removed and not found.
  std::optional<BrowserAuthSession> Get(const std::string& state);
  // Completes the session of that state, expired or not; false when none.
  bool Complete(const std::string& state, std::string token, std::string email);
  // Marks the session of that state failed; false when none.
  bool FailSession(const std::string& state, std::string message);
  // Sessions held now, expired ones included.
  size_t size() const;

 private:
  Time Now() const TM_REQUIRES(mu_);

  mutable Mutex mu_;
  Clock now_ TM_GUARDED_BY(mu_);
  std::map<std::string, BrowserAuthSession, std::less<>> sessions_ TM_GUARDED_BY(mu_);
};

// A new sign-in state: a version-4 UUID in canonical text form drawn from
// the cryptographic generator, so a state cannot be guessed from others.
Result<std::string> NewBrowserAuthState();

}  // namespace tidemill::api
