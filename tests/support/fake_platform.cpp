/*
 * Answers HTTP requests on a loopback server from scripts that a test adds. A request is copied
 * into a RecordedRequest, shown to the before-answer hook, then recorded and matched by Answer,
 * which ends in a scripted answer, a handler, the fallback or a 404. The test and the server's
 * threads share this state under mu_. Hooks and handlers run with it released, so they may call
 * back into the fake.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/strings.h"

namespace tidemill::testing {

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (str::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::ClientHeaderNames() const {
  // Compared in lower case. The remote_ and local_ entries are put among the request headers by
  // httplib itself, not by the client.
  static const std::set<std::string> transport = {"host", "content-length", "connection", "transfer-encoding",
                                                   "expect", "remote_addr", "remote_port", "local_addr",
                                                   "local_port", "accept-encoding"};
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) {
    std::string lower = str::ToLower(k);
    if (!transport.contains(lower)) names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  return names;
}

FakeAnswer FakeAnswer::Json(int status, const nlohmann::json& doc) {
  return FakeAnswer{.status = status, .body = json::Dump(doc)};
}

FakeAnswer FakeAnswer::Text(int status, std::string body) {
  return FakeAnswer{.status = status, .body = std::move(body), .content_type = "text/plain"};
}

FakeAnswer FakeAnswer::Errors(int status, std::string title, std::string detail) {
  return Json(status, {{"errors", {{{"title", std::move(title)}, {"detail", std::move(detail)}}}}});
}

nlohmann::json FakePlatform::Resource(std::string id, std::string type, nlohmann::json attributes) {
  return {{"id", std::move(id)}, {"type", std::move(type)}, {"attributes", std::move(attributes)}};
}

nlohmann::json FakePlatform::Collection(std::vector<nlohmann::json> resources) {
  // Starting from an explicit array makes an empty collection "data": [] rather than null.
  nlohmann::json data = nlohmann::json::array();
  for (auto& r : resources) data.push_back(std::move(r));
  return {{"data", std::move(data)}};
}

FakePlatform::FakePlatform() {
  server_ = std::make_unique<LoopbackHttp>([this](httplib::Server& http) {
    // One request per connection: a client that outlives the fake would
    // otherwise hold a kept-alive worker and make the shutdown wait.
    http.set_keep_alive_max_count(1);
    // Catch-all handlers per method (not the pre-routing handler, which runs
    // before the body is read).
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest rec;
      rec.method = req.method;
      rec.target = req.target;
      // "/api/v1/media/42?include=x" splits into the path "/api/v1/media/42" and the query
      // "include=x". Without a "?", substr(0, npos) keeps the whole target as the path.
      auto q = req.target.find('?');
      rec.path = req.target.substr(0, q);
      rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
      rec.body = req.body;
      rec.files = req.files;
      std::function<void(const RecordedRequest&)> before;
      {
        MutexLock lock(mu_);
        // The hook is copied so that it can run without mu_: a hook that blocks must not stop the
        // test from calling the fake. The request is recorded only later, in Answer, so one held
        // in the hook is not yet in requests() or request_count().
        before = before_answer_;
      }
      if (before) before(rec);
      FakeAnswer answer = Answer(rec);
      res.status = answer.status;
      for (const auto& [k, v] : answer.headers) res.set_header(k, v);
      // An empty body sets no content, so its content type is not sent either.
      if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
    };
    http.Get(".*", handle);
    http.Post(".*", handle);
    http.Put(".*", handle);
    http.Patch(".*", handle);
    http.Delete(".*", handle);
    http.Options(".*", handle);
  });
}

FakePlatform::~FakePlatform() { server_.reset(); }

std::string FakePlatform::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string FakePlatform::api_url() const { return base_url() + "/api/v1"; }

// Used both when scripting and in RequestsTo, so the short form "media/42" means the same path in
// both.
std::string FakePlatform::FullPath(std::string path) {
  if (path.starts_with('/')) return path;
  return "/api/v1/" + path;
}

FakePlatform& FakePlatform::Add(Script s) {
  MutexLock lock(mu_);
  scripts_.push_back(std::move(s));
  return *this;
}

FakePlatform& FakePlatform::On(std::string method, std::string path, std::vector<FakeAnswer> answers) {
  return Add(Script{.method = std::move(method), .path = FullPath(std::move(path)), .answers = std::move(answers)});
}

FakePlatform& FakePlatform::OnQuery(std::string method, std::string path, std::string query,
                                    std::vector<FakeAnswer> answers) {
  return Add(Script{.method = std::move(method),
                    .path = FullPath(std::move(path)),
                    .query = std::move(query),
                    .answers = std::move(answers)});
}

FakePlatform& FakePlatform::OnHandler(std::string method, std::string path, FakeHandler handler) {
  return Add(Script{.method = std::move(method), .path = FullPath(std::move(path)), .handler = std::move(handler)});
}

FakePlatform& FakePlatform::SetFallback(FakeHandler handler) {
  MutexLock lock(mu_);
  fallback_ = std::move(handler);
  return *this;
}

FakePlatform& FakePlatform::SetBeforeAnswer(std::function<void(const RecordedRequest&)> hook) {
  MutexLock lock(mu_);
  before_answer_ = std::move(hook);
  return *this;
}

// The fallback and the before-answer hook stay in place; only scripts and recorded requests go.
void FakePlatform::Reset() {
  MutexLock lock(mu_);
  scripts_.clear();
  requests_.clear();
}

FakeAnswer FakePlatform::Answer(const RecordedRequest& req) {
  FakeHandler handler;
  {
    MutexLock lock(mu_);
    // Recorded before matching, so requests that end in a 404 or in the fallback can be checked
    // too.
    requests_.push_back(req);
    // Points into scripts_, so it may be used only while mu_ is held; a handler is copied out
    // below for that reason.
    Script* found = nullptr;
    for (auto& s : scripts_) {
      if (s.method != req.method || s.path != req.path) continue;
      if (s.query && *s.query != req.query) continue;
      // A script for the exact query wins over one for any query; among
      // equals the latest added wins, so a test can re-script a path.
      if (found == nullptr || s.query.has_value() >= found->query.has_value()) found = &s;
    }
    if (found == nullptr && !fallback_) {
      return FakeAnswer::Errors(404, "Not Found", "no script for " + req.method + " " + req.target);
    }
    if (found == nullptr) {
      handler = fallback_;
    } else if (!found->handler) {
      // A script with neither a handler nor answers gives an empty 204.
      if (found->answers.empty()) return FakeAnswer{.status = 204};
      // The index stops at the last answer: with two answers, requests one to four get 0, 1, 1, 1.
      size_t i = std::min(found->served, found->answers.size() - 1);
      ++found->served;
      return found->answers[i];
    } else {
      handler = found->handler;
    }
  }
  // Outside the lock: a handler may look at the recorded requests.
  return handler(req);
}

std::vector<RecordedRequest> FakePlatform::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakePlatform::RequestsTo(std::string_view method, std::string_view path) const {
  std::string full = FullPath(std::string(path));
  MutexLock lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // The query is not compared, so requests for the same path with different queries are all
    // returned.
    if (r.method == method && r.path == full) out.push_back(r);
  }
  return out;
}

size_t FakePlatform::request_count() const {
  MutexLock lock(mu_);
  return requests_.size();
}

}  // namespace tidemill::testing
