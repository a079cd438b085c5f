// The route table over the real Server: every row the service registers
// reaches its handler, and the rows whose areas have not joined yet answer
// the router's own 404.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "route_table.h"
#include "service_fixture.h"
#include "support/fake_platform.h"

namespace tidemill::api {
namespace {

using testing::RunningServer;
using testing::ServiceTree;


// Whether a row's pattern matches a concrete path: ":name" takes one
// segment, "*name" the rest.
bool PatternMatches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() && !path.empty()) {
    if (pattern.front() == '*') return true;
    if (pattern.front() == ':') {
      const size_t p_end = std::min(pattern.find('/'), pattern.size());
      const size_t s_end = std::min(path.find('/'), path.size());
      if (s_end == 0) return false;
      pattern.remove_prefix(p_end);
      path.remove_prefix(s_end);
      continue;
    }
    if (pattern.front() != path.front()) return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
  }
  return pattern.empty() && path.empty();
}

// A method that no row whose pattern matches `path` registers, or "" when
// there is none.
std::string UnregisteredMethod(std::string_view path) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    bool taken = false;
    for (const auto& row : testing::kServiceRoutes) {
      const std::string_view m = row.method;
      if ((m == method || m == "ANY") && PatternMatches(row.pattern, path)) taken = true;
    }
    if (!taken) return method;
  }
  return "";
}

// A concrete path for a row's pattern: parameters get sample values.
std::string SamplePath(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':' || pattern[i] == '*') {
      bool catch_all = pattern[i] == '*';
      size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      // The catch-all value begins with "/", which the pattern already holds.
      out += catch_all ? "apps" : "sample-" + std::string(pattern.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    out += pattern[i++];
  }
  return out;
}

bool IsRouterNotFound(const httplib::Result& res) {
  return res->status == 404 && res->body == "404 page not found" &&
         res->get_header_value("Content-Type") == "text/plain";
}

TEST(RouteTableTest, EveryRowReachesItsHandlerForItsOwnMethodOnly) {
  tidemill::testing::FakePlatform platform;
  platform.On("GET", "apps", tidemill::testing::FakeAnswer::Text(200, "apps"));
  platform.On("PATCH", "apps", tidemill::testing::FakeAnswer::Text(200, "patched apps"));
  ServiceTree tree;
  tree.config()->vyn.api_url = platform.base_url();
  auto server = tree.NewTestServer();
  RunningServer run(server);
  auto cli = run.Client();

  size_t row_number = 0;
  for (const auto& row : testing::kServiceRoutes) {
    ++row_number;
    const std::string method = std::string_view(row.method) == "ANY" ? "GET" : row.method;
    const std::string path = SamplePath(row.pattern);
    SCOPED_TRACE(fmt::format("row {}: {} {} ({})", row_number, method, path, row.handler));
    auto res = testing::Send(*cli, method, path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_FALSE(IsRouterNotFound(res)) << res->body;
    // Registered for its own method only: a method that no row takes on
    // this path is the router's 404.
    const std::string other = UnregisteredMethod(path);
    if (other.empty()) continue;  // a row for every method
    auto wrong = testing::Send(*cli, other, path);
    ASSERT_TRUE(wrong) << httplib::to_string(wrong.error());
    EXPECT_TRUE(IsRouterNotFound(wrong)) << other << ": " << wrong->status << " " << wrong->body;
  }
  EXPECT_EQ(row_number, 88u);

  const testing::RequestCase cases[] = {
      {"PATCH", "/api/v1/remote/apps", 200, "patched apps"},
      {"PATCH", "/api/v1/jobs/x", 404, "404 page not found"},
      {"PATCH", "/api/v1/titles/x", 404, "404 page not found"},
      // The local-file and input rows answer only their own methods.
      {"PUT", "/api/v1/titles/local-files/usage", 404, "404 page not found"},
      {"GET", "/api/v1/titles/local-files/gc", 404, "404 page not found"},
      {"POST", "/api/v1/titles/local-files", 404, "404 page not found"},
      {"POST", "/api/v1/titles/x/paths", 404, "404 page not found"},
      {"GET", "/api/v1/titles/x/local-files", 404, "404 page not found"},
      {"POST", "/api/v1/titles/x/input/scan", 404, "404 page not found"},
      {"GET", "/api/v1/titles/x/input/import", 404, "404 page not found"},
  };
  ASSERT_NO_FATAL_FAILURE(testing::ExpectAnswers(*cli, cases));
}

}  // namespace
}  // namespace tidemill::api
