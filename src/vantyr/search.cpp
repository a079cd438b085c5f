// Title search, catalogue listing and ISBN look-up.

#include "vantyr/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

namespace {

// Searches titles, lists an app's whole catalogue and finds a title by ISBN. SearchRemoteTitles
// tries the addresses from remoteTitleURLs in turn, filters the first answer and, if the platform
// did not page it, cuts the page itself; if no address answers, it gathers titles through GetApps
// and GetTitles. ListAllAppTitles repeats that search page by page, and FindTitleByISBN tries one
// keyword search before it scans the catalogue. Queries pass through Clamp first, which later
// divisions by the page size rely on.
constexpr int64_t kDefaultPageSize = 20;
constexpr int64_t kMaxPageSize = 100;
// Must not exceed kMaxPageSize, since catalogue reads pass through Clamp too.
constexpr int64_t kCatalogPageSize = 100;
// Catalogues are read to the end; this bound only stops a platform that never
// ends its list (1,000,000 titles).
constexpr int64_t kCatalogMaxPages = 10000;
// Just one page of hits is examined. A title beyond it is still found by the catalogue scan.
constexpr int64_t kISBNSearchPageSize = 50;

// A JSON number cut toward zero, kept within the range of int64.
int64_t WholeNumber(const Value& v) {
  double d = v.get<double>();
  // Converting NaN or an out-of-range double to an integer is undefined in C++, hence this check
  // and the two limits below.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // 9.2e18 lies a little below 2^63 (about 9.22e18), so whatever passes fits: 1e19 becomes the
  // maximum, -3.7 becomes -3.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Leaves `out` as it was when the key is absent or not a number, so the caller's value serves as
// the default. A total sent as the text "12" is ignored.
void ReplaceIfNumber(const Value& object, std::string_view key, int64_t& out) {
  const Value* v = Member(object, key);
  if (v != nullptr && v->is_number()) out = WholeNumber(*v);
}

// Rounds up: 41 by 20 gives 2 + 1 = 3, 40 by 20 gives 2. With differing signs, division already
// cuts upward, so nothing is added. `b` must not be zero, which the callers ensure.
int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 && (a > 0) == (b > 0) ? 1 : 0); }

// Page -3 becomes 1, size 0 becomes 20 and size 500 becomes 100. Applying it twice changes
// nothing, so buildTitleListQuery may repeat it.
models::RemoteTitlesQuery Clamp(models::RemoteTitlesQuery q) {
  if (q.page < 1) q.page = 1;
  if (q.per_page <= 0) q.per_page = kDefaultPageSize;
  if (q.per_page > kMaxPageSize) q.per_page = kMaxPageSize;
  return q;
}

// Records [start, end) of page `page` of size `per_page`, without overflow
// for any page the meta may have named.
std::vector<Value> CutPage(std::vector<Value> records, int64_t page, int64_t per_page) {
  // The size may come from the platform's meta, which is not clamped.
  if (per_page <= 0) return {};
  __int128 n = static_cast<__int128>(records.size());
  __int128 start = (static_cast<__int128>(page) - 1) * per_page;
  // With 45 records and size 20, page 3 starts at 40 and gives the last 5. Page 4 would start at
  // 60, is pulled back to 45 and gives none. Page 0 would start at -20 and gives the first 20.
  start = std::clamp<__int128>(start, 0, n);
  __int128 end = std::min<__int128>(start + per_page, n);
  return std::vector<Value>(std::make_move_iterator(records.begin() + static_cast<ptrdiff_t>(start)),
                            std::make_move_iterator(records.begin() + static_cast<ptrdiff_t>(end)));
}

std::map<std::string, json::Json> ToMap(const Value& object) {
  std::map<std::string, json::Json> out;
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items()) out.emplace(k, json::Json(v));
  return out;
}

// Missing or non-object attributes and relationships become empty maps. Members other than these
// four are dropped.
models::RemoteTitleItem ToItem(const Value& record) {
  models::RemoteTitleItem item;
  item.id = MemberText(record, "id");
  item.type = MemberText(record, "type");
  if (const Value* a = Member(record, "attributes"); a != nullptr) item.attributes = ToMap(*a);
  if (const Value* r = Member(record, "relationships"); r != nullptr) item.relationships = ToMap(*r);
  return item;
}

std::vector<models::RemoteTitleItem> ToItems(const std::vector<Value>& records) {
  std::vector<models::RemoteTitleItem> items;
  items.reserve(records.size());
  for (const auto& r : records) items.push_back(ToItem(r));
  return items;
}

// An item back as a platform record map.
Value ItemRecord(const models::RemoteTitleItem& item) {
  Value attributes = Value::object();
  for (const auto& [k, v] : item.attributes) attributes[k] = Value(v);
  Value rec{{"id", item.id}, {"type", item.type}, {"attributes", std::move(attributes)}};
  if (!item.relationships.empty()) {
    Value rel = Value::object();
    for (const auto& [k, v] : item.relationships) rel[k] = Value(v);
    rec["relationships"] = std::move(rel);
  }
  return rec;
}

// Returns a reference into the record, or to a shared empty object when there are no attributes.
// The record must therefore outlive the result.
const Value& AttributesOf(const Value& record) {
  static const Value kEmpty = Value::object();
  const Value* a = Member(record, "attributes");
  return a != nullptr && a->is_object() ? *a : kEmpty;
}

}  // namespace

// Clamps for itself so that direct callers get valid paging too. Empty filters are left out
// instead of being sent as blank values.
std::map<std::string, std::string> buildTitleListQuery(const models::RemoteTitlesQuery& query) {
  models::RemoteTitlesQuery q = Clamp(query);
  std::map<std::string, std::string> values{{"page[number]", std::to_string(q.page)},
                                            {"page[size]", std::to_string(q.per_page)}};
  if (!q.search.empty()) values["filter[name]"] = q.search;
  if (!q.category_id.empty()) values["filter[categories]"] = q.category_id;
  return values;
}

// The presence of a total or a page count decides, whatever its type. A plain page number is not
// enough, since it does not show that the records were cut.
bool hasServerPagination(const Value& meta) {
  if (!meta.is_object()) return false;
  if (meta.contains("total") || meta.contains("total_pages")) return true;
  const Value* page = Member(meta, "page");
  return page != nullptr && page->is_object() && page->contains("total");
}

// The arguments are defaults that the meta overrides, flat keys first and then a nested `page`
// object, so nested values win where both exist.
Pagination extractPagination(const Value& meta, int64_t page, int64_t per_page, int64_t filtered_count) {
  Pagination p{.page = page, .per_page = per_page, .total = filtered_count, .total_pages = 0};
  if (meta.is_object()) {
    ReplaceIfNumber(meta, "total", p.total);
    ReplaceIfNumber(meta, "total_pages", p.total_pages);
    // `page` may be a number or an object. The object is ignored here and read below.
    ReplaceIfNumber(meta, "page", p.page);
    ReplaceIfNumber(meta, "per_page", p.per_page);
    if (const Value* nested = Member(meta, "page"); nested != nullptr && nested->is_object()) {
      ReplaceIfNumber(*nested, "total", p.total);
      ReplaceIfNumber(*nested, "current-page", p.page);
      ReplaceIfNumber(*nested, "per-page", p.per_page);
      ReplaceIfNumber(*nested, "last-page", p.total_pages);
    }
  }
  // Derived when the platform gave no page count: 45 titles at 20 a page make 3. An empty list
  // keeps 0.
  if (p.total_pages == 0 && p.total > 0 && p.per_page > 0) p.total_pages = CeilDiv(p.total, p.per_page);
  return p;
}

// Accepts three shapes: a single `category_id`, a list of ids compared by their text form, and a
// list of categories given as objects with an id or as plain strings.
bool titleMatchesCategory(const Value& attributes, std::string_view category_id) {
  if (const Value* v = Member(attributes, "category_id"); v != nullptr && v->is_string() && *v == category_id) {
    return true;
  }
  if (const Value* ids = Member(attributes, "category_ids"); ids != nullptr && ids->is_array()) {
    for (const auto& e : *ids) {
      if (ValueText(e) == category_id) return true;
    }
  }
  if (const Value* cats = Member(attributes, "categories"); cats != nullptr && cats->is_array()) {
    for (const auto& e : *cats) {
      if (e.is_object() && MemberText(e, "id") == category_id) return true;
      if (e.is_string() && e == category_id) return true;
    }
  }
  return false;
}

// `search` must be lower-cased already, since just the record's side is lowered here. An empty
// search would match every record, so the caller skips the call then. ISBN attributes are not
// looked at.
bool titleMatchesSearch(const Value& record, const Value& attributes, std::string_view search) {
  if (str::Contains(str::ToLower(MemberText(record, "id")), search)) return true;
  for (std::string_view key : {"title", "uuid", "type", "description"}) {
    if (str::Contains(str::ToLower(MemberText(attributes, key)), search)) return true;
  }
  return false;
}

std::vector<Value> filterRemoteTitles(std::vector<Value> records, const models::RemoteTitlesQuery& query) {
  if (query.search.empty() && query.category_id.empty()) return records;
  // A search of blanks becomes empty here and filters nothing.
  std::string search = str::ToLower(str::TrimSpace(query.search));
  std::vector<Value> out;
  for (auto& r : records) {
    // `attrs` points into `r`, so both tests must run before the record is moved out.
    const Value& attrs = AttributesOf(r);
    if (!query.category_id.empty() && !titleMatchesCategory(attrs, query.category_id)) continue;
    if (!search.empty() && !titleMatchesSearch(r, attrs, search)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// "0-8044-2957-x" becomes "080442957X". Nothing is converted or verified, so the ten and thirteen
// digit forms of one book stay different.
std::string stripISBNChars(std::string_view value) {
  std::string out;
  for (char c : str::TrimSpace(value)) {
    if (c >= '0' && c <= '9') out += c;
    else if (c == 'x' || c == 'X') out += 'X';
  }
  return out;
}

bool isbnEqualLoose(std::string_view a, std::string_view b) {
  std::string sa = stripISBNChars(a);
  // Two texts without any ISBN character, such as "n/a", both strip to nothing and must not count
  // as equal.
  return !sa.empty() && sa == stripISBNChars(b);
}

// One matching key is enough. Values that are neither text nor number are passed over and the next
// key is tried.
bool remoteISBNMatches(const Value& attributes, std::string_view isbn) {
  if (!attributes.is_object()) return false;
  for (std::string_view key : kISBNKeys) {
    const Value* v = Member(attributes, key);
    if (v == nullptr) continue;
    std::string text;
    if (v->is_number()) {
      // Whole decimal digits: the text form would print a 13-digit ISBN in
      // exponent notation.
      text = fmt::format("{:.0f}", v->get<double>());
    } else if (v->is_string()) {
      text = v->get<std::string>();
    } else {
      continue;
    }
    if (isbnEqualLoose(text, isbn)) return true;
  }
  return false;
}

// Addresses in order of preference. The keyword search comes first, but just for a search without
// a category, as it sends no category filter. The plain list follows in every case, so there is at
// least one address.
std::vector<std::string> VantyrClient::remoteTitleURLs(const models::RemoteTitlesQuery& query) const {
  std::vector<std::string> urls;
  if (!query.search.empty() && query.category_id.empty()) {
    std::map<std::string, std::string> values{{"filter[keyword]", query.search},
                                              {"filter[types]", "titles"},
                                              {"page[number]", std::to_string(query.page)},
                                              {"page[size]", std::to_string(query.per_page)}};
    if (!query.app_id.empty()) values["app_id"] = query.app_id;
    urls.push_back(apiURL("search?" + EncodeQuery(values)));
  }
  std::string list = EncodeQuery(buildTitleListQuery(query));
  if (!query.app_id.empty()) {
    urls.push_back(apiURL("apps/" + Segment(query.app_id) + "/titles?" + list));
  } else {
    urls.push_back(apiURL("titles?" + list));
  }
  return urls;
}

Result<CollectionWithMeta> VantyrClient::fetchRemoteTitlesPage(const std::string& url, std::string_view app_id,
                                                               std::string_view auth_token) const {
  log_->info("Searching remote titles: {}", url);
  auto resp = Send(PlatformRequest{
      .method = "GET", .url = url, .rule = headers::kSearchPage, .auth_token = auth_token, .app_id = app_id});
  if (!resp) return Fail(resp.error());
  // Statuses other than 200 become errors, which SearchRemoteTitles takes as a sign to try the
  // next address.
  if (resp->status == 200) return parseJSONAPICollectionWithMeta(resp->body);
  return Fail(fmt::format("API request failed with status: {}, body: {}", resp->status, resp->body));
}

Result<models::RemoteTitlesResponse> VantyrClient::SearchRemoteTitles(const models::RemoteTitlesQuery& query,
                                                                      std::string_view auth_token) const {
  if (auth_token.empty()) return Fail(Error::Invalid("authentication required"));
  models::RemoteTitlesQuery q = Clamp(query);
  std::optional<Error> last;
  // The first address that answers decides, even with no titles in it. Later ones are for
  // failures.
  for (const auto& url : remoteTitleURLs(q)) {
    auto page = fetchRemoteTitlesPage(url, q.app_id, auth_token);
    if (!page) {
      last = page.error();
      continue;
    }
    bool server = hasServerPagination(page->meta);
    std::vector<Value> records = std::move(page->records);
    // Filters are applied again even to a page the platform cut, in case it ignored them. The
    // total then still comes from its meta, so a page can hold fewer records than the numbers
    // suggest.
    if (!server || !q.search.empty() || !q.category_id.empty()) records = filterRemoteTitles(std::move(records), q);
    Pagination p = extractPagination(page->meta, q.page, q.per_page, static_cast<int64_t>(records.size()));
    // Without paging by the platform the answer is taken as the whole list: 45 matches at size 20
    // give 3 pages, and page 2 keeps records 21 to 40. A page the platform cut must not be cut
    // again, or page 2 would come out empty.
    if (!server) {
      if (p.total == 0) p.total = static_cast<int64_t>(records.size());
      if (p.total_pages == 0 && p.per_page > 0) p.total_pages = std::max<int64_t>(1, CeilDiv(p.total, p.per_page));
      records = CutPage(std::move(records), p.page, p.per_page);
    }
    return models::RemoteTitlesResponse{.data = ToItems(records),
                                        .page = p.page,
                                        .per_page = p.per_page,
                                        .total = p.total,
                                        .total_pages = p.total_pages};
  }
  // Every address failed, so `last` is set and goes along as the error to report if the fallback
  // finds nothing either.
  return searchRemoteTitlesFromApps(q, last);
}

// Expects a clamped query, since it divides by per_page. The `cause` from the earlier attempts is
// reported in preference to the fallback's own errors.
Result<models::RemoteTitlesResponse> VantyrClient::searchRemoteTitlesFromApps(const models::RemoteTitlesQuery& q,
                                                                              const std::optional<Error>& cause) const {
  auto apps = GetApps();
  if (!apps) return Fail(cause ? *cause : apps.error());
  std::vector<std::string> app_ids;
  if (!q.app_id.empty()) {
    app_ids.push_back(q.app_id);
  } else {
    for (const auto& app : *apps) {
      std::string id = MemberText(app, "id");
      // Apps without a usable id are skipped, as their titles could not be asked for.
      if (!id.empty() && id != models::kPlatformNilText) app_ids.push_back(std::move(id));
    }
  }
  std::vector<Value> records;
  for (const auto& app_id : app_ids) {
    auto titles = GetTitles(app_id);
    // One failing app does not spoil the search, so the result may lack that app's titles. The
    // warning is the one trace of it.
    if (!titles) {
      log_->warn("Failed to fetch titles for app {}: {}", app_id, titles.error().what());
      continue;
    }
    for (auto& entry : *titles) {
      Value attributes = AttributesOf(entry);
      // Titles of several apps are mixed here, so each is marked with its app unless it already
      // names one.
      if (!attributes.contains("app_id")) attributes["app_id"] = app_id;
      records.push_back(Value{{"id", entry["id"]}, {"type", "titles"}, {"attributes", std::move(attributes)}});
    }
  }
  // Tested before filtering: no titles at all is an error, while titles that do not match give an
  // empty page with total 0 and 1 page.
  if (records.empty()) {
    if (cause) return Fail(*cause);
    return Fail(Error::NotFound("no titles found"));
  }
  records = filterRemoteTitles(std::move(records), q);
  auto total = static_cast<int64_t>(records.size());
  int64_t total_pages = std::max<int64_t>(1, CeilDiv(total, q.per_page));
  records = CutPage(std::move(records), q.page, q.per_page);
  return models::RemoteTitlesResponse{
      .data = ToItems(records), .page = q.page, .per_page = q.per_page, .total = total, .total_pages = total_pages};
}

Result<std::vector<Value>> VantyrClient::ListAllAppTitles(std::string_view app_id, std::string_view auth_token) const {
  if (app_id.empty()) return Fail(Error::Invalid("app_id is required"));
  if (auth_token.empty()) return Fail(Error::Invalid("authentication required"));
  std::vector<Value> all;
  // Read from page 1 upwards through SearchRemoteTitles, with no search or category, so nothing is
  // filtered out.
  for (int64_t page = 1; page <= kCatalogMaxPages; ++page) {
    auto resp = SearchRemoteTitles(
        models::RemoteTitlesQuery{.app_id = std::string(app_id), .page = page, .per_page = kCatalogPageSize},
        auth_token);
    // One failed page fails the whole list, for the reason given at the end of this function.
    if (!resp) return Fail(resp.error());
    for (const auto& item : resp->data) all.push_back(ItemRecord(item));
    // With 250 titles the platform's count gives 3 pages, and the loop ends after 100, 100 and 50.
    // An empty page ends it too, in case the count is too high.
    if (page >= resp->total_pages || resp->data.empty()) return all;
  }
  // A partial catalogue would let an ISBN match miss and publishing create
  // the title a second time: fail instead.
  log_->warn("The titles list of app {} did not end within {} pages", app_id, kCatalogMaxPages);
  return Fail(fmt::format("titles list did not end within {} pages", kCatalogMaxPages));
}

Result<Value> VantyrClient::FindTitleByISBN(std::string_view app_id, std::string_view isbn,
                                            std::string_view auth_token) const {
  std::string wanted = str::TrimSpace(isbn);
  if (wanted.empty()) return Fail(Error::Invalid("isbn is required"));
  // Without a token the quick search is skipped, and ListAllAppTitles then returns its
  // authentication error.
  if (!auth_token.empty()) {
    auto found = SearchRemoteTitles(models::RemoteTitlesQuery{.app_id = std::string(app_id),
                                                              .search = wanted,
                                                              .page = 1,
                                                              .per_page = kISBNSearchPageSize},
                                    auth_token);
    // A failed search is not reported, because the catalogue scan below can still settle the
    // question.
    if (found) {
      for (const auto& item : found->data) {
        Value rec = ItemRecord(item);
        // A keyword hit may merely mention the number in its description, so the ISBN attributes
        // have to confirm it.
        if (remoteISBNMatches(rec["attributes"], wanted)) return rec;
      }
    }
  }
  auto all = ListAllAppTitles(app_id, auth_token);
  if (!all) return Fail(all.error());
  // The first match in catalogue order is returned if several titles carry the same ISBN.
  for (auto& rec : *all) {
    if (remoteISBNMatches(AttributesOf(rec), wanted)) return std::move(rec);
  }
  // Follows a catalogue read to its end, so NotFound means the title is absent, not that a request
  // failed.
  return Fail(Error::NotFound(fmt::format("no remote title found for isbn {}", wanted)));
}

}  // namespace tidemill::vantyr
