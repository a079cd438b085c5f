// The find index of the title library: the find keys of every project folder
// last seen, so that a find by remote id, remote UUID or ISBN reads in full
// only the files it has not seen as they stand and the hit.
//
// Thread-safety: FindIndex is safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "logger/logger.h"
#include "models/title.h"

namespace tidemill::titles {

class FolderWatch;

// What the finds compare, as read from one folder's metadata.json.
struct FindKeys {
  std::string remote_id;
  std::string remote_uuid;
  std::string isbn;  // normalised
};
enum class FindKey { kRemoteID, kRemoteUUID, kISBN };

class FindIndex {
 public:
  // How the index reads a project folder: the record as it is now, by folder
  // name; the record from the text of its metadata.json.
  using LoadProject = std::function<Result<models::TitleProjectMetadata>(const std::string& name)>;
  using ParseProject =
      std::function<Result<models::TitleProjectMetadata>(const std::string& name, const std::string& text)>;

  FindIndex(std::string root, logger::Logger logger);
  ~FindIndex();
  FindIndex(const FindIndex&) = delete;
  FindIndex& operator=(const FindIndex&) = delete;

  // The first project of `names` (the project folders of the root, sorted by
  // name) whose key equals `want`. Checks each folder's file against the
  // disk (see IndexedFile in the .cpp), but for those its change notes vouch
  // for (see FolderWatch).
  Result<std::optional<models::TitleProjectMetadata>> FindFirst(FindKey key, const std::string& want,
                                                                const std::vector<std::string>& names,
                                                                const LoadProject& load,
                                                                const ParseProject& parse) const;

 private:
  struct IndexedFile;

  // The change notes of the project folders, started by the first find.
  FolderWatch* folderWatch() const;

  const std::string root_;
  const logger::Logger logger_;
  // A hint only: every entry is checked against the file's status before
  // use, unless its folder's change notes vouch for it.
  mutable Mutex index_mu_;
  mutable std::map<std::string, std::shared_ptr<const IndexedFile>> index_ TM_GUARDED_BY(index_mu_);
  mutable Mutex watch_mu_;
  mutable std::unique_ptr<FolderWatch> watch_ TM_GUARDED_BY(watch_mu_);
};

}  // namespace tidemill::titles
