// The signed-in operator's organisations and apps, gathered with fall-backs
// for platforms that lack one list or the other.

#include "vantyr/workspace.h"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {

namespace {

constexpr int kWorkspacePageSize = 100;
constexpr int kAllAppsMaxPages = 50;

std::map<std::string, std::string> FirstPage(int page = 1) {
  return {{"page[number]", std::to_string(page)}, {"page[size]", std::to_string(kWorkspacePageSize)}};
}

// A whole number's text, any fraction dropped toward zero.
std::string WholeText(const Value& v) {
  if (v.is_number_integer()) return v.dump();
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return "0";
  if (d >= 9.2e18) return std::to_string(std::numeric_limits<int64_t>::max());
  if (d <= -9.2e18) return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(static_cast<int64_t>(d));
}

// A count sent as a number or as a text holding one; 0 otherwise.
int64_t CountOf(const Value* v) {
  if (v == nullptr) return 0;
  std::string text;
  if (v->is_number()) {
    text = ValueText(*v);
  } else if (v->is_string()) {
    text = str::TrimSpace(v->get<std::string>());
  } else {
    return 0;
  }
  long long n = 0;
  return str::ParseInt(text, n) ? n : 0;
}

Error DecodeError(std::string what) { return Error::Invalid(std::move(what)); }

}  // namespace

struct VantyrClient::WorkspaceList {
  std::vector<Value> data;
  int64_t total = 0;
  std::string next;
};

struct VantyrClient::AppListing {
  std::vector<WorkspaceApp> apps;
  int64_t total = 0;
};

std::string firstStringAttr(const Value& attributes, std::initializer_list<std::string_view> keys) {
  if (!attributes.is_object()) return "";
  for (auto key : keys) {
    const Value* v = Member(attributes, key);
    if (v == nullptr) continue;
    if (v->is_number()) return WholeText(*v);
    if (v->is_string()) {
      std::string t = str::TrimSpace(v->get<std::string>());
      if (!t.empty()) return t;
    }
  }
  return "";
}

std::vector<WorkspaceApp> resourcesToWorkspaceApps(const std::vector<Value>& resources) {
  std::vector<WorkspaceApp> apps;
  for (const auto& r : resources) {
    std::string id = str::TrimSpace(MemberText(r, "id"));
    if (id.empty() || id == models::kPlatformNilText) continue;
    const Value* attrs = Member(r, "attributes");
    const Value& a = attrs != nullptr ? *attrs : Value::object();
    std::string name = firstStringAttr(a, {"name"});
    if (name.empty()) {
      if (const Value* config = Member(a, "config"); config != nullptr && config->is_string()) {
        if (auto parsed = json::Parse(config->get_ref<const std::string&>()); parsed && parsed->is_object()) {
          name = firstStringAttr(Value(*parsed), {"appName", "name"});
        }
      }
    }
    if (name.empty()) name = "App " + id;
    std::string org = firstStringAttr(a, {"organisation_id", "organization_id", "org_id", "tenant_id"});
    apps.push_back(WorkspaceApp{.id = std::move(id), .name = std::move(name), .organisation_id = std::move(org)});
  }
  return apps;
}

bool appBelongsToOrganisation(const WorkspaceApp& app, std::string_view organisation_id) {
  return str::TrimSpace(app.organisation_id) == str::TrimSpace(organisation_id);
}

std::vector<WorkspaceOrganisation> groupAppsByOrganisation(const std::vector<WorkspaceOrganisation>& organisations,
                                                           const std::vector<WorkspaceApp>& apps) {
  std::map<std::string, std::vector<WorkspaceApp>> by_org;
  for (const auto& app : apps) {
    std::string org = str::TrimSpace(app.organisation_id);
    if (!org.empty()) by_org[org].push_back(app);
  }
  std::vector<WorkspaceOrganisation> out;
  for (const auto& org : organisations) {
    auto it = by_org.find(org.id);
    if (it == by_org.end()) continue;
    out.push_back(WorkspaceOrganisation{.id = org.id, .name = org.name, .apps = it->second});
  }
  return out;
}

Result<VantyrClient::WorkspaceList> VantyrClient::getJSONAPICollection(
    std::string_view auth_token, const std::string& url, const std::map<std::string, std::string>& query) const {
  auto resp = Send(PlatformRequest{.method = "GET",
                                   .url = url + "?" + EncodeQuery(query),
                                   .rule = headers::kWorkspace,
                                   .auth_token = auth_token});
  if (!resp) return Fail(resp.error());
  if (resp->status == 401 || resp->status == 403) return Fail(Error::Invalid("authentication required"));
  if (resp->status != 200) return Fail(parseVantyrError(resp->body, resp->status));
  auto doc = DecodeFirstValue(resp->body);
  if (!doc) return Fail(doc.error());
  WorkspaceList list;
  if (doc->is_null()) return list;
  if (!doc->is_object()) {
    return Fail(DecodeError(json::WrongTypeText("", "an object", json::KindName(doc->type()))));
  }
  const Value* data = Member(*doc, "data");
  auto resources = parseJSONAPIResources(data != nullptr ? *data : Value(), "data");
  if (!resources) {
    // The decoder's own text, without the JSON:API reader's prefix.
    const Error* cause = resources.error().cause();
    return Fail(cause != nullptr ? *cause : resources.error());
  }
  list.data = std::move(*resources);
  if (const Value* meta = Member(*doc, "meta"); meta != nullptr && !meta->is_null()) {
    if (!meta->is_object()) return Fail(DecodeError(json::WrongTypeText("meta", "an object", json::KindName(meta->type()))));
    list.total = CountOf(Member(*meta, "total"));
  }
  if (const Value* links = Member(*doc, "links"); links != nullptr && !links->is_null()) {
    if (!links->is_object()) {
      return Fail(DecodeError(json::WrongTypeText("links", "an object", json::KindName(links->type()))));
    }
    if (const Value* next = Member(*links, "next"); next != nullptr && !next->is_null()) {
      if (!next->is_string()) {
        return Fail(DecodeError(json::WrongTypeText("links.next", "a string", json::KindName(next->type()))));
      }
      list.next = next->get<std::string>();
    }
  }
  return list;
}

Result<std::vector<WorkspaceOrganisation>> VantyrClient::listOrganisations(std::string_view auth_token) const {
  auto list = getJSONAPICollection(auth_token, apiURL("organisations"), FirstPage());
  if (!list) return Fail(list.error());
  std::vector<WorkspaceOrganisation> orgs;
  for (const auto& r : list->data) {
    std::string id = str::TrimSpace(MemberText(r, "id"));
    if (id.empty()) continue;
    std::string name = firstStringAttr(r["attributes"], {"name", "title", "label"});
    if (name.empty()) name = "Organisation " + id;
    orgs.push_back(WorkspaceOrganisation{.id = std::move(id), .name = std::move(name)});
  }
  return orgs;
}

Result<VantyrClient::AppListing> VantyrClient::listAuthenticatedApps(std::string_view auth_token,
                                                                     int max_pages) const {
  if (max_pages <= 0) max_pages = 1;
  AppListing out;
  int64_t known_total = 0;
  for (int page = 1; page <= max_pages; ++page) {
    auto list = getJSONAPICollection(auth_token, apiURL("apps"), FirstPage(page));
    if (!list) {
      if (page == 1) return Fail(list.error());
      break;  // later pages add what they can
    }
    if (list->total > 0) known_total = list->total;
    auto apps = resourcesToWorkspaceApps(list->data);
    size_t got = apps.size();
    for (auto& a : apps) out.apps.push_back(std::move(a));
    if (got < static_cast<size_t>(kWorkspacePageSize)) break;
    if (known_total > 0 && static_cast<int64_t>(out.apps.size()) >= known_total) break;
    if (str::TrimSpace(list->next).empty()) break;
  }
  out.total = known_total > 0 ? known_total : static_cast<int64_t>(out.apps.size());
  return out;
}

Result<std::vector<WorkspaceApp>> VantyrClient::listOrganisationApps(std::string_view auth_token,
                                                                     std::string_view org_id) const {
  auto list = getJSONAPICollection(auth_token, apiURL("organisations/" + Segment(org_id) + "/apps"), FirstPage());
  if (list && !list->data.empty()) return resourcesToWorkspaceApps(list->data);
  auto all = listAuthenticatedApps(auth_token, kAllAppsMaxPages);
  if (!all) return Fail(all.error());
  std::vector<WorkspaceApp> apps;
  for (auto& app : all->apps) {
    if (appBelongsToOrganisation(app, org_id)) apps.push_back(std::move(app));
  }
  return apps;
}

std::vector<WorkspaceOrganisation> VantyrClient::organisationsWithApps(
    std::string_view auth_token, const std::vector<WorkspaceOrganisation>& orgs) const {
  std::vector<WorkspaceOrganisation> out;
  for (const auto& org : orgs) {
    auto apps = listOrganisationApps(auth_token, org.id);
    if (!apps || apps->empty()) continue;
    out.push_back(WorkspaceOrganisation{.id = org.id, .name = org.name, .apps = std::move(*apps)});
  }
  return out;
}

Result<vantyr::AuthWorkspace> VantyrClient::AuthWorkspace(std::string_view auth_token) const {
  if (str::TrimSpace(auth_token).empty()) return Fail(Error::Invalid("authentication required"));
  auto orgs = listOrganisations(auth_token);
  if (orgs && !orgs->empty()) {
    auto grouped = organisationsWithApps(auth_token, *orgs);
    if (grouped.empty()) {
      auto apps = listAuthenticatedApps(auth_token, 1);
      if (!apps) return Fail(apps.error());
      grouped = groupAppsByOrganisation(*orgs, apps->apps);
    }
    if (!grouped.empty()) {
      size_t app_count = 0;
      for (const auto& o : grouped) app_count += o.apps.size();
      return vantyr::AuthWorkspace{.can_access_all_apps = false,
                                   .requires_selection = grouped.size() > 1 || app_count > 1,
                                   .organisations = std::move(grouped)};
    }
  }
  bool orgs_failed = !orgs.has_value();
  auto apps = listAuthenticatedApps(auth_token, orgs_failed ? kAllAppsMaxPages : 1);
  if (!apps) return Fail(apps.error());
  bool one_app = apps->apps.size() == 1;
  return vantyr::AuthWorkspace{
      .can_access_all_apps = orgs_failed,
      .requires_selection = !one_app,
      .organisations = {WorkspaceOrganisation{.id = std::string(kDefaultOrganisationID),
                                              .name = std::string(kDefaultOrganisationName),
                                              .apps = std::move(apps->apps)}}};
}

}  // namespace tidemill::vantyr
