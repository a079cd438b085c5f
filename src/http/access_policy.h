// Who may call the service: the decision taken on every request before any
// handler runs. The service acts with the operator's platform token, so a web
// page the operator happens to visit must not be able to drive it. Three
// checks, in order:
//   - the Host a request was sent to must name this service (a page whose
//     DNS name was rebound to a loopback address sends its own name);
//   - a browser request from another site (by its fetch metadata) is refused
//     unless its Origin is admitted, except a top-level navigation to a page
//     that other sites may link to (the UI, the sign-in callback);
//   - a state-changing request from an Origin that is not admitted is
//     refused, for browsers that send no fetch metadata.
// Browsers send no fetch metadata to a plain-http origin other than
// localhost (the service opened to a LAN name): a request without it whose
// Referer names an origin not admitted counts as cross-site. Such a request
// may still read a navigation target, since a link and an image look alike.
// Requests without Origin (scripts, curl) keep the three fixed CORS headers;
// an admitted Origin is echoed with `Vary: Origin`.
//
// A pure function of the request's method, path and four header values and
// of the settings; it knows no transport or router. Thread-safety: an
// AccessPolicy is immutable after construction and may be shared by any
// number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemill::http {

struct AccessSettings {
  // The address the service listens on; blank counts as the loopback default.
  std::string listen_host = "127.0.0.1";
  // Further names a request's Host may carry (with or without a port); "*"
  // turns the Host check off.
  std::vector<std::string> allowed_hosts = {};
  // Further browser origins admitted ("https://ui.example:8443"); "*" admits
  // every origin and answers every request with `Access-Control-Allow-Origin: *`.
  std::vector<std::string> cors_origins = {};
  // Paths another site may send the browser to by a top-level navigation:
  // exact paths, or prefixes written with a trailing "/*" ("/web/*").
  std::vector<std::string> navigation_targets = {};
};

// The parts of a request the decision reads; absent headers are empty.
struct AccessRequest {
  std::string_view method = {};
  std::string_view path = {};  // decoded, as the router matches it
  std::string_view host = {};
  std::string_view origin = {};
  std::string_view fetch_site = {};  // Sec-Fetch-Site
  std::string_view fetch_mode = {};  // Sec-Fetch-Mode
  std::string_view referer = {};
};

struct AccessDecision {
  enum class Verdict { kAllow, kHostNotAllowed, kCrossSiteRefused };
  Verdict verdict = Verdict::kAllow;
  // For an allowed request: the headers its answer carries.
  std::vector<std::pair<std::string, std::string>> headers;

  bool allowed() const { return verdict == Verdict::kAllow; }
  // The refusal's text for {"error": text}; empty when allowed.
  std::string_view error() const;
};

// The status of every refusal.
inline constexpr int kRefusalStatus = 403;

class AccessPolicy {
 public:
  explicit AccessPolicy(AccessSettings settings = {});

  AccessDecision Decide(const AccessRequest& r) const;

  // Whether the request is shown to come from a page of an admitted origin
  // (the service's own included) or from the user: fetch metadata
  // "same-origin" or "none", else an admitted Origin, else an admitted
  // Referer. A request that shows nothing (scripts, and pages whose
  // browser sends no metadata nor Referer) is not.
  bool ShownSameOrigin(const AccessRequest& r) const;

 private:
  struct Origin {
    std::string scheme;
    std::string host;  // lower case, IPv6 without brackets
    int port = 0;
    bool operator==(const Origin&) const = default;
  };

  // A name a Host may carry; port -1 admits any port.
  struct HostName {
    std::string name;
    int port = -1;
  };

  bool HostAllowed(std::string_view host) const;
  bool OriginAdmitted(std::string_view origin, std::string_view host) const;
  bool NavigationTarget(std::string_view path) const;
  // Sec-Fetch-Site in lower case; without it, "cross-site" when the Referer
  // names an origin not admitted.
  std::string SiteOf(const AccessRequest& r) const;

  bool any_host_ = false;
  bool any_origin_ = false;
  std::vector<HostName> hosts_;  // lower case, IPv6 without brackets
  std::vector<Origin> origins_;
  std::vector<std::string> exact_targets_;
  std::vector<std::string> prefix_targets_;  // each ends in "/"
};

// The three CORS headers of an answer to any origin ("*"), which scripts and
// tools without an Origin receive.
std::vector<std::pair<std::string, std::string>> AnyOriginCorsHeaders();

// Whether the request is a navigation the browser made from another site.
// Such a request may reach a navigation target, but a token in its query
// must not replace the remembered one: any page can make one.
bool IsCrossSiteNavigation(std::string_view fetch_site, std::string_view fetch_mode);

}  // namespace tidemill::http
