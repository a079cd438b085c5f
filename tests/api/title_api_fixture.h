// The whole service on a loopback port with the fake platform behind it, for
// the title, track and cover route tests: JSON and form requests with an
// optional bearer token, and the project files on disk.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "service_fixture.h"
#include "support/fake_platform.h"

namespace tidemill::api::testing {

using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;

struct Answer {
  int status = 0;
  json::Json body;
  std::string raw;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TitleApi : public ::testing::Test {
 protected:
  // The shared fake AI tool, switched on and run by Debian's interpreter.
  static void UseFakeAITool(config::Config& cfg) {
    cfg.ai_tools.enabled = true;
    cfg.ai_tools.project_path = (tidemill::testing::SourceDir() / "tests/support/fake_ai_tool").string();
    cfg.ai_tools.python_path = "/usr/bin/python3";
  }

  void SetUp() override {
    tree_.config()->vyn.api_url = platform_.base_url();
    server_ = tree_.NewTestServer(ServiceLogger());
    run_ = std::make_unique<RunningServer>(server_);
    cli_ = run_->Client();
  }

  // The logger the service writes to (none by default).
  virtual logger::Logger ServiceLogger() { return logger::Discard(); }

  static Answer Of(const httplib::Result& res) {
    if (!res) return Answer{.status = -1, .body = nullptr, .raw = httplib::to_string(res.error()), .headers = {}};
    auto parsed = json::Parse(res->body);
    return Answer{.status = res->status,
                  .body = parsed ? *parsed : json::Json(nullptr),
                  .raw = res->body,
                  .headers = res->headers};
  }

  // A request with a JSON body (none when empty) and the token, if any.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    if (!body.empty()) {
      req.body = body;
      req.set_header("Content-Type", "application/json");
    }
    if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
    return Of(cli_->send(req));
  }
  Answer Call(const std::string& method, const std::string& path, const char* body, const std::string& token = "") {
    return Call(method, path, std::string(body), token);
  }
  Answer Call(const std::string& method, const std::string& path, const json::Json& body,
              const std::string& token = "") {
    return Call(method, path, json::Dump(body), token);
  }

  Answer PostForm(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return Of(cli_->Post(path, items));
  }

  // Creates a project over HTTP; its slug.
  std::string Create(const std::string& title, json::Json extra = json::Json::object()) {
    extra["title"] = title;
    if (!extra.contains("app_id")) extra["app_id"] = "7";
    auto res = Call("POST", "/api/v1/titles", extra);
    EXPECT_EQ(res.status, 201) << res.raw;
    return res.body["data"]["slug"].get<std::string>();
  }

  std::filesystem::path TitlesRoot() const { return tree_ / "titles"; }
  // The project's metadata.json as written.
  json::Json Stored(const std::string& slug) const {
    auto text = ReadFile(TitlesRoot() / slug / "metadata.json");
    auto doc = json::Parse(text);
    return doc ? *doc : json::Json(nullptr);
  }
  // The track of a project's JSON with the id, or null.
  static json::Json TrackOf(const json::Json& project, const std::string& id) {
    for (const auto& t : project["tracks"]) {
      if (t["id"] == id) return t;
    }
    return nullptr;
  }

  FakePlatform platform_;
  ServiceTree tree_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<RunningServer> run_;
  std::unique_ptr<httplib::Client> cli_;
};

}  // namespace tidemill::api::testing
