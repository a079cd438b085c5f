/*
 * Binds plain handler functions to a server for the router and turns failures into JSON error
 * answers, taking the status from the error's kind.
 */
#include "api/route.h"

#include <string>

#include "api/server.h"
#include "base/json.h"

namespace tidemill::api {

http::HandlerFunc Bind(Server& s, Handler handler) {
  return [&s, handler](http::RequestContext& c) { handler(s, c); };
}

int StatusOf(const Error& err) {
  switch (err.kind()) {
    case Error::Kind::kInvalid:
    case Error::Kind::kEmpty:
    case Error::Kind::kUnconfigured:
      return 400;
    case Error::Kind::kUnauthenticated:
      return 401;
    case Error::Kind::kNotFound:
      return 404;
    case Error::Kind::kUpstream:
      return 502;
    case Error::Kind::kOther:
    case Error::Kind::kCancelled:
    case Error::Kind::kTimeout:
    case Error::Kind::kUnavailable:
    case Error::Kind::kIO:
    case Error::Kind::kInternal:
      return 500;
  }
  // Reached only by a value outside the listed kinds; the switch has no default label, so
  // compilers can warn about a kind that is added later.
  return 500;
}

void ErrorAnswer(http::RequestContext& c, int status, std::string_view text) {
  c.JSON(status, json::Json{{"error", std::string(text)}});
}

void ErrorAnswer(http::RequestContext& c, const Error& err) { ErrorAnswer(c, StatusOf(err), err.what()); }

}  // namespace tidemill::api
