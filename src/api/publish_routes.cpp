/*
 * Two handlers bring a local title project together with its counterpart on the platform and
 * answer with the project record and a report of its chapters. Each takes the title manager first,
 * builds a publisher over it and leaves the remote work to that publisher, shaping only its
 * outcome into JSON. A push accepts the request's own token and falls back to the remembered one,
 * while a link uses the remembered one alone. A step that fails answers at once and ends the
 * handler, and nothing done before it is rolled back here.
 */
#include "api/publish_routes.h"

#include "api/job_routes_internal.h"
#include "api/route.h"
#include "api/server.h"
#include "api/title_routes_internal.h"
#include "base/json.h"
#include "publish/publisher.h"
#include "titles/manager.h"

namespace tidemill::api {

namespace {

constexpr const char* kSignInFirst = "authentication required; sign in with your Vantyr account first";

struct SyncTitleRemoteRequest {
  static constexpr const char* kTypeName = "syncTitleRemoteRequest";
  std::string remote_id;
  std::string remote_uuid;
  template <class V>
  void Fields(V& v) {
    v("remote_id", remote_id);
    v("remote_uuid", remote_uuid);
  }
};

json::Json ToJson(const vantyr::Value& v) { return json::Json(v); }

// The chapters member and, when there are any, chapter_errors, in the order
// the answer's keys sort.
void PutChapters(json::Json& answer, const publish::ChapterReport& report) {
  if (!report.errors.empty()) answer["chapter_errors"] = report.errors;
  // Both start as arrays, so a report with nothing pushed or skipped still gives two empty lists,
  // whereas chapter_errors is left out when empty.
  json::Json pushed = json::Json::array(), skipped = json::Json::array();
  for (const auto& e : report.pushed) pushed.push_back(ToJson(e));
  for (const auto& e : report.skipped) skipped.push_back(ToJson(e));
  answer["chapters"] = json::Json{{"pushed", std::move(pushed)}, {"skipped", std::move(skipped)}};
}

}  // namespace

void handlePushTitle(Server& s, http::RequestContext& c) {
  const auto manager = titleapi::StartedManager(s, c);
  if (!manager) return;
  std::string token = http::getAuthTokenFromRequest(c);
  if (token.empty()) token = s.app().session_token().lastAuthToken();
  if (token.empty()) return ErrorAnswer(c, 401, kSignInFirst);
  std::string slug = c.Param("slug");
  if (slug.empty()) return ErrorAnswer(c, 400, "title slug is required");

  publish::Publisher publisher = s.app().publisher(manager);
  auto linked = publisher.syncDropImportedTitle(slug, token);
  if (!linked) return ErrorAnswer(c, 500, linked.error().what());
  // Loaded only after the sync, so the chapter push starts from the record as the sync left it.
  // The push gets a pointer to this copy, which is encoded afterwards and so carries any change
  // made to it.
  auto project = manager->LoadProject(slug);
  if (!project) return ErrorAnswer(c, 500, project.error().what());
  auto report = publisher.pushTitleProjectChapters(slug, &*project, token);

  json::Json answer = json::Json::object();
  PutChapters(answer, report);
  answer["data"] = json::Encode(*project);
  answer["people_linked"] = *linked;
  c.JSON(200, answer);
}

void handleLinkTitle(Server& s, http::RequestContext& c) {
  const auto manager = titleapi::StartedManager(s, c);
  if (!manager) return;
  std::string slug = c.Param("slug");
  if (slug.empty()) return ErrorAnswer(c, 400, "title slug is required");
  SyncTitleRemoteRequest body;
  auto doc = jobapi::ReadJSONBody(c);
  // An unreadable body, one that does not decode and an empty id share one answer; remote_uuid may
  // be missing and is passed on empty.
  if (!doc || !doc->Decode(body) || body.remote_id.empty()) return ErrorAnswer(c, 400, "remote_id is required");
  std::string token = s.app().session_token().lastAuthToken();
  if (token.empty()) return ErrorAnswer(c, 401, kSignInFirst);

  publish::Publisher publisher = s.app().publisher(manager);
  auto linked = publisher.linkTitle(slug, body.remote_id, body.remote_uuid, token);
  if (!linked) {
    if (linked.error().IsNotFound()) return ErrorAnswer(c, 404, "title project not found");
    return ErrorAnswer(c, 500, linked.error().what());
  }
  json::Json answer = json::Json::object();
  PutChapters(answer, linked->chapters);
  answer["data"] = linked->project ? json::Encode(*linked->project) : json::Json();
  c.JSON(200, answer);
}

}  // namespace tidemill::api
