/*
 * Selects the titles of a bulk sync request and runs them, either in one go with a JSON answer or
 * one step per call while NDJSON lines go out. BulkSyncStream turns the run's callbacks into those
 * lines. All checks and the selection come before the stream starts, so a refusal can still be
 * answered with its own HTTP status.
 */
#include "api/bulk_sync_routes.h"

#include <functional>
#include <memory>
#include <utility>

#include "api/job_routes_internal.h"
#include "api/route.h"
#include "api/server.h"
#include "api/title_routes_internal.h"
#include "app/bulk_sync.h"
#include "base/json.h"
#include "http/ndjson_stream.h"

namespace tidemill::api {

namespace {

constexpr const char* kSignInFirst = "authentication required; sign in with your Vantyr account first";
constexpr const char* kNothingSelected = "no title projects matched the bulk sync request";

// The run's events as NDJSON lines.
class BulkSyncStream : public app::BulkSyncEvents {
 public:
  explicit BulkSyncStream(http::NDJSONStream& out) : out_(out) {}

  void Started(int64_t total) override {
    Send("start", [&](json::Json& e) { e["total"] = total; });
  }
  void Progress(int64_t index, int64_t total, const std::string& slug, const std::string& name,
                std::string_view phase) override {
    Send("progress", [&](json::Json& e) {
      e["index"] = index;
      e["total"] = total;
      e["slug"] = slug;
      e["title"] = name;
      e["phase"] = std::string(phase);
    });
  }
  void Finished(int64_t index, int64_t total, const app::BulkSyncItemResult& item) override {
    Send("item", [&](json::Json& e) {
      e["index"] = index;
      e["total"] = total;
      e["item"] = json::Encode(item);
    });
  }
  // Called by the step function in handleBulkSync after the last step, when the result is final.
  void Done(const app::BulkSyncResult& result) {
    Send("done", [&](json::Json& e) { e["data"] = json::Encode(result); });
  }

 private:
  // The event with its keys in their fixed order, empty ones left out.
  void Send(std::string_view type, const std::function<void(json::Json&)>& fill) {
    json::Json raw = json::Json::object();
    fill(raw);
    json::Json e = json::Json::object();
    e["type"] = std::string(type);
    // This list sets the order of the keys and also filters them: a key that a callback fills but
    // that is missing here is dropped without notice.
    for (const char* key : {"index", "total", "slug", "title", "phase", "item", "data", "message"}) {
      auto it = raw.find(key);
      if (it == raw.end()) continue;
      // Only zero numbers and empty strings are dropped, so a start event with total 0 carries
      // nothing but its type. Objects such as item and data are kept even when empty.
      if ((it->is_number() && *it == 0) || (it->is_string() && it->get<std::string>().empty())) continue;
      e[key] = *it;
    }
    out_.Send(e);
  }

  http::NDJSONStream& out_;
};

}  // namespace

void handleBulkSync(Server& s, http::RequestContext& c) {
  auto manager = titleapi::StartedManager(s, c);
  if (!manager) return;
  std::string token = http::getAuthTokenFromRequest(c);
  // A request without a token of its own falls back to the one remembered from the browser
  // sign-in.
  if (token.empty()) token = s.app().session_token().lastAuthToken();
  if (token.empty()) return ErrorAnswer(c, 401, kSignInFirst);

  app::BulkSyncRequest req;
  auto doc = jobapi::ReadJSONBody(c);
  if (!doc) return ErrorAnswer(c, 400, doc.error().what());
  if (auto st = doc->Decode(req); !st) return ErrorAnswer(c, 400, st.error().what());

  // Read before req is moved into the run on the next line; req must not be used after that.
  const bool stream = req.stream;
  auto run = std::make_shared<app::BulkSync>(s.app(), std::move(manager), std::move(req), std::move(token));
  auto selected = run->Select();
  if (!selected) return ErrorAnswer(c, 500, selected.error().what());
  if (*selected == 0) return ErrorAnswer(c, 400, kNothingSelected);
  if (!stream) {
    run->Run(nullptr);
    return c.JSON(200, json::Json{{"data", json::Encode(run->result())}});
  }
  // A title at a time: a client that does not read its events holds no
  // request thread while the run waits for it.
  auto events = std::make_shared<std::unique_ptr<BulkSyncStream>>();
  // The first call finds no events object, builds it on the stream and begins the run; each later
  // call does one step. If Step returns true, true and then false, the function is called four
  // times, and the last call sends the done event.
  http::StreamNDJSONSteps(c, [run, events](http::NDJSONStream& out) {
    if (!*events) {
      *events = std::make_unique<BulkSyncStream>(out);
      // The run gets a plain pointer, so the captured `events` has to keep the object alive until
      // the last step.
      run->Begin(events->get());
      return true;
    }
    if (run->Step()) return true;
    (*events)->Done(run->result());
    return false;
  });
}

}  // namespace tidemill::api
