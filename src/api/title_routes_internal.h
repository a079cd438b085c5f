// Pieces the title and the track and cover routes share: the binding of a
// handler to the title services, body binding with the job API's texts and
// the refusal of path elements from a request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/job_routes_internal.h"
#include "api/title_routes.h"
#include "base/json.h"
#include "models/title.h"

namespace tidemill::api::titleapi {

using Handler = void (*)(const TitleRouteServices&, http::RequestContext&, titles::Manager&);

// A route handler that starts the title services first and answers 500
// {"error": text} when they cannot be built.
http::HandlerFunc Bind(const std::shared_ptr<const TitleRouteServices>& s, Handler handler);

// The title manager of the started title services; null after answering
// 500 {"error": text} when they cannot be built.
std::shared_ptr<titles::Manager> StartedManager(const TitleRouteServices& s, http::RequestContext& c);

// Bind for an area whose services hold the title routes' own under
// `titles`.
template <class S>
http::HandlerFunc BindArea(std::shared_ptr<const S> s, void (*handler)(const S&, http::RequestContext&, titles::Manager&)) {
  return [s = std::move(s), handler](http::RequestContext& c) {
    if (auto manager = StartedManager(*s->titles, c)) handler(*s, c, *manager);
  };
}

// Bind for an area whose services start every title service through
// `title_services`: the handler gets them all, and 500 {"error": text} is
// answered when they cannot be built.
template <class S, class T>
http::HandlerFunc BindServices(std::shared_ptr<const S> s, void (*handler)(const S&, http::RequestContext&, const T&)) {
  return [s = std::move(s), handler](http::RequestContext& c) {
    auto services = s->title_services();
    if (!services) return c.JSON(500, json::Json{{"error", services.error().what()}});
    handler(*s, c, *services);
  };
}

inline void ErrorAnswer(http::RequestContext& c, int status, const std::string& text) {
  c.JSON(status, json::Json{{"error", text}});
}

// Answers {"data": value}; the value is written straight to text, as a
// list of a thousand projects is too large to build as a JSON value first.
// `rule` says how an empty list is written (null unless told otherwise).
template <class T>
void DataAnswer(http::RequestContext& c, int status, const T& value, json::Rule rule = json::kAlways) {
  std::string body = "{\"data\":";
  json::detail::AppendEncoded(body, value, rule);
  body += '}';
  c.Data(status, "application/json; charset=utf-8", std::move(body));
}

// Reads the body into `out` (and the document into `doc`, when given);
// answers 400 with the reader's text and returns false when it cannot.
template <class T>
bool BindBody(http::RequestContext& c, T& out, json::Document* doc_out = nullptr) {
  auto doc = jobapi::ReadJSONBody(c);
  if (!doc) {
    jobapi::Error400(c, doc.error().what());
    return false;
  }
  if (auto st = doc->Decode(out); !st) {
    jobapi::Error400(c, st.error().what());
    return false;
  }
  if (doc_out != nullptr) *doc_out = std::move(*doc);
  return true;
}

// Answers 400 when a slug or track id from the path is not a single path
// element (empty, "." or "..", a slash or NUL in it); true when it did.
bool RefusePathElement(http::RequestContext& c, std::string_view what, const std::string& value);

// RefusePathElement for a slug and a track id, in that order.
bool RefuseSlugOrTrack(http::RequestContext& c, const std::string& slug, const std::string& track_id);

// Answers 400 for a track id a request body of type `type` left empty, and
// as RefuseSlugOrTrack; true when it did.
bool RefuseTrackRequest(http::RequestContext& c, std::string_view type, const std::string& slug,
                        const std::string& track_id);

inline constexpr const char* kUploadNeedsSignIn =
    "authentication required for upload; sign in with your Vantyr account first";

// Work that is to upload the project's tracks: answers 401 when the request
// carries no bearer token, 400 when the project names no upload target;
// true when it did.
bool RefuseUpload(http::RequestContext& c, const std::string& token, const models::TitleProjectMetadata& project);

inline constexpr const char* kProjectNotFound = "title project not found";
inline constexpr const char* kTrackNotFound = "track not found";

// The track with the id of the project `slug` (and the project in
// `project_out`, when given); none after answering 404 with kProjectNotFound
// or kTrackNotFound.
std::optional<models::TitleTrack> LoadTrack(http::RequestContext& c, titles::Manager& m, const std::string& slug,
                                            const std::string& track_id,
                                            std::optional<models::TitleProjectMetadata>* project_out = nullptr);

// Marks the track's `status` "queued" once its item is in the queue. The
// item stands whatever happens here: a track the project does not hold, or
// a write that fails, leaves the track as it was.
void MarkTrackQueued(titles::Manager& m, const std::string& slug, const std::string& track_id,
                     std::string models::TitleTrack::*status);

}  // namespace tidemill::api::titleapi
