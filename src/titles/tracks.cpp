// Tracks of a project: adding them with their source files, changing them
// under the project's lock, the paths of their files, and the covers.
#include <sys/stat.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/filepath.h"
#include "base/text_form.h"
#include "base/seam.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "titles/epub_analysis.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/project_internal.h"
#include "titles/rules.h"

namespace tidemill::titles {

namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) {
  struct stat sb{};
  return ::stat(path.c_str(), &sb) == 0;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (path.empty()) return ".";
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return filepath::Clean(path.substr(0, slash + 1));
}

Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "abs", path));
  return filepath::Clean(abs.string());
}

// The longest extension of a cover whose file name, and the name of its
// temporary file while it is written (".cover<ext>.tmp-XXXXXXXX"), fit in a
// file name.
constexpr size_t kMaxCoverExt = 255 - std::char_traits<char>::length(".cover.tmp-XXXXXXXX");

// The extension rule of covers: empty gives ".jpg", a missing dot is added.
// One that could name another folder, or too long for a file name, is
// refused.
Result<std::string> CoverExt(std::string ext) {
  if (ext.empty()) ext = ".jpg";
  if (ext[0] != '.') ext = "." + ext;
  if (ext.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || ext == "." || ext == ".." ||
      ext.size() > kMaxCoverExt) {
    return Fail(Error::Invalid(fmt::format("invalid cover extension {}", textform::Quote(ext))));
  }
  return ext;
}

}  // namespace

Status Manager::checkNewTrack(const Track& track, const std::string& source_path) {
  // An empty path would name the working folder, which must never move.
  if (source_path.empty()) return Fail(Error::Invalid("track source path is required"));
  if (!track.id.empty()) return internal::CheckPathElement("track id", track.id);
  return Ok();
}

namespace {

// What a path leads to as the system reads it (every link and ".."
// followed): the file's canonical path and its identity on disk.
struct FileIdentity {
  fs::path real;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileIdentity> Identify(const std::string& path) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return FileIdentity{.real = std::move(real), .dev = sb.st_dev, .ino = sb.st_ino};
}

}  // namespace

Status Manager::checkSourceOwner(const Project& project, const std::vector<std::string>& paths,
                                 const std::string& in_place) const {
  // A track's file is found by what the path leads to, not by how it is
  // spelt: through a linked folder, a link, "..", doubled slashes or a
  // second name in the library it is the same file.
  std::error_code ec;
  const fs::path root = fs::canonical(root_, ec);
  if (ec) return Ok();
  for (const std::string& path : paths) {
    const auto source = Identify(path);
    if (!source) continue;
    const fs::path rel = source->real.lexically_relative(root);
    std::vector<std::string> parts;
    for (const auto& part : rel) parts.push_back(part.string());
    if (parts.size() < 2 || parts[0] == ".." || !files::IsSafePathElement(parts[0])) continue;
    // The project the file lies in; one that cannot be loaded has no tracks.
    Result<Project> other = project;
    if (parts[0] != project.slug) other = LoadProject(parts[0]);
    if (!other) continue;
    const bool own = parts[0] == project.slug;
    for (const Track& t : other->tracks) {
      if (parts.size() >= 3 && parts[1] == kTracksDirName && parts[2] == t.id) {
        return Fail(Error::Invalid("track source belongs to another track"));
      }
      if (t.source_path.empty()) continue;
      // The same name of this project, taken where it lies, is refused as
      // a repeat by its own rule.
      if (own && str::ToLowerUnicode(t.source_path) == str::ToLowerUnicode(in_place)) continue;
      const std::string used = insideProject(other->slug, t.source_path);
      struct stat sb{};
      if (!used.empty() && ::stat(used.c_str(), &sb) == 0 && sb.st_dev == source->dev && sb.st_ino == source->ino) {
        return Fail(Error::Invalid("track source belongs to another track"));
      }
    }
  }
  return Ok();
}

Result<Track> Manager::AddTrack(const std::string& slug, Track track, const std::string& source_path) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return Fail(st.error());
  if (auto st = checkNewTrack(track, source_path); !st) return Fail(st.error());
  ProjectLock lock(projectLock(slug));
  if (lock.reentered()) return Fail(internal::ReentryError(slug));
  auto project = loadProjectUnlocked(slug);
  if (!project) return Fail(project.error());
  auto placed = placeTrackLocked(slug, *project, std::move(track), source_path);
  if (!placed) return Fail(placed.error());
  if (auto st = persistProjectUnlocked(*project); !st) {
    unplaceTrack(*placed);
    return Fail(st.error());
  }
  endTrackAdd(placed->track_dir);
  return internal::SavedTrack(*project, placed->id);
}

void Manager::unplaceTrack(const PlacedTrack& placed) {
  const bool back = placed.moved_to.empty() || moveFile(placed.moved_to, placed.moved_from);
  if (!back) {
    // Its note stays with it: the next start tries again.
    logger_->error("Could not move track source {} back to {}", placed.moved_to, placed.moved_from);
    return;
  }
  std::error_code ec;
  if (placed.made_track_dir) {
    fs::remove_all(placed.track_dir, ec);
  } else {
    endTrackAdd(placed.track_dir);
  }
}

Result<Manager::PlacedTrack> Manager::placeTrackLocked(const std::string& slug, Project& project, Track track,
                                                       const std::string& source_path) {
  if (track.id.empty()) track.id = NewUUID();
  if (project.FindTrack(track.id) != nullptr) return Fail(Error(fmt::format("track already exists: {}", track.id)));

  if (track.media_type.empty()) track.media_type = detectMediaType(source_path);
  track.media_type = NormalizeMediaType(track.media_type);
  const bool document = IsDocumentMediaType(track.media_type);
  SkipDocumentWork(track);
  NoteDocumentFormat(track, source_path);
  for (std::string* status : {&track.transcode_status, &track.upload_status, &track.analyze_status}) {
    if (status->empty()) *status = models::kTrackPending;
  }
  const Time now = Time::Now();
  track.created_at = now;
  track.updated_at = now;

  const std::string project_dir = ProjectPath(slug);
  const std::string track_dir = TrackPath(slug, track.id);
  const bool had_track_dir = Exists(track_dir);
  std::string ext = PathExt(source_path);
  if (ext.empty()) ext = PathExt(track.source_filename);
  const std::string rel_dest = filepath::Join(TrackFolder(track.id), "source" + ext);

  std::string moved_from, moved_to;
  auto moved = WhileOpen([&]() -> Status {
    auto abs_source = Absolute(source_path);
    if (!abs_source) return Fail(abs_source.error());
    auto abs_dest = Absolute(filepath::Join(project_dir, rel_dest));
    if (!abs_dest) return Fail(abs_dest.error());
    const std::string tracks_root = TracksPath(slug);
    std::string rel = rel_dest;
    bool move = false;
    if (*abs_source == *abs_dest) {
      rel = rel_dest;
    } else if (*abs_source != tracks_root && files::IsWithin(tracks_root, *abs_source)) {
      rel = fs::path(*abs_source).lexically_relative(project_dir).string();
    } else {
      move = true;
    }
    // The path as given is what the system would read; the cleaned one is
    // what moves.
    if (auto st = checkSourceOwner(project, {source_path, *abs_source}, move ? "" : rel); !st) return st;
    // Only files are sources: a folder given by mistake is never moved.
    if (struct stat sb{}; move && ::lstat(abs_source->c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
      return FailWrap("failed to place track source", Error(*abs_source + " is a directory"));
    }
    // The save would drop the track as a repeat: refused before anything
    // is made or moved for it.
    if (internal::RepeatsSource(project, rel)) {
      return Fail(Error::Invalid(fmt::format("track {} repeats the source of another track", track.id)));
    }
    if (auto st = files::MkdirAll(track_dir); !st) return st;
    if (move) {
      // Noted first: killed from here until the save, the add is finished
      // or undone at the next start, never left with the operator's file.
      if (auto st = noteTrackAdd(track_dir, AddNote{.from = *abs_source, .to = *abs_dest, .new_folder = !had_track_dir});
          !st) {
        return st;
      }
      if (auto st = placeSourceFile(*abs_source, *abs_dest); !st) {
        // A copy whose source could not be removed is no move: the copy goes.
        if (Exists(*abs_source)) (void)::unlink(abs_dest->c_str());
        endTrackAdd(track_dir);
        return FailWrap("failed to place track source", st.error());
      }
      moved_from = *abs_source;
      moved_to = *abs_dest;
    }
    track.source_path = rel;
    return Ok();
  });
  if (!moved) {
    // The project stays as it was: no empty track folder is left behind.
    if (!had_track_dir) {
      std::error_code ec;
      fs::remove(track_dir, ec);
    }
    return Fail(moved.error());
  }
  track.source_filename = BaseName(source_path);
  if (track.chapter_number == 0) track.chapter_number = static_cast<int64_t>(project.tracks.size()) + 1;

  if (document) {
    const std::string dest = filepath::Join(project_dir, rel_dest);
    const std::string analysed = Exists(dest) ? dest : source_path;
    // An EPUB is read once for its counts and its normalised copy.
    Result<EPUBAnalysis> counts = EPUBAnalysis{};
    if (IsEPUBPath(analysed)) {
      (void)WhileOpen([&]() -> Status {
        EPUBDocument doc = AnalyzeAndNormalizeBesideSource(analysed, work_);
        counts = std::move(doc.counts);
        applyNormalizeResult(track, doc.normalized);
        return Ok();
      });
    }
    if (counts) {
      if (counts->WordCount > 0) {
        track.metadata["word_count"] = std::to_string(counts->WordCount);
        project.word_count = counts->WordCount;
      }
      if (counts->PageCount > 0) track.metadata["page_count"] = std::to_string(counts->PageCount);
    }
  }

  PlacedTrack placed{.id = track.id,
                     .moved_from = moved_from,
                     .moved_to = moved_to,
                     .track_dir = track_dir,
                     .made_track_dir = !had_track_dir};
  project.tracks.push_back(std::move(track));
  return placed;
}

Result<Track> Manager::UpdateTrack(const std::string& slug, const std::string& track_id, const TrackUpdate& update) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return Fail(st.error());
  ProjectLock lock(projectLock(slug));
  if (lock.reentered()) return Fail(internal::ReentryError(slug));
  auto project = loadProjectUnlocked(slug);
  if (!project) return Fail(project.error());
  Track* track = project->FindTrack(track_id);
  if (track == nullptr) return Fail(Error::NotFound(fmt::format("track not found: {}", track_id)));
  if (auto st = update(*track); !st) return Fail(st.error());
  track->updated_at = Time::Now();
  if (auto st = persistProjectUnlocked(*project); !st) return Fail(st.error());
  return internal::SavedTrack(*project, track_id);
}

void Manager::NoteDocumentTrackIssue(const std::string& slug, const std::string& track_id,
                                     const std::string& message) {
  if (str::TrimSpace(slug).empty() || str::TrimSpace(track_id).empty() || str::TrimSpace(message).empty()) return;
  (void)UpdateTrack(slug, track_id, [&](Track& t) -> Status {
    if (IsDocumentMediaType(t.media_type)) t.error = message;
    return Ok();
  });
}

std::string Manager::insideProject(const std::string& slug, const std::string& rel) const {
  if (!files::IsSafePathElement(slug)) return "";
  const std::string project_dir = ProjectPath(slug);
  std::string path = filepath::Join(project_dir, rel);
  return files::IsWithin(project_dir, path) ? path : "";
}

std::string Manager::GetTrackSourcePath(const std::string& slug, const Track& track) const {
  if (track.source_path.empty()) return "";
  return insideProject(slug, track.source_path);
}

namespace {

// Whether the normalised copy at `path` may go to the platform in place of
// the source. The copy is not flushed to stable storage when written (it is
// made again from the source), so a power loss may leave it empty or cut
// short: an empty file never passes, and when the track records the copy's
// hash the file must still have it.
bool NormalizedCopyIsWhole(const std::string& path, const Track& track) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0 || sb.st_size == 0) return false;
  const auto recorded = track.metadata.find("normalized_sha256");
  if (recorded == track.metadata.end() || str::TrimSpace(recorded->second).empty()) return true;
  auto sha = files::SHA256Hex(path);
  return sha && *sha == str::TrimSpace(recorded->second);
}

}  // namespace

std::string Manager::GetTrackDocumentUploadPath(const std::string& slug, const Track& track) const {
  if (auto it = track.metadata.find("normalized_path"); it != track.metadata.end()) {
    const std::string rel = str::TrimSpace(it->second);
    if (!rel.empty()) {
      const std::string path = insideProject(slug, rel);
      if (!path.empty() && NormalizedCopyIsWhole(path, track)) return path;
    }
  }
  const std::string source = GetTrackSourcePath(slug, track);
  if (source.empty()) return "";
  const std::string normalized = filepath::Join(DirName(source), "normalized.epub");
  return NormalizedCopyIsWhole(normalized, track) ? normalized : source;
}

std::string Manager::GetTrackAIOutputDir(const std::string& slug, const std::string& track_id) const {
  if (!files::IsSafePathElement(slug) || !files::IsSafePathElement(track_id)) return "";
  return filepath::Join(TrackPath(slug, track_id), "ai");
}

std::string Manager::GetTrackCaptionsDir(const std::string& slug, const std::string& track_id) const {
  if (!files::IsSafePathElement(slug) || !files::IsSafePathElement(track_id)) return "";
  return filepath::Join(TrackPath(slug, track_id), "captions");
}

std::string Manager::GetTrackCoverPath(const std::string& slug, const Track& track) const {
  if (track.cover_image.empty()) return "";
  return insideProject(slug, track.cover_image);
}

std::string Manager::GetProjectCoverPath(const std::string& slug, const Project& project) const {
  if (project.cover_image.empty()) return "";
  return insideProject(slug, project.cover_image);
}

Result<std::string> Manager::writeCoverFile(const std::string& dir, std::istream& source, const std::string& name) {
  std::string written;
  auto st = WhileOpen([&]() -> Status {
    // Answers name no folder of the machine: a failure says what failed
    // and why, in the project's own terms.
    auto failed = [](std::string_view what, const Error& cause) {
      const int e = cause.FindErrno();
      return Fail(Error(fmt::format("failed to {} cover: {}", what, Error::FromErrno(e != 0 ? e : EIO, "").what()),
                        Error::Kind::kIO, e != 0 ? e : EIO));
    };
    if (auto mk = files::MkdirAll(dir); !mk) return failed("create folder of", mk.error());
    written = filepath::Join(dir, name);
    // The cover is replaced whole or not at all: a copy cut short, a full
    // disk or a kill mid-write leave the cover that was there.
    if (auto w = files::WriteFileAtomicFrom(written, source); !w) return failed("write", w.error());
    files::SyncFolder(dir);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return written;
}

Result<std::string> Manager::SaveCoverImage(const std::string& slug, std::istream& source, std::string ext) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return Fail(st.error());
  auto cover_ext = CoverExt(std::move(ext));
  if (!cover_ext) return Fail(cover_ext.error());
  MutexLock covers(coverLock(slug));
  // A cover for a project that does not exist leaves no folder behind.
  if (auto p = LoadProject(slug); !p) return Fail(p.error());
  const std::string rel = "cover/cover" + *cover_ext;
  if (auto w = writeCoverFile(filepath::Join(ProjectPath(slug), "cover"), source, "cover" + *cover_ext); !w) {
    return Fail(w.error());
  }
  auto saved = UpdateProject(slug, [&](Project& p) -> Status {
    p.cover_image = rel;
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  return rel;
}

Result<std::string> Manager::SaveTrackCover(const std::string& slug, const std::string& track_id, std::istream& source,
                                            std::string ext) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return Fail(st.error());
  if (auto st = internal::CheckPathElement("track id", track_id); !st) return Fail(st.error());
  auto cover_ext = CoverExt(std::move(ext));
  if (!cover_ext) return Fail(cover_ext.error());
  MutexLock covers(coverLock(slug));
  // Neither a missing project nor a missing track gets a folder.
  auto p = LoadProject(slug);
  if (!p) return Fail(p.error());
  if (p->FindTrack(track_id) == nullptr) return Fail(Error::NotFound(fmt::format("track not found: {}", track_id)));
  const std::string rel = filepath::Join(TrackFolder(track_id), "cover", "cover" + *cover_ext);
  if (auto w = writeCoverFile(filepath::Join(TrackPath(slug, track_id), "cover"), source,
                              "cover" + *cover_ext);
      !w) {
    return Fail(w.error());
  }
  auto saved = UpdateTrack(slug, track_id, [&](Track& t) -> Status {
    t.cover_image = rel;
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  return rel;
}

namespace {

// Hands the cover image at `path` to `save` as a stream, read only when the
// name itself is a regular file at the moment it is opened: a link swapped
// in after the caller's look at it is never followed.
Status ImportCoverFrom(const std::string& path, const std::function<Result<std::string>(std::istream&)>& save) {
  seam::Reach(seam::Point::kSourceTaken, path);
  auto fd = OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  __gnu_cxx::stdio_filebuf<char> file(*fd, std::ios::in);  // closes the descriptor
  std::istream in(&file);
  auto saved = save(in);
  if (!saved) return Fail(saved.error());
  return Ok();
}

}  // namespace

Status Manager::importCoverFromPath(const std::string& slug, const std::string& path) {
  return ImportCoverFrom(path, [&](std::istream& in) { return SaveCoverImage(slug, in, PathExt(path)); });
}

Status Manager::importTrackCoverFromPath(const std::string& slug, const std::string& track_id,
                                         const std::string& path) {
  return ImportCoverFrom(path, [&](std::istream& in) { return SaveTrackCover(slug, track_id, in, PathExt(path)); });
}

}  // namespace tidemill::titles
