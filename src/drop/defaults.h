// What the drop import writes into the project of an entry: the sheet's
// metadata, when the operator asked for it, and the batch defaults chosen
// for the whole import; the choice of a title status; and the resolution of
// a row's BISAC codes, tags, series and people into platform references
// through the tables of the import request. Each write is one UpdateProject
// (so it runs under the project's lock) whose callback only sets fields.
//
// Thread-safety: the resolution functions are pure; the writes are as safe
// as the manager's UpdateProject.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drop/import_options.h"
#include "drop/sheets.h"
#include "models/title.h"
#include "titles/manager.h"

namespace tidemill::drop {

// The status of an imported title: a batch status that is not blank read
// with the title store's three words; else the first fallback that is a
// publishing-status word of a sheet; else "draft".
std::string dropImportStatus(std::string_view batch_status, std::initializer_list<std::string_view> fallbacks);

std::vector<models::TitleReference> resolveDropCategories(const std::vector<std::string>& codes,
                                                          const ReferenceTable& categories);
std::vector<models::TitleReference> resolveDropTags(const std::vector<std::string>& tags, const ReferenceTable& table);
// A series the table does not hold is kept by name, for the platform sync to
// find or create.
std::optional<models::TitleReference> resolveDropSeries(std::string_view name, const ReferenceTable& table);
std::vector<models::TitlePerson> resolveDropPeople(const std::vector<DropContributor>& contributors,
                                                   const ReferenceTable& people);

// Errors: those of UpdateProject, unchanged.
Result<titles::Project> applyDropMetadata(titles::Manager& manager, const std::string& slug,
                                          const ReferenceTable& categories, const ReferenceTable& tags,
                                          const ReferenceTable& series, const ReferenceTable& people,
                                          const DropEntry& entry);
Result<titles::Project> applyDropBatchDefaults(titles::Manager& manager, const std::string& slug,
                                               const DropImportOptions& options);
// The changes of the two above made to a record in hand, for a caller that
// saves them together.
void applyDropMetadataTo(titles::Project& p, const ReferenceTable& categories, const ReferenceTable& tags,
                         const ReferenceTable& series, const ReferenceTable& people, const DropEntry& entry);
void applyDropBatchDefaultsTo(titles::Project& p, const DropImportOptions& options);

}  // namespace tidemill::drop
