/*
 * Moves a sign-in session from pending to complete or error in a map keyed by state, with the map
 * and the clock behind one mutex. Complete and FailSession find only what Create has put there. No
 * timer runs: expiry is judged when Create or Get is called.
 */
#include "api/auth_sessions.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

namespace tidemill::api {

BrowserAuthStore::BrowserAuthStore(Clock now) { SetClock(std::move(now)); }

void BrowserAuthStore::SetClock(Clock now) {
  MutexLock lock(mu_);
  // Calling an empty std::function throws, so a null clock is replaced here and Now can call now_
  // without a test.
  now_ = now ? std::move(now) : Clock([] { return Time::Now(); });
}

Time BrowserAuthStore::Now() const { return now_(); }

BrowserAuthSession BrowserAuthStore::Create(const std::string& state, std::string source) {
  MutexLock lock(mu_);
  const Time now = Now();
  // With a lifetime of 900 seconds, a session is still kept at exactly 900 and dropped once the
  // clock is past it.
  std::erase_if(sessions_, [&](const auto& entry) { return now.After(entry.second.ExpiresAt); });
  BrowserAuthSession s{.State = state,
                       .Status = "pending",
                       .Source = std::move(source),
                       .CreatedAt = now,
                       .ExpiresAt = now.Add(kBrowserAuthTTL)};
  sessions_[state] = s;
  return s;
}

std::optional<BrowserAuthSession> BrowserAuthStore::Get(const std::string& state) {
  MutexLock lock(mu_);
  auto it = sessions_.find(state);
  if (it == sessions_.end()) return std::nullopt;
  if (Now().After(it->second.ExpiresAt)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool BrowserAuthStore::Complete(const std::string& state, std::string token, std::string email) {
  MutexLock lock(mu_);
  auto it = sessions_.find(state);
  if (it == sessions_.end()) return false;
  it->second.Status = "complete";
  it->second.AccessToken = std::move(token);
  it->second.Email = std::move(email);
  return true;
}

bool BrowserAuthStore::FailSession(const std::string& state, std::string message) {
  MutexLock lock(mu_);
  auto it = sessions_.find(state);
  if (it == sessions_.end()) return false;
  it->second.Status = "error";
  it->second.ErrorMessage = std::move(message);
  return true;
}

size_t BrowserAuthStore::size() const {
  MutexLock lock(mu_);
  return sessions_.size();
}

Result<std::string> NewBrowserAuthState() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(Error("failed to generate sign-in state: no secure random source"));
  }
  // Keeps the low four random bits and sets the high four to 4: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to binary 10: 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // The dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12, which fills the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace tidemill::api
