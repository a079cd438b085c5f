// The one shape of a route handler and the one error answer.
//
// Every handler takes the server (its services of start-up and the use cases
// of app::App) and the request; the route table binds it with Bind. Errors
// answer {"error": text}: a failure with the status of its kind (StatusOf,
// the one mapping of kinds to statuses), a refusal of the request's shape
// with the status its handler gives.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/router.h"

namespace tidemill::api {

class Server;

using Handler = void (*)(Server& s, http::RequestContext& c);

// The router's handler for `handler` on `s`, which outlives the router.
http::HandlerFunc Bind(Server& s, Handler handler);

// The status of a failure, by the kind it has (not the kinds of its
// causes): a refusal of what was asked (invalid, nothing to read) or of what
// the service's set-up lacks 400, a sign-in needed 401, a missing thing 404,
// a failed peer 502, anything else 500.
int StatusOf(const Error& err);

// {"error": text} with `status`.
void ErrorAnswer(http::RequestContext& c, int status, std::string_view text);
// {"error": text} with the status of the failure's kind.
void ErrorAnswer(http::RequestContext& c, const Error& err);

}  // namespace tidemill::api
