// FakePlatform: an in-process stand-in for the platform's HTTP API, for tests
// of the platform client and everything built on it. It serves on a loopback
// port of its own and answers scripted documents per method and path; it
// records every request (method, raw target exactly as received, headers,
// body, multipart files) so tests can check what was sent.
//
// Scripting: paths are matched against the raw path of the request target
// (before "?", still percent-escaped as sent), so a test of escaping scripts
// "/api/v1/media/a%2Fb". Each script answers in turn from its list of
// answers, repeating the last one; a script with a query matches only that
// raw query text and wins over one without. Unscripted requests get 404 with
// a JSON:API error body. Every method is thread-safe.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "support/loopback_http.h"

namespace tidemill::testing {

// One request as the fake platform received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // raw, exactly as received: path and query
  std::string path;    // raw path, before "?"
  std::string query;   // raw query, after "?", or ""
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  httplib::MultipartFormDataMap files;  // multipart/form-data parts

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
  // The names of the headers that the client chose to send, lower-cased and
  // sorted, without the transport's own (Host, Content-Length, ...).
  std::vector<std::string> ClientHeaderNames() const;
};

// One scripted answer.
struct FakeAnswer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/vnd.api+json";
  std::vector<std::pair<std::string, std::string>> headers{};

  // A JSON answer of the status with the document's compact text.
  static FakeAnswer Json(int status, const nlohmann::json& doc);
  // A plain-text answer.
  static FakeAnswer Text(int status, std::string body);
  // A JSON:API error answer {"errors":[{"title":..., "detail":...}]}.
  static FakeAnswer Errors(int status, std::string title, std::string detail = "");
};

using FakeHandler = std::function<FakeAnswer(const RecordedRequest&)>;

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int port() const { return server_->port(); }
  // "http://127.0.0.1:PORT": the platform base URL.
  std::string base_url() const;
  // base_url() + "/api/v1".
  std::string api_url() const;

  // Answers `method` on `path` (raw, escaped as sent) with the answers in
  // turn, repeating the last. A path without a leading "/" is taken under
  // "/api/v1/" ("media/42" is "/api/v1/media/42").
  FakePlatform& On(std::string method, std::string path, std::vector<FakeAnswer> answers);
  FakePlatform& On(std::string method, std::string path, FakeAnswer answer) {
    return On(std::move(method), std::move(path), std::vector<FakeAnswer>{std::move(answer)});
  }
  // The same, only for the exact raw query text.
  FakePlatform& OnQuery(std::string method, std::string path, std::string query, std::vector<FakeAnswer> answers);
  // Answers through a function of the recorded request.
  FakePlatform& OnHandler(std::string method, std::string path, FakeHandler handler);
  // Answers every request that no script matches (instead of 404); the
  // record store of fake_platform_store.h serves through it.
  FakePlatform& SetFallback(FakeHandler handler);
  // Runs before each request is answered, on the request's thread; a test
  // holds the platform here to see what a client got in the meantime.
  FakePlatform& SetBeforeAnswer(std::function<void(const RecordedRequest&)> hook);
  // Drops every script and recorded request.
  void Reset();

  std::vector<RecordedRequest> requests() const;
  // The recorded requests of that method and raw path (same path rule as On).
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  size_t request_count() const;

  // JSON:API documents.
  static nlohmann::json Resource(std::string id, std::string type, nlohmann::json attributes = nlohmann::json::object());
  static nlohmann::json Single(nlohmann::json resource) { return {{"data", std::move(resource)}}; }
  static nlohmann::json Collection(std::vector<nlohmann::json> resources);

 private:
  struct Script {
    std::string method;
    std::string path;
    std::optional<std::string> query{};
    std::vector<FakeAnswer> answers{};
    FakeHandler handler{};
    size_t served = 0;
  };
  static std::string FullPath(std::string path);
  FakeAnswer Answer(const RecordedRequest& req);
  FakePlatform& Add(Script s);

  mutable Mutex mu_;
  std::vector<Script> scripts_ TM_GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ TM_GUARDED_BY(mu_);
  FakeHandler fallback_ TM_GUARDED_BY(mu_);
  std::function<void(const RecordedRequest&)> before_answer_ TM_GUARDED_BY(mu_);
  // Last: the server stops (joining its threads) before the state goes.
  std::unique_ptr<LoopbackHttp> server_;
};

}  // namespace tidemill::testing
