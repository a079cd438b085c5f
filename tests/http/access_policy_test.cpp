/*
 * Checks which HTTP requests the access policy lets through and which CORS headers go with the
 * answer. Tables of requests are run through AccessPolicy built from two base settings, one for a
 * loopback listener and one for a LAN address with listed hosts and origins, plus variants of the
 * first. The main table covers Host, Origin and fetch metadata together, and later tests take up
 * Vary, the refusal texts, the Referer fallback and the stricter question of whether a request has
 * shown that it comes from an admitted page. The policy is asked directly with plain structs, so
 * no server or socket is involved.
 */
#include "http/access_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tidemill::http {
namespace {

using Verdict = AccessDecision::Verdict;

AccessSettings Loopback() {
  return AccessSettings{.navigation_targets = {"/", "/web", "/web/*", "/assets/*", "/api/v1/auth/browser/callback"}};
}

AccessSettings Network() {
  AccessSettings s = Loopback();
  s.listen_host = "192.168.1.20";
  s.allowed_hosts = {"tidemill.lan", " Media-Box:8080 "};
  s.cors_origins = {"https://ui.example/", "http://10.0.0.9:3000"};
  return s;
}

// The tables fill `request` by position: method, path, host, origin, fetch site, fetch mode.
// Trailing fields left out stay empty, which stands for a header the client did not send.
// Reordering the fields of AccessRequest would silently change what the rows mean, since most of
// them are strings.
struct Case {
  const char* name;
  AccessSettings settings;
  AccessRequest request;
  Verdict verdict;
  // For allowed requests: the Access-Control-Allow-Origin sent ("" none).
  std::string allow_origin = "";
};

// A plain map would hide a header sent twice, so a failed emplace is reported as a test failure,
// with the first value kept.
std::map<std::string, std::string> HeaderMap(const AccessDecision& d) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : d.headers) {
    EXPECT_TRUE(m.emplace(k, v).second) << "twice: " << k;
  }
  return m;
}

// One request is decided per row, and the order of the checks matters: the row "host before
// metadata" would also pass as a navigation to "/", yet must be refused for its host. A Host is
// compared as a parsed name and port, so "localhost.evil.example", "evil@localhost" and
// "localhost:80x" do not pass as localhost.
TEST(AccessPolicyTest, HostsOriginsAndFetchMetadata) {
  // A star among the hosts switches off the Host check alone; origins are still judged as before.
  const AccessSettings any_host = [] {
    AccessSettings s = Loopback();
    s.allowed_hosts = {"*"};
    return s;
  }();
  // With a star among the origins, even a write marked cross-site is admitted, and the answer
  // carries "*" instead of the origin sent.
  const AccessSettings any_origin = [] {
    AccessSettings s = Loopback();
    s.cors_origins = {"*"};
    return s;
  }();
  const AccessSettings every_interface = [] {
    AccessSettings s = Loopback();
    s.listen_host = "0.0.0.0";
    return s;
  }();
  // The setting holds the bare address, but a Host header must bracket it: "[fd00::7]:8080"
  // matches, just as "[::1]:8080" is admitted on loopback and a bare "::1" is not.
  const AccessSettings v6 = [] {
    AccessSettings s = Loopback();
    s.listen_host = "fd00::7";
    return s;
  }();

  const Case cases[] = {
      // The Host a request was sent to.
      {"loopback ip", Loopback(), {"GET", "/api/v1/config", "127.0.0.1:8080"}, Verdict::kAllow, "*"},
      {"localhost no port", Loopback(), {"GET", "/api/v1/config", "localhost"}, Verdict::kAllow, "*"},
      {"localhost any case", Loopback(), {"GET", "/api/v1/config", "LocalHost:1"}, Verdict::kAllow, "*"},
      {"v6 loopback", Loopback(), {"GET", "/api/v1/config", "[::1]:8080"}, Verdict::kAllow, "*"},
      {"no host", Loopback(), {"GET", "/api/v1/config", ""}, Verdict::kAllow, "*"},
      {"rebound name", Loopback(), {"GET", "/api/v1/config", "evil.example:8080"}, Verdict::kHostNotAllowed},
      {"rebound name no port", Loopback(), {"GET", "/", "evil.example"}, Verdict::kHostNotAllowed},
      {"other loopback ip", Loopback(), {"GET", "/", "127.0.0.2:8080"}, Verdict::kHostNotAllowed},
      {"localhost suffix", Loopback(), {"GET", "/", "localhost.evil.example"}, Verdict::kHostNotAllowed},
      {"userinfo", Loopback(), {"GET", "/", "evil@localhost"}, Verdict::kHostNotAllowed},
      {"bad port", Loopback(), {"GET", "/", "localhost:80x"}, Verdict::kHostNotAllowed},
      {"bare v6", Loopback(), {"GET", "/", "::1"}, Verdict::kHostNotAllowed},
      {"any host", any_host, {"GET", "/", "evil.example"}, Verdict::kAllow, "*"},
      {"listed name", Network(), {"GET", "/", "tidemill.lan:8080"}, Verdict::kAllow, "*"},
      {"listed name and port", Network(), {"GET", "/", "media-box:8080"}, Verdict::kAllow, "*"},
      {"listed name other port", Network(), {"GET", "/", "media-box:9090"}, Verdict::kHostNotAllowed},
      {"own listen address", Network(), {"GET", "/", "192.168.1.20:8080"}, Verdict::kAllow, "*"},
      {"loopback on network", Network(), {"GET", "/", "localhost:8080"}, Verdict::kAllow, "*"},
      {"unlisted on network", Network(), {"GET", "/", "evil.example"}, Verdict::kHostNotAllowed},
      {"every interface names none", every_interface, {"GET", "/", "0.0.0.0:8080"}, Verdict::kHostNotAllowed},
      {"every interface loopback", every_interface, {"GET", "/", "127.0.0.1:8080"}, Verdict::kAllow, "*"},
      {"own v6 address", v6, {"GET", "/", "[fd00::7]:8080"}, Verdict::kAllow, "*"},

      // Origins.
      {"own origin",
       Loopback(),
       {"GET", "/api/v1/config", "localhost:8080", "http://localhost:8080"},
       Verdict::kAllow,
       "http://localhost:8080"},
      {"dev server origin",
       Loopback(),
       {"POST", "/api/v1/transcode", "127.0.0.1:8080", "http://localhost:5173"},
       Verdict::kAllow,
       "http://localhost:5173"},
      {"v6 loopback origin",
       Loopback(),
       {"PUT", "/x", "127.0.0.1:8080", "http://[::1]:3000"},
       Verdict::kAllow,
       "http://[::1]:3000"},
      {"own host other scheme",
       Network(),
       {"POST", "/x", "tidemill.lan", "https://tidemill.lan"},
       Verdict::kCrossSiteRefused},
      {"own host default port",
       Network(),
       {"POST", "/x", "tidemill.lan", "http://tidemill.lan"},
       Verdict::kAllow,
       "http://tidemill.lan"},
      {"listed origin",
       Network(),
       {"POST", "/x", "tidemill.lan:8080", "https://ui.example"},
       Verdict::kAllow,
       "https://ui.example"},
      {"listed origin default port",
       Network(),
       {"POST", "/x", "tidemill.lan:8080", "https://ui.example:443"},
       Verdict::kAllow,
       "https://ui.example:443"},
      {"listed origin other port",
       Network(),
       {"POST", "/x", "tidemill.lan:8080", "http://10.0.0.9:3001"},
       Verdict::kCrossSiteRefused},
      {"foreign read without metadata",
       Loopback(),
       {"GET", "/api/v1/config", "127.0.0.1:8080", "https://evil.example"},
       Verdict::kAllow,
       ""},
      {"foreign write",
       Loopback(),
       {"POST", "/api/v1/app/reset", "127.0.0.1:8080", "https://evil.example"},
       Verdict::kCrossSiteRefused},
      {"foreign preflight",
       Loopback(),
       {"OPTIONS", "/api/v1/config", "127.0.0.1:8080", "https://evil.example"},
       Verdict::kCrossSiteRefused},
      {"null origin write", Loopback(), {"DELETE", "/x", "127.0.0.1:8080", "null"}, Verdict::kCrossSiteRefused},
      {"any origin",
       any_origin,
       {"POST", "/x", "127.0.0.1:8080", "https://evil.example", "cross-site", "cors"},
       Verdict::kAllow,
       "*"},

      // Fetch metadata.
      {"cross-site no origin",
       Loopback(),
       {"GET", "/api/v1/jobs", "127.0.0.1:8080", "", "cross-site", "no-cors"},
       Verdict::kCrossSiteRefused},
      {"same-site no origin",
       Loopback(),
       {"GET", "/api/v1/jobs", "127.0.0.1:8080", "", "same-site", "no-cors"},
       Verdict::kCrossSiteRefused},
      {"cross-site foreign read",
       Loopback(),
       {"GET", "/api/v1/config", "127.0.0.1:8080", "https://evil.example", "cross-site", "cors"},
       Verdict::kCrossSiteRefused},
      {"cross-site dev server",
       Loopback(),
       {"GET", "/api/v1/config", "127.0.0.1:8080", "http://localhost:5173", "cross-site", "cors"},
       Verdict::kAllow,
       "http://localhost:5173"},
      {"same-origin",
       Loopback(),
       {"POST", "/api/v1/app/reset", "127.0.0.1:8080", "", "same-origin", "cors"},
       Verdict::kAllow,
       "*"},
      {"same-origin behind tls proxy",
       Network(),
       {"POST", "/x", "tidemill.lan", "https://tidemill.lan", "same-origin", "cors"},
       Verdict::kAllow,
       ""},
      {"typed by the user",
       Loopback(),
       {"GET", "/api/v1/config", "127.0.0.1:8080", "", "none", "navigate"},
       Verdict::kAllow,
       "*"},
      {"navigation to ui",
       Loopback(),
       {"GET", "/", "127.0.0.1:8080", "", "cross-site", "navigate"},
       Verdict::kAllow,
       "*"},
      {"navigation to web",
       Loopback(),
       {"GET", "/web", "127.0.0.1:8080", "", "cross-site", "navigate"},
       Verdict::kAllow,
       "*"},
      {"navigation below web",
       Loopback(),
       {"HEAD", "/web/index.html", "127.0.0.1:8080", "", "same-site", "navigate"},
       Verdict::kAllow,
       "*"},
      {"navigation to assets",
       Loopback(),
       {"GET", "/assets/app.js", "127.0.0.1:8080", "", "cross-site", "navigate"},
       Verdict::kAllow,
       "*"},
      {"navigation to callback",
       Loopback(),
       {"GET", "/api/v1/auth/browser/callback", "127.0.0.1:8080", "", "cross-site", "navigate"},
       Verdict::kAllow,
       "*"},
      {"navigation to api",
       Loopback(),
       {"GET", "/api/v1/config", "127.0.0.1:8080", "", "cross-site", "navigate"},
       Verdict::kCrossSiteRefused},
      {"navigation near web",
       Loopback(),
       {"GET", "/webx", "127.0.0.1:8080", "", "cross-site", "navigate"},
       Verdict::kCrossSiteRefused},
      {"navigation callback prefix",
       Loopback(),
       {"GET", "/api/v1/auth/browser/callbackx", "127.0.0.1:8080", "", "cross-site", "navigate"},
       Verdict::kCrossSiteRefused},
      {"posted navigation to ui",
       Loopback(),
       {"POST", "/", "127.0.0.1:8080", "https://evil.example", "cross-site", "navigate"},
       Verdict::kCrossSiteRefused},
      {"image of the ui",
       Loopback(),
       {"GET", "/", "127.0.0.1:8080", "", "cross-site", "no-cors"},
       Verdict::kCrossSiteRefused},
      {"host before metadata",
       Loopback(),
       {"GET", "/", "evil.example", "", "cross-site", "navigate"},
       Verdict::kHostNotAllowed},
  };
  for (const auto& tc : cases) {
    // The rows share the same assertions, so the row's name is what tells a reader of a failure
    // which one broke.
    SCOPED_TRACE(tc.name);
    AccessDecision d = AccessPolicy(tc.settings).Decide(tc.request);
    EXPECT_EQ(d.verdict, tc.verdict);
    // Branches on the verdict returned, not the one expected. A refusal must carry no headers at
    // all, so that a page elsewhere learns nothing from CORS.
    if (d.verdict != Verdict::kAllow) {
      EXPECT_TRUE(d.headers.empty());
      continue;
    }
    auto h = HeaderMap(d);
    // An allowed request with no admitted origin must lack all three headers, not have them empty.
    // count() is used because operator[] would insert the missing key.
    if (tc.allow_origin.empty()) {
      EXPECT_EQ(h.count("Access-Control-Allow-Origin"), 0u);
      EXPECT_EQ(h.count("Access-Control-Allow-Methods"), 0u);
      EXPECT_EQ(h.count("Access-Control-Allow-Headers"), 0u);
    } else {
      // A missing header shows up here as an empty string, which never equals the expected text,
      // so presence needs no separate check.
      EXPECT_EQ(h["Access-Control-Allow-Origin"], tc.allow_origin);
      EXPECT_EQ(h["Access-Control-Allow-Methods"], "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      EXPECT_EQ(h["Access-Control-Allow-Headers"],
                "Origin, Content-Type, Content-Length, Accept, Accept-Encoding, Authorization, X-CSRF-Token, "
                "X-App-ID, X-App-No-Cache");
    }
  }
}

// When the answer depends on the Origin sent, a cache must not hand one origin's copy to another,
// hence Vary. With a star the answer is the same for everyone and Vary would only split the cache.
TEST(AccessPolicyTest, VaryOriginExceptWhenEveryOriginIsAdmitted) {
  const AccessRequest echoed{"GET", "/x", "127.0.0.1:1", "http://localhost:3000"};
  const AccessRequest plain{"GET", "/x", "127.0.0.1:1"};
  auto d = AccessPolicy(Loopback()).Decide(echoed);
  EXPECT_EQ(HeaderMap(d)["Vary"], "Origin");
  // A request without an Origin gets "*" but still needs Vary: a cache could otherwise reuse this
  // answer for a request whose own Origin should have been echoed or left out.
  d = AccessPolicy(Loopback()).Decide(plain);
  EXPECT_EQ(HeaderMap(d)["Vary"], "Origin");
  AccessSettings any = Loopback();
  any.cors_origins = {"*"};
  d = AccessPolicy(any).Decide(echoed);
  EXPECT_EQ(HeaderMap(d).count("Vary"), 0u);
  EXPECT_EQ(d.headers, AnyOriginCorsHeaders());
}

// The texts are compared literally, so rewording one means changing this test too. An allowed
// decision gives an empty string, not a message.
TEST(AccessPolicyTest, RefusalTexts) {
  AccessPolicy p(Loopback());
  EXPECT_EQ(p.Decide({"GET", "/", "evil.example"}).error(), "host not allowed");
  EXPECT_EQ(p.Decide({"POST", "/", "localhost", "https://evil.example"}).error(), "cross-site request refused");
  EXPECT_EQ(p.Decide({"GET", "/", "localhost"}).error(), "");
}

// Both values must fit: the site has to be "cross-site" or "same-site", and the mode "navigate". A
// sibling host on the same site thus counts as foreign, while "none", which browsers send for an
// address typed by the user, does not. Two empty values give false, so clients that send no
// metadata are not taken for navigations.
TEST(AccessPolicyTest, CrossSiteNavigation) {
  EXPECT_TRUE(IsCrossSiteNavigation("cross-site", "navigate"));
  EXPECT_TRUE(IsCrossSiteNavigation("same-site", "navigate"));
  EXPECT_FALSE(IsCrossSiteNavigation("same-origin", "navigate"));
  EXPECT_FALSE(IsCrossSiteNavigation("none", "navigate"));
  EXPECT_FALSE(IsCrossSiteNavigation("cross-site", "cors"));
  EXPECT_FALSE(IsCrossSiteNavigation("", ""));
}

// Without fetch metadata (a LAN name over plain http), a Referer naming an
// origin not admitted counts as cross-site: such a request may read the
// pages others may link to, nothing else.
TEST(AccessPolicyTest, AForeignRefererWithoutMetadataIsCrossSite) {
  // The settings are the same for all rows, so one policy is built and asked repeatedly; a
  // decision must not depend on the ones before it.
  const AccessPolicy policy(Network());
  struct RefererCase {
    const char* name;
    std::string_view method;
    std::string_view path;
    std::string_view referer;
    std::string_view fetch_site;
    Verdict verdict;
  };
  const RefererCase cases[] = {
      {"foreign page, API read", "GET", "/api/v1/health", "http://evil.example/p", "", Verdict::kCrossSiteRefused},
      {"foreign page, API write", "POST", "/api/v1/x", "https://evil.example/", "", Verdict::kCrossSiteRefused},
      {"foreign page, UI link", "GET", "/web/", "http://evil.example/p", "", Verdict::kAllow},
      {"foreign page, callback", "GET", "/api/v1/auth/browser/callback", "http://evil.example/", "", Verdict::kAllow},
      {"own page", "GET", "/api/v1/health", "http://tidemill.lan:8080/web/titles", "", Verdict::kAllow},
      {"admitted origin", "POST", "/api/v1/x", "https://ui.example/app", "", Verdict::kAllow},
      {"metadata wins", "GET", "/api/v1/health", "http://evil.example/p", "same-origin", Verdict::kAllow},
      {"not a URL", "GET", "/api/v1/health", "nonsense", "", Verdict::kCrossSiteRefused},
      {"no Referer", "GET", "/api/v1/health", "", "", Verdict::kAllow},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Origin and fetch mode are not set, so with an empty fetch site the Referer is the only
    // evidence of where the request came from.
    const AccessDecision d = policy.Decide(
        {.method = tc.method, .path = tc.path, .host = "tidemill.lan:8080", .fetch_site = tc.fetch_site, .referer = tc.referer});
    EXPECT_EQ(d.verdict, tc.verdict);
  }
}

// Stricter than Decide: a request with no evidence is allowed there but yields false here. The
// evidence is ranked, with fetch site first, then Origin, then Referer, and a lower one cannot
// make up for a higher one that speaks against the request.
TEST(AccessPolicyTest, ShownSameOrigin) {
  const AccessPolicy policy(Network());
  struct ShownCase {
    const char* name;
    std::string_view fetch_site;
    std::string_view origin;
    std::string_view referer;
    bool shown;
  };
  // "None" is capitalised to show that the value is compared without regard to case. An origin
  // listed in the settings counts as shown although it is not the server's own. The port matters:
  // against Host tidemill.lan:8080, a Referer on port 9090 gives false even though that host name
  // is allowed on any port.
  const ShownCase cases[] = {
      {"nothing at all (scripts, or pages that hide)", "", "", "", false},
      {"same-origin", "same-origin", "", "", true},
      {"typed by the user", "None", "", "", true},
      {"same-site", "same-site", "", "", false},
      {"cross-site with an own Referer", "cross-site", "", "http://tidemill.lan:8080/", false},
      {"own Origin", "", "http://tidemill.lan:8080", "", true},
      {"admitted Origin", "", "https://ui.example", "", true},
      {"foreign Origin with an own Referer", "", "http://evil.example", "http://tidemill.lan:8080/", false},
      {"own Referer", "", "", "http://tidemill.lan:8080/web/titles?x=1", true},
      {"own name on another port", "", "", "http://tidemill.lan:9090/", false},
      {"foreign Referer", "", "", "http://evil.example/", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The method and path stay fixed, so only the three kinds of evidence differ between rows.
    EXPECT_EQ(policy.ShownSameOrigin({.method = "GET",
                                      .path = "/api/v1/health",
                                      .host = "tidemill.lan:8080",
                                      .origin = tc.origin,
                                      .fetch_site = tc.fetch_site,
                                      .referer = tc.referer}),
              tc.shown);
  }
}

}  // namespace
}  // namespace tidemill::http
