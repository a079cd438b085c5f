// The one shape of a route handler and the one error answer.
//
// Every handler takes the server (its services of start-up and the use cases
// of app::App) and the request; the route table binds it with Bind. Errors
// answer {"error": text} with the status the route gives.
#pragma once

#include <string_view>

#include "http/router.h"

namespace tidemill::api {

class Server;

using Handler = void (*)(Server& s, http::RequestContext& c);

// The router's handler for `handler` on `s`, which outlives the router.
http::HandlerFunc Bind(Server& s, Handler handler);

// {"error": text} with `status`.
void ErrorAnswer(http::RequestContext& c, int status, std::string_view text);

}  // namespace tidemill::api
