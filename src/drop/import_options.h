// What the operator chose for one drop import: the batch defaults every
// project of the run gets, which entries to take and what to do with them,
// the platform's categories, tags, series and people by key, and the hooks
// the import route hands in (the platform look-up and the progress report).
// Plain values, not serialised; one set belongs to one import request.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "drop/sheets.h"
#include "models/title.h"

namespace tidemill::drop {

// Platform records by their key (a BISAC code, a tag, series or person name
// in the normal form of its table).
using ReferenceTable = std::map<std::string, models::TitleReference, std::less<>>;

// A platform title that an entry was matched to, and how.
struct DropRemoteMatch {
  std::string RemoteID{};
  std::string RemoteUUID{};
  std::string Title{};
  std::string Description{};
  std::string ISBN{};
  std::string Status{};
  std::string ContentType{};
  std::string ContentTypeID{};
  // The platform title's sales flags, which a match keeps.
  bool IsPurchasable = false;
  bool IsSubscription = false;
  std::string MatchedBy{};  // "id", "uuid" or "isbn"
};

// Looks an entry up on the platform; none when nothing matches.
using DropRemoteResolver = std::function<Result<std::optional<DropRemoteMatch>>(const DropEntry&)>;
// Called before each entry is handled: its number from 1, the count, the
// entry as scanned.
using DropProgress = std::function<void(size_t index, size_t total, const DropEntry&)>;

struct DropImportOptions {
  std::string AppID{};
  std::string AppName{};
  std::string ContentType{};    // empty: the project's, "ebook" where it has none
  std::string ContentTypeID{};
  std::string Status{};         // empty: from the sheet or the platform
  bool IsPurchasable = false;   // only ever switches a project's flag on
  bool IsSubscription = false;  // likewise
  std::vector<std::string> ISBNs{};  // the entries selected; empty: all
  bool ApplyMetadata = false;
  bool ImportCover = false;
  bool ReplaceRemote = false;
  bool CreateMissing = false;
  bool MatchRemote = false;
  bool SyncOnImport = false;
  bool QueueUpload = false;
  ReferenceTable CategoryByBISAC{};  // by NormalizeBISAC
  ReferenceTable TagByName{};        // by NormalizeTagName
  ReferenceTable SeriesByName{};     // by NormalizeSeriesName
  ReferenceTable PersonByName{};     // by NormalizePersonName
  DropRemoteResolver ResolveRemote{};
  DropProgress OnProgress{};
};

}  // namespace tidemill::drop
