#include "api/publish_routes.h"

#include "api/job_routes_internal.h"
#include "base/json.h"
#include "base/strings.h"
#include "titles/manager.h"
#include "vantyr/client.h"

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

json::Json ErrorBody(std::string_view text) { return json::Json{{"error", std::string(text)}}; }

json::Json ToJson(const vantyr::Value& v) { return json::Json(v); }

// The chapters member and, when there are any, chapter_errors, in the order
// the answer's keys sort.
void PutChapters(json::Json& answer, const publish::ChapterReport& report) {
  if (!report.errors.empty()) answer["chapter_errors"] = report.errors;
  json::Json pushed = json::Json::array(), skipped = json::Json::array();
  for (const auto& e : report.pushed) pushed.push_back(ToJson(e));
  for (const auto& e : report.skipped) skipped.push_back(ToJson(e));
  answer["chapters"] = json::Json{{"pushed", std::move(pushed)}, {"skipped", std::move(skipped)}};
}

}  // namespace

publish::Publisher MakePublisher(const PublishRouteServices& s, std::shared_ptr<titles::Manager> manager) {
  return publish::Publisher(publish::PublisherOptions{
      .manager = std::move(manager),
      .client = s.vantyr_client,
      .logger = s.logger,
      .sync_captions = s.sync_captions,
      .token = s.last_token,
      .locks = s.locks,
  });
}

void registerPublishRoutes(http::RouterGroup& api, PublishRouteServices services) {
  auto s = std::make_shared<const PublishRouteServices>(std::move(services));

  api.Post("/titles/:slug/push", [s](http::RequestContext& c) {
    if (auto st = s->init_title_services(); !st) return c.JSON(500, ErrorBody(st.error().what()));
    std::string token = s->request_token(c);
    if (token.empty()) token = s->last_token();
    if (token.empty()) return c.JSON(401, ErrorBody(kSignInFirst));
    std::string slug = c.Param("slug");
    if (slug.empty()) return c.JSON(400, ErrorBody("title slug is required"));

    auto manager = s->manager();
    publish::Publisher publisher = MakePublisher(*s, manager);
    auto linked = publisher.syncDropImportedTitle(slug, token);
    if (!linked) return c.JSON(500, ErrorBody(linked.error().what()));
    auto project = manager->LoadProject(slug);
    if (!project) return c.JSON(500, ErrorBody(project.error().what()));
    auto report = publisher.pushTitleProjectChapters(slug, &*project, token);

    json::Json answer = json::Json::object();
    PutChapters(answer, report);
    answer["data"] = json::Encode(*project);
    answer["people_linked"] = *linked;
    c.JSON(200, answer);
  });

  api.Post("/titles/:slug/sync", [s](http::RequestContext& c) {
    if (auto st = s->init_title_services(); !st) return c.JSON(500, ErrorBody(st.error().what()));
    std::string slug = c.Param("slug");
    if (slug.empty()) return c.JSON(400, ErrorBody("title slug is required"));
    SyncTitleRemoteRequest body;
    auto doc = jobapi::ReadJSONBody(c);
    if (!doc || !doc->Decode(body) || body.remote_id.empty()) return c.JSON(400, ErrorBody("remote_id is required"));
    std::string token = s->last_token();
    if (token.empty()) return c.JSON(401, ErrorBody(kSignInFirst));

    publish::Publisher publisher = MakePublisher(*s, s->manager());
    auto linked = publisher.linkTitle(slug, body.remote_id, body.remote_uuid, token);
    if (!linked) {
      if (linked.error().IsNotFound()) return c.JSON(404, ErrorBody("title project not found"));
      return c.JSON(500, ErrorBody(linked.error().what()));
    }
    json::Json answer = json::Json::object();
    PutChapters(answer, linked->chapters);
    answer["data"] = linked->project ? json::Encode(*linked->project) : json::Json();
    c.JSON(200, answer);
  });
}

}  // namespace tidemill::api
