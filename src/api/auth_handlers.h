// The operator's browser sign-in routes under /api/v1: start a sign-in
// (a pending session and the admin web app's login address), poll its
// status, the callback that the admin web app sends the browser back to,
// token validation, the workspace a token opens, and the refusal of password
// sign-in. The access token arrives only in the callback's query and leaves
// the service only in the status answer; it is never logged nor shown on
// the callback page.
//
// Thread-safety: the handlers run concurrently; sessions live in the
// server's BrowserAuthStore and the remembered token under the server's lock.
#pragma once

#include <string>
#include <string_view>

#include "api/route.h"
#include "config/config.h"
#include "vantyr/admin_auth.h"

namespace tidemill::api {

inline constexpr std::string_view kBrowserAuthCallbackPath = "/api/v1/auth/browser/callback";

void startBrowserAuth(Server& s, http::RequestContext& c);
void getBrowserAuthStatus(Server& s, http::RequestContext& c);
void browserAuthCallback(Server& s, http::RequestContext& c);
// Refuses password sign-in.
void authLoginProxy(Server& s, http::RequestContext& c);
void validateAuthToken(Server& s, http::RequestContext& c);
void getAuthContext(Server& s, http::RequestContext& c);

// Where the admin web app sends the browser back: the configured redirect
// base, else the request's Host, else 127.0.0.1 on the configured port
// (6080 when blank).
std::string browserAuthCallbackURL(const config::Config& cfg, const http::RequestContext& c);
// This service's registration in the admin web app.
vantyr::ExternalAuthClient externalAuthClient(const config::Config& cfg);
// The callback's result page; heading and message are inserted escaped.
std::string browserAuthHTML(std::string_view heading, std::string_view message, bool success);

}  // namespace tidemill::api
