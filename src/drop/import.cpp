#include "drop/import.h"

#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "drop/defaults.h"
#include "drop/import_notes.h"
#include "epub/zip_reader.h"
#include "titles/epub_analysis.h"
#include "titles/input_folder.h"
#include "titles/media.h"
#include "titles/plain_files.h"
#include "titles/rules.h"

namespace tidemill::drop {

namespace {

namespace fs = std::filesystem;
using titles::NormalizeISBN;

bool Importable(const DropEntry& e, bool metadata_only) {
  if (e.ready && !e.epub_file.empty()) return true;
  return metadata_only && !str::TrimSpace(e.existing_slug).empty();
}

const titles::Track* FirstLocalDocument(const titles::Project& p) {
  for (const auto& t : p.tracks) {
    if (titles::IsDocumentMediaType(t.media_type) && !t.source_path.empty()) return &t;
  }
  return nullptr;
}

// One run of the import.
class DropImport {
 public:
  DropImport(titles::Manager& manager, std::string folder, DropImportOptions options, logger::Logger log)
      : m_(manager), folder_(std::move(folder)), o_(std::move(options)), log_(std::move(log)) {}

  Result<DropImportResult> Run() {
    // The run's writes are flushed together when it ends, before anything
    // reports them: a flush for each of many small writes would cost more
    // than the books' own work.
    files::SyncGroup syncs;
    auto scan = ScanDropFolderOpts(m_, folder_, true);
    if (!scan) return Fail(scan.error());
    metadata_only_ = o_.ApplyMetadata && o_.SyncOnImport && !o_.QueueUpload && !o_.ImportCover && !o_.ReplaceRemote;
    // Books that a run killed on its way had begun; only a run that brings
    // documents in finishes them.
    std::map<std::string, DropImportNote> notes;
    if (!metadata_only_) notes = readDropImportNotes(folder_, holds_, log_);
    if (!scan->has_files && notes.empty()) return Fail("no importable files in drop folder");
    r_.SkippedFiles = scan->skipped_files;

    std::set<std::string, std::less<>> selection;
    for (const auto& raw : o_.ISBNs) {
      std::string v = str::TrimSpace(raw);
      if (v.empty()) continue;
      if (auto n = NormalizeISBN(v); !n.empty()) selection.insert(n);
      selection.insert(std::move(v));
    }

    std::vector<Work> work;
    std::set<std::string> taken;
    for (const auto& e : scan->entries) {
      if (!selection.empty() && !dropEntrySelected(selection, e)) continue;
      auto note = notes.find(NormalizeISBN(e.isbn));
      const bool noted = note != notes.end();
      if (Importable(e, metadata_only_)) {
        work.push_back(Work{.entry = e, .noted = noted});
      } else if (noted) {
        // Its document left the folder in the run that was killed.
        work.push_back(Work{.entry = FromNote(e, note->second), .noted = true, .document_gone = true});
      } else {
        continue;
      }
      if (noted) taken.insert(note->first);
    }
    for (const auto& [key, note] : notes) {
      if (taken.contains(key)) continue;
      DropEntry e = FromNote(DropEntry{.isbn = note.isbn, .title = note.isbn}, note);
      if (!selection.empty() && !dropEntrySelected(selection, e)) continue;
      work.push_back(Work{.entry = std::move(e), .noted = true, .document_gone = true});
    }
    for (size_t i = 0; i < work.size(); ++i) {
      if (o_.OnProgress) o_.OnProgress(i + 1, work.size(), work[i].entry);
      RunEntry(work[i]);
    }

    const bool used = r_.ImportedCount > 0 || (metadata_only_ && r_.UpdatedCount > 0);
    if (!scan->metadata_file.empty() && used && allImportableRowsProcessed(scan->entries, r_, metadata_only_)) {
      if (auto st = m_.archiveInputFile(folder_, fs::path(scan->metadata_file).filename().string()); !st) {
        log_->warn("Failed to archive metadata CSV: {}", st.error().what());
      }
    }
    const bool did = r_.ImportedCount + r_.CreatedCount + r_.UpdatedCount + r_.SkippedCount > 0 || !r_.Errors.empty();
    if (did) linkRelatedISBNRecommendations();
    // A sync that fails may have lost any of the run's writes: the run
    // reports none of them as done, and its notes stay for the next run.
    if (auto st = syncs.Commit(); !st) return Fail(Error::Wrap("failed to flush the import to disk", st.error()));
    for (const auto& key : noted_) removeDropImportNote(folder_, key);
    if (did) return std::move(r_);
    if (metadata_only_) return Fail("no matching local projects selected for metadata-only import");
    return Fail("no ready EPUB/PDF rows selected for import");
  }

 private:
  void AddError(DropImportItemResult& item, const DropEntry& e, std::string_view what, const Error& err) {
    item.Error = err.what();
    r_.Errors.push_back(what.empty() ? fmt::format("{}: {}", e.isbn, err.what())
                                     : fmt::format("{} {}: {}", e.isbn, what, err.what()));
  }

  // An entry of the run. `noted`: a run that was killed had begun the book
  // on the new-document path, which the book then takes again whatever its
  // project holds by now; `document_gone`: its document had already left
  // the folder, and only the steps after the document are left.
  struct Work {
    DropEntry entry;
    bool noted = false;
    bool document_gone = false;
  };

  // The entry with what the note of a book adds: the platform ids the run
  // that wrote it had matched, and the cover, when the folder still holds it.
  DropEntry FromNote(DropEntry e, const DropImportNote& note) const {
    e.remote_id = str::FirstNonEmpty({note.remote_id, e.remote_id});
    e.remote_uuid = str::FirstNonEmpty({note.remote_uuid, e.remote_uuid});
    if (e.cover_file.empty()) e.cover_file = note.cover;
    return e;
  }

  void RunEntry(const Work& w) {
    DropEntry entry = w.entry;
    DropImportItemResult item{.ISBN = entry.isbn, .Title = entry.title};
    // This run ends the book, done or failed, as a run that was not killed
    // would have: its note goes with the run.
    if (w.noted) noted_.insert(NormalizeISBN(entry.isbn));
    if (w.document_gone) {
      if (FinishBook(item, entry)) r_.Items.push_back(std::move(item));
      return;
    }
    DropImportOptions batch = o_;  // the match may fill in the content type of this entry only
    if (o_.MatchRemote && o_.ResolveRemote && !MatchRemote(entry, item, batch)) {
      r_.Items.push_back(std::move(item));
      return;
    }
    if (w.noted) {
      NewDocument(item, entry, batch);
      r_.Items.push_back(std::move(item));
      return;
    }
    const bool confirm = entry.needs_confirm && entry.has_remote_media && !o_.ReplaceRemote && !metadata_only_ &&
                         !entry.already_has_doc;
    if (confirm || metadata_only_) {
      auto handled = handleMetadataOnlyDropProject(item, entry, batch);
      if (!handled) {
        AddError(item, entry, "", handled.error());
      } else if (*handled) {
        ++r_.UpdatedCount;
      } else if (confirm) {
        item.Skipped = "has remote media (confirm replace)";
        ++r_.SkippedCount;
      } else if (!o_.CreateMissing) {
        item.Skipped = "no matching local project for metadata-only import";
        ++r_.SkippedCount;
      } else {
        NewDocument(item, entry, batch);
      }
    } else if (!entry.already_has_doc || o_.ReplaceRemote) {
      NewDocument(item, entry, batch);
    } else if (auto st = handleExistingDropDocument(item, entry, batch); !st) {
      AddError(item, entry, "", st.error());
    } else {
      ++r_.UpdatedCount;
    }
    r_.Items.push_back(std::move(item));
  }

  // False when the entry ends here (its item carries the failure).
  bool MatchRemote(DropEntry& entry, DropImportItemResult& item, DropImportOptions& batch) {
    auto found = o_.ResolveRemote(entry);
    if (!found) {
      log_->warn("Remote match failed for {}: {}", entry.isbn, found.error().what());
      return true;
    }
    if (!*found) return true;
    const DropRemoteMatch& match = **found;
    entry.remote_id = str::FirstNonEmpty({match.RemoteID, entry.remote_id});
    entry.remote_uuid = str::FirstNonEmpty({match.RemoteUUID, entry.remote_uuid});
    entry.remote_matched = match.MatchedBy;
    item.RemoteMatched = entry.remote_matched;
    item.RemoteID = entry.remote_id;
    item.RemoteUUID = entry.remote_uuid;
    // The scan names a document without a sheet row by its ISBN; the platform
    // title's own name is the better one.
    if ((str::TrimSpace(entry.title).empty() || entry.title == entry.isbn) && !str::TrimSpace(match.Title).empty()) {
      entry.title = match.Title;
      item.Title = entry.title;
    }
    if (str::TrimSpace(entry.description).empty()) entry.description = match.Description;
    if (str::TrimSpace(entry.isbn).empty()) {
      entry.isbn = match.ISBN;
      item.ISBN = entry.isbn;
    }
    if (str::TrimSpace(batch.ContentType).empty()) batch.ContentType = match.ContentType;
    if (str::TrimSpace(batch.ContentTypeID).empty()) batch.ContentTypeID = match.ContentTypeID;

    titles::Project shell;
    shell.remote_id = entry.remote_id;
    shell.remote_uuid = entry.remote_uuid;
    shell.app_id = o_.AppID;
    shell.app_name = o_.AppName;
    shell.title = str::FirstNonEmpty({entry.title, match.Title, entry.isbn});
    shell.description = str::FirstNonEmpty({entry.description, match.Description});
    shell.isbn = str::FirstNonEmpty({entry.isbn, match.ISBN});
    shell.status = dropImportStatus(o_.Status, {entry.status, match.Status});
    shell.content_type = str::FirstNonEmpty({o_.ContentType, match.ContentType, "ebook"});
    shell.content_type_id = str::FirstNonEmpty({o_.ContentTypeID, match.ContentTypeID});
    // The platform title's flags stand: the sync writes the whole title, so
    // a flag taken from elsewhere would switch its sales off. The batch here
    // and the sheet (applied after) only ever switch one on.
    shell.is_purchasable = o_.IsPurchasable || match.IsPurchasable;
    shell.is_subscription = o_.IsSubscription || match.IsSubscription;
    shell.preset = "document";
    auto up = m_.UpsertCatalogueShell(shell);
    if (!up) {
      AddError(item, entry, "remote link", up.error());
      return false;
    }
    Index(up->second);
    return true;
  }

  void NewDocument(DropImportItemResult& item, const DropEntry& entry, const DropImportOptions& batch) {
    const std::string source = (fs::path(folder_) / entry.epub_file).string();
    // The scan took only plain files; one swapped for a link since is
    // refused before anything reads or moves it.
    if (!metadata_only_ && !titles::IsPlainFile(source)) {
      return AddError(item, entry, "media", Error::Invalid(fmt::format("{} is not a regular file", entry.epub_file)));
    }
    // An EPUB that is no archive is refused before its project is made or
    // touched: the row fails alone and the file stays where it was dropped.
    if (!metadata_only_ && titles::IsEPUBPath(source)) {
      if (auto zip = epub::ZipReader::Open(source); !zip) {
        return AddError(item, entry, "media", Error::Wrap("cannot read EPUB", zip.error()));
      }
    }
    if (!metadata_only_) NoteBook(entry);
    // The sheet's metadata and the batch defaults go into the save that
    // creates or links the project: each save of a record is flushed to
    // disk, so every save saved counts.
    bool finished = false;
    const titles::ProjectUpdate finish = finishing(entry, batch, &finished);
    const titles::Manager::FirstTrack first{
        .make = [&](const titles::Project& p) { return documentTrack(p, entry, source); },
        .source_path = source,
    };
    auto prepared = prepareDropProject(entry, batch, finish, metadata_only_ ? nullptr : &first);
    if (!prepared) return AddError(item, entry, "", prepared.error());
    auto [made, created] = std::move(*prepared);
    const titles::Project& project = made.project;
    ++(created ? r_.CreatedCount : r_.UpdatedCount);
    item.Slug = project.slug;
    item.Title = project.title;
    // A creation that found a project after all returned it unchanged.
    auto defaults = finished ? Result<titles::Project>(project) : m_.UpdateProject(project.slug, finish);
    if (!defaults) return AddError(item, entry, o_.ApplyMetadata ? "metadata" : "defaults", defaults.error());
    if (o_.ApplyMetadata) item.Title = defaults->title;
    item.RemoteID = defaults->remote_id;
    item.RemoteUUID = defaults->remote_uuid;
    if (metadata_only_) return;

    // A new project holds its document already, or says why it does not.
    auto track = made.track         ? Result<std::string>(made.track->id)
                 : made.track_error ? Result<std::string>(Fail(*made.track_error))
                                    : attachDropDocument(*defaults, entry, source, o_.ReplaceRemote);
    if (!track) return AddError(item, entry, "media", track.error());
    item.TrackID = *track;
    item.Imported.push_back(entry.epub_file);
    if (titles::IsPlainFile(source)) {
      if (auto st = m_.archiveInputFile(folder_, entry.epub_file); !st) {
        log_->warn("Failed to archive drop file {}: {}", entry.epub_file, st.error().what());
      }
    }
    ImportCover(item, entry, project.slug);
    ++r_.ImportedCount;
  }

  // The entry's cover as the title's and the document track's cover, then
  // archived; every step may run again on what an earlier run left.
  void ImportCover(DropImportItemResult& item, const DropEntry& entry, const std::string& slug) {
    if (!o_.ImportCover || entry.cover_file.empty()) return;
    const std::string cover = (fs::path(folder_) / entry.cover_file).string();
    if (!titles::IsPlainFile(cover)) return;
    if (auto st = m_.importCoverFromPath(slug, cover); !st) {
      log_->warn("Cover import failed for {}: {}", entry.isbn, st.error().what());
    } else {
      item.Imported.push_back(entry.cover_file);
    }
    if (!item.TrackID.empty()) {
      if (auto st = m_.importTrackCoverFromPath(slug, item.TrackID, cover); !st) {
        log_->warn("Track cover import failed for {}: {}", item.TrackID, st.error().what());
      }
    }
    if (auto st = m_.archiveInputFile(folder_, entry.cover_file); !st) {
      log_->warn("Failed to archive cover {}: {}", entry.cover_file, st.error().what());
    }
  }

  // Notes the book before anything changes for it; the note goes when the
  // run ends. Without it a kill would leave the book half done for good,
  // but the book itself does not depend on it.
  void NoteBook(const DropEntry& entry) {
    const DropImportNote note{.isbn = NormalizeISBN(entry.isbn),
                              .remote_id = entry.remote_id,
                              .remote_uuid = entry.remote_uuid,
                              .document = entry.epub_file,
                              .cover = entry.cover_file};
    // A book that another run of this process has begun meanwhile is
    // imported by both, as without notes; its note is that run's.
    if (!holds_.Hold(note.isbn)) return;
    if (auto st = writeDropImportNote(folder_, note); !st) {
      log_->warn("Failed to note the drop import of {}: {}", entry.isbn, st.error().what());
      return;
    }
    noted_.insert(note.isbn);
  }

  // The rest of a book whose document a killed run had already taken into
  // its project: the cover, and the item that the recommendations and the
  // sheet's archive go by. False when no project holds the document (it
  // left both since): there is nothing to finish.
  bool FinishBook(DropImportItemResult& item, const DropEntry& entry) {
    auto project = findExistingDropProject(entry);
    const titles::Track* doc = project ? FirstLocalDocument(*project) : nullptr;
    if (doc == nullptr) {
      log_->warn("Drop import of {} left unfinished: no project holds its document", entry.isbn);
      return false;
    }
    item.Slug = project->slug;
    item.Title = project->title;
    item.RemoteID = project->remote_id;
    item.RemoteUUID = project->remote_uuid;
    item.TrackID = doc->id;
    ImportCover(item, entry, project->slug);
    ++r_.ImportedCount;
    return true;
  }

  // The sheet's metadata (when asked for) and then the batch defaults, as
  // one change of a record; `ran`, when given, is set once it has run.
  titles::ProjectUpdate finishing(const DropEntry& e, const DropImportOptions& batch, bool* ran = nullptr) const {
    return [this, &e, &batch, ran](titles::Project& p) -> Status {
      if (o_.ApplyMetadata) {
        applyDropMetadataTo(p, o_.CategoryByBISAC, o_.TagByName, o_.SeriesByName, o_.PersonByName, e);
      }
      applyDropBatchDefaultsTo(p, batch);
      if (ran != nullptr) *ran = true;
      return Ok();
    };
  }

  // The project of an entry by platform id, then UUID, then ISBN, the
  // first in listing order for each key. One listing serves the whole run
  // (a look-up per entry would read every project per entry); the run keeps
  // it current with the projects it writes.
  std::optional<titles::Project> findExistingDropProject(const DropEntry& e) {
    if (!index_) {
      index_.emplace();
      if (auto listed = m_.ListProjects()) {
        for (const auto& p : *listed) Index(p);
      }
    }
    auto look = [this](const std::map<std::string, std::string>& by, const std::string& key)
        -> std::optional<titles::Project> {
      if (key.empty()) return std::nullopt;
      auto it = by.find(key);
      if (it == by.end()) return std::nullopt;
      auto p = m_.LoadProject(it->second);
      return p ? std::optional<titles::Project>(std::move(*p)) : std::nullopt;
    };
    if (auto p = look(index_->by_id, str::TrimSpace(e.remote_id))) return p;
    if (auto p = look(index_->by_uuid, str::TrimSpace(e.remote_uuid))) return p;
    return look(index_->by_isbn, NormalizeISBN(e.isbn));
  }
  void Index(const titles::Project& p) {
    if (!index_) return;  // built on first use, from the files
    if (auto id = str::TrimSpace(p.remote_id); !id.empty()) index_->by_id.emplace(id, p.slug);
    if (auto uuid = str::TrimSpace(p.remote_uuid); !uuid.empty()) index_->by_uuid.emplace(uuid, p.slug);
    if (auto isbn = NormalizeISBN(p.isbn); !isbn.empty()) index_->by_isbn.emplace(isbn, p.slug);
  }

  // `then` changes the record further in the same save.
  Result<titles::Project> ensureDropRemoteLink(const std::string& slug, const DropEntry& e,
                                               const titles::ProjectUpdate& then) {
    return m_.UpdateProject(slug, [&e, &then](titles::Project& p) -> Status {
      if (p.remote_id.empty() && !e.remote_id.empty()) p.remote_id = e.remote_id;
      if (p.remote_uuid.empty() && !e.remote_uuid.empty()) p.remote_uuid = e.remote_uuid;
      if (p.isbn.empty()) p.isbn = NormalizeISBN(e.isbn);
      return then(p);
    });
  }

  // The project of the entry, found and linked or else created, and whether
  // it was created. `finish` completes the record in that same save, except
  // when a creation returns a project that it found after all (`finish` has
  // not run then). A new project gets `first`, when given, in its first save
  // too (the record's `created` tells whether it was new).
  Result<std::pair<titles::Manager::CreatedProject, bool>> prepareDropProject(
      const DropEntry& e, const DropImportOptions& batch, const titles::ProjectUpdate& finish,
      const titles::Manager::FirstTrack* first) {
    if (auto found = findExistingDropProject(e)) {
      auto linked = ensureDropRemoteLink(found->slug, e, finish);
      if (!linked) return Fail(linked.error());
      Index(*linked);
      titles::Manager::CreatedProject made;
      made.project = std::move(*linked);
      return std::pair{std::move(made), false};
    }
    if (!o_.CreateMissing) {
      return Fail(fmt::format(
          "no title project for ISBN {} (enable create_missing, pull catalogue, or match remote first)", e.isbn));
    }
    if (str::TrimSpace(batch.AppID).empty()) return Fail("app_id is required to create title projects");
    titles::CreateProjectInput in{
        .Title = str::FirstNonEmpty({e.title, e.isbn, e.remote_uuid, e.remote_id}),
        .Status = dropImportStatus(batch.Status, {e.status}),
        .Description = e.description,
        .ISBN = e.isbn,
        .AppID = batch.AppID,
        .AppName = batch.AppName,
        .ContentType = str::TrimSpace(batch.ContentType).empty() ? "ebook" : batch.ContentType,
        .ContentTypeID = batch.ContentTypeID,
        .IsPurchasable = batch.IsPurchasable,
        .IsSubscription = batch.IsSubscription,
        .RemoteID = e.remote_id,
        .RemoteUUID = e.remote_uuid,
        .Preset = "document",
        .UploadOnTranscode = false,
    };
    titles::Manager::CreatedProject made;
    if (first != nullptr) {
      auto created = m_.CreateProject(in, finish, *first);
      if (!created) return Fail(created.error());
      made = std::move(*created);
    } else {
      auto created = m_.CreateProject(in, finish);
      if (!created) return Fail(created.error());
      made.project = std::move(*created);
    }
    Index(made.project);
    return std::pair{std::move(made), true};
  }

  // The shared part of the existing-document and metadata-only handling on
  // a found project; `need_document` makes a missing local document an error.
  Status onExistingProject(DropImportItemResult& item, const DropEntry& e, const DropImportOptions& batch,
                           const titles::Project& project, bool need_document) {
    item.Slug = project.slug;
    item.Title = project.title;
    item.RemoteID = project.remote_id;
    item.RemoteUUID = project.remote_uuid;
    const titles::Track* doc = FirstLocalDocument(project);
    if (doc) item.TrackID = doc->id;
    if (!doc && need_document) return Fail("existing project has no local document track");
    auto defaults = m_.UpdateProject(project.slug, finishing(e, batch));
    if (!defaults) return Fail(defaults.error());
    if (o_.ApplyMetadata) item.Title = defaults->title;
    item.RemoteID = defaults->remote_id;
    item.RemoteUUID = defaults->remote_uuid;
    if (defaults->word_count <= 0 && doc) {
      (void)m_.applyEPUBWordCount(project.slug, doc->id, m_.GetTrackSourcePath(project.slug, *doc));
    }
    m_.ensureProjectLocalEPUBsNormalized(project.slug);
    return Ok();
  }

  Status handleExistingDropDocument(DropImportItemResult& item, const DropEntry& e, const DropImportOptions& batch) {
    auto project = findExistingDropProject(e);
    if (!project) return Fail("no existing project for sync/upload");
    return onExistingProject(item, e, batch, *project, true);
  }

  Result<bool> handleMetadataOnlyDropProject(DropImportItemResult& item, const DropEntry& e,
                                             const DropImportOptions& batch) {
    auto project = findExistingDropProject(e);
    if (!project) return false;
    if (auto st = onExistingProject(item, e, batch, *project, false); !st) return Fail(st.error());
    return true;
  }

  Result<std::string> attachDropDocument(const titles::Project& project, const DropEntry& e,
                                         const std::string& source, bool replace) {
    const std::string title = str::FirstNonEmpty({e.title, project.title, e.isbn});
    for (const auto& t : project.tracks) {
      if (!titles::IsDocumentMediaType(t.media_type)) continue;
      auto attached = m_.AttachTrackSource(project.slug, t.id, source,
                                           titles::AttachTrackOptions{.ReplaceRemote = replace,
                                                                      .Title = title,
                                                                      .Description = e.description,
                                                                      .ChapterNumber = 1,
                                                                      .MediaType = "document"});
      if (!attached) return Fail(attached.error());
      const std::string format = titles::DocumentFormatFromPath(source);
      (void)m_.UpdateTrack(project.slug, t.id, [&](titles::Track& saved) -> Status {
        if (!e.language.empty()) saved.metadata["language"] = e.language;
        if (!format.empty()) saved.metadata["format"] = format;
        return Ok();
      });
      return t.id;
    }
    auto added = m_.AddTrack(project.slug, documentTrack(project, e, source), source);
    if (!added) return Fail(added.error());
    return added->id;
  }

  // The document track of an entry that its project does not have yet.
  static titles::Track documentTrack(const titles::Project& project, const DropEntry& e, const std::string& source) {
    return titles::Track{.chapter_number = 1,
                         .title = str::FirstNonEmpty({e.title, project.title, e.isbn}),
                         .description = e.description,
                         .media_type = "document",
                         .metadata = {{"language", e.language}, {"format", titles::DocumentFormatFromPath(source)}}};
  }

  void linkRelatedISBNRecommendations() {
    for (const auto& item : r_.Items) {
      if (item.Slug.empty() || !item.ok()) continue;
      auto project = m_.LoadProject(item.Slug);
      if (!project) continue;
      auto extra = project->extra.find("related_isbn");
      const std::string related = extra == project->extra.end() ? "" : NormalizeISBN(extra->second);
      if (related.empty()) continue;
      auto other = m_.FindByISBN(related);
      if (!other || !*other || (*other)->slug == item.Slug) continue;
      const titles::Project& o = **other;
      models::TitleReference ref{.id = o.remote_id.empty() ? "local:" + o.slug : o.remote_id,
                                 .uuid = o.remote_uuid,
                                 .name = str::FirstNonEmpty({o.title, related})};
      (void)m_.UpdateProject(item.Slug, [&ref](titles::Project& p) -> Status {
        addRecommendation(p.recommendations, ref);
        return Ok();
      });
    }
  }

  titles::Manager& m_;
  const std::string folder_;
  const DropImportOptions o_;
  const logger::Logger log_;
  bool metadata_only_ = false;
  DropImportResult r_;
  struct ProjectIndex {
    std::map<std::string, std::string> by_id, by_uuid, by_isbn;  // key -> slug
  };
  std::optional<ProjectIndex> index_;
  // The ISBN keys of the books whose notes go when the run ends.
  std::set<std::string> noted_;
  DropImportNoteHolds holds_{folder_};
};

}  // namespace

bool dropEntrySelected(const std::set<std::string, std::less<>>& selection, const DropEntry& entry) {
  if (selection.empty()) return true;
  for (const std::string& key : {entry.isbn, NormalizeISBN(entry.isbn), entry.remote_id, entry.remote_uuid}) {
    if (!key.empty() && selection.contains(key)) return true;
  }
  return false;
}

bool allImportableRowsProcessed(const std::vector<DropEntry>& entries, const DropImportResult& result,
                                bool metadata_only) {
  std::set<std::string> done;
  for (const auto& item : result.Items) {
    if (item.ok()) done.insert(str::FirstNonEmpty({item.ISBN, item.Slug}));
  }
  for (const auto& e : entries) {
    if (!Importable(e, metadata_only)) continue;
    if (!done.contains(str::FirstNonEmpty({e.isbn, e.existing_slug}))) return false;
  }
  return true;
}

bool addRecommendation(std::vector<models::TitleReference>& recommendations, const models::TitleReference& ref,
                       std::string_view replaces) {
  for (auto& r : recommendations) {
    if (r.id == ref.id || (!replaces.empty() && r.id == replaces)) {
      r = ref;
      return false;
    }
  }
  recommendations.push_back(ref);
  return true;
}

Result<DropImportResult> ImportDropFolder(titles::Manager& manager, const std::string& folder,
                                          DropImportOptions options, const logger::Logger& log) {
  return DropImport(manager, folder, std::move(options), log).Run();
}

}  // namespace tidemill::drop
