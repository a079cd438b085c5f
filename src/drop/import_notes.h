// The notes a drop import keeps in the drop folder for the books it has
// begun: one hidden file per book (".import-<ISBN>.json"), written before
// the import changes anything for the book and removed once the run has done
// all it does for it, its related-edition link and the sheet's archive
// included. A run killed on its way leaves them; the next import of the
// folder finishes those books, also when their documents have already left
// the folder for their projects (the scan then offers them no more).
//
// Thread-safety: functions without state but for the holds, which are
// thread-safe. Two imports of one folder at once in this process never take
// up the same note: each holds the notes of the books it takes
// (DropImportNoteHolds); the folder's other files they share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"

namespace tidemill::drop {

struct DropImportNote {
  static constexpr const char* kTypeName = "dropImportNote";

  std::string isbn{};  // the ISBN key of the book's files
  std::string remote_id{};
  std::string remote_uuid{};
  std::string document{};  // file names in the drop folder
  std::string cover{};

  template <class V>
  void Fields(V& v) {
    v("isbn", isbn);
    v("remote_id", remote_id);
    v("remote_uuid", remote_uuid);
    v("document", document);
    v("cover", cover);
  }
};

// The note's file name for an ISBN key; empty when the key could not be
// one element of a path.
std::string dropImportNoteName(std::string_view isbn);

// Writes the note of a book, unflushed: a kill leaves it whole, and it is
// gone again before the run's flush would reach it. A power loss may take
// it (and then costs only the finishing of the books it names) or leave it
// cut short (then it is removed when read).
Status writeDropImportNote(const std::string& folder, const DropImportNote& note);

// The notes in the folder by ISBN key, each taken as `holder`'s (see
// DropImportNoteHolds); a note that another run of this process holds is
// that run's and left out. One that cannot be read as a note (a write cut
// short by a power loss, a link put in its place, a cover that is no cover
// of its book) is removed, or left when it cannot be, and skipped.
class DropImportNoteHolds;
std::map<std::string, DropImportNote> readDropImportNotes(const std::string& folder, DropImportNoteHolds& holder,
                                                          const logger::Logger& log);

// Removes the note of an ISBN key; one already gone is no failure.
void removeDropImportNote(const std::string& folder, std::string_view isbn);

// The notes one run holds: a run that begins a book or takes up a note of
// a killed run holds it until it ends, so that another run of this process
// importing the same folder at the same time leaves that book to it.
class DropImportNoteHolds {
 public:
  explicit DropImportNoteHolds(std::string folder);
  ~DropImportNoteHolds();  // lets go of every note held
  DropImportNoteHolds(const DropImportNoteHolds&) = delete;
  DropImportNoteHolds& operator=(const DropImportNoteHolds&) = delete;

  // Whether the note of `isbn` is this run's now: false while another run
  // holds it.
  bool Hold(const std::string& isbn);

 private:
  std::string folder_;
  std::vector<std::string> held_;
};

}  // namespace tidemill::drop
