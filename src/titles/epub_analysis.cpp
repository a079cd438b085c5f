#include "titles/epub_analysis.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <span>
#include <vector>

#include "base/filepath.h"
#include "base/files.h"
#include "base/text_form.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "epub/lint.h"
#include "epub/parallel.h"
#include "epub/pattern.h"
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

// The page-list and name patterns, compiled once; they run over raw entry
// bytes, which need not be UTF-8.
struct Patterns {
  RE2 skip_name{R"((?i)(toc|nav|ncx|cover|titlepage|colophon|copyright))", epub::BytePatternOptions()};
  RE2 page_list_nav{R"((?is)<nav\b[^>]*\bepub:type\s*=\s*["'][^"']*page-list[^"']*["'][^>]*>(.*?)</nav>)",
                    epub::BytePatternOptions()};
  RE2 page_list_item{R"((?is)<li\b)", epub::BytePatternOptions()};
  RE2 page_list_num{R"((?is)<a\b[^>]*>\s*(\d+)\s*<)", epub::BytePatternOptions()};
};

// Text extraction runs over every chapter of a book, with one match per tag
// and per blank run: through RE2 each match costs a search of its own (a
// 300-chapter book took 0.16 s), so the three text patterns are scanned by
// hand, match for match the same as
//   htmlTagRE     (?is)<script\b[^>]*>.*?</script>|<style\b[^>]*>.*?</style>|<[^>]+>
//   htmlEntityRE  &(#x?[0-9a-fA-F]+|[a-zA-Z]+);
//   whitespaceRE  \s+   (blank, tab, line feed, form feed, carriage return)
// (the tests hold the scanners to the patterns).

bool IsWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsHexByte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool HasPrefixFold(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && str::EqualFold(s.substr(at, prefix.size()), prefix);
}

// Finds `needle` (lower-case ASCII) from `from` ignoring ASCII case.
size_t FindFold(std::string_view s, std::string_view needle, size_t from) {
  for (size_t at = s.find('<', from); at != std::string_view::npos; at = s.find('<', at + 1)) {
    if (HasPrefixFold(s, at, needle)) return at;
  }
  return std::string_view::npos;
}

// Removes every tag, and script and style elements whole, each leaving one
// blank.
class TagStripper {
 public:
  explicit TagStripper(std::string_view s) : s_(s) {}

  std::string Run() {
    std::string out;
    out.reserve(s_.size());
    size_t i = 0;
    while (i < s_.size()) {
      const size_t lt = s_.find('<', i);
      // Every alternative ends in '>': without one ahead nothing matches.
      if (lt == std::string_view::npos || (last_gt_ != std::string_view::npos && lt > last_gt_)) break;
      out.append(s_.substr(i, lt - i));
      const size_t end = MatchAt(lt);
      if (end == std::string_view::npos) {
        out += '<';
        i = lt + 1;
      } else {
        out += ' ';
        i = end;
      }
    }
    if (i < s_.size()) out.append(s_.substr(i));
    return out;
  }

 private:
  // One past the match that starts at `lt`, or npos.
  size_t MatchAt(size_t lt) {
    for (Element* e : {&script_, &style_}) {
      const size_t after = lt + 1 + e->name.size();
      if (!HasPrefixFold(s_, lt + 1, e->name) || (after < s_.size() && IsWordByte(s_[after]))) continue;
      const size_t gt = s_.find('>', after);
      if (gt == std::string_view::npos) continue;
      // Once a closing tag is missing from some point on, it is missing
      // from every later point: hostile markup cannot make this quadratic.
      if (e->no_close_from != std::string_view::npos && gt + 1 >= e->no_close_from) continue;
      const size_t close = FindFold(s_, e->close, gt + 1);
      if (close == std::string_view::npos) {
        e->no_close_from = gt + 1;
        continue;
      }
      return close + e->close.size();
    }
    if (lt + 1 >= s_.size() || s_[lt + 1] == '>') return std::string_view::npos;
    const size_t gt = s_.find('>', lt + 1);
    if (gt == std::string_view::npos) last_gt_ = lt;
    return gt == std::string_view::npos ? gt : gt + 1;
  }

  struct Element {
    std::string_view name;
    std::string_view close;
    size_t no_close_from = std::string_view::npos;
  };
  std::string_view s_;
  Element script_{"script", "</script>"};
  Element style_{"style", "</style>"};
  size_t last_gt_ = std::string_view::npos;
};

// The length of the entity reference at `amp`, or 0.
size_t EntityAt(std::string_view s, size_t amp) {
  size_t i = amp + 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    if (i < s.size() && s[i] == 'x') ++i;
    const size_t digits = i;
    while (i < s.size() && IsHexByte(s[i])) ++i;
    if (i == digits) return 0;
  } else {
    const size_t letters = i;
    while (i < s.size() && IsAsciiLetter(s[i])) ++i;
    if (i == letters) return 0;
  }
  return i < s.size() && s[i] == ';' ? i + 1 - amp : 0;
}

char EntityChar(std::string_view entity) {
  const std::string lower = str::ToLower(entity);
  if (lower == "&gt;") return '>';
  if (lower == "&lt;") return '<';
  if (lower == "&amp;") return '&';
  if (lower == "&apos;") return '\'';
  if (lower == "&quot;") return '"';
  return ' ';
}

// Which runes of the Basic Multilingual Plane are letters or numbers,
// worked out once through RE2's Unicode tables; the rest ask RE2 each time.
class WordRunes {
 public:
  static const WordRunes& Get() {
    static const WordRunes table;
    return table;
  }
  bool Has(char32_t r, std::string_view bytes) const {
    if (r < bmp_.size()) return bmp_[r];
    return RE2::FullMatch(bytes, re_);
  }

 private:
  WordRunes() {
    std::string all;
    for (char32_t r = 0; r < 0x10000; ++r) {
      if (r < 0xD800 || r > 0xDFFF) textform::AppendRune(all, r);
    }
    re2::StringPiece input(all);
    re2::StringPiece run;
    const RE2 runs(R"(([\p{L}\p{N}'\x{2019}]+))", Options());
    while (RE2::FindAndConsume(&input, runs, &run)) {
      const std::string_view v(run.data(), run.size());
      for (size_t i = 0; i < v.size();) {
        char32_t r = 0;
        const size_t n = textform::DecodeRune(v, i, r);
        bmp_[r] = true;
        i += n == 0 ? 1 : n;
      }
    }
  }
  static RE2::Options Options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }

  std::vector<bool> bmp_ = std::vector<bool>(0x10000, false);
  RE2 re_{R"([\p{L}\p{N}])", Options()};
};

const Patterns& Re() {
  static const Patterns patterns;
  return patterns;
}

// The folder part of a path: everything before the last "/", cleaned; "."
// when there is no "/".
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

// Whether the copy and the sidecar in `dir` read as what the normaliser
// wrote. Neither is flushed to stable storage (they are made again from the
// source), so after a power loss either may be empty or cut short: the
// archive must open (its directory sits at its end, so a cut copy does not)
// and the sidecar must hold a JSON object.
bool NormalizedOutputsIntact(const std::string& dir) {
  if (!epub::ZipReader::Open(filepath::Join(dir, epub::kNormalizedName))) return false;
  auto sidecar = files::ReadFile(filepath::Join(dir, epub::kSidecarName));
  if (!sidecar) return false;
  auto parsed = json::Parse(*sidecar);
  return parsed && parsed->is_object();
}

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

bool IsEPUBPath(std::string_view path) { return str::ToLowerUnicode(PathExt(path)) == ".epub"; }

namespace {

// What one markup entry brings to its book's counts. Entries are measured
// apart (the text of a book is its entries' texts joined by blanks, and a
// blank ends a word), so that a book's entries can be measured at once.
struct EntryCounts {
  int64_t pages = 0;  // what its page list counts; 0: none
  size_t text_bytes = 0;
  int64_t words = 0;
};

// `content`: the entry's content read through the markup limit.
EntryCounts MeasureEntry(const epub::ZipEntry& entry, std::string_view content) {
  EntryCounts counts{.pages = extractEPUBPageListCount(content)};
  if (RE2::PartialMatch(std::string(BaseOf(entry.name)), Re().skip_name)) return counts;
  const std::string text = stripHTMLToText(content);
  counts.text_bytes = text.size();
  counts.words = countWords(text);
  return counts;
}

// The counts of a book's markup entries, added in archive order.
class Counter {
 public:
  // Whether the entry's content would count, and enough text is not yet in.
  bool Wants(const epub::ZipEntry& entry) const { return !full_ && IsMarkupEntry(entry); }
  bool full() const { return full_; }
  void Add(const EntryCounts& entry) {
    if (pages_ == 0) pages_ = entry.pages;
    if (entry.text_bytes == 0) return;
    if (text_bytes_ > 0) ++text_bytes_;  // the blank before it
    text_bytes_ += entry.text_bytes;
    words_ += entry.words;
    full_ = text_bytes_ > kMaxCollectedText;
  }
  EPUBAnalysis Result() const {
    EPUBAnalysis out;
    out.WordCount = words_;
    if (pages_ > 0) {
      out.PageCount = pages_;
    } else if (out.WordCount > 0) {
      out.PageCount = (out.WordCount + kWordsPerPage - 1) / kWordsPerPage;
    }
    return out;
  }

 private:
  int64_t pages_ = 0;
  size_t text_bytes_ = 0;
  int64_t words_ = 0;
  bool full_ = false;
};

// Every markup entry of a book read whole, measured a batch at a time on a
// few threads, so that a book past the text limit is not measured to its
// end.
EPUBAnalysis CountEntries(std::span<const epub::EntryContent> entries, const Context& ctx) {
  constexpr size_t kBatch = 64;
  std::vector<const epub::EntryContent*> markup;
  for (const epub::EntryContent& e : entries) {
    if (IsMarkupEntry(*e.entry)) markup.push_back(&e);
  }
  Counter counter;
  std::vector<EntryCounts> batch;
  for (size_t start = 0; start < markup.size() && !counter.full() && !ctx.Done(); start += kBatch) {
    const size_t count = std::min(kBatch, markup.size() - start);
    batch.assign(count, {});
    epub::forEachIndexInParallel(count, [&](size_t i) {
      const epub::EntryContent& e = *markup[start + i];
      batch[i] = MeasureEntry(*e.entry, e.content.substr(0, static_cast<size_t>(kMarkupReadLimit)));
    });
    for (const EntryCounts& counts : batch) {
      if (counter.full()) break;
      counter.Add(counts);
    }
  }
  return counter.Result();
}

}  // namespace

Result<EPUBAnalysis> AnalyzeEPUB(const std::string& path, const Context& ctx) {
  if (!IsEPUBPath(path)) return EPUBAnalysis{};
  auto zip = epub::ZipReader::Open(path);
  if (!zip) return Fail(zip.error());
  zip->set_context(ctx);
  Counter counter;
  for (const epub::ZipEntry& entry : zip->entries()) {
    if (ctx.Done()) return Fail(Error::Cancelled("EPUB work stopped"));
    if (!counter.Wants(entry)) continue;
    auto content = zip->ReadPrefix(entry, kMarkupReadLimit);
    if (content) counter.Add(MeasureEntry(entry, *content));
  }
  return counter.Result();
}

namespace {

EPUBDocument ReadDocumentBesideSource(const std::string& src, epub::Lint lint, const Context& ctx) {
  const std::string dir = DirOf(src);
  FolderGuard guard(dir);
  EPUBAnalysis counted;
  epub::LintedCopy once = epub::LintAndNormalizeFile(
      src, dir, [&](std::span<const epub::EntryContent> entries) { counted = CountEntries(entries, ctx); }, lint, ctx);
  EPUBDocument out{.report = std::move(once.report), .normalized = std::move(once.normalized)};
  if (!IsEPUBPath(src)) return out;
  if (once.read_once) {
    out.counts = counted;
  } else {
    out.counts = AnalyzeEPUB(src, ctx);
  }
  if (out.counts && ctx.Done()) out.counts = Fail(Error::Cancelled("EPUB work stopped"));
  return out;
}

}  // namespace

EPUBDocument AnalyzeLintAndNormalizeBesideSource(const std::string& src, const Context& ctx) {
  return ReadDocumentBesideSource(src, epub::Lint::kYes, ctx);
}

EPUBDocument AnalyzeAndNormalizeBesideSource(const std::string& src, const Context& ctx) {
  return ReadDocumentBesideSource(src, epub::Lint::kNo, ctx);
}

int64_t extractEPUBPageListCount(std::string_view content) {
  // Most entries hold no page list; a plain search rules them out far
  // faster than the pattern can.
  if (content.find("page-list") == std::string_view::npos) return 0;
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
  const std::string s = TagStripper(content).Run();

  // Entities, NUL bytes and blank runs in one pass; NUL becomes a blank and
  // so joins the run around it.
  std::string out;
  out.reserve(s.size());
  bool in_blank = false;
  auto put = [&](char c) {
    if (c == '\0' || IsBlankByte(c)) {
      if (!in_blank) out += ' ';
      in_blank = true;
      return;
    }
    out += c;
    in_blank = false;
  };
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (const size_t n = EntityAt(s, i); n > 0) {
        put(EntityChar(std::string_view(s).substr(i, n)));
        i += n;
        continue;
      }
    }
    put(s[i++]);
  }
  return str::TrimSpace(out);
}

int64_t countWords(std::string_view text) {
  const WordRunes& runes = WordRunes::Get();
  int64_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool word = IsAsciiLetter(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '\'';
      if (word && !in_word) ++words;
      in_word = word;
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = textform::DecodeRune(text, i, r);
    bool word = false;
    if (n == 0) {
      n = 1;  // a byte that is not UTF-8 separates words
    } else {
      word = r == U'\'' || r == U'\u2019' || runes.Has(r, text.substr(i, n));
    }
    if (word && !in_word) ++words;
    in_word = word;
    i += n;
  }
  return words;
}

Result<epub::NormalizeResult> NormalizeBesideSource(const std::string& src, const Context& ctx) {
  const std::string dir = DirOf(src);
  FolderGuard guard(dir);
  return epub::NormalizeFile(src, dir, ctx);
}

void applyTrackNormalizeMetadata(models::TitleTrack& track, const std::string& src, const Context& ctx) {
  applyNormalizeResult(track, NormalizeBesideSource(src, ctx));
}

void applyNormalizeResult(models::TitleTrack& track, const Result<epub::NormalizeResult>& result) {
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
  return !NormalizedOutputsIntact(DirOf(src));
}

// ---- Operations of the manager.

Status Manager::applyEPUBWordCount(const std::string& slug, const std::string& track_id, const std::string& src) {
  auto counts = AnalyzeEPUB(src, work_);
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
      row.Report = epub::LintFile(row.Path, work_);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<Track> Manager::applyEPUBNormalize(const std::string& slug, const std::string& track_id,
                                                 const std::string& src) {
  if (!IsEPUBPath(src)) return std::nullopt;
  auto saved = UpdateTrack(slug, track_id, [&](Track& t) -> Status {
    applyTrackNormalizeMetadata(t, src, work_);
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
    auto result = NormalizeBesideSource(src, work_);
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
