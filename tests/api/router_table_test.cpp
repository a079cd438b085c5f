// The whole route table of the service, /api/v1 included, fits one router
// and every row's path reaches its own handler over a real socket.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <string_view>

#include "base/strings.h"
#include "http/router.h"
#include "http_fixture.h"
#include "route_table.h"

namespace tidemill::api {
namespace {

using http::Method;
using http::RequestContext;
using http::Router;
using testing::RouterServer;
using testing::Send;

// Walks the enum up to kCount and compares names exactly. ADD_FAILURE marks the test failed
// without returning, so GET is handed back just to let the run go on. The caller splits off "ANY"
// before calling.
http::Method MethodFromName(std::string_view name) {
  for (int i = 0; i < static_cast<int>(http::Method::kCount); ++i) {
    if (http::MethodName(static_cast<http::Method>(i)) == name) return static_cast<http::Method>(i);
  }
  ADD_FAILURE() << "unknown method " << name;
  return http::Method::kGet;
}

// A concrete path for a pattern: ":name" becomes "v-name", "*name" "/c/d".
std::string SamplePath(std::string_view pattern, std::string* params) {
  std::string path;
  // The leading slash is cut first, so the split yields no empty first segment and the path does
  // not begin with "//". params collects what the echo handler should print: "/titles/:slug" gives
  // "/titles/v-slug" and "|slug=v-slug".
  for (const auto& seg : str::Split(pattern.substr(1), "/")) {
    if (seg.starts_with(':')) {
      path += "/v-" + seg.substr(1);
      *params += "|" + seg.substr(1) + "=v-" + seg.substr(1);
    } else if (seg.starts_with('*')) {
      path += "/c/d";
      *params += "|" + seg.substr(1) + "=/c/d";
    } else {
      path += "/" + seg;
    }
  }
  return path;
}

TEST(RouterTest, CarriesTheWholeServiceRouteTable) {
  http::Router r;
  auto root = r.Group("");
  for (const auto& row : testing::kServiceRoutes) {
    std::string name = row.handler;
    // The name is captured by value because the loop's string is gone by the time a request runs
    // the handler.
    auto h = [name](http::RequestContext& c) {
      std::string out = name;
      for (const auto& [k, v] : c.params()) out += "|" + std::string(k) + "=" + v;
      c.String(200, out);
    };
    if (std::string_view(row.method) == "ANY") {
      ASSERT_NO_THROW(root.Any(row.pattern, h)) << row.pattern;
    } else {
      ASSERT_NO_THROW(root.Handle(MethodFromName(row.method), row.pattern, h)) << row.pattern;
    }
  }
  // Each row's own path, with sample values, reaches that row's handler.
  RouterServer srv(r);
  auto cli = srv.Client();
  for (const auto& row : testing::kServiceRoutes) {
    std::string params;
    std::string path = SamplePath(row.pattern, &params);
    // Rows for any method are tried with PATCH, a method less likely to be matched by accident
    // than GET.
    std::string method = std::string_view(row.method) == "ANY" ? "PATCH" : row.method;
    SCOPED_TRACE(method + " " + path);
    auto res = Send(*cli, method, path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(row.handler) + params);
  }
  auto res = Send(*cli, "GET", "/api/v1/titles/activity");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "getTrackActivityLog");
  // The fixed local-files path is taken by DELETE, so a GET of it falls to the parameter row with
  // "local-files" as the slug.
  res = Send(*cli, "GET", "/api/v1/titles/local-files");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "getTitleProject|slug=local-files");
  res = Send(*cli, "DELETE", "/api/v1/titles/local-files");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "clearAllTitleLocalFiles");
}

}  // namespace
}  // namespace tidemill::api
