// Reference lists of an app, series, people and title contributions.

#include "vantyr/references.h"

#include <array>
#include <functional>
#include <utility>

#include "base/strings.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

namespace {

using PageReader = std::function<Result<std::vector<Value>>(int page)>;

// Reads pages 1, 2, ... until the platform's list ends: an empty page, or one
// shorter than the longest page seen (the platform may cap the page size
// below what was asked, so a short first page alone does not end it). One
// failed page fails the whole list: a partial list would make publishing
// create duplicates of everyone left out.
Result<std::vector<Value>> ReadAllPages(const PageReader& read, const logger::Logger& log, std::string_view what) {
  std::vector<Value> all;
  // Longest page so far, standing in for the platform's real page size, which may be smaller than
  // the one asked for.
  size_t longest = 0;
  std::vector<std::string> previous_ids;
  for (int page = 1; page <= kReferenceMaxPages; ++page) {
    auto records = read(page);
    if (!records) return Fail(records.error());
    size_t n = records->size();
    // A platform that ignores the page number answers the same page again:
    // what was read is the whole list.
    std::vector<std::string> ids;
    ids.reserve(n);
    for (const auto& r : *records) ids.push_back(MemberText(r, "id"));
    // Ids are compared in order, and the repeated page is dropped before it is appended, so no
    // record is listed twice on its account.
    if (n > 0 && ids == previous_ids) return all;
    // The ids were copied out above because the next line moves the records away.
    previous_ids = std::move(ids);
    for (auto& r : *records) all.push_back(std::move(r));
    // With 100 asked for and a cap of 50, pages of 50, 50 and 20 end here at the third, since 20 <
    // 50. If the third page held 50 as well, a fourth would be read, and an empty one would end
    // the list.
    if (n == 0 || n < longest) return all;
    longest = std::max(longest, n);
  }
  // Reached when the last permitted page was still as long as the longest one, so nothing showed
  // that the list had ended.
  log->warn("The {} list did not end within {} pages", what, kReferenceMaxPages);
  return Fail(fmt::format("{} list did not end within {} pages", what, kReferenceMaxPages));
}

// The platform's nil text counts as absent, so callers need to test for an empty text and nothing
// else.
std::string TextOrEmpty(const Value& v) {
  std::string t = str::TrimSpace(ValueText(v));
  return t == models::kPlatformNilText ? std::string() : t;
}

constexpr int kSeriesSearchPageSize = 50;

// Written in lower case because IsDuplicateContributionError lower-cases the error text before it
// looks for them. One hit is enough.
constexpr std::array<std::string_view, 7> kDuplicateMarkers = {
    "unique", "already exist", "duplicate", "has already been taken", "already been taken", "sqlstate[23000]",
    "integrity constraint"};

}  // namespace

// Keys are comparable when both sides are built here: (" 12 ", "Author") and ("12", "") both give
// "12|author". The default for a blank role must stay the one CreateTitleContribution sends, or a
// contribution created without a role would not be recognised afterwards. The case of the person
// id is kept.
std::string ContributionPersonRoleKey(std::string_view person_id, std::string_view role) {
  std::string r = str::ToLower(str::TrimSpace(role));
  if (r.empty()) r = "author";
  return str::TrimSpace(person_id) + "|" + r;
}

// The role comes from the attributes, the person from relationships.person.data.id. Each level is
// checked to be an object before it is entered, so a malformed record gives empty texts instead of
// an error.
std::pair<std::string, std::string> TitleContributionPersonRole(const Value& record) {
  if (!record.is_object()) return {};
  std::string person, role;
  const Value* attrs = Member(record, "attributes");
  bool has_attrs = attrs != nullptr && attrs->is_object();
  if (has_attrs) role = TextOrEmpty(attrs->value("role", Value()));
  if (const Value* rel = Member(record, "relationships"); rel != nullptr && rel->is_object()) {
    if (const Value* p = Member(*rel, "person"); p != nullptr && p->is_object()) {
      if (const Value* d = Member(*p, "data"); d != nullptr && d->is_object()) {
        person = TextOrEmpty(d->value("id", Value()));
      }
    }
  }
  // The flat attribute is a fallback for records whose relationship is missing or names no person.
  if (person.empty() && has_attrs) person = TextOrEmpty(attrs->value("person_id", Value()));
  return {person, role};
}

// Works on the text of the error, so a change in how create errors are worded can change the
// outcome. No error at all is not a duplicate.
bool IsDuplicateContributionError(const std::optional<Error>& err) {
  if (!err) return false;
  std::string text = str::ToLower(err->what());
  for (auto m : kDuplicateMarkers) {
    if (str::Contains(text, m)) return true;
  }
  return false;
}

// Here app_id is used for the log line alone. The request carries no app context, because the
// address already names the app.
Result<std::vector<Value>> VantyrClient::fetchReferencePage(const std::string& url, std::string_view resource,
                                                            std::string_view app_id,
                                                            std::string_view auth_token) const {
  log_->info("Fetching {} for app {} from: {}", resource, app_id, url);
  auto resp = Send(
      PlatformRequest{.method = "GET", .url = url, .rule = headers::kReferenceList, .auth_token = auth_token});
  if (!resp) return Fail(WrapSendError(resp.error()));
  // The answer's body goes into the error text so that the platform's own explanation reaches the
  // caller.
  if (resp->status != 200) {
    return Fail(fmt::format("API request failed with status: {}, body: {}", resp->status, resp->body));
  }
  return parseJSONAPICollection(resp->body);
}

// Chooses the address and paging by resource name: content types follow the platform's links,
// while the others count page numbers through ReadAllPages. In both cases the caller gets the
// complete list or an error.
Result<std::vector<Value>> VantyrClient::GetAppResource(std::string_view app_id, std::string_view resource,
                                                        std::string_view auth_token) const {
  std::string app = Segment(app_id);
  if (resource == "content-types") {
    // Checked before anything is sent. The other resources have no such check here and pass an
    // empty token on.
    if (auth_token.empty()) return Fail(Error::Invalid("authentication required to fetch content types"));
    std::optional<Error> last;
    // The app's own list is asked first, the general one only if that fails. An empty list is an
    // answer and is returned without trying the second address.
    for (const auto& url : {apiURL("apps/" + app + "/content-types"), apiURL("content-types")}) {
      // Every page the platform links: a content type beyond the first would
      // otherwise be dropped from a project as unknown.
      auto records = fetchAllLinkedPages(url, app_id, auth_token, kReferenceMaxPages);
      if (!records) {
        last = records.error();
        continue;
      }
      log_->info("Fetched {} content types from {}", records->size(), url);
      return records;
    }
    // `last` is set here, because a pass through the loop either returns or stores its error.
    return Fail(*last);
  }
  if (resource == "people") {
    // The lambdas here capture by reference. That holds because ReadAllPages calls them before it
    // returns and keeps none of them.
    return ReadAllPages(
        [&](int page) {
          std::string query = EncodeQuery({{"filter[appId]", std::string(app_id)},
                                           {"page[number]", std::to_string(page)},
                                           {"page[size]", std::to_string(kReferencePageSize)}});
          // The app is in the filter; the people list takes no app context.
          return fetchJSONAPICollectionURL(apiURL("people?" + query), "", auth_token);
        },
        log_, "people");
  }
  if (resource == "series") {
    // Unlike people, series are read below the app's path and with its app context.
    return ReadAllPages(
        [&](int page) {
          std::string url = apiURL(fmt::format("apps/{}/series?page[number]={}&page[size]={}", app, page,
                                               kReferencePageSize));
          return fetchJSONAPICollectionURL(url, app_id, auth_token);
        },
        log_, "series");
  }
  // Categories, tags and any other name: every page, so that a reference
  // beyond the first hundred is not taken for a missing one.
  std::string name = resource.empty() ? std::string() : Segment(resource);
  return ReadAllPages(
      [&](int page) {
        std::string url = apiURL(fmt::format("apps/{}/{}?page[number]={}&page[size]={}", app, name, page,
                                             kReferencePageSize));
        return fetchReferencePage(url, resource, app_id, auth_token);
      },
      log_, resource);
}

Result<Value> VantyrClient::CreateSeries(std::string_view app_id, std::string_view name,
                                         std::string_view auth_token) const {
  std::string trimmed = str::TrimSpace(name);
  if (trimmed.empty()) return Fail(Error::Invalid("series name is required"));
  // Gives {"data": {"type": "series", "attributes": {"name": ..., "app_id": ...}}}. The app is
  // named in the attributes as well as in the call's context.
  Value doc = {{"data", {{"type", "series"}, {"attributes", {{"name", trimmed}, {"app_id", std::string(app_id)}}}}}};
  return writeJSONAPI(apiURL("series"), "POST", app_id, doc, auth_token, "create series");
}

// Asks the app's series first, then the general list, and stops at the first one with matches. The
// matching is left to the platform's filter and names are not compared again here, so a caller
// that needs an exact name has to check the records.
Result<std::vector<Value>> VantyrClient::FindSeriesByName(std::string_view app_id, std::string_view name,
                                                          std::string_view auth_token) const {
  std::string trimmed = str::TrimSpace(name);
  if (trimmed.empty()) return Fail(Error::Invalid("series name is required"));
  std::vector<std::string> paths;
  std::string app = str::TrimSpace(app_id);
  // The paths end in "?" because the encoded query is appended to them directly. A blank app id
  // leaves just the general list.
  if (!app.empty()) paths.push_back("apps/" + Segment(app) + "/series?");
  paths.push_back("series?");
  // Tells "no such series" apart from "could not ask": one empty answer is enough for an empty
  // result, even if the other address failed.
  bool answered_empty = false;
  std::optional<Error> last;
  for (const auto& path : paths) {
    // Every page of matches: a name shared by more series than one page holds
    // must not hide the one that was asked for, or publishing creates it again.
    auto records = ReadAllPages(
        [&](int page) {
          std::string query = EncodeQuery({{"filter[name]", trimmed},
                                           {"page[number]", std::to_string(page)},
                                           {"page[size]", std::to_string(kSeriesSearchPageSize)}});
          return fetchJSONAPICollectionURL(apiURL(path + query), app_id, auth_token);
        },
        log_, "series search");
    if (!records) {
      last = records.error();
      continue;
    }
    if (!records->empty()) return records;
    answered_empty = true;
  }
  if (answered_empty) return std::vector<Value>{};
  // Reached when no address answered, so `last` holds the error of the latest attempt.
  return Fail(*last);
}

Result<Value> VantyrClient::CreatePerson(std::string_view app_id, std::string_view first_name,
                                         std::string_view surname, std::string_view auth_token) const {
  std::string first = str::TrimSpace(first_name), last = str::TrimSpace(surname);
  if (first.empty() && last.empty()) return Fail(Error::Invalid("person name is required"));
  // The platform's `name` is filled whenever either part is given: a surname "Homer" alone becomes
  // the name and no `surname` is sent. With both parts, `name` holds the first name and `surname`
  // the other.
  Value attributes = {{"name", first.empty() ? last : first}, {"app_id", std::string(app_id)}};
  if (!first.empty() && !last.empty()) attributes["surname"] = last;
  // The app is linked twice, as an attribute and as a relationship.
  Value doc = {{"data",
                {{"type", "people"},
                 {"attributes", std::move(attributes)},
                 {"relationships", {{"app", {{"data", {{"type", "apps"}, {"id", str::TrimSpace(app_id)}}}}}}}}}};
  return writeJSONAPI(apiURL("people"), "POST", app_id, doc, auth_token, "create person");
}

Result<std::vector<Value>> VantyrClient::ListTitleContributions(std::string_view app_id, std::string_view title_id,
                                                                std::string_view auth_token) const {
  std::string id = str::TrimSpace(title_id);
  // A blank id would send an empty title filter, so it is refused before any request.
  if (id.empty()) return Fail(Error::Invalid("title id is required to list title contributions"));
  // One failed page fails the list, so a caller comparing person and role keys does not take an
  // unread contribution for a missing one.
  return ReadAllPages(
      [&](int page) {
        std::string query = EncodeQuery({{"filter[titleId]", id},
                                         {"page[number]", std::to_string(page)},
                                         {"page[size]", std::to_string(kReferencePageSize)}});
        return fetchJSONAPICollectionURL(apiURL("title-contributions?" + query), app_id, auth_token);
      },
      log_, "title contributions");
}

Result<Value> VantyrClient::CreateTitleContribution(std::string_view app_id, std::string_view title_id,
                                                    std::string_view person_id, std::string_view role, int64_t order,
                                                    std::string_view auth_token) const {
  // Trimmed first, so that ids made of blanks are caught by the check below and do not end up in a
  // relationship.
  std::string title = str::TrimSpace(title_id), person = str::TrimSpace(person_id), r = str::TrimSpace(role);
  if (title.empty() || person.empty()) {
    return Fail(Error::Invalid("title id and person id are required for title contribution"));
  }
  // The same default as in ContributionPersonRoleKey. The role is sent in the case given, while
  // the key lower-cases it.
  if (r.empty()) r = "author";
  // Person and title travel as relationships, not attributes. This is the place where
  // TitleContributionPersonRole looks first for the person when it reads a record.
  Value doc = {{"data",
                {{"type", "title-contributions"},
                 {"attributes", {{"role", r}, {"order", order}}},
                 {"relationships",
                  {{"person", {{"data", {{"type", "people"}, {"id", person}}}}},
                   {"title", {{"data", {{"type", "titles"}, {"id", title}}}}}}}}}};
  // An existing link comes back as an ordinary error. The caller can pass it to
  // IsDuplicateContributionError to tell it from a real failure.
  return writeJSONAPI(apiURL("title-contributions"), "POST", app_id, doc, auth_token, "create title contribution");
}

}  // namespace tidemill::vantyr
