// Pieces the title-side routes share: the start of the title services a
// handler needs first, body binding with the job API's texts and the refusal
// of path elements from a request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/job_routes_internal.h"
#include "app/failures.h"
#include "api/server.h"
#include "api/title_routes.h"
#include "base/json.h"
#include "models/title.h"

namespace tidemill::api::titleapi {

// The title manager of the started title services; null after answering
// 500 {"error": text} when they cannot be built.
std::shared_ptr<titles::Manager> StartedManager(Server& s, http::RequestContext& c);

// The started title services (all present); none after answering 500
// {"error": text} when they cannot be built.
std::optional<app::TitleServices> StartedTitleServices(Server& s, http::RequestContext& c);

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
    ErrorAnswer(c, 400, doc.error().what());
    return false;
  }
  if (auto st = doc->Decode(out); !st) {
    ErrorAnswer(c, 400, st.error().what());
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

}  // namespace tidemill::api::titleapi
