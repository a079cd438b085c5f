// The pieces of the platform title search that work on answers alone: the
// paging counts of a search page's meta, the local filters, and the loose
// ISBN comparison. The network side (SearchRemoteTitles, ListAllAppTitles,
// FindTitleByISBN) is declared with VantyrClient. Free functions without
// state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "models/remote.h"
#include "vantyr/value.h"

namespace tidemill::vantyr {

// The attributes that may hold an ISBN, in the order they are tried.
inline constexpr std::string_view kISBNKeys[] = {"isbn", "isbn13", "isbn_13", "ISBN", "ean", "ean13"};

// The query values of the plain title list (page clamped to 1.., size to
// 1..100 with 20 for none, name and category filters when set).
std::map<std::string, std::string> buildTitleListQuery(const models::RemoteTitlesQuery& query);

// True when the platform paged the answer itself: meta has `total` or
// `total_pages` (any value), or an object `page` with `total`.
bool hasServerPagination(const Value& meta);

struct Pagination {
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total = 0;
  int64_t total_pages = 0;
  friend bool operator==(const Pagination&, const Pagination&) = default;
};
// The paging counts from meta, starting from the given defaults; numbers
// only, cut toward zero; the nested `page` object wins over the top level.
Pagination extractPagination(const Value& meta, int64_t page, int64_t per_page, int64_t filtered_count);

// The records that pass the category and search filters, in order.
std::vector<Value> filterRemoteTitles(std::vector<Value> records, const models::RemoteTitlesQuery& query);
bool titleMatchesCategory(const Value& attributes, std::string_view category_id);
// `search` is already trimmed and lower-cased.
bool titleMatchesSearch(const Value& record, const Value& attributes, std::string_view search);

// True when one of the ISBN attributes equals `isbn` loosely.
bool remoteISBNMatches(const Value& attributes, std::string_view isbn);
bool isbnEqualLoose(std::string_view a, std::string_view b);
// Digits kept, x and X as X, everything else dropped.
std::string stripISBNChars(std::string_view value);

}  // namespace tidemill::vantyr
