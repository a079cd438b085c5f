/*
 * Keeps JSON:API records in memory by type and answers the requests that no script of the
 * FakePlatform matches, so what a client creates or patches can be read back over HTTP or directly
 * by the test. Serve takes mu_, lets a queued failure answer first, and otherwise calls
 * ServeLocked, which splits the path and tries its routes from top to bottom. ServeLocked,
 * AddLocked and Find need mu_ held by the caller and do not take it themselves.
 */
#include "support/fake_platform_store.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace tidemill::testing {

namespace {

using nlohmann::json;

// Decodes a percent escape only when two hex digits follow, so "a%2Fb" becomes "a/b" while "50%"
// stays as it is. A "+" becomes a space, in path segments as well as in queries.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before unescaping, so an escaped "&" or "=" stays part of its key or value. A key without
// "=" maps to "", and a repeated key keeps its last value.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  for (const auto& part : str::Split(query, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = Unescape(part.substr(0, eq));
    out[key] = eq == std::string::npos ? "" : Unescape(part.substr(eq + 1));
  }
  return out;
}

// Unescaping after the split keeps "a%2Fb" as one segment. Empty segments are dropped, so a
// doubled or trailing "/" makes no difference.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& s : str::Split(path, "/")) {
    if (!s.empty()) out.push_back(Unescape(s));
  }
  return out;
}

// Gives an attribute as text to compare with query values: the number 7 becomes "7", and a missing
// or null attribute becomes "". The record must have an "attributes" object, as AddLocked stores
// it.
std::string AttrText(const json& r, const char* key) {
  const json& attrs = r["attributes"];
  if (!attrs.contains(key) || attrs[key].is_null()) return "";
  return attrs[key].is_string() ? attrs[key].get<std::string>() : attrs[key].dump();
}

FakeAnswer ErrorAnswer(int status, std::string title, std::string detail) {
  return FakeAnswer::Json(
      status, {{"errors", {{{"status", std::to_string(status)}, {"title", std::move(title)}, {"detail", std::move(detail)}}}}});
}

FakeAnswer NotFound(const RecordedRequest& req) {
  return ErrorAnswer(404, "Not Found", "no record for " + req.method + " " + req.target);
}

// One page of `all` by the query's page[number] and page[size].
FakeAnswer Page(const std::vector<json>& all, const std::map<std::string, std::string>& q) {
  // A missing value, one that does not parse, or one below 1 gives the fallback.
  auto num = [&](const char* key, int64_t fallback) {
    auto it = q.find(key);
    long long n = 0;
    return it != q.end() && str::ParseInt(it->second, n) && n > 0 ? n : fallback;
  };
  int64_t size = num("page[size]", 100), page = num("page[number]", 1);
  json data = json::array();
  // With 150 records and size 100, page 2 covers indexes 100 to 149, and page 3 starts at 200 and
  // is empty. "total" counts the whole list, not the page.
  for (int64_t i = (page - 1) * size; i < static_cast<int64_t>(all.size()) && i < page * size; ++i) {
    data.push_back(all[i]);
  }
  return FakeAnswer::Json(200, {{"data", data}, {"meta", {{"total", all.size()}}}});
}

// Replaces whole values key by key: a nested object is not merged, a null is stored as null, and
// keys the document does not name stay. The id and type of the record cannot be changed this way.
void Merge(json& record, const json& doc) {
  const json& data = doc.contains("data") ? doc["data"] : json::object();
  if (data.contains("attributes") && data["attributes"].is_object()) {
    for (auto& [k, v] : data["attributes"].items()) record["attributes"][k] = v;
  }
  if (data.contains("relationships") && data["relationships"].is_object()) {
    for (auto& [k, v] : data["relationships"].items()) record["relationships"][k] = v;
  }
}

}  // namespace

FakePlatformStore::FakePlatformStore(FakePlatform& platform) {
  // The handler keeps `this`, so the store must live as long as the platform can still serve
  // requests. It takes the place of an earlier fallback, while scripts on the platform still win
  // over the store.
  platform.SetFallback([this](const RecordedRequest& req) { return Serve(req); });
}

std::string FakePlatformStore::Add(const std::string& type, json attributes, json relationships) {
  MutexLock lock(mu_);
  return AddLocked(type, std::move(attributes), std::move(relationships));
}

void FakePlatformStore::AddWithID(const std::string& type, const std::string& id, json attributes) {
  MutexLock lock(mu_);
  AddLocked(type, std::move(attributes), json::object(), id);
}

// Only looks at the counter, so the id holds until another record is added without an id of its
// own.
std::string FakePlatformStore::NextID() const {
  MutexLock lock(mu_);
  return std::to_string(next_id_);
}

std::string FakePlatformStore::AddLocked(const std::string& type, json attributes, json relationships,
                                         std::string id) {
  // One counter serves every type, so the ids it hands out differ across types too. An id given by
  // the caller does not move it.
  if (id.empty()) id = std::to_string(next_id_++);
  // A title without a uuid gets one made from its id: title 7 has "uuid-7".
  if (type == "titles" && !attributes.contains("uuid")) attributes["uuid"] = "uuid-" + id;
  records_[type].push_back({{"id", id},
                            {"type", type},
                            {"attributes", std::move(attributes)},
                            {"relationships", relationships.is_object() ? relationships : json::object()}});
  return id;
}

// The pointer leads into the type's vector, so adding another record of that type may invalidate
// it. Looking up an unknown type creates an empty list for it, which the const Get avoids by using
// find.
json* FakePlatformStore::Find(const std::string& type, const std::string& id) {
  for (auto& r : records_[type]) {
    if (r["id"] == id) return &r;
  }
  return nullptr;
}

std::optional<json> FakePlatformStore::Get(const std::string& type, const std::string& id) const {
  MutexLock lock(mu_);
  auto it = records_.find(type);
  if (it == records_.end()) return std::nullopt;
  for (const auto& r : it->second) {
    if (r["id"] == id) return r;
  }
  return std::nullopt;
}

std::vector<json> FakePlatformStore::All(const std::string& type) const {
  MutexLock lock(mu_);
  auto it = records_.find(type);
  return it == records_.end() ? std::vector<json>{} : it->second;
}

std::vector<std::string> FakePlatformStore::Images() const {
  MutexLock lock(mu_);
  return images_;
}

// Queues one failure for one request. It is matched on the method and the raw path, without the
// query, and only for requests that reach the store.
void FakePlatformStore::FailOnce(std::string method, std::string path, int status, std::string detail) {
  if (!path.starts_with('/')) path = "/api/v1/" + path;
  MutexLock lock(mu_);
  failures_.push_back(Failure{std::move(method), std::move(path), status, std::move(detail)});
}

// Marks only series created over HTTP while it is on; those added by the test directly stay
// listed. Turning it off forgets the marks, so the hidden ones appear again.
void FakePlatformStore::HideNewSeriesFromList(bool hide) {
  MutexLock lock(mu_);
  hide_new_series_ = hide;
  if (!hide) hidden_series_.clear();
}

FakeAnswer FakePlatformStore::Serve(const RecordedRequest& req) {
  MutexLock lock(mu_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->method == req.method && it->path == req.path) {
      // Copied first, because erase destroys the entry that the answer is built from. Two failures
      // queued for the same path are used up by two requests, in the order they were added.
      Failure f = *it;
      failures_.erase(it);
      return ErrorAnswer(f.status, f.status >= 500 ? "Internal Server Error" : "Unprocessable Entity", f.detail);
    }
  }
  return ServeLocked(req);
}

FakeAnswer FakePlatformStore::ServeLocked(const RecordedRequest& req) {
  auto seg = Segments(req.path);
  if (seg.size() < 2 || seg[0] != "api" || seg[1] != "v1") return NotFound(req);
  // From here on the routes see only what follows "/api/v1": "/api/v1/titles/7/chapters" leaves
  // "titles", "7", "chapters".
  seg.erase(seg.begin(), seg.begin() + 2);
  auto q = ParseQuery(req.query);
  const std::string& m = req.method;
  auto body = [&]() { return json::parse(req.body, nullptr, false); };
  // Returns copies in the order the records were added, which is also the order of the pages.
  auto filtered = [&](const std::string& type, auto keep) {
    mu_.AssertHeld();  // the lambdas run inside ServeLocked
    std::vector<json> out;
    for (const auto& r : records_[type]) {
      if (keep(r)) out.push_back(r);
    }
    return out;
  };
  // Takes only attributes and relationships from the document, so an id sent by the client is
  // ignored. The answer is read back from the store and so shows the assigned id and uuid.
  auto created = [&](const std::string& type, const json& doc) {
    mu_.AssertHeld();  // the lambdas run inside ServeLocked
    const json& data = doc.contains("data") ? doc["data"] : json::object();
    std::string id = AddLocked(type, data.value("attributes", json::object()),
                               data.value("relationships", json::object()));
    return FakeAnswer::Json(201, {{"data", *Find(type, id)}});
  };
  auto patched = [&](const std::string& type, const std::string& id) {
    mu_.AssertHeld();  // the lambdas run inside ServeLocked
    json* r = Find(type, id);
    // An unknown record gives 404 before the body is parsed, even if the body is malformed.
    if (r == nullptr) return NotFound(req);
    json doc = body();
    if (doc.is_discarded()) return ErrorAnswer(400, "Bad Request", "invalid JSON");
    Merge(*r, doc);
    return FakeAnswer::Json(200, {{"data", *r}});
  };
  auto got = [&](const std::string& type, const std::string& id) {
    mu_.AssertHeld();  // the lambdas run inside ServeLocked
    json* r = Find(type, id);
    return r == nullptr ? NotFound(req) : FakeAnswer::Json(200, {{"data", *r}});
  };
  auto of_title = [&](const std::string& title_id) {
    return filtered("chapters", [&](const json& r) { return AttrText(r, "title_id") == title_id; });
  };

  // Titles and their chapters.
  if (seg.size() == 1 && seg[0] == "titles" && m == "POST") return created("titles", body());
  if (seg.size() == 2 && seg[0] == "titles" && m == "PATCH") return patched("titles", seg[1]);
  if (seg.size() == 2 && seg[0] == "titles" && m == "GET") {
    json* r = Find("titles", seg[1]);
    if (r == nullptr) return NotFound(req);
    json doc = {{"data", *r}};
    if (q["include"] == "chapters") doc["included"] = of_title(seg[1]);
    return FakeAnswer::Json(200, doc);
  }
  if (seg.size() == 3 && seg[0] == "titles" && seg[2] == "chapters" && m == "GET") return Page(of_title(seg[1]), q);
  // Both paths serve the same list. Without the filter the title is "", which matches only
  // chapters whose title_id is missing, null or empty.
  if ((seg == std::vector<std::string>{"guest", "chapters"} || seg == std::vector<std::string>{"chapters"}) &&
      m == "GET") {
    return Page(of_title(q["filter[byTitleId]"]), q);
  }
  if (seg.size() == 1 && seg[0] == "chapters" && m == "POST") return created("chapters", body());
  if (seg.size() == 2 && seg[0] == "chapters" && m == "PATCH") return patched("chapters", seg[1]);
  if (seg.size() == 2 && seg[0] == "chapters" && m == "GET") return got("chapters", seg[1]);

  // Media records.
  if (seg.size() == 1 && seg[0] == "media" && m == "POST") return created("media", body());
  if (seg.size() == 2 && seg[0] == "media" && m == "PATCH") return patched("media", seg[1]);
  if (seg.size() == 2 && seg[0] == "media" && m == "GET") return got("media", seg[1]);

  // People, series and contributions.
  if (seg.size() == 1 && seg[0] == "people" && m == "GET") {
    std::string app = q["filter[appId]"];
    return Page(filtered("people", [&](const json& r) { return AttrText(r, "app_id") == app; }), q);
  }
  if (seg.size() == 1 && seg[0] == "people" && m == "POST") return created("people", body());
  if (seg.size() == 1 && seg[0] == "series" && m == "POST") {
    FakeAnswer a = created("series", body());
    // The last series is the one just created, since records are appended and mu_ has been held
    // throughout.
    if (hide_new_series_) hidden_series_.push_back(records_["series"].back()["id"].get<std::string>());
    return a;
  }
  // An empty `app` means series of every app.
  auto series_list = [&](const std::string& app) {
    mu_.AssertHeld();  // the lambdas run inside ServeLocked
    auto name = q.find("filter[name]");
    const std::vector<std::string> hidden = hidden_series_;  // read by the nested lambda
    return filtered("series", [&](const json& r) {
      if (!app.empty() && AttrText(r, "app_id") != app) return false;
      // A search by name matches any name that contains it, as a search does.
      if (name != q.end()) return str::Contains(str::ToLower(AttrText(r, "name")), str::ToLower(name->second));
      return std::find(hidden.begin(), hidden.end(), r["id"].get<std::string>()) == hidden.end();
    });
  };
  if (seg.size() == 1 && seg[0] == "series" && m == "GET") return Page(series_list(""), q);
  if (seg.size() == 1 && seg[0] == "title-contributions" && m == "GET") {
    std::string title = q["filter[titleId]"];
    return Page(filtered("title-contributions",
                         [&](const json& r) {
                           return r["relationships"]["title"]["data"].value("id", "") == title;
                         }),
                q);
  }
  if (seg.size() == 1 && seg[0] == "title-contributions" && m == "POST") {
    json doc = body();
    const json& rel = doc["data"]["relationships"];
    std::string person = rel["person"]["data"].value("id", ""), title = rel["title"]["data"].value("id", "");
    std::string role = doc["data"]["attributes"].value("role", "");
    // Person, title and role together must be unique: the same person may be added to a title
    // again in another role.
    for (const auto& r : records_["title-contributions"]) {
      if (r["relationships"]["person"]["data"].value("id", "") == person &&
          r["relationships"]["title"]["data"].value("id", "") == title && AttrText(r, "role") == role) {
        return ErrorAnswer(422, "Unprocessable Entity", "The person has already been taken.");
      }
    }
    return created("title-contributions", doc);
  }

  // App-scoped lists: series, categories, tags, content types.
  if (seg.size() == 3 && seg[0] == "apps" && m == "GET") {
    const std::string& app = seg[1];
    // Series take the shared path so that the name search and the hiding work here as well. For
    // the rest, the last segment is used as the record type: "apps/3/tags" lists the "tags"
    // records whose app_id is 3, and an unknown type gives an empty page, not a 404.
    if (seg[2] == "series") return Page(series_list(app), q);
    return Page(filtered(seg[2], [&](const json& r) { return AttrText(r, "app_id") == app; }), q);
  }

  // Image uploads.
  if (seg.size() == 4 && seg[0] == "uploads" && m == "POST") {
    // Recorded before the answer is built, so the number in the URL is the count including this
    // image: the first upload ends in "/1.jpg". The fourth segment may be anything, and the body
    // is not looked at.
    images_.push_back(seg[1] + "/" + seg[2]);
    return FakeAnswer::Json(200, {{"url", "https://images.example.invalid/" + seg[1] + "/" + seg[2] + "/" +
                                              std::to_string(images_.size()) + ".jpg"}});
  }
  return NotFound(req);
}

}  // namespace tidemill::testing
