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

// The rows (counted from 1) registered now: the job API, the settings
// routes, the sign-in routes and the proxy, then the local-file, title
// project, input folder, cover, track, EPUB, push and link, drop-folder and
// bulk sync rows. The other rows join with their areas.
bool IsRegisteredRow(size_t row) {
  if (row <= 30) return true;
  for (size_t r : {33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56,
                   60, 61, 69, 70}) {
    if (row == r) return true;
  }
  return false;
}

// Rows not registered yet whose paths the title project route takes for a
// slug until their own rows join: GET /titles/activity and /titles/summaries.
bool IsTakenBySlug(size_t row) { return row == 31 || row == 32; }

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

TEST(RouteTableTest, RegisteredRowsReachTheirHandlersAndTheRestAreNotFound) {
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
    if (IsRegisteredRow(row_number)) {
      EXPECT_FALSE(IsRouterNotFound(res)) << res->body;
    } else if (IsTakenBySlug(row_number)) {
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->body, R"({"error":"Title project not found"})");
    } else {
      EXPECT_TRUE(IsRouterNotFound(res)) << res->status << " " << res->body;
    }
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
