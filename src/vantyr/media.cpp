// Media records: writes, the read back and the playback address of a record.

#include <array>

#include "base/strings.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

namespace {

// Writes media records, reads one back and picks a playable address out of a record. Create and
// update send through writeJSONAPI and reduce the answer to its id, while GetMedia sends its own
// request and returns the decoded record. PlaybackURLFromMediaItem works on a record already in
// hand: it tries the attributes, then the record itself, and takes the first text that
// looksLikeMediaURL accepts. The order of the two key tables below therefore decides which address
// wins.
constexpr std::array<std::string_view, 13> kPlaybackKeys = {
    "url",        "file_url",    "media_url", "playback_url", "stream_url", "master_url",  "hls_url",
    "playlist_url", "src",       "source",    "path",         "download_url", "public_url",
};
// Objects searched one level down, in this order, once the direct keys gave nothing.
constexpr std::array<std::string_view, 3> kPlaybackBlocks = {"urls", "files", "playback"};

// A text that fails looksLikeMediaURL does not end the search: with {"url": "clip one", "path":
// "a/b.mp4"} the url has neither a slash nor a known extension, so the result is "a/b.mp4".
std::string FirstPlaybackKey(const Value& map) {
  for (auto key : kPlaybackKeys) {
    const Value* v = Member(map, key);
    if (v == nullptr || !v->is_string()) continue;
    std::string text = str::TrimSpace(v->get_ref<const std::string&>());
    if (!text.empty() && looksLikeMediaURL(text)) return text;
  }
  return "";
}

std::string SearchPlayback(const Value& map) {
  if (std::string hit = FirstPlaybackKey(map); !hit.empty()) return hit;
  for (auto block : kPlaybackBlocks) {
    const Value* nested = Member(map, block);
    if (nested == nullptr || !nested->is_object()) continue;
    if (std::string hit = FirstPlaybackKey(*nested); !hit.empty()) return hit;
  }
  return "";
}

// An id that is missing or not a string reads as empty, which the callers treat as an answer
// without an id.
std::string RecordID(const Value& record) {
  const Value* id = Member(record, "id");
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

bool looksLikeMediaURL(std::string_view text) {
  std::string lower = str::ToLower(text);
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("s3://")) return true;
  // The extension may stand anywhere in the text, so "clip.mp4?t=5" passes as well.
  if (str::Contains(lower, ".m3u8") || str::Contains(lower, ".mp4") || str::Contains(lower, ".mp3")) return true;
  // The loosest rule, for relative paths: "media/12" passes, "intro / outro" fails on its spaces.
  return str::Contains(text, "/") && !str::Contains(text, " ");
}

std::string PlaybackURLFromMediaItem(const Value& record) {
  if (!record.is_object()) return "";
  if (const Value* attrs = Member(record, "attributes"); attrs != nullptr && attrs->is_object()) {
    if (std::string hit = SearchPlayback(*attrs); !hit.empty()) return hit;
  }
  return SearchPlayback(record);
}

Result<std::string> VantyrClient::CreateMediaRecord(const Value& media_data, std::string_view auth_token,
                                                    std::string_view app_id) const {
  std::string url = apiURL("media");
  log_->info("Creating media record at {} (app={})", url, app_id);
  auto rec = writeJSONAPI(url, "POST", app_id, media_data, auth_token, "create media record");
  if (!rec) return Fail(rec.error());
  std::string id = RecordID(*rec);
  // The caller has no other way to learn the new id, so a create without one counts as failed even
  // though the platform accepted it.
  if (id.empty()) return Fail("media created but response missing id");
  log_->info("Successfully created media record {}", id);
  return id;
}

// Changes the caller's media_data: after the call its `data` object carries the id and type that
// were sent.
Result<std::string> VantyrClient::UpdateMediaRecord(std::string_view media_id, Value& media_data,
                                                    std::string_view auth_token, std::string_view app_id) const {
  std::string id = str::TrimSpace(media_id);
  if (id.empty()) return Fail(Error::Invalid("media id is required to update media record"));
  std::string url = apiURL("media/" + Segment(id));
  log_->info("Updating media record {} at {} (app={})", id, url, app_id);
  if (media_data.is_object()) {
    // The id in the body is overwritten to agree with the one in the address. A body without a
    // `data` object is sent as it is.
    if (auto it = media_data.find("data"); it != media_data.end() && it->is_object()) {
      (*it)["id"] = id;
      (*it)["type"] = "media";
    }
  }
  auto rec = writeJSONAPI(url, "PATCH", app_id, media_data, auth_token, "update media record");
  if (!rec) return Fail(rec.error());
  std::string result = RecordID(*rec);
  // Unlike a create, an update already knows its id, so an answer without one is still a success.
  if (result.empty()) result = id;
  log_->info("Successfully updated media record {}", result);
  return result;
}

Result<Value> VantyrClient::GetMedia(std::string_view media_id, std::string_view app_id,
                                     std::string_view auth_token) const {
  std::string id = str::TrimSpace(media_id);
  if (id.empty()) return Fail(Error::Invalid("media id is required"));
  std::string url = apiURL("media/" + Segment(id));
  auto resp = Send(PlatformRequest{
      .method = "GET", .url = url, .rule = headers::kRecordRead, .auth_token = auth_token, .app_id = app_id});
  if (!resp) return Fail(resp.error());
  // Any status other than 200, other 2xx ones included, is turned into an error.
  if (resp->status == 200) return parseJSONAPISingle(resp->body);
  return Fail(formatVantyrAPIError(resp->status, resp->body, "get media", app_id, url));
}

}  // namespace tidemill::vantyr
