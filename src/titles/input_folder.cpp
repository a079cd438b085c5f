// The per-title input folder: its README, the scan that previews what the
// folder holds and which tracks its files would fill, the import that
// applies it and archives what it used, and the attachment of a source file
// to an existing track.
#include "titles/input_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>

#include "base/filepath.h"
#include "base/files.h"
#include "base/seam.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "base/yaml_scalar.h"
#include "titles/epub_analysis.h"
#include "titles/manager.h"
#include "titles/media.h"
#include "titles/rules.h"
#include "titles/plain_files.h"
#include "titles/project_internal.h"

namespace tidemill::titles {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInputReadme =
    "Files dropped into this folder are imported into this title project.\n"
    "\n"
    "Supported files:\n"
    "- video and audio files (mp4, mov, mp3, wav, ...)\n"
    "- EPUB and PDF documents for ebook apps\n"
    "- cover.jpg or cover.png as the title cover image\n"
    "- metadata.yaml for optional title and track metadata\n"
    "\n"
    "Example metadata.yaml:\n"
    "\n"
    "title: My Title\n"
    "description: About it all\n"
    "preset: streaming\n"
    "cover: cover.jpg\n"
    "tracks:\n"
    "  - file: chapter1.mp4\n"
    "    title: Chapter One\n"
    "    chapter_number: 1\n"
    "    cover: chapter1.jpg\n"
    "\n"
    "Use \"Scan input folder\" to preview and import.\n";

constexpr const char* kStandardCovers[] = {"cover.jpg", "cover.jpeg", "cover.png", "cover.webp"};
using internal::kArchiveDir;
// A metadata file is a few lines; anything much larger is not one.
constexpr size_t kMaxMetadataBytes = size_t{1} << 20;

// Whether the name is taken, by anything, a dangling link included.
bool Exists(const std::string& path) {
  struct stat sb{};
  return ::lstat(path.c_str(), &sb) == 0;
}

std::string Stem(std::string_view name) { return std::string(name.substr(0, name.size() - PathExt(name).size())); }

// ---- The YAML file.

// The file may be anything an operator (or a link) put there, so an error
// names a place in it and never quotes it.
Error YamlError(const YAML::Mark& mark, const std::string& message) {
  if (mark.is_null()) return Error::Invalid("invalid YAML: " + message);
  return Error::Invalid(fmt::format("YAML line {}, column {}: {}", mark.line + 1, mark.column + 1, message));
}

// What a node is, by the kind YAML resolves it to (a quoted or tagged
// scalar is a string).
std::string KindText(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    default: break;
  }
  if (node.Tag() != "?") return "a string";
  switch (yaml::Resolve(node.Scalar()).kind) {
    case yaml::ScalarKind::kNull: return "null";
    case yaml::ScalarKind::kBool: return "a boolean";
    case yaml::ScalarKind::kInt:
    case yaml::ScalarKind::kUint: return "an integer";
    case yaml::ScalarKind::kFloat: return "a number";
    case yaml::ScalarKind::kTimestamp: return "a timestamp";
    default: return "a string";
  }
}

Error TypeError(const YAML::Node& node, const char* type) {
  return YamlError(node.Mark(), fmt::format("expected {}, got {}", type, KindText(node)));
}

bool IsNullNode(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return true;
  return node.IsScalar() && node.Tag() == "?" && yaml::Resolve(node.Scalar()).kind == yaml::ScalarKind::kNull;
}

Status ReadText(const YAML::Node& node, std::string& out) {
  if (IsNullNode(node)) return Ok();
  if (!node.IsScalar()) return Fail(TypeError(node, "a string"));
  out = node.Scalar();
  return Ok();
}

Status ReadInt(const YAML::Node& node, int64_t& out) {
  if (IsNullNode(node)) return Ok();
  if (node.IsScalar() && node.Tag() == "?") {
    const yaml::Scalar s = yaml::Resolve(node.Scalar());
    if (s.kind == yaml::ScalarKind::kInt) {
      out = s.i;
      return Ok();
    }
    if (s.kind == yaml::ScalarKind::kFloat && s.f >= -9.2e18 && s.f <= 9.2e18) {
      out = static_cast<int64_t>(s.f);
      return Ok();
    }
  }
  return Fail(TypeError(node, "an integer"));
}

template <class Record, class Field>
Status ReadMap(const YAML::Node& node, const char* type, Record& out, Field&& field) {
  if (IsNullNode(node)) return Ok();
  if (!node.IsMap()) return Fail(TypeError(node, type));
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    if (auto st = field(kv.first.Scalar(), kv.second, out); !st) return st;
  }
  return Ok();
}

Status ReadTrack(const std::string& key, const YAML::Node& value, InputTrackYAML& t) {
  if (key == "file") return ReadText(value, t.File);
  if (key == "title") return ReadText(value, t.Title);
  if (key == "description") return ReadText(value, t.Description);
  if (key == "chapter_number") return ReadInt(value, t.ChapterNumber);
  if (key == "cover") return ReadText(value, t.Cover);
  if (key == "media_type") return ReadText(value, t.MediaType);
  return Ok();
}

Status ReadMetadata(const std::string& key, const YAML::Node& value, InputMetadataYAML& m) {
  if (key == "title") return ReadText(value, m.Title);
  if (key == "description") return ReadText(value, m.Description);
  if (key == "preset") return ReadText(value, m.Preset);
  if (key == "cover") return ReadText(value, m.Cover);
  if (key != "tracks" || IsNullNode(value)) return Ok();
  if (!value.IsSequence()) return Fail(TypeError(value, "a list of tracks"));
  m.Tracks.clear();
  for (const auto& item : value) {
    InputTrackYAML t;
    if (auto st = ReadMap(item, "a track mapping", t, ReadTrack); !st) return st;
    m.Tracks.push_back(std::move(t));
  }
  return Ok();
}

Result<InputMetadataYAML> ParseMetadataFile(const std::string& path) {
  auto data = ReadPlainFile(path, kMaxMetadataBytes);
  if (!data) return Fail(data.error());
  InputMetadataYAML m;
  try {
    const YAML::Node root = YAML::Load(*data);
    if (auto st = ReadMap(root, "a mapping", m, ReadMetadata); !st) return Fail(st.error());
  } catch (const YAML::Exception& e) {
    return Fail(YamlError(e.mark, e.msg));
  }
  return m;
}

// ---- Names in the folder.

bool IsCoverFilename(const std::string& name) {
  const std::string lower = str::ToLowerUnicode(name);
  return str::HasPrefix(lower, "cover.") && imageExtensions.contains(str::ToLowerUnicode(PathExt(lower)));
}

// A cover named by the YAML must lie inside the input folder: an absolute
// name or one that climbs out ("../") is refused.
bool IsInsideName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  const std::string clean = filepath::Clean(name);
  return clean != "." && clean != ".." && !str::HasPrefix(clean, "../");
}

// The file of a YAML cover in the folder, or empty when it names none; a
// link that leads out of the folder names none either.
std::string YamlCoverPath(const std::string& dir, const std::string& name) {
  if (!IsInsideName(name)) return "";
  const std::string path = filepath::Join(dir, name);
  if (!IsPlainFile(path)) return "";
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return "";
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec || !files::IsWithin(real_dir, real)) return "";
  return path;
}

// What a name of the folder is, the name itself (a link is neither a
// folder nor a plain file).
enum class EntryKind { kFolder, kPlainFile, kOther };

// Every entry of the folder, sorted by name byte by byte, with its kind.
Result<std::vector<std::pair<std::string, EntryKind>>> ReadFolder(const std::string& dir) {
  std::vector<std::pair<std::string, EntryKind>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "open", dir));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno(ec.value(), "readdirent", dir));
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    const EntryKind kind = type == fs::file_type::directory ? EntryKind::kFolder
                           : type == fs::file_type::regular ? EntryKind::kPlainFile
                                                            : EntryKind::kOther;
    out.emplace_back(it->path().filename().string(), kind);
  }
  if (ec) return Fail(Error::FromErrno(ec.value(), "readdirent", dir));
  std::sort(out.begin(), out.end());
  return out;
}

std::string FindInputCoverFile(const std::string& dir,
                               const std::vector<std::pair<std::string, EntryKind>>& entries,
                               const std::optional<InputMetadataYAML>& meta) {
  if (meta && !meta->Cover.empty() && !YamlCoverPath(dir, meta->Cover).empty()) return meta->Cover;
  for (const char* name : kStandardCovers) {
    if (IsPlainFile(filepath::Join(dir, name))) return name;
  }
  for (const auto& [name, kind] : entries) {
    if (kind == EntryKind::kPlainFile && IsCoverFilename(name)) return name;
  }
  return "";
}

bool IsSkippedInputFile(const std::string& name, const std::optional<InputMetadataYAML>& meta) {
  const std::string lower = str::ToLowerUnicode(name);
  for (const char* m : metadataFilenames) {
    if (lower == m) return true;
  }
  if (IsCoverFilename(name)) return true;
  if (!meta) return false;
  if (!meta->Cover.empty() && str::EqualFoldUnicode(name, meta->Cover)) return true;
  return std::any_of(meta->Tracks.begin(), meta->Tracks.end(), [&](const InputTrackYAML& t) {
    return !t.Cover.empty() && str::EqualFoldUnicode(name, t.Cover);
  });
}

// The YAML entries by lower-cased file name; a later entry wins.
std::map<std::string, const InputTrackYAML*> TrackEntries(const std::optional<InputMetadataYAML>& meta) {
  std::map<std::string, const InputTrackYAML*> out;
  if (!meta) return out;
  for (const auto& t : meta->Tracks) {
    if (!t.File.empty()) out[str::ToLowerUnicode(t.File)] = &t;
  }
  return out;
}

const InputTrackYAML* EntryFor(const std::map<std::string, const InputTrackYAML*>& entries,
                               const std::string& name) {
  const auto it = entries.find(str::ToLowerUnicode(name));
  return it == entries.end() ? nullptr : it->second;
}

// A private folder inside the input folder (hidden from scans) that holds a
// second name of a file while AddTrack moves it away.
class StagedName {
 public:
  static Result<StagedName> Link(const std::string& input_dir, const std::string& name) {
    StagedName s(filepath::Join(input_dir, ".import-" + NewUUID()));
    if (auto st = files::MkdirAll(s.dir_); !st) return Fail(st.error());
    s.path_ = filepath::Join(s.dir_, name);
    const std::string original = filepath::Join(input_dir, name);
    // A second name costs nothing; where links are not possible, a copy.
    if (::link(original.c_str(), s.path_.c_str()) != 0) {
      if (auto st = copyFile(original, s.path_); !st) return Fail(st.error());
    }
    return s;
  }
  StagedName(StagedName&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) { o.dir_.clear(); }
  ~StagedName() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit StagedName(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::string path_;
};

}  // namespace

const models::TitleTrack* matchTrack(const std::vector<models::TitleTrack>& tracks, const std::string& filename,
                                     const std::string& title, int64_t chapter) {
  for (const auto& t : tracks) {
    if (!t.source_filename.empty() && str::EqualFoldUnicode(t.source_filename, filename)) return &t;
  }
  const std::string wanted = str::TrimSpace(title);
  for (const auto& t : tracks) {
    const std::string have = str::TrimSpace(t.title);
    if (!have.empty() && str::EqualFoldUnicode(have, wanted)) return &t;
  }
  if (chapter > 0) {
    for (const auto& t : tracks) {
      if (t.chapter_number == chapter) return &t;
    }
  }
  const std::string lower_name = str::ToLowerUnicode(filename);
  const std::string lower_stem = Stem(lower_name);
  for (const auto& t : tracks) {
    if (!t.source_path.empty() || t.remote_media_id.empty()) continue;
    const std::string have = str::ToLowerUnicode(str::TrimSpace(t.title));
    if (have.empty()) continue;
    if (lower_name.find(have) != std::string::npos || have.find(lower_stem) != std::string::npos) return &t;
  }
  return nullptr;
}

std::string Manager::InputPath(const std::string& slug) const { return filepath::Join(ProjectPath(slug), "input"); }

Status Manager::EnsureInputDir(const std::string& slug) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return st;
  return WhileOpen([&]() -> Status { return EnsurePlainFolder(InputPath(slug), "input"); });
}

Status Manager::WriteInputReadme(const std::string& slug) {
  if (auto st = EnsureInputDir(slug); !st) return st;
  return WhileOpen([&]() -> Status {
    const std::string dir = InputPath(slug);
    seam::Reach(seam::Point::kReadmeFolder, dir);
    // The folder was no link when it was checked, but may be one by now:
    // it is opened without following one, and the README is written
    // through that descriptor alone, so it never lands anywhere else.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return Fail(Error::Invalid("input folder is a symbolic link"));
      return Fail(Error::FromErrno(errno, "open", dir));
    }
    // Operator notes for the folder that nothing reads back: not worth a
    // flush. An empty one, as a power loss may leave it, is written again;
    // any other file of that name (a link included) is left as it is.
    Status st = Ok();
    if (struct stat sb{}; ::fstatat(fd, "README.txt", &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
                          (S_ISREG(sb.st_mode) && sb.st_size == 0)) {
      st = files::WriteFileAtomicAt(fd, dir, "README.txt", kInputReadme, 0644, files::Flush::kNo);
    }
    ::close(fd);
    return st;
  });
}

Result<InputScanResult> Manager::ScanInput(const std::string& slug) {
  auto project = LoadProject(slug);
  if (!project) return Fail(project.error());
  if (auto st = EnsureInputDir(slug); !st) return Fail(st.error());
  const std::string dir = InputPath(slug);

  InputScanResult out;
  out.project_path = ProjectPath(slug);
  out.input_path = dir;
  for (const char* name : metadataFilenames) {
    // A link of that name is passed over (and listed as skipped below).
    if (const std::string path = filepath::Join(dir, name); !Exists(path) || IsSymlink(path)) continue;
    auto meta = ParseMetadataFile(filepath::Join(dir, name));
    if (!meta) return FailWrap(fmt::format("failed to parse {}", name), meta.error());
    out.metadata_file = name;
    out.metadata = std::move(*meta);
    break;
  }
  if (out.metadata) {
    auto refused = [&](const std::string& cover) { return !cover.empty() && !IsInsideName(cover); };
    if (refused(out.metadata->Cover)) {
      logger_->warn("Ignoring cover {} of {}: not a file inside the input folder", out.metadata->Cover,
                    out.metadata_file);
    }
    for (const auto& t : out.metadata->Tracks) {
      if (refused(t.Cover)) {
        logger_->warn("Ignoring cover {} of {}: not a file inside the input folder", t.Cover, out.metadata_file);
      }
    }
  }

  auto entries = ReadFolder(dir);
  if (!entries) return Fail(entries.error());
  out.cover_file = FindInputCoverFile(dir, *entries, out.metadata);

  const auto yaml_entries = TrackEntries(out.metadata);
  int64_t count = 0;
  for (const auto& [name, kind] : *entries) {
    if (kind == EntryKind::kFolder || str::HasPrefix(name, ".")) continue;
    if (kind == EntryKind::kOther) {
      out.skipped_files.push_back(name);
      continue;
    }
    if (IsSkippedInputFile(name, out.metadata)) continue;
    const auto type = mediaExtensions.find(str::ToLowerUnicode(PathExt(name)));
    if (type == mediaExtensions.end()) continue;
    ++count;
    const InputTrackYAML* y = EntryFor(yaml_entries, name);
    InputMediaEntry e;
    e.filename = name;
    e.title = y != nullptr && !y->Title.empty() ? y->Title : Stem(name);
    e.chapter_number = y != nullptr && y->ChapterNumber != 0 ? y->ChapterNumber : count;
    e.media_type = y != nullptr && !y->MediaType.empty() ? NormalizeMediaType(y->MediaType) : type->second;
    if (const Track* m = matchTrack(project->tracks, name, e.title, e.chapter_number)) {
      e.matched_track_id = m->id;
      e.matched_title = m->title;
      e.already_imported = !m->source_path.empty();
      e.has_remote_media = !m->remote_media_id.empty();
      e.needs_confirm = e.has_remote_media ||
                        (e.already_imported && !str::EqualFoldUnicode(m->source_filename, name));
    }
    out.media_files.push_back(std::move(e));
  }
  for (const auto& t : project->tracks) {
    if (t.remote_media_id.empty() && !t.source_path.empty()) continue;
    out.remote_tracks.push_back(InputRemoteTrack{.track_id = t.id,
                                                 .title = t.title,
                                                 .chapter_number = t.chapter_number,
                                                 .remote_media_id = t.remote_media_id,
                                                 .no_local_source = t.source_path.empty()});
  }
  out.has_files = !out.metadata_file.empty() || !out.cover_file.empty() || !out.media_files.empty();
  return out;
}

Result<ImportInputResult> Manager::ImportInput(const std::string& slug, const ImportInputOptions& options) {
  auto scan = ScanInput(slug);
  if (!scan) return Fail(scan.error());
  if (!scan->has_files) return Fail(Error::Invalid("no importable files in input folder"));
  if (auto p = LoadProject(slug); !p) return Fail(p.error());
  const std::string dir = scan->input_path;

  if (options.ApplyMetadata && scan->metadata) {
    const InputMetadataYAML& m = *scan->metadata;
    auto saved = UpdateProject(slug, [&](Project& p) -> Status {
      if (!m.Title.empty()) p.title = m.Title;
      if (!m.Description.empty()) p.description = m.Description;
      if (!m.Preset.empty()) p.preset = m.Preset;
      return Ok();
    });
    if (!saved) return Fail(saved.error());
  }

  ImportInputResult out;
  bool cover_imported = false;
  if (options.ImportCover && !scan->cover_file.empty() && IsPlainFile(filepath::Join(dir, scan->cover_file))) {
    if (auto st = importCoverFromPath(slug, filepath::Join(dir, scan->cover_file)); !st) return Fail(st.error());
    out.imported.push_back(scan->cover_file);
    cover_imported = true;
  }

  auto wanted = [&](const std::string& name) {
    if (options.MediaFiles.empty()) return true;
    return std::any_of(options.MediaFiles.begin(), options.MediaFiles.end(),
                       [&](const std::string& f) { return str::EqualFoldUnicode(f, name); });
  };
  const auto yaml_entries = TrackEntries(scan->metadata);
  // Whether a file left in the folder has its entry in the metadata file.
  bool entries_needed = false;
  auto leave = [&](const std::string& name) {
    if (EntryFor(yaml_entries, name) != nullptr) entries_needed = true;
  };
  for (const InputMediaEntry& e : scan->media_files) {
    if (!wanted(e.filename)) {
      leave(e.filename);
      continue;
    }
    auto skip = [&] {
      out.skipped.push_back(e.filename);
      leave(e.filename);
    };
    const bool matched = !e.matched_track_id.empty();
    const bool remote_kept = e.needs_confirm && e.has_remote_media && !options.ReplaceRemote;
    const bool already_there = e.already_imported && !options.ReplaceRemote && matched && !e.has_remote_media;
    if (remote_kept || already_there) {
      skip();
      continue;
    }

    const InputTrackYAML* y = EntryFor(yaml_entries, e.filename);
    const InputTrackYAML none;
    if (y == nullptr) y = &none;
    const std::string title = str::FirstNonEmpty({y->Title, e.title});
    const int64_t chapter = y->ChapterNumber >= 1 ? y->ChapterNumber : (e.chapter_number >= 1 ? e.chapter_number : 0);
    const std::string media_type = !y->MediaType.empty() ? y->MediaType : e.media_type;
    const std::string path = filepath::Join(dir, e.filename);
    // Replaced by a link since the scan: not taken either, here or, should
    // that happen later, at the move or copy that takes it.
    if (!IsPlainFile(path)) {
      skip();
      continue;
    }

    auto taken = [&]() -> Result<Track> {
      if (matched) {
        return AttachTrackSource(slug, e.matched_track_id, path,
                                 AttachTrackOptions{.ReplaceRemote = options.ReplaceRemote,
                                                    .Title = title,
                                                    .Description = y->Description,
                                                    .ChapterNumber = chapter,
                                                    .MediaType = media_type});
      }
      // AddTrack moves its source into the track; the file stays here under
      // its own name for the archive through a second name of it.
      auto staged = StagedName::Link(dir, e.filename);
      if (!staged) return Fail(staged.error());
      return AddTrack(slug,
                      Track{.chapter_number = chapter,
                            .title = title,
                            .description = y->Description,
                            .media_type = media_type},
                      staged->path());
    }();
    if (!taken && IsNotRegularFile(taken.error())) {
      skip();
      continue;
    }
    if (!taken) return Fail(taken.error());
    const std::string track_id = taken->id;

    if (!y->Cover.empty()) {
      if (const std::string cover = YamlCoverPath(dir, y->Cover); !cover.empty()) {
        if (auto st = importTrackCoverFromPath(slug, track_id, cover); !st) {
          logger_->warn("Track cover import failed for {}: {}", track_id, st.error().what());
        } else {
          out.imported.push_back(y->Cover);
        }
      }
    }
    if (auto st = archiveInputFile(dir, e.filename); !st) {
      logger_->warn("Failed to archive input file {}: {}", e.filename, st.error().what());
    }
    out.imported.push_back(e.filename);
    if (options.QueueTranscode && !IsDocumentMediaType(media_type)) out.queued_tracks.push_back(track_id);
  }

  for (const std::string& name : scan->skipped_files) {
    if (wanted(name)) out.skipped.push_back(name);
  }

  if (cover_imported) {
    if (auto st = archiveInputFile(dir, scan->cover_file); !st) {
      logger_->warn("Failed to archive cover file {}: {}", scan->cover_file, st.error().what());
    }
  }
  if (!scan->metadata_file.empty()) {
    // A file left in the folder keeps the entry that describes it for a
    // later import.
    if (!entries_needed) {
      if (auto st = archiveInputFile(dir, scan->metadata_file); !st) {
        logger_->warn("Failed to archive metadata file {}: {}", scan->metadata_file, st.error().what());
      }
    }
    out.imported.push_back(scan->metadata_file);
  }
  if (auto p = LoadProject(slug)) out.project = std::move(*p);
  return out;
}

Result<Track> Manager::AttachTrackSource(const std::string& slug, const std::string& track_id,
                                         const std::string& source, const AttachTrackOptions& options) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return Fail(st.error());
  if (auto st = internal::CheckPathElement("track id", track_id); !st) return Fail(st.error());
  {
    auto p = LoadProject(slug);
    if (!p) return Fail(p.error());
    if (p->FindTrack(track_id) == nullptr) {
      return Fail(Error::NotFound(fmt::format("track not found: {}", track_id)));
    }
  }
  // A name that is there but is no regular file of its own (a link) is
  // refused; one that is missing fails at the copy with its own error.
  if (struct stat sb{}; ::lstat(source.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
    return FailWrap("failed to copy track source", NotRegularFileError(fs::path(source).filename().string()));
  }
  const std::string ext = PathExt(source);
  const std::string track_dir = TrackPath(slug, track_id);
  const std::string rel = filepath::Join(TrackFolder(track_id), "source" + ext);
  const std::string dest = filepath::Join(ProjectPath(slug), rel);

  // The copy is made beside its destination before the project's lock is
  // taken, so a large file holds up no other writer; under the lock it only
  // takes its place.
  const std::string staged = filepath::Join(track_dir, ".source-" + NewUUID() + ext);
  auto copied = WhileOpen([&]() -> Status {
    if (auto st = files::MkdirAll(track_dir); !st) return st;
    if (auto st = copyFile(source, staged); !st) return FailWrap("failed to copy track source", st.error());
    return Ok();
  });
  if (!copied) return Fail(copied.error());

  auto attached = UpdateTrack(slug, track_id, [&](Track& t) -> Status {
    if (::rename(staged.c_str(), dest.c_str()) != 0) {
      return FailWrap("failed to copy track source", Error::FromErrno(errno, "rename", staged));
    }
    t.source_path = rel;
    t.source_filename = fs::path(source).filename().string();
    if (!options.Title.empty()) t.title = options.Title;
    if (!options.Description.empty()) t.description = options.Description;
    if (options.ChapterNumber > 0) t.chapter_number = options.ChapterNumber;
    if (!options.MediaType.empty()) t.media_type = NormalizeMediaType(options.MediaType);
    RestartTrackWork(t);
    NoteDocumentFormat(t, source);
    t.upload_status = models::kTrackPending;
    t.job_id.clear();
    t.output_path.clear();
    t.error.clear();
    if (options.ReplaceRemote) {
      t.remote_chapter_id.clear();
      t.remote_media_id.clear();
    }
    return Ok();
  });
  if (!attached) {
    ::unlink(staged.c_str());
    return Fail(attached.error());
  }
  if (!IsDocumentMediaType(attached->media_type)) return attached;

  std::string analysed = GetTrackSourcePath(slug, *attached);
  if (analysed.empty()) analysed = source;
  (void)applyEPUBWordCount(slug, track_id, analysed);
  if (auto normalized = applyEPUBNormalize(slug, track_id, analysed)) return std::move(*normalized);
  if (auto reread = UpdateTrack(slug, track_id, [](Track&) -> Status { return Ok(); })) return reread;
  return attached;
}

Status Manager::archiveInputFile(const std::string& folder, const std::string& name) {
  return WhileOpen([&]() -> Status {
    const std::string archive = filepath::Join(folder, kArchiveDir);
    if (auto st = EnsurePlainFolder(archive, kArchiveDir); !st) return st;
    std::string dest = filepath::Join(archive, name);
    if (Exists(dest)) {
      const std::string stem = Stem(name);
      const std::string ext = PathExt(name);
      const std::string seconds = std::to_string(static_cast<int64_t>(std::time(nullptr)));
      dest = filepath::Join(archive, stem + "-" + seconds + ext);
      // Within one second the suffixed name may be taken too: count on.
      for (int n = 2; Exists(dest); ++n) {
        dest = filepath::Join(archive, stem + "-" + seconds + "-" + std::to_string(n) + ext);
      }
    }
    // Only a regular file is archived, as the name stands at the move, not
    // as a scan saw it: a name swapped for a link since stays where it is.
    // The archive is never reached through a link either.
    return moveFile(filepath::Join(folder, name), dest, FolderLinks::kRefuse);
  });
}

}  // namespace tidemill::titles
