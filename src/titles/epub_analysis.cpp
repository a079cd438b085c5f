#include "titles/epub_analysis.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <set>

#include "base/filepath.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "epub/lint.h"
#include "epub/pattern.h"
#include "epub/text.h"
#include "epub/zip_reader.h"
#include "titles/manager.h"
#include "titles/media.h"

namespace tidemill::titles {

namespace {

// Markup beyond this much per entry is not read; text beyond this much in
// all is not collected.
constexpr int64_t kMarkupReadLimit = int64_t{8} << 20;
constexpr size_t kMaxCollectedText = size_t{32} << 20;
constexpr int64_t kWordsPerPage = 250;

// Compiled once; the markup patterns run over raw entry bytes, which need
// not be UTF-8.
struct Patterns {
  RE2 html_tag{R"((?is)<script\b[^>]*>.*?</script>|<style\b[^>]*>.*?</style>|<[^>]+>)",
               epub::BytePatternOptions()};
  RE2 html_entity{R"(&(#x?[0-9a-fA-F]+|[a-zA-Z]+);)", epub::BytePatternOptions()};
  RE2 whitespace{whitespaceRE, epub::BytePatternOptions()};
  RE2 skip_name{R"((?i)(toc|nav|ncx|cover|titlepage|colophon|copyright))", epub::BytePatternOptions()};
  RE2 page_list_nav{R"((?is)<nav\b[^>]*\bepub:type\s*=\s*["'][^"']*page-list[^"']*["'][^>]*>(.*?)</nav>)",
                    epub::BytePatternOptions()};
  RE2 page_list_item{R"((?is)<li\b)", epub::BytePatternOptions()};
  RE2 page_list_num{R"((?is)<a\b[^>]*>\s*(\d+)\s*<)", epub::BytePatternOptions()};
  // Words are runes, so this one reads UTF-8; a byte that is not UTF-8
  // separates words.
  RE2 word{R"([\p{L}\p{N}'\x{2019}]+)", WordOptions()};

  static RE2::Options WordOptions() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
};

const Patterns& Re() {
  static const Patterns patterns;
  return patterns;
}

// The folder of a path, as Go's filepath.Dir.
std::string DirOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return filepath::Clean(path.substr(0, slash + 1));
}

std::string_view BaseOf(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool IsMarkupEntry(const epub::ZipEntry& entry) {
  if (entry.is_dir) return false;
  const std::string ext = str::ToLower(PathExt(BaseOf(entry.name)));
  if (ext != ".htm" && ext != ".html" && ext != ".xhtml") return false;
  return !str::HasPrefix(str::ToLower(entry.name), "meta-inf/");
}

Status StatFile(const std::string& path) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  return Ok();
}

bool FileExists(const std::string& path) { return StatFile(path).has_value(); }

// Normalisations of one folder never overlap: the normaliser writes the same
// two files there each time, and a track's recorded hashes must describe the
// copy that is on disk. Folders are keyed by their cleaned absolute path.
class FolderGuards {
 public:
  static FolderGuards& Get() {
    static FolderGuards guards;
    return guards;
  }

  void Acquire(const std::string& key) {
    CondLock lock(mu_);
    lock.Wait(cv_, [&]() TM_NO_THREAD_SAFETY_ANALYSIS { return !busy_.contains(key); });
    busy_.insert(key);
  }
  void Release(const std::string& key) {
    {
      MutexLock lock(mu_);
      busy_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_ TM_GUARDED_BY(mu_);
};

class FolderGuard {
 public:
  explicit FolderGuard(const std::string& dir) : key_(Key(dir)) { FolderGuards::Get().Acquire(key_); }
  ~FolderGuard() { FolderGuards::Get().Release(key_); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  static std::string Key(const std::string& dir) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(dir, ec);
    return filepath::Clean(ec ? dir : abs.string());
  }
  std::string key_;
};

}  // namespace

bool IsEPUBPath(std::string_view path) { return epub::lowerText(PathExt(path)) == ".epub"; }

Result<EPUBAnalysis> AnalyzeEPUB(const std::string& path) {
  if (!IsEPUBPath(path)) return EPUBAnalysis{};
  auto zip = epub::ZipReader::Open(path);
  if (!zip) return Fail(zip.error());

  const Patterns& re = Re();
  int64_t pages = 0;
  std::string text;
  for (const epub::ZipEntry& entry : zip->entries()) {
    if (!IsMarkupEntry(entry)) continue;
    auto content = zip->ReadPrefix(entry, kMarkupReadLimit);
    if (!content) continue;
    if (pages == 0) pages = extractEPUBPageListCount(*content);
    if (RE2::PartialMatch(std::string(BaseOf(entry.name)), re.skip_name)) continue;
    const std::string entry_text = stripHTMLToText(*content);
    if (entry_text.empty()) continue;
    if (!text.empty()) text += ' ';
    text += entry_text;
    if (text.size() > kMaxCollectedText) break;
  }

  EPUBAnalysis out;
  out.WordCount = countWords(text);
  if (pages > 0) {
    out.PageCount = pages;
  } else if (out.WordCount > 0) {
    out.PageCount = (out.WordCount + kWordsPerPage - 1) / kWordsPerPage;
  }
  return out;
}

int64_t extractEPUBPageListCount(std::string_view content) {
  const Patterns& re = Re();
  auto nav = epub::firstMatch(re.page_list_nav, content);
  if (!nav) return 0;
  const std::string_view body = (*nav)[1];
  int64_t largest = 0;
  int64_t items = 0;
  epub::forEachMatch(re.page_list_num, body, [&](const epub::Match& m) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(m[1].data(), m[1].data() + m[1].size(), n);
    if (ec == std::errc() && end == m[1].data() + m[1].size() && n > largest) largest = n;
  });
  if (largest > 0) return largest;
  epub::forEachMatch(re.page_list_item, body, [&](const epub::Match&) { ++items; });
  return items;
}

std::string stripHTMLToText(std::string_view content) {
  if (content.empty()) return "";
  const Patterns& re = Re();
  std::string s(content);
  RE2::GlobalReplace(&s, re.html_tag, " ");

  std::string decoded;
  decoded.reserve(s.size());
  size_t last = 0;
  epub::forEachMatch(re.html_entity, s, [&](const epub::Match& m) {
    const size_t at = static_cast<size_t>(m[0].data() - s.data());
    decoded.append(s, last, at - last);
    const std::string entity = str::ToLower(m[0]);
    if (entity == "&gt;") {
      decoded += '>';
    } else if (entity == "&lt;") {
      decoded += '<';
    } else if (entity == "&amp;") {
      decoded += '&';
    } else if (entity == "&apos;") {
      decoded += '\'';
    } else if (entity == "&quot;") {
      decoded += '"';
    } else {
      decoded += ' ';
    }
    last = at + m[0].size();
  });
  decoded.append(s, last);

  for (char& c : decoded) {
    if (c == '\0') c = ' ';
  }
  RE2::GlobalReplace(&decoded, re.whitespace, " ");
  return str::TrimSpace(decoded);
}

int64_t countWords(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  int64_t words = 0;
  while (RE2::FindAndConsume(&input, Re().word)) ++words;
  return words;
}

Result<epub::NormalizeResult> NormalizeBesideSource(const std::string& src) {
  const std::string dir = DirOf(src);
  FolderGuard guard(dir);
  return epub::NormalizeFile(src, dir);
}

void applyTrackNormalizeMetadata(models::TitleTrack& track, const std::string& src) {
  auto result = NormalizeBesideSource(src);
  if (!result) {
    track.metadata["optimizer_error"] = result.error().what();
    return;
  }
  stampNormalizeMetadata(track, *result);
}

void stampNormalizeMetadata(models::TitleTrack& track, const epub::NormalizeResult& result) {
  auto& md = track.metadata;
  md.erase("optimizer_error");
  std::string base = track.source_path.empty() ? "" : DirOf(track.source_path);
  if (base.empty() || base == ".") base = DirOf(result.normalized_path);
  md["normalized_path"] = filepath::Join(base, epub::kNormalizedName);
  md["sidecar_path"] = filepath::Join(base, epub::kSidecarName);
  md["optimizer_version"] = epub::kOptimizerVersion;
  if (result.sidecar) {
    md["source_sha256"] = result.sidecar->source.sha256;
    md["normalized_sha256"] = result.sidecar->normalized.sha256;
  }
  if (!result.sidecar_path.empty()) md["sidecar_abs"] = result.sidecar_path;
}

bool trackNeedsEPUBNormalize(const models::TitleTrack* track, const std::string& src) {
  if (track == nullptr || !IsEPUBPath(src) || !FileExists(src)) return false;
  const auto version = track->metadata.find("optimizer_version");
  if (version == track->metadata.end() || str::TrimSpace(version->second) != epub::kOptimizerVersion) return true;
  const std::string dir = DirOf(src);
  return !FileExists(filepath::Join(dir, epub::kNormalizedName)) ||
         !FileExists(filepath::Join(dir, epub::kSidecarName));
}

// ---- Operations of the manager.

Status Manager::applyEPUBWordCount(const std::string& slug, const std::string& track_id, const std::string& src) {
  auto counts = AnalyzeEPUB(src);
  if (!counts) return Fail(counts.error());
  const int64_t words = counts->WordCount;
  const int64_t pages = counts->PageCount;
  if (words > 0 || pages > 0) {
    auto saved = UpdateTrack(slug, track_id, [&](Track& t) -> Status {
      if (words > 0) t.metadata["word_count"] = std::to_string(words);
      if (pages > 0) t.metadata["page_count"] = std::to_string(pages);
      return Ok();
    });
    if (!saved) return FailWrap("track epub metrics", saved.error());
  }
  if (words > 0) {
    auto saved = UpdateProject(slug, [&](Project& p) -> Status {
      p.word_count = words;
      return Ok();
    });
    if (!saved) return FailWrap("project word_count", saved.error());
  }
  return Ok();
}

EPUBReanalysis Manager::ReanalyzeProjectEPUBs(const std::string& slug) {
  EPUBReanalysis out;
  auto project = LoadProject(slug);
  if (!project) {
    out.status = Fail(project.error());
    return out;
  }
  std::optional<Error> first;
  for (const Track& t : project->tracks) {
    if (!IsDocumentMediaType(t.media_type) || str::TrimSpace(t.source_path).empty()) continue;
    const std::string src = GetTrackSourcePath(slug, t);
    if (!IsEPUBPath(src)) continue;
    if (auto st = StatFile(src); !st) {
      if (!first) first = Error::Wrap("track " + t.id, st.error());
      continue;
    }
    if (auto st = applyEPUBWordCount(slug, t.id, src); st) {
      ++out.measured;
    } else if (!first) {
      first = st.error();
    }
  }
  if (first) out.status = Fail(*first);
  return out;
}

Result<std::vector<EPUBTrackLint>> Manager::LintProjectEPUBs(const std::string& slug) {
  auto project = LoadProject(slug);
  if (!project) return Fail(project.error());
  std::vector<EPUBTrackLint> rows;
  for (const Track& t : project->tracks) {
    if (!IsDocumentMediaType(t.media_type)) continue;
    EPUBTrackLint row{.TrackID = t.id, .Filename = t.source_filename, .Path = GetTrackSourcePath(slug, t)};
    if (!IsEPUBPath(row.Path)) {
      row.Skipped = "not an epub";
    } else if (auto st = StatFile(row.Path); !st) {
      row.Error = st.error().what();
    } else {
      row.Report = epub::LintFile(row.Path);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<Track> Manager::applyEPUBNormalize(const std::string& slug, const std::string& track_id,
                                                 const std::string& src) {
  if (!IsEPUBPath(src)) return std::nullopt;
  auto saved = UpdateTrack(slug, track_id, [&](Track& t) -> Status {
    applyTrackNormalizeMetadata(t, src);
    return Ok();
  });
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

void Manager::ensureProjectLocalEPUBsNormalized(const std::string& slug) {
  auto project = LoadProject(slug);
  if (!project) return;
  for (const Track& t : project->tracks) {
    if (!IsDocumentMediaType(t.media_type) || str::TrimSpace(t.source_path).empty()) continue;
    const std::string src = GetTrackSourcePath(slug, t);
    if (trackNeedsEPUBNormalize(&t, src)) (void)applyEPUBNormalize(slug, t.id, src);
  }
}

Result<std::vector<EPUBTrackNormalize>> Manager::NormalizeProjectEPUBs(const std::string& slug) {
  auto project = LoadProject(slug);
  if (!project) return Fail(project.error());
  std::vector<EPUBTrackNormalize> rows;
  for (const Track& t : project->tracks) {
    if (!IsDocumentMediaType(t.media_type)) continue;
    EPUBTrackNormalize row{.TrackID = t.id, .Filename = t.source_filename};
    const std::string src = GetTrackSourcePath(slug, t);
    if (!IsEPUBPath(src)) {
      row.Skipped = "not an epub";
      rows.push_back(std::move(row));
      continue;
    }
    // The copy is made without the project's lock, which is taken only to
    // record the outcome.
    auto result = NormalizeBesideSource(src);
    if (result) {
      row.Result = *result;
    } else {
      row.Error = result.error().what();
    }
    (void)UpdateTrack(slug, t.id, [&](Track& rec) -> Status {
      if (result) {
        stampNormalizeMetadata(rec, *result);
      } else {
        rec.metadata["optimizer_error"] = row.Error;
      }
      return Ok();
    });
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tidemill::titles
