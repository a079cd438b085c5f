#include "drop/import_notes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "titles/media.h"
#include "titles/plain_files.h"
#include "titles/rules.h"

namespace tidemill::drop {

namespace {

constexpr std::string_view kNotePrefix = ".import-";
constexpr std::string_view kNoteSuffix = ".json";
// A note holds a few names: anything larger is no note of ours.
constexpr size_t kMaxNoteBytes = 64 * 1024;

// The notes the runs of this process hold, by folder and ISBN key. Never
// destroyed: a run may still end while the process exits.
struct HeldNotes {
  Mutex mu;
  std::set<std::string> keys TM_GUARDED_BY(mu);
};

HeldNotes& Held() {
  static HeldNotes* held = new HeldNotes();
  return *held;
}

std::string HeldKey(const std::string& folder, std::string_view isbn) {
  return folder + '\0' + std::string(isbn);
}

// A note's cover is an image of the folder named by the note's ISBN, as the
// scan pairs covers with books: any other name would be imported and
// archived as a cover.
bool IsCoverOf(const DropImportNote& note) {
  if (note.cover.empty()) return true;
  if (!files::IsSafePathElement(note.cover)) return false;
  const std::string ext = titles::PathExt(note.cover);
  if (!titles::imageExtensions.contains(str::ToLower(ext))) return false;
  return titles::NormalizeISBN(note.cover.substr(0, note.cover.size() - ext.size())) == note.isbn;
}

}  // namespace

DropImportNoteHolds::DropImportNoteHolds(std::string folder) : folder_(std::move(folder)) {}

DropImportNoteHolds::~DropImportNoteHolds() {
  MutexLock lock(Held().mu);
  for (const auto& key : held_) Held().keys.erase(key);
}

bool DropImportNoteHolds::Hold(const std::string& isbn) {
  std::string key = HeldKey(folder_, isbn);
  if (std::find(held_.begin(), held_.end(), key) != held_.end()) return true;
  MutexLock lock(Held().mu);
  if (!Held().keys.insert(key).second) return false;
  held_.push_back(std::move(key));
  return true;
}

std::string dropImportNoteName(std::string_view isbn) {
  std::string name = std::string(kNotePrefix) + std::string(isbn) + std::string(kNoteSuffix);
  if (isbn.empty() || !files::IsSafePathElement(isbn) || !files::IsSafePathElement(name)) return "";
  return name;
}

Status writeDropImportNote(const std::string& folder, const DropImportNote& note) {
  const std::string name = dropImportNoteName(note.isbn);
  if (name.empty()) return Fail(Error::Invalid(fmt::format("no note can be named for ISBN {}", note.isbn)));
  // The rename of the write replaces a link put in the note's place, never
  // what the link points at.
  return files::WriteFileAtomic(filepath::Join(folder, name), json::ToFileText(note), 0644, files::Flush::kNo);
}

std::map<std::string, DropImportNote> readDropImportNotes(const std::string& folder, DropImportNoteHolds& holder,
                                                          const logger::Logger& log) {
  std::map<std::string, DropImportNote> notes;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return notes;
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name.size() > kNotePrefix.size() + kNoteSuffix.size() && name.starts_with(kNotePrefix) &&
        name.ends_with(kNoteSuffix)) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string path = filepath::Join(folder, name);
    const std::string key = name.substr(kNotePrefix.size(), name.size() - kNotePrefix.size() - kNoteSuffix.size());
    if (!holder.Hold(key)) continue;
    auto text = titles::ReadPlainFile(path, kMaxNoteBytes);
    auto note = text ? json::FromText<DropImportNote>(*text) : Result<DropImportNote>(Fail(text.error()));
    if (!note || note->isbn != key || !IsCoverOf(*note)) {
      log->warn("Removing unreadable drop import note {}: {}", name,
                !note ? note.error().what() : note->isbn != key ? "it names another ISBN" : "its cover is no cover of its book");
      (void)::unlink(path.c_str());
      continue;
    }
    notes.emplace(key, std::move(*note));
  }
  return notes;
}

void removeDropImportNote(const std::string& folder, std::string_view isbn) {
  const std::string name = dropImportNoteName(isbn);
  if (!name.empty()) (void)::unlink(filepath::Join(folder, name).c_str());
}

}  // namespace tidemill::drop
