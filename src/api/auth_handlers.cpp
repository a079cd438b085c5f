/*
 * Ties a browser sign-in together through one random state: startBrowserAuth draws it and creates
 * the session, browserAuthCallback receives it back with the token, and getBrowserAuthStatus looks
 * the session up by it for the polling UI. The start has to come first, because the callback can
 * only complete or fail a session that the store already holds. A completed callback also stores
 * the token for the whole application. Token validation and the workspace answer work on a token
 * carried by their own request and touch no session.
 */
#include "api/auth_handlers.h"

#include <fmt/format.h>

#include "api/route.h"
#include "api/server.h"
#include "base/json.h"
#include "base/strings.h"
#include "vantyr/client.h"

namespace tidemill::api {

namespace {

// Taken from the session store's own lifetime, so the seconds told to the UI cannot drift from the
// expiry that Create sets.
constexpr int64_t kExpiresInSec = kBrowserAuthTTL.count();
// Validate reads at most this much of a body; more counts as no body.
constexpr size_t kMaxValidateBody = 1 << 20;

// The callback answers through this helper because a person's browser shows the result. Status
// code and success colour are separate arguments, so a caller has to keep the two in agreement.
void Page(http::RequestContext& c, int status, std::string_view heading, std::string_view message, bool success) {
  c.Data(status, "text/html; charset=utf-8", browserAuthHTML(heading, message, success));
}

}  // namespace

// The session is created last, after the settings, the state and the login address have all been
// obtained. A start that fails at any of those steps therefore leaves no pending session behind.
void startBrowserAuth(Server& s, http::RequestContext& c) {
  const config::Config& cfg = *s.config();
  std::string admin_base = cfg.VYNAdminURL();
  vantyr::ExternalAuthClient client = externalAuthClient(cfg);
  if (admin_base.empty()) {
    c.JSON(400, json::Json{{"error", "vyn.admin_url is required (Admin web app origin for sign-in, not the API host)"},
                           {"hint", "Set vyn.admin_url in config.yaml or VYN_ADMIN_URL in the environment"}});
    return;
  }
  if (client.ClientID.empty()) {
    return ErrorAnswer(c, 400, "vyn.auth_client_id is required (register this app in Admin)");
  }
  auto state = NewBrowserAuthState();
  if (!state) {
    s.logger()->error("Browser sign-in start: {}", state.error().what());
    return ErrorAnswer(c, 500, state.error().what());
  }
  // The same address goes into the login resolution and into the answer, so the UI sees exactly
  // where the browser will be sent back.
  std::string redirect_uri = browserAuthCallbackURL(cfg, c);
  vantyr::AdminBrowserLogin login = s.vantyr_client()->ResolveAdminBrowserLogin(admin_base, redirect_uri, *state, client);
  if (str::TrimSpace(login.login_url).empty()) {
    return ErrorAnswer(c, 502, "admin sign-in URL could not be built");
  }
  (void)s.browser_auth().Create(*state, login.source);  // the answer below carries what the UI needs
  // Keys in alphabetical order, as every map-built answer.
  c.JSON(200, json::Json{{"client_id", client.ClientID},
                         {"expires_in_sec", kExpiresInSec},
                         {"login_url", login.login_url},
                         {"poll_interval_ms", login.poll_interval_ms},
                         {"redirect_uri", redirect_uri},
                         {"source", login.source},
                         {"state", *state}});
}

// Pending, failed and complete sessions all answer 200 and differ by the status key; 404 is kept
// for a state that is unknown or past its expiry.
void getBrowserAuthStatus(Server& s, http::RequestContext& c) {
  auto session = s.browser_auth().Get(str::TrimSpace(c.Param("state")));
  if (!session) {
    c.JSON(404, json::Json{{"error", "session expired or not found"}, {"status", "expired"}});
    return;
  }
  if (session->Status == "error") {
    c.JSON(200, json::Json{{"message", session->ErrorMessage}, {"status", "error"}});
    return;
  }
  if (session->Status == "complete") {
    json::Json body{{"access_token", session->AccessToken},
                    {"email", session->Email},
                    {"source", session->Source},
                    {"status", "complete"}};
    // The workspace is optional: when this look-up fails the key is left out and the sign-in is
    // still reported as complete. It runs again at each poll that finds the session complete.
    if (auto ws = s.vantyr_client()->AuthWorkspace(session->AccessToken)) body["workspace"] = json::ToJson(*ws);
    c.JSON(200, body);
    return;
  }
  // Reached when the status is neither error nor complete. The interval here is the client
  // library's default, while the start answer carries the one resolved for that login.
  c.JSON(200, json::Json{{"poll_interval_ms", vantyr::kDefaultPollIntervalMs},
                         {"source", session->Source},
                         {"status", "pending"}});
}

// The query is tried for a token first, then for an error, then counted as incomplete. A query
// holding both a token and an error is therefore handled as a sign-in and the error is ignored.
void browserAuthCallback(Server& s, http::RequestContext& c) {
  std::string state = str::TrimSpace(c.Query("state"));
  if (state.empty()) {
    Page(c, 400, "Sign-in failed", "Missing state parameter.", false);
    return;
  }
  std::string token = str::FirstNonEmpty({c.Query("access_token"), c.Query("token"), c.Query("auth_token")});
  std::string email = str::TrimSpace(c.Query("email"));
  if (!token.empty()) {
    if (email.empty()) {
      // The sign-in stands without an e-mail; the look-up is a courtesy.
      if (auto found = s.vantyr_client()->CurrentUserEmail(token)) email = *found;
    }
    // Completing comes before storing: a callback whose state matches no session returns here and
    // cannot replace the token the application remembers.
    if (!s.browser_auth().Complete(state, token, email)) {
      Page(c, 400, "Sign-in expired", "This sign-in session has expired.", false);
      return;
    }
    s.app().session_token().Store(token);
    Page(c, 200, "Signed in", "You can close this tab and return to the application.", true);
    return;
  }
  if (std::string error = str::TrimSpace(c.Query("error")); !error.empty()) {
    // The page reports the error whether or not the session was still known.
    (void)s.browser_auth().FailSession(state, error);
    // The text comes from the query string, so it may reach the page only through browserAuthHTML,
    // which escapes it.
    Page(c, 400, "Sign-in failed", error, false);
    return;
  }
  Page(c, 400, "Sign-in incomplete", "No access token was returned.", false);
}

// Answers 200 in every case and puts the verdict in `valid`. Any failure of the e-mail look-up
// counts as not valid, whatever its cause.
void validateAuthToken(Server& s, http::RequestContext& c) {
  std::string body_token;
  // A body that is too large, is not a JSON object or has a token that is no string is not an
  // error: body_token stays empty and the token of the request itself is used.
  if (auto body = c.Body(kMaxValidateBody)) {
    if (auto doc = json::Parse(*body); doc && doc->is_object()) {
      if (auto it = doc->find("token"); it != doc->end() && it->is_string()) body_token = it->get<std::string>();
    }
  }
  std::string token = str::FirstNonEmpty({body_token, http::getAuthTokenFromRequest(c)});
  if (token.empty()) {
    c.JSON(200, json::Json{{"valid", false}});
    return;
  }
  auto email = s.vantyr_client()->CurrentUserEmail(token);
  if (!email) {
    c.JSON(200, json::Json{{"valid", false}});
    return;
  }
  c.JSON(200, json::Json{{"email", *email}, {"valid", true}});
}

// Unlike validateAuthToken, this reports failure by status code: 401 when the request has no
// token, 502 when the workspace look-up fails.
void getAuthContext(Server& s, http::RequestContext& c) {
  std::string token = http::getAuthTokenFromRequest(c);
  if (token.empty()) {
    return ErrorAnswer(c, 401, "authentication required");
  }
  auto ws = s.vantyr_client()->AuthWorkspace(token);
  if (!ws) {
    s.logger()->error("auth context: {}", ws.error().what());
    return ErrorAnswer(c, 502, ws.error().what());
  }
  c.JSON(200, json::ToJson(*ws));
}

void authLoginProxy(Server&, http::RequestContext& c) {
  ErrorAnswer(c, 400,
              "Password sign-in is disabled. Use Sign in to open Admin (includes two-factor authentication).");
}

std::string browserAuthCallbackURL(const config::Config& cfg, const http::RequestContext& c) {
  // The trailing slashes are stripped because kBrowserAuthCallbackPath starts with one: a base
  // ending in "/app//" is cut to "/app" and then joined with a single slash.
  std::string base = str::TrimSpace(cfg.vyn.auth_redirect_base);
  while (base.ends_with('/')) base.pop_back();
  if (!str::TrimSpace(cfg.vyn.auth_redirect_base).empty()) return base + std::string(kBrowserAuthCallbackPath);
  // The service speaks plain HTTP only.
  if (std::string host = str::TrimSpace(c.Header("Host")); !host.empty()) {
    return fmt::format("http://{}{}", host, kBrowserAuthCallbackPath);
  }
  std::string port = str::TrimSpace(cfg.port);
  if (port.empty()) port = "6080";
  return fmt::format("http://127.0.0.1:{}{}", port, kBrowserAuthCallbackPath);
}

vantyr::ExternalAuthClient externalAuthClient(const config::Config& cfg) {
  return {.ClientID = cfg.VYNAuthClientID(), .LoginPath = cfg.VYNAuthLoginPath()};
}

std::string browserAuthHTML(std::string_view heading, std::string_view message, bool success) {
  // Both texts are escaped before they are formatted into the page. In the template {0} is the
  // heading, used twice, {1} the message and {2} the heading colour; doubled braces are literal
  // ones, so a single brace added to the CSS would be read as a format field.
  const std::string h = str::EscapeHTML(heading);
  const std::string m = str::EscapeHTML(message);
  return fmt::format(
      R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0} — Tidemill</title>
<style>
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; background: linear-gradient(135deg, #4f46e5 0%, #6366f1 45%, #4338ca 100%); }}
.card {{ background: #ffffff; border-radius: 16px; padding: 2rem; max-width: 28rem; text-align: center; box-shadow: 0 20px 45px rgba(15, 23, 42, 0.25); }}
h1 {{ color: {2}; margin: 0 0 1rem; }}
p {{ color: #334155; margin: 0; }}
</style>
</head>
<body>
<div class="card">
<h1>{0}</h1>
<p>{1}</p>
</div>
</body>
</html>
)",
      h, m, success ? "#4f46e5" : "#dc2626");
}

}  // namespace tidemill::api
