// Title writes, the chapter look-up of a title and single chapters.

#include <array>
#include <utility>

#include "base/strings.h"
#include "base/text_form.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

namespace {

constexpr std::array<std::string_view, 5> kIncludedTypes = {"chapters", "chapter", "media", "tracks", "track"};

bool IsIncludedType(std::string_view type) {
  std::string lower = str::ToLower(type);
  for (auto t : kIncludedTypes) {
    if (lower == t) return true;
  }
  return false;
}

}  // namespace

Result<Value> VantyrClient::CreateTitle(std::string_view app_id, const Value& payload,
                                        std::string_view auth_token) const {
  return writeTitle({apiURL("titles")}, "POST", app_id, payload, auth_token);
}

Result<Value> VantyrClient::UpdateTitle(std::string_view title_id, std::string_view app_id, const Value& payload,
                                        std::string_view auth_token) const {
  return writeTitle({apiURL("titles/" + Segment(title_id))}, "PATCH", app_id, payload, auth_token);
}

Result<Value> VantyrClient::CreateChapter(std::string_view app_id, const Value& payload,
                                          std::string_view auth_token) const {
  return writeJSONAPI(apiURL("chapters"), "POST", app_id, payload, auth_token, "create chapter");
}

Result<Value> VantyrClient::UpdateChapter(std::string_view chapter_id, std::string_view app_id, const Value& payload,
                                          std::string_view auth_token) const {
  return writeJSONAPI(apiURL("chapters/" + Segment(chapter_id)), "PATCH", app_id, payload, auth_token,
                      "update chapter");
}

Result<Value> VantyrClient::GetChapter(std::string_view chapter_id, std::string_view app_id,
                                       std::string_view auth_token) const {
  std::string id = str::TrimSpace(chapter_id);
  if (id.empty()) return Fail(Error::Invalid("chapter ID is required"));
  std::string url = apiURL("chapters/" + Segment(id));
  auto resp = Send(PlatformRequest{
      .method = "GET", .url = url, .rule = headers::kRecordRead, .auth_token = auth_token, .app_id = app_id});
  if (!resp) return Fail(WrapSendError(resp.error()));
  if (resp->status == 200) return parseJSONAPISingle(resp->body);
  return Fail(formatVantyrAPIError(resp->status, resp->body, "get chapter", app_id, url));
}

Result<std::vector<Value>> VantyrClient::fetchJSONAPIIncluded(const std::string& url, std::string_view app_id,
                                                              std::string_view auth_token) const {
  auto resp = Send(PlatformRequest{
      .method = "GET", .url = url, .rule = headers::kJSONAPIList, .auth_token = auth_token, .app_id = app_id});
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    return Fail(fmt::format("API request failed with status: {}, body: {}", resp->status, resp->body));
  }
  auto doc = DecodeFirstValue(resp->body);
  if (!doc) return Fail(doc.error());
  const Value* included = Member(*doc, "included");
  auto resources = parseJSONAPIResources(included != nullptr ? *included : Value(), "included");
  if (!resources) return Fail(resources.error());
  std::vector<Value> out;
  for (auto& r : *resources) {
    if (!IsIncludedType(r["type"].get_ref<const std::string&>())) continue;
    // An included record never carries relationships.
    out.push_back(Value{{"id", r["id"]}, {"type", r["type"]}, {"attributes", std::move(r["attributes"])}});
  }
  return out;
}

Result<std::vector<Value>> VantyrClient::GetTitleChapters(std::string_view record_id, std::string_view title_uuid,
                                                          std::string_view app_id,
                                                          std::string_view auth_token) const {
  if (!record_id.empty() && !auth_token.empty()) {
    // A platform without includes is common; the lists below decide.
    auto included = fetchJSONAPIIncluded(apiURL("titles/" + Segment(record_id) + "?include=chapters"), app_id,
                                         auth_token);
    if (included && !included->empty()) return std::move(*included);
  }
  std::vector<std::string> urls;
  std::string by_title = textform::QueryEscape(record_id);
  if (!record_id.empty()) urls.push_back(apiURL("guest/chapters?filter[byTitleId]=" + by_title));
  if (!record_id.empty() && !auth_token.empty()) {
    urls.push_back(apiURL("chapters?filter[byTitleId]=" + by_title));
    urls.push_back(apiURL("titles/" + Segment(record_id) + "/chapters"));
  }
  if (!title_uuid.empty() && !auth_token.empty()) {
    urls.push_back(apiURL("media?filter[titles]=" + textform::QueryEscape(title_uuid)));
  }
  std::optional<Error> last, hard;
  bool answered_empty = false;
  for (const auto& url : urls) {
    auto records = fetchJSONAPICollectionURL(url, app_id, auth_token);
    if (!records) {
      log_->debug("Title chapters lookup failed at {}: {}", url, records.error().what());
      last = records.error();
      if (!records.error().IsNotFound()) hard = records.error();
      continue;
    }
    if (!records->empty()) return std::move(*records);
    answered_empty = true;
  }
  // A list that answered empty means the title has no chapters, and so do
  // lists that are not there (404). A look-up that failed otherwise says
  // nothing: a caller must not take it for "no chapter" and create a
  // duplicate, so that failure is what comes back, never a not-found.
  if (answered_empty || !last) return Fail(Error::NotFound("no chapters found for title"));
  if (hard) return Fail(*hard);
  return Fail(*last);
}

}  // namespace tidemill::vantyr
