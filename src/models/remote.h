// Records of platform title look-ups: a title search (query and page), one
// title as the platform's JSON:API sends it, and the result of looking one
// title up by id. Plain values without locks.
//
// The platform client reads record values as text, and a value the platform
// did not send has the text form "<nil>". That text must never pass for an
// id or a title: PlatformText turns it into the empty text, and
// IsMissingPlatformID tells whether an id or UUID names no record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tidemill::models {

// The text form of a value the platform did not send (or sent as null).
inline constexpr std::string_view kPlatformNilText = "<nil>";

// The text unchanged, or the empty text when it is the absent-value form.
std::string PlatformText(std::string_view text);

// True when a platform id or UUID names no record: blank after trimming, or
// the absent-value form.
bool IsMissingPlatformID(std::string_view id);

// A platform title search; in memory only.
struct RemoteTitlesQuery {
  std::string app_id{};
  std::string category_id{};
  std::string search{};
  int64_t page = 0;
  int64_t per_page = 0;
};

// One platform title as sent by the platform.
struct RemoteTitleItem {
  static constexpr const char* kTypeName = "RemoteTitleItem";

  std::string id{};
  std::string type{};
  std::map<std::string, json::Json> attributes{};
  std::map<std::string, json::Json> relationships{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("type", type, json::kOmitEmpty);
    v("attributes", attributes, json::kEmptyObject);
    v("relationships", relationships, json::kOmitEmpty);
  }
};

// One page of a platform title search; data is [] for an empty page.
struct RemoteTitlesResponse {
  static constexpr const char* kTypeName = "RemoteTitlesResponse";

  std::vector<RemoteTitleItem> data{};
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total = 0;
  int64_t total_pages = 0;

  template <class V>
  void Fields(V& v) {
    v("data", data, json::kEmptyArray);
    v("page", page);
    v("per_page", per_page);
    v("total", total);
    v("total_pages", total_pages);
  }
};

// The result of looking one platform title up by id. Values the platform
// did not send are empty, never "<nil>": build it with MakeVantyrTitleResponse
// from the text forms of the record's values.
struct VantyrTitleResponse {
  static constexpr const char* kTypeName = "VantyrTitleResponse";

  std::string id{};
  std::string uuid{};
  std::string title{};
  std::string type{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("uuid", uuid);
    v("title", title);
    v("type", type);
  }

  friend bool operator==(const VantyrTitleResponse&, const VantyrTitleResponse&) = default;
};

// Builds the look-up result from the text forms of the record's id and its
// uuid, title and type attributes, each passed through PlatformText.
VantyrTitleResponse MakeVantyrTitleResponse(std::string_view id, std::string_view uuid, std::string_view title,
                                            std::string_view type);

}  // namespace tidemill::models
