// The signed-in operator's workspace: the platform apps they may work in,
// grouped by organisation, as the browser UI shows them. Plain values; the
// gathering (AuthWorkspace) is declared with VantyrClient.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vantyr/value.h"

namespace tidemill::vantyr {

struct WorkspaceApp {
  static constexpr const char* kTypeName = "WorkspaceApp";

  std::string id{};
  std::string name{};
  std::string organisation_id{};  // for grouping only; never written

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
  }
};

struct WorkspaceOrganisation {
  static constexpr const char* kTypeName = "WorkspaceOrganisation";

  std::string id{};
  std::string name{};
  std::vector<WorkspaceApp> apps{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("apps", apps, json::kEmptyArray);
  }
};

struct AuthWorkspace {
  static constexpr const char* kTypeName = "AuthWorkspace";

  bool can_access_all_apps = false;
  bool requires_selection = false;
  std::vector<WorkspaceOrganisation> organisations{};

  template <class V>
  void Fields(V& v) {
    v("can_access_all_apps", can_access_all_apps);
    v("requires_selection", requires_selection);
    v("organisations", organisations, json::kEmptyArray);
  }
};

inline constexpr std::string_view kDefaultOrganisationID = "default";
inline constexpr std::string_view kDefaultOrganisationName = "Organisation";

// The first attribute of `keys` that holds a number (as its whole-number
// text) or a non-blank text (trimmed); "" when none does.
std::string firstStringAttr(const Value& attributes, std::initializer_list<std::string_view> keys);
// Apps from list resources: trimmed id, a name from `name` or the `appName`
// of a JSON `config` text (else "App ID"), the organisation id named.
std::vector<WorkspaceApp> resourcesToWorkspaceApps(const std::vector<Value>& resources);
bool appBelongsToOrganisation(const WorkspaceApp& app, std::string_view organisation_id);
// The organisations that own at least one of the apps, each with its apps.
std::vector<WorkspaceOrganisation> groupAppsByOrganisation(const std::vector<WorkspaceOrganisation>& organisations,
                                                           const std::vector<WorkspaceApp>& apps);

}  // namespace tidemill::vantyr
