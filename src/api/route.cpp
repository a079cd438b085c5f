#include "api/route.h"

#include <string>

#include "api/server.h"
#include "base/json.h"

namespace tidemill::api {

http::HandlerFunc Bind(Server& s, Handler handler) {
  return [&s, handler](http::RequestContext& c) { handler(s, c); };
}

void ErrorAnswer(http::RequestContext& c, int status, std::string_view text) {
  c.JSON(status, json::Json{{"error", std::string(text)}});
}

}  // namespace tidemill::api
