// Records of the operator's browser sign-in through the platform's admin web
// app: this service's registration there and the platform's answer to a
// browser-start call. Plain values; the calls are declared with VantyrClient.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidemill::vantyr {

inline constexpr std::string_view kDefaultAuthLoginPath = "/login/external";
inline constexpr int64_t kDefaultPollIntervalMs = 2000;

// This service's registration in the admin web app.
struct ExternalAuthClient {
  std::string ClientID{};
  std::string LoginPath{};
};

// The usable answer of the platform's browser-start call.
struct BrowserAuthStart {
  std::string LoginURL{};
  std::string Source{};
  std::string DeviceCode{};
  std::string UserCode{};
  int64_t PollInterval = 0;  // milliseconds
  bool External = false;
};

// Where the browser's sign-in goes and who decided it.
struct AdminBrowserLogin {
  std::string login_url;
  std::string source;  // "api" (the platform's address) or "admin" (built here)
  int64_t poll_interval_ms = kDefaultPollIntervalMs;
  friend bool operator==(const AdminBrowserLogin&, const AdminBrowserLogin&) = default;
};

// The trimmed login path with a leading "/"; "/login/external" when blank.
std::string normalizeAuthLoginPath(std::string_view path);

}  // namespace tidemill::vantyr
