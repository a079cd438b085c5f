#include "drop/import_notes.h"

#include <dirent.h>
#include <unistd.h>

#include <vector>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "titles/plain_files.h"

namespace tidemill::drop {

namespace {

constexpr std::string_view kNotePrefix = ".import-";
constexpr std::string_view kNoteSuffix = ".json";
// A note holds a few names: anything larger is no note of ours.
constexpr size_t kMaxNoteBytes = 64 * 1024;

}  // namespace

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
  return files::WriteFileAtomic(filepath::Join(folder, name), json::MarshalIndent(note), 0644, files::Flush::kGrouped);
}

std::map<std::string, DropImportNote> readDropImportNotes(const std::string& folder, const logger::Logger& log) {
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
    auto text = titles::ReadPlainFile(path, kMaxNoteBytes);
    auto note = text ? json::Unmarshal<DropImportNote>(*text) : Result<DropImportNote>(Fail(text.error()));
    if (!note || note->isbn != key) {
      log->warn("Removing unreadable drop import note {}: {}", name,
                note ? "it names another ISBN" : note.error().what());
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
