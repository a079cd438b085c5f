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
// routes, the sign-in routes and the proxy, and the push and link rows. The
// other title, queue, caption, publishing and drop-folder rows join with
// their areas.
constexpr size_t kLastRegisteredRow = 30;
constexpr std::string_view kRegisteredLater[] = {"pushTitleProject", "syncTitleRemote", "scanDropFolder",
                                                 "importDropFolder", "uploadDropFiles", "bulkSyncTitles"};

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
    const bool registered = row_number <= kLastRegisteredRow ||
                            std::find(std::begin(kRegisteredLater), std::end(kRegisteredLater),
                                      std::string_view(row.handler)) != std::end(kRegisteredLater);
    if (registered) {
      EXPECT_FALSE(IsRouterNotFound(res)) << res->body;
    } else {
      EXPECT_TRUE(IsRouterNotFound(res)) << res->status << " " << res->body;
    }
  }
  EXPECT_EQ(row_number, 88u);

  const testing::RequestCase cases[] = {
      {"PATCH", "/api/v1/remote/apps", 200, "patched apps"},
      {"PATCH", "/api/v1/jobs/x", 404, "404 page not found"},
      {"GET", "/api/v1/titles/activity", 404, "404 page not found"},
  };
  ASSERT_NO_FATAL_FAILURE(testing::ExpectAnswers(*cli, cases));
}

}  // namespace
}  // namespace tidemill::api
