// PresetManager keeps the service's presets in memory: loaded at start-up
// from one YAML file per preset in the presets folder, three built-in presets
// when the folder yields none, and created, replaced and deleted on request
// (each change written to the preset's file before the table changes).
//
// Thread-safety: every operation may be called from any thread. One
// read-write lock guards the table; readers share it, create, update and
// delete hold it exclusively for their whole run, file write included.
// Every preset handed out is a copy.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "logger/logger.h"
#include "models/job.h"
#include "presets/preset.h"

namespace tidemill::presets {

class PresetManager;

// Builds the manager on `presets_dir` (empty: presets cannot be stored) and
// loads the folder. A file that cannot be read or parsed (also one that is
// not valid UTF-8) fails the build. Loaded presets are taken as written,
// without validation.
Result<std::shared_ptr<PresetManager>> NewPresetManager(std::string presets_dir, logger::Logger log);

class PresetManager {
 public:
  PresetManager(const PresetManager&) = delete;
  PresetManager& operator=(const PresetManager&) = delete;

  // Exact, case-sensitive look-up; NotFound "preset '<name>' not found".
  Result<Preset> GetPreset(std::string_view name) const;
  // Calls `read` with the stored preset, not a copy of it (a description
  // may run to megabytes), and whether it is built in; NotFound as
  // GetPreset. `read` runs under the manager's lock and must not call it.
  Status ReadPreset(std::string_view name, const std::function<void(const Preset&, bool built_in)>& read) const;
  // True for the protected names, which cannot be deleted (whether or not
  // such a preset exists).
  static bool IsBuiltIn(std::string_view name);
  // Names in ascending byte order.
  std::vector<std::string> ListPresets() const;
  // One row per preset, in the order of ListPresets.
  std::vector<PresetSummary> ListPresetSummaries() const;

  // Validates, saves and stores a new preset; returns what was stored.
  Result<Preset> CreatePreset(Preset preset);
  // Replaces the stored preset `name` (its name cannot change), writing the
  // file it was loaded from; returns what was stored.
  Result<Preset> UpdatePreset(std::string_view name, Preset preset);
  // Removes the preset and every file that defined it.
  Status DeletePreset(std::string_view name);

  // Completes `request` from the preset `name`: its ladder and format when
  // the request has none, its streaming switches, its metadata. A missing
  // preset leaves the request unchanged and fails with NotFound.
  Status ApplyPreset(std::string_view name, models::TranscodeRequest& request) const;

 private:
  friend Result<std::shared_ptr<PresetManager>> NewPresetManager(std::string, logger::Logger);

  // A stored preset and the files that define it, oldest first: the last one
  // is the file it was read from and is rewritten by an update; the earlier
  // ones were shadowed at load by a later file with the same name. A built-in
  // preset has none until it is first saved.
  struct Entry {
    Preset preset;
    std::vector<std::filesystem::path> files;
  };

  PresetManager(std::string presets_dir, logger::Logger log);

  // Fill the table at build time (the locks are uncontended then).
  Status LoadFromDir() TM_EXCLUDES(mu_);
  // Adds the built-in presets when the table is empty.
  void LoadDefaultsIfEmpty() TM_EXCLUDES(mu_);
  // The file a preset that has none is saved to: its name plus ".yaml".
  std::filesystem::path DefaultFile(const std::string& name) const;
  // Fails when `file` defines a preset other than `name`: writing it would
  // lose that preset at the next start.
  Status CheckNotClaimed(const std::filesystem::path& file, const std::string& name) const
      TM_REQUIRES_SHARED(mu_);
  // Writes `preset` to `file` atomically and returns the copy written. The
  // lock is held exclusively so that file writes happen one at a time.
  Result<Preset> Save(const Preset& preset, const std::filesystem::path& file) const TM_REQUIRES(mu_);

  const std::string presets_dir_;
  const logger::Logger log_;

  mutable SharedMutex mu_;
  std::map<std::string, Entry> presets_ TM_GUARDED_BY(mu_);
};

}  // namespace tidemill::presets
