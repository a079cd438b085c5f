#include "http/access_policy.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/strings.h"

namespace tidemill::http {

namespace {

constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr std::string_view kAllowHeaders =
    "Origin, Content-Type, Content-Length, Accept, Accept-Encoding, Authorization, X-CSRF-Token, X-App-ID, "
    "X-App-No-Cache";

bool IsLoopbackName(std::string_view name) { return name == "localhost" || name == "127.0.0.1" || name == "::1"; }

// A Host value or the authority of an origin: "name", "name:port",
// "[v6]" or "[v6]:port". The name comes back in lower case without
// brackets; port is -1 when absent.
struct Authority {
  std::string name;
  int port = -1;
};

std::optional<Authority> ParseAuthority(std::string_view s) {
  Authority a;
  std::string_view port_text;
  bool has_port = false;
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.name = str::ToLower(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    size_t colon = s.find(':');
    // Without brackets a second colon would be a bare IPv6 address, which
    // no browser sends.
    if (colon != std::string_view::npos && s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    a.name = str::ToLower(s.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = s.substr(colon + 1);
      has_port = true;
    }
  }
  if (a.name.empty()) return std::nullopt;
  for (char c : a.name) {
    // No userinfo, path, blanks or controls inside a name.
    if (c == '@' || c == '/' || c == '\\' || c == '?' || c == '#' || c == '[' || c == ']' ||
        static_cast<unsigned char>(c) <= ' ') {
      return std::nullopt;
    }
  }
  if (has_port) {
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
    a.port = port;
  }
  return a;
}

int DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool IsFromAnotherSite(std::string_view fetch_site) { return fetch_site == "cross-site" || fetch_site == "same-site"; }

// Origins as browsers serialise them: "scheme://host[:port]", nothing more.
// "null" and anything else fail.
std::optional<std::pair<std::string, Authority>> ParseOrigin(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = str::ToLower(s.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto authority = ParseAuthority(s.substr(sep + 3));
  if (!authority) return std::nullopt;
  if (authority->port < 0) authority->port = DefaultPort(scheme);
  return std::pair{std::move(scheme), std::move(*authority)};
}

// The origin a Referer URL names ("http://host:port" of
// "http://host:port/page?q"), or "" when it names none.
std::string_view OriginOfUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end);
}

}  // namespace

std::string_view AccessDecision::error() const {
  switch (verdict) {
    case Verdict::kHostNotAllowed:
      return "host not allowed";
    case Verdict::kCrossSiteRefused:
      return "cross-site request refused";
    case Verdict::kAllow:
      break;
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> AnyOriginCorsHeaders() {
  return {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", std::string(kAllowMethods)},
          {"Access-Control-Allow-Headers", std::string(kAllowHeaders)}};
}

bool IsCrossSiteNavigation(std::string_view fetch_site, std::string_view fetch_mode) {
  return IsFromAnotherSite(str::ToLower(str::TrimSpace(fetch_site))) &&
         str::ToLower(str::TrimSpace(fetch_mode)) == "navigate";
}

AccessPolicy::AccessPolicy(AccessSettings settings) {
  for (const auto& entry : settings.allowed_hosts) {
    std::string e = str::TrimSpace(entry);
    if (e == "*") any_host_ = true;
    if (auto a = ParseAuthority(e)) hosts_.push_back(HostName{std::move(a->name), a->port});
  }
  // Opened to a network on an address of its own, the service answers to
  // that address too; every interface ("0.0.0.0") names no Host.
  std::string listen = str::ToLower(str::TrimSpace(settings.listen_host));
  if (listen.size() > 2 && listen.front() == '[' && listen.back() == ']') listen = listen.substr(1, listen.size() - 2);
  if (!listen.empty() && !IsLoopbackName(listen) && listen != "0.0.0.0" && listen != "::") {
    hosts_.push_back(HostName{listen, -1});
  }
  for (const auto& entry : settings.cors_origins) {
    std::string e = str::TrimSpace(entry);
    while (e.ends_with('/')) e.pop_back();
    if (e == "*") any_origin_ = true;
    // An entry that is no origin ("null", a typo) admits nothing.
    if (auto o = ParseOrigin(e)) origins_.push_back(Origin{o->first, o->second.name, o->second.port});
  }
  for (auto& target : settings.navigation_targets) {
    if (target.ends_with("/*")) {
      target.pop_back();
      prefix_targets_.push_back(std::move(target));
    } else {
      exact_targets_.push_back(std::move(target));
    }
  }
}

bool AccessPolicy::HostAllowed(std::string_view host) const {
  if (any_host_) return true;
  const std::string trimmed = str::TrimSpace(host);
  // Browsers always send a Host, so a request without one is no page's.
  if (trimmed.empty()) return true;
  auto a = ParseAuthority(trimmed);
  if (!a) return false;
  if (IsLoopbackName(a->name)) return true;
  return std::any_of(hosts_.begin(), hosts_.end(),
                     [&](const HostName& e) { return e.name == a->name && (e.port < 0 || e.port == a->port); });
}

bool AccessPolicy::OriginAdmitted(std::string_view origin, std::string_view host) const {
  if (any_origin_) return true;
  auto parsed = ParseOrigin(str::TrimSpace(origin));
  if (!parsed) return false;
  const auto& [scheme, authority] = *parsed;
  if (IsLoopbackName(authority.name)) return true;
  // The service's own pages: plain HTTP to the very Host of the request.
  if (auto own = ParseAuthority(str::TrimSpace(host)); own && scheme == "http") {
    if (own->name == authority.name && (own->port < 0 ? 80 : own->port) == authority.port) return true;
  }
  const Origin o{scheme, authority.name, authority.port};
  return std::find(origins_.begin(), origins_.end(), o) != origins_.end();
}

bool AccessPolicy::NavigationTarget(std::string_view path) const {
  if (std::find(exact_targets_.begin(), exact_targets_.end(), path) != exact_targets_.end()) return true;
  return std::any_of(prefix_targets_.begin(), prefix_targets_.end(),
                     [&](const std::string& prefix) { return path.starts_with(prefix); });
}

std::string AccessPolicy::SiteOf(const AccessRequest& r) const {
  std::string site = str::ToLower(str::TrimSpace(r.fetch_site));
  if (!site.empty()) return site;
  const std::string referer = str::TrimSpace(r.referer);
  if (!referer.empty() && !OriginAdmitted(OriginOfUrl(referer), r.host)) return "cross-site";
  return site;
}

bool AccessPolicy::ShownSameOrigin(const AccessRequest& r) const {
  const std::string site = str::ToLower(str::TrimSpace(r.fetch_site));
  if (!site.empty()) return site == "same-origin" || site == "none";
  if (!str::TrimSpace(r.origin).empty()) return OriginAdmitted(r.origin, r.host);
  const std::string referer = str::TrimSpace(r.referer);
  return !referer.empty() && OriginAdmitted(OriginOfUrl(referer), r.host);
}

AccessDecision AccessPolicy::Decide(const AccessRequest& r) const {
  AccessDecision d;
  if (!HostAllowed(r.host)) {
    d.verdict = AccessDecision::Verdict::kHostNotAllowed;
    return d;
  }

  const bool has_origin = !str::TrimSpace(r.origin).empty();
  const bool admitted = has_origin && OriginAdmitted(r.origin, r.host);
  const bool metadata = !str::TrimSpace(r.fetch_site).empty();
  const std::string site = SiteOf(r);
  const bool reads = r.method == "GET" || r.method == "HEAD";

  if (IsFromAnotherSite(site) && !admitted) {
    // Links from elsewhere may open the UI, and the platform's sign-in
    // sends the browser back to its callback; nothing else. Without fetch
    // metadata a navigation cannot be told from an image: reads of those
    // pages pass.
    const bool navigation =
        (metadata ? IsCrossSiteNavigation(site, r.fetch_mode) : true) && reads && NavigationTarget(r.path);
    if (!navigation) {
      d.verdict = AccessDecision::Verdict::kCrossSiteRefused;
      return d;
    }
  }
  // A browser that sends no fetch metadata still names the page's origin on
  // every request that can change something (and on preflights); the
  // browser vouches for a same-origin or user-typed request itself.
  const bool vouched = site == "same-origin" || site == "none";
  if (has_origin && !admitted && !reads && !vouched) {
    d.verdict = AccessDecision::Verdict::kCrossSiteRefused;
    return d;
  }

  if (any_origin_ || !has_origin) {
    d.headers = AnyOriginCorsHeaders();
    // The answer differs by Origin: a cache must not hand it to a page.
    if (!any_origin_) d.headers.emplace_back("Vary", "Origin");
    return d;
  }
  if (admitted) {
    d.headers = AnyOriginCorsHeaders();
    d.headers.front().second = str::TrimSpace(r.origin);
  }
  d.headers.emplace_back("Vary", "Origin");
  return d;
}

}  // namespace tidemill::http
