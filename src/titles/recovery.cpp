// What a killed service left in the titles root: track adds in flight (an
// operator's file moved into a track folder the record never named, an
// upload whose track was never saved) and temporary files of writes and
// uploads that never finished. An add notes what it moves before it moves
// it and drops the note once the record names its track, so a restart can
// finish the add (the record names it) or undo it (the file goes back).
// Also the project folders that a killed or failed creation left without a
// record, reclaimed when they hold nothing of the operator's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/filepath.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/project_internal.h"
#include "titles/rules.h"

namespace tidemill::titles {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrackAddNote = ".track-add.json";
constexpr std::string_view kUploadPrefix = ".upload-";
constexpr std::string_view kUploadSuffix = ".tmp";
constexpr std::string_view kStagedPrefix = ".source-";

bool Exists(const std::string& path) {
  struct stat sb{};
  return ::lstat(path.c_str(), &sb) == 0;
}

// Entry names of a folder; empty when it cannot be read.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsFolder(const std::string& path) {
  struct stat sb{};
  return ::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// A form's temporary file of an upload (".upload-<uuid>.tmp").
bool IsUploadTemp(std::string_view name) {
  return name.starts_with(kUploadPrefix) && name.ends_with(kUploadSuffix) &&
         files::IsCanonicalUUID(
             name.substr(kUploadPrefix.size(), name.size() - kUploadPrefix.size() - kUploadSuffix.size()));
}

// A copy that a source attachment stages beside its destination
// (".source-<uuid><ext>").
bool IsStagedSource(std::string_view name) {
  return name.starts_with(kStagedPrefix) && name.size() >= kStagedPrefix.size() + 36 &&
         files::IsCanonicalUUID(name.substr(kStagedPrefix.size(), 36));
}

// A temporary file of an atomic write (".NAME.tmp-XXXXXXXX").
bool IsAtomicTemp(std::string_view name) {
  const auto marker = name.rfind(".tmp-");
  if (!name.starts_with(".") || marker == std::string_view::npos || name.size() - marker != 13) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(marker) + 5, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void RemoveFileQuietly(const std::string& path) {
  struct stat sb{};
  if (::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) (void)::unlink(path.c_str());
}

}  // namespace

std::string Manager::addNotePath(const std::string& track_dir) { return filepath::Join(track_dir, kTrackAddNote); }

Status Manager::noteTrackAdd(const std::string& track_dir, const AddNote& note) {
  nlohmann::ordered_json j;
  if (note.upload) {
    j["upload"] = true;
  } else {
    j["from"] = note.from;
    j["to"] = note.to;
    j["new_folder"] = note.new_folder;
  }
  std::string text;
  try {
    text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  // Inside a sync group (an import of many books) the note is flushed with
  // the group's other writes, before the import reports them, instead of
  // before the move; most notes are gone by then and cost nothing. A power
  // loss in between may leave a moved source in its track folder without
  // its note: kept there (the folder holds the operator's file), not lost.
  if (auto st = files::WriteFileAtomic(addNotePath(track_dir), text, 0644, files::Flush::kGrouped); !st) {
    return FailWrap("failed to note track add", st.error());
  }
  // Outside a group the note outlives a power loss before anything moves:
  // its name in the track folder, and the track folder's name in its parent.
  files::SyncFolder(track_dir);
  files::SyncFolder(fs::path(track_dir).parent_path());
  return Ok();
}

void Manager::endTrackAdd(const std::string& track_dir) { (void)::unlink(addNotePath(track_dir).c_str()); }

Status Manager::NoteTrackUpload(const std::string& slug, const std::string& track_id) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return st;
  if (auto st = internal::CheckPathElement("track id", track_id); !st) return st;
  return WhileOpen([&]() -> Status {
    return noteTrackAdd(TrackPath(slug, track_id), AddNote{.upload = true});
  });
}

void Manager::finishTrackAddLocked(const std::string& slug, const std::set<std::string>& named,
                                   const std::string& track_id) {
  const std::string track_dir = TrackPath(slug, track_id);
  const std::string note_path = addNotePath(track_dir);
  if (named.contains(track_id)) {
    // The record names the track: the add was done.
    endTrackAdd(track_dir);
    return;
  }
  auto text = files::ReadFile(note_path);
  nlohmann::json note;
  if (text) note = nlohmann::json::parse(*text, nullptr, false);
  if (!text || !note.is_object()) {
    // A note that never became whole was written before anything moved.
    logger_->warn("Removing unreadable track add note {}", note_path);
    endTrackAdd(track_dir);
    return;
  }
  if (note.value("upload", false)) {
    // The upload's client never heard of the track: it goes whole.
    logger_->info("Removing the upload of an interrupted track add in {}/tracks/{}", slug, track_id);
    std::error_code ec;
    fs::remove_all(track_dir, ec);
    return;
  }
  const std::string from = note.value("from", "");
  const std::string to = note.value("to", "");
  if (from.empty() || to.empty()) {
    endTrackAdd(track_dir);
    return;
  }
  if (Exists(to)) {
    if (Exists(from)) {
      // The move was a copy that never finished: the original is whole.
      std::error_code ec;
      fs::remove(to, ec);
    } else if (auto back = placeSourceFile(to, from); !back) {
      // Kept with its note, to be tried again at the next start.
      logger_->error("Could not move the source of an interrupted track add back to {}: {}", from,
                     back.error().what());
      return;
    } else {
      logger_->info("Moved the source of an interrupted track add back to {}", from);
    }
  }
  if (note.value("new_folder", false)) {
    std::error_code ec;
    fs::remove_all(track_dir, ec);
  } else {
    endTrackAdd(track_dir);
  }
}

void Manager::RecoverInterruptedWrites() {
  auto names = Names(root_);
  for (const auto& slug : names) {
    if (slug.starts_with(".") || !files::IsSafePathElement(slug)) continue;
    const std::string dir = ProjectPath(slug);
    if (!IsFolder(dir)) continue;
    ProjectLock lock(projectLock(slug));
    if (lock.reentered()) continue;
    (void)WhileOpen([&]() -> Status {
      files::RemoveStaleTemps(filepath::Join(dir, kMetadataFileName));
      files::RemoveStaleTempsIn(filepath::Join(dir, "cover"), "");
      // The input folder is the operator's; only our README's temporaries
      // go, and never through a link.
      if (const int input = ::open(InputPath(slug).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          input >= 0) {
        files::RemoveStaleTempsAt(input, "README.txt");
        ::close(input);
      }
      // The tracks the record names; a folder without a record names none.
      std::set<std::string> named;
      bool known = true;
      if (Exists(filepath::Join(dir, kMetadataFileName))) {
        auto project = loadProjectUnlocked(slug);
        if (project) {
          for (const auto& t : project->tracks) named.insert(t.id);
        } else {
          known = false;
          logger_->warn("Leaving track adds of {} as they are: {}", slug, project.error().what());
        }
      }
      for (const auto& id : Names(TracksPath(slug))) {
        const std::string track_dir = TrackPath(slug, id);
        if (!IsFolder(track_dir)) continue;
        for (const auto& name : Names(track_dir)) {
          if (IsUploadTemp(name) || IsStagedSource(name)) RemoveFileQuietly(filepath::Join(track_dir, name));
        }
        files::RemoveStaleTempsIn(track_dir, "");
        files::RemoveStaleTempsIn(filepath::Join(track_dir, "cover"), "");
        if (!known) continue;
        if (Exists(addNotePath(track_dir))) finishTrackAddLocked(slug, named, id);
        // A track folder nobody names and that holds nothing is what a
        // killed or refused add made.
        if (!named.contains(id)) (void)::rmdir(track_dir.c_str());
      }
      return Ok();
    });
    // A README whose write was cut off is written again.
    if (Exists(filepath::Join(dir, kMetadataFileName))) (void)WriteInputReadme(slug);
  }
}

namespace internal {

bool HoldsNothingOfTheOperators(const std::string& dir, bool empty_ok) {
  static const std::set<std::string> kSkeleton(std::begin(kProjectSubfolders), std::end(kProjectSubfolders));
  bool skeleton = empty_ok;
  for (const auto& name : Names(dir)) {
    const std::string path = filepath::Join(dir, name);
    if (kSkeleton.contains(name) && IsFolder(path)) {
      skeleton = true;
      continue;
    }
    struct stat sb{};
    if (!IsAtomicTemp(name) || ::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  }
  if (!skeleton) return false;
  std::error_code ec;
  for (const std::string& sub : kSkeleton) {
    const std::string top = filepath::Join(dir, sub);
    fs::recursive_directory_iterator it(top, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) return false;
      if (fs::is_directory(status)) continue;
      const std::string name = it->path().filename().string();
      const bool readme = sub == "input" && it->path().parent_path() == fs::path(top) && name == "README.txt";
      if (!fs::is_regular_file(status) || !(readme || IsAtomicTemp(name) || IsUploadTemp(name))) return false;
    }
    if (ec) return false;
  }
  return true;
}

}  // namespace internal

std::vector<std::string> Manager::ReclaimAbandonedProjectFolders(const std::string& slug, int64_t* bytes_freed) {
  std::vector<std::string> reclaimed;
  std::vector<std::string> names;
  if (!slug.empty()) {
    if (files::IsSafePathElement(slug)) names.push_back(slug);
  } else {
    names = Names(root_);
  }
  // No creation chooses or fills a folder meanwhile.
  MutexLock creating(create_mu_);
  for (const auto& name : names) {
    if (name.starts_with(".") || IsReservedSlug(name)) continue;
    const std::string dir = ProjectPath(name);
    if (!IsFolder(dir) || Exists(filepath::Join(dir, kMetadataFileName))) continue;
    ProjectLock lock(projectLock(name));
    if (lock.reentered()) continue;
    (void)WhileOpen([&]() -> Status {
      if (Exists(filepath::Join(dir, kMetadataFileName)) || !internal::HoldsNothingOfTheOperators(dir)) return Ok();
      const int64_t size = internal::FreedByRemoving(dir);
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) return Ok();
      if (bytes_freed != nullptr) *bytes_freed += size;
      logger_->info("Reclaimed project folder {}: it had no metadata.json and held nothing else", name);
      reclaimed.push_back(name);
      return Ok();
    });
  }
  return reclaimed;
}

}  // namespace tidemill::titles
