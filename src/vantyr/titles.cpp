// Title look-up and the unauthenticated guest lists.

#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

namespace {

// Files the cause as an Invalid error under the same "failed to decode response" text that
// GuestEntries puts on a body it cannot parse, so syntax and shape errors read alike to callers.
Error DecodeFailure(std::string cause) {
  return Error::Wrap("failed to decode response", Error::Invalid(std::move(cause)));
}

// A member that must be a text or null; null and missing read as "".
Result<std::string> TextOrNull(const Value& object, std::string_view key, std::string_view where) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    // `where` serves the message only: "data[]" with key "id" is reported as "data[].id".
    return Fail(DecodeFailure(json::WrongTypeText(fmt::format("{}.{}", where, key), "a string", json::KindName(v->type()))));
  }
  return v->get<std::string>();
}

// The `data` list of a guest list answer, each entry an object (null entries
// read as empty ones) whose attributes are an object or null.
Result<std::vector<std::pair<std::string, Value>>> GuestEntries(std::string_view body) {
  auto doc = DecodeFirstValue(body);
  if (!doc) return FailWrap("failed to decode response", doc.error());
  // A null document and a missing or null `data` all count as an empty list. Any other wrong kind
  // fails the whole call, and the entries gathered so far are dropped.
  std::vector<std::pair<std::string, Value>> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Fail(DecodeFailure(json::WrongTypeText("", "an object", json::KindName(doc->type()))));
  const Value* data = Member(*doc, "data");
  if (data == nullptr || data->is_null()) return out;
  if (!data->is_array()) {
    return Fail(DecodeFailure(json::WrongTypeText("data", "a list", json::KindName(data->type()))));
  }
  for (const auto& e : *data) {
    if (e.is_null()) {
      // A null entry still takes a place, so the result has as many pairs as `data` has elements.
      out.emplace_back("", Value::object());
      continue;
    }
    if (!e.is_object()) {
      return Fail(DecodeFailure(json::WrongTypeText("data[]", "an object", json::KindName(e.type()))));
    }
    auto id = TextOrNull(e, "id", "data[]");
    if (!id) return Fail(id.error());
    const Value* attrs = Member(e, "attributes");
    // Starting from an empty object spares the callers a null test: GetApps and GetTitles look up
    // members of the attributes directly.
    Value attributes = Value::object();
    if (attrs != nullptr && !attrs->is_null()) {
      if (!attrs->is_object()) {
        return Fail(DecodeFailure(json::WrongTypeText("data[].attributes", "an object", json::KindName(attrs->type()))));
      }
      attributes = *attrs;
    }
    out.emplace_back(std::move(*id), std::move(attributes));
  }
  return out;
}

}  // namespace

// Only 200 is a success; another 2xx status ends in the generic error with status and body. 404
// gets its own NotFound error so that a caller can tell a missing title from a failed request.
Result<Value> VantyrClient::fetchTitleJSON(const std::string& url, std::string_view auth_token) const {
  log_->info("Fetching title from: {}", url);
  auto resp = Send(PlatformRequest{.method = "GET", .url = url, .rule = headers::kTitleRead, .auth_token = auth_token});
  if (!resp) return Fail(WrapSendError(resp.error()));
  if (resp->status == 404) return Fail(Error::NotFound(fmt::format("title not found at {}", url)));
  if (resp->status == 200) return parseJSONAPISingle(resp->body);
  return Fail(fmt::format("API request failed with status: {}, body: {}", resp->status, resp->body));
}

// Reads the guest path with an empty token, so it needs no login. The record's own id is passed on
// as sent, while the attributes decide whether the title counts as found.
Result<models::VantyrTitleResponse> VantyrClient::GetTitleByID(std::string_view record_id) const {
  log_->info("Looking up title with ID: {}", record_id);
  auto rec = fetchTitleJSON(apiURL("guest/titles/" + Segment(record_id)), "");
  if (!rec) return Fail(rec.error());
  std::string id = MemberText(*rec, "id");
  const Value* attrs = Member(*rec, "attributes");
  std::string uuid = "<nil>", title = "<nil>", type = "<nil>";
  if (attrs != nullptr && attrs->is_object()) {
    uuid = MemberText(*attrs, "uuid");
    title = MemberText(*attrs, "title");
    type = MemberText(*attrs, "type");
  }
  // A 200 answer without a usable uuid, for example one whose attributes are missing, is reported
  // as NotFound just like a 404. Code after this test can rely on a real uuid.
  if (uuid.empty() || uuid == models::kPlatformNilText) {
    return Fail(Error::NotFound(fmt::format("title not found with ID: {}", record_id)));
  }
  log_->info("Found title: {} (UUID: {})", title, uuid);
  // A value the platform did not send is empty in the response, never "<nil>".
  return models::MakeVantyrTitleResponse(id, uuid, title, type);
}

// Tries the sources in order and returns the first hit: the guest path, the authenticated path,
// then a scan of the app lists by UUID. With record id "7", no token and a UUID, that means one
// guest read and then the scan. If the scan is reached without a UUID the call fails as Invalid,
// whether or not a record id was given.
Result<Value> VantyrClient::GetRemoteTitle(std::string_view record_id, std::string_view title_uuid,
                                           std::string_view app_id, std::string_view auth_token) const {
  if (!record_id.empty()) {
    // Either read may fail for reasons the UUID fallback does not share, so
    // their errors are not reported.
    if (auto rec = fetchTitleJSON(apiURL("guest/titles/" + Segment(record_id)), auth_token)) return rec;
    if (!auth_token.empty()) {
      if (auto rec = fetchTitleJSON(apiURL("titles/" + Segment(record_id)), auth_token)) return rec;
    }
  }
  if (!title_uuid.empty()) return findTitleInAppLists(title_uuid, app_id);
  return Fail(Error::Invalid("title UUID is required"));
}

// Reduces each guest entry to the texts id, name and description. A missing or null name or
// description becomes "", but one of another type fails the whole list.
Result<std::vector<Value>> VantyrClient::GetApps() const {
  std::string url = apiURL("guest/apps");
  log_->info("Fetching apps from: {}", url);
  auto resp = Send(PlatformRequest{.method = "GET", .url = url, .rule = headers::kGuestList});
  if (!resp) return Fail(WrapSendError(resp.error()));
  if (resp->status != 200) return Fail(fmt::format("API request failed with status: {}", resp->status));
  auto entries = GuestEntries(resp->body);
  if (!entries) return Fail(entries.error());
  std::vector<Value> apps;
  apps.reserve(entries->size());
  for (auto& [id, attrs] : *entries) {
    auto name = TextOrNull(attrs, "name", "data[].attributes");
    if (!name) return Fail(name.error());
    auto description = TextOrNull(attrs, "description", "data[].attributes");
    if (!description) return Fail(description.error());
    apps.push_back(Value{{"id", id}, {"name", *name}, {"description", *description}});
  }
  log_->info("Found {} apps", apps.size());
  return apps;
}

Result<std::vector<Value>> VantyrClient::GetTitles(std::string_view app_id) const {
  std::string url = apiURL("apps/" + Segment(app_id) + "/titles?page[number]=1&page[size]=100");
  log_->info("Fetching titles for app {} from: {}", app_id, url);
  auto resp = Send(PlatformRequest{.method = "GET", .url = url, .rule = headers::kGuestList});
  if (!resp) return Fail(WrapSendError(resp.error()));
  if (resp->status != 200) return Fail(fmt::format("API request failed with status: {}", resp->status));
  auto entries = GuestEntries(resp->body);
  if (!entries) return Fail(entries.error());
  std::vector<Value> titles;
  titles.reserve(entries->size());
  for (auto& [id, attrs] : *entries) {
    // Both pointers lead into attrs, which the last pair below moves away. The braced list is
    // evaluated from left to right, so title and type are copied first; keep the attributes pair
    // last.
    const Value* title = Member(attrs, "title");
    const Value* type = Member(attrs, "type");
    // Unlike in GetApps, types are not checked here: title and type keep whatever kind the
    // platform sent, and a missing one becomes null rather than "".
    titles.push_back(Value{{"id", id},
                           {"title", title != nullptr ? *title : Value()},
                           {"type", type != nullptr ? *type : Value()},
                           {"attributes", std::move(attrs)}});
  }
  log_->info("Found {} titles for app {}", titles.size(), app_id);
  return titles;
}

// The target may be either the entry's own id or the `uuid` attribute, compared exactly. The id is
// tried first, so an entry without attributes can still match.
bool titleMatchesUUID(const Value& entry, std::string_view target) {
  if (MemberText(entry, "id") == target) return true;
  const Value* attrs = Member(entry, "attributes");
  if (attrs == nullptr || !attrs->is_object()) return false;
  return MemberText(*attrs, "uuid") == target;
}

// A given app_id limits the scan to that one list; otherwise GetApps supplies the ids and its
// failure ends the look-up. Lists are fetched one at a time and the first match stops the scan, so
// later apps cost no request.
Result<Value> VantyrClient::findTitleInAppLists(std::string_view title_uuid, std::string_view app_id) const {
  std::vector<std::string> app_ids;
  if (!app_id.empty()) {
    app_ids.emplace_back(app_id);
  } else {
    auto apps = GetApps();
    if (!apps) return Fail(apps.error());
    for (const auto& app : *apps) {
      std::string id = MemberText(app, "id");
      // The id becomes a path element of the titles URL, so an app without one is left out.
      if (!id.empty()) app_ids.push_back(std::move(id));
    }
  }
  for (const auto& id : app_ids) {
    auto titles = GetTitles(id);
    if (!titles) {
      // One unreadable list must not hide a match in another app, so it is logged and passed over.
      // If no other list matches, the caller gets NotFound and this warning holds the cause.
      log_->warn("Failed to fetch titles for app {} while resolving UUID {}: {}", id, title_uuid,
                 titles.error().what());
      continue;
    }
    for (auto& entry : *titles) {
      if (!titleMatchesUUID(entry, title_uuid)) continue;
      const Value* attrs = Member(entry, "attributes");
      // The entry is rebuilt without the top-level title that GetTitles added; the title stays
      // available in the attributes.
      return Value{{"id", entry["id"]},
                   {"type", entry["type"]},
                   {"attributes", attrs != nullptr && attrs->is_object() ? *attrs : Value::object()}};
    }
  }
  return Fail(Error::NotFound(fmt::format("title not found with UUID: {}", title_uuid)));
}

}  // namespace tidemill::vantyr
