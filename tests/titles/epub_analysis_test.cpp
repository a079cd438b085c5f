/*
 * Checks how the words and pages of an EPUB are counted, and how a project's EPUB tracks are
 * measured, linted and normalised. The tests climb in layers: markup strings go to the text
 * functions, small zips built from such markup go to the analyser, and whole pandoc books go
 * through the manager as tracks. At the text layer a fuzz loop compares the scanners with slow
 * regular-expression references; at the zip layer the one-pass call is compared with the separate
 * calls. The track tests copy one book made for the whole suite, then compare returned values,
 * stored metadata and the files in the track's folder.
 */
#include "titles/epub_analysis.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "epub/fixtures.h"
#include "epub/lint.h"
#include "fixture.h"

namespace tidemill::titles {
namespace {

namespace fs = std::filesystem;
using epub::testing::RawEntry;
using tidemill::testing::ReadFile;
using tidemill::testing::WriteFile;

// Gives exactly n words to the counter; the trailing space keeps them apart from whatever the
// caller appends.
std::string Words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "word ";
  return out;
}

// The style and script bodies are bait: if the stripper let them through, "p color red" and "var x
// 1" would add words to each count. With them removed, Page("") counts as zero words.
std::string Page(const std::string& body) {
  return "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
         "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title></title>"
         "<style>p { color: red }</style><script>var x = 1;</script></head><body>" +
         body + "</body></html>";
}

// The link labels are plain text, so in a chapter whose words are counted they add to the total.
// With numbered false each label is "page", which leaves only the number of items to go by.
std::string PageList(int from, int to, bool numbered = true) {
  std::string nav = "<nav epub:type=\"page-list\" hidden=\"\"><ol>";
  for (int i = from; i <= to; ++i) {
    nav += "<li><a href=\"ch.xhtml#p" + std::to_string(i) + "\">" + (numbered ? std::to_string(i) : "page") +
           "</a></li>";
  }
  return nav + "</ol></nav>";
}

// Pins the rules by example. Tags and references turn into spaces and runs of blanks shrink to
// one. Hyphens and dashes split words, while letters and digits of any script and both apostrophes
// belong to them, so a lone ' counts as a word.
TEST(EPUBTextTest, StripAndCount) {
  struct Case {
    std::string markup;
    std::string text;
    int64_t words;
  } cases[] = {
      {"", "", 0},
      {"<p>Hello <b>big</b>\n\tworld</p>", "Hello big world", 3},
      {"<script type=\"x\">a b c</script><STYLE>d e</STYLE><p>one</p>", "one", 1},
      {"a &amp; b &LT;c&gt; &quot;d&quot; &apos;e", "a & b <c> \"d\" 'e", 5},
      // A numeric reference splits the word; the character itself does not.
      {"don&#8217;t", "don t", 2},
      {"don\u2019t", "don\u2019t", 1},
      {"it's well-known &nbsp;x&#x41;y", "it's well-known x y", 5},
      {"' alone", "' alone", 2},
      {std::string("a\0b", 3), "a b", 2},
      {"\u00e9t\u00e9 \u4e2d\u6587 \u0661\u0662 \u2014 x", "\u00e9t\u00e9 \u4e2d\u6587 \u0661\u0662 \u2014 x", 4},
      // Bytes that are not UTF-8 separate words and are kept.
      {"ab\xff" "cd", "ab\xff" "cd", 2},
  };
  for (const auto& tc : cases) {
    const std::string text = stripHTMLToText(tc.markup);
    EXPECT_EQ(text, tc.text) << tc.markup;
    EXPECT_EQ(countWords(text), tc.words) << tc.markup;
  }
}

// The text is extracted by hand-written scanners; they must agree with the
// patterns that define the extraction on any markup, hostile or not.
std::string ReferenceStrip(std::string s) {
  // Latin-1 makes the patterns match byte by byte. In UTF-8 mode [^>] would not match a stray
  // 0xff, so a tag holding one would survive here.
  RE2::Options bytes;
  bytes.set_encoding(RE2::Options::EncodingLatin1);
  // The script and style branches come first so that the element's content goes with it. An
  // unclosed <script> falls through to the last branch, which drops only the tag and keeps the
  // text after it. "<>" stays, since that branch needs at least one character inside.
  static const RE2 tag(R"((?is)<script\b[^>]*>.*?</script>|<style\b[^>]*>.*?</style>|<[^>]+>)", bytes);
  // The semicolon is required and the x must be lower case, so "&#X41;" is left as it stands.
  static const RE2 entity(R"(&(#x?[0-9a-fA-F]+|[a-zA-Z]+);)", bytes);
  static const RE2 blank(R"(\s+)", bytes);
  RE2::GlobalReplace(&s, tag, " ");
  std::string decoded;
  re2::StringPiece in(s);
  // The pieces all point into s, so s must not change until the loop is done; last marks the end
  // of the text already copied.
  const char* last = s.data();
  re2::StringPiece m;
  // Decoding is a single pass over text whose tags are already gone. "&amp;lt;" becomes "&lt;" and
  // is not decoded again, and a "<" that comes from a reference cannot open a tag.
  while (RE2::FindAndConsume(&in, "(" + entity.pattern() + ")", &m)) {
    decoded.append(last, m.data());
    const std::string e = str::ToLower(std::string(m.data(), m.size()));
    // Five names are decoded, in any case since e was lowered. The rest, numeric references
    // included, become one space, which is why "don&#8217;t" yields two words.
    decoded += e == "&gt;" ? ">" : e == "&lt;" ? "<" : e == "&amp;" ? "&" : e == "&apos;" ? "'" : e == "&quot;" ? "\"" : " ";
    last = m.data() + m.size();
  }
  decoded.append(last, static_cast<size_t>(s.data() + s.size() - last));
  // NUL bytes must become spaces before the runs are collapsed, or "a\0 b" would end up with two
  // spaces.
  for (char& c : decoded) {
    if (c == '\0') c = ' ';
  }
  // RE2's \s does not include the vertical tab, so "\v" between words is not collapsed here; the
  // fuzz pieces contain it to hold the scanner to the same rule.
  RE2::GlobalReplace(&decoded, blank, " ");
  return str::TrimSpace(decoded);
}

// This pattern runs in RE2's default UTF-8 mode, so letters outside ASCII count whole. Each match
// is consumed before the next search, and what lies between matches only separates words.
int64_t ReferenceWords(const std::string& text) {
  static const RE2 word(R"([\p{L}\p{N}'\x{2019}]+)");
  re2::StringPiece in(text);
  int64_t n = 0;
  while (RE2::FindAndConsume(&in, word)) ++n;
  return n;
}

TEST(EPUBTextTest, ScannersAgreeWithThePatterns) {
  // Fragments rather than whole tags, so that random joins give unclosed scripts, "<scripts",
  // half-written references, NULs, a stray 0xff and characters of two, three and four bytes.
  const std::vector<std::string> pieces = {
      "<", ">", "</", "script", "SCRIPT", "Style", "scripts", " ", "\n", "\t", "\v", "\f", "&", "#", "x", "X",
      "a", "9", ";", "amp", "gt", "nbsp", "&#8217;", "</script>", "</STYLE>", "<p>", "<>", "\xc3\xa9", "\xe2\x80\x99",
      "\xff", std::string(1, '\0'), "'", "-", "word", "\xc2\xa0", "\xf0\x9d\x90\x80", "\xe4\xb8\xad", "\xd9\xa1"};
  // A fixed seed makes each run try the same inputs, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The result is taken from the upper bits
    // because the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string markup;
    // Between 0 and 39 pieces, so empty markup is tried as well.
    const int n = static_cast<int>(next() % 40);
    for (int i = 0; i < n; ++i) markup += pieces[next() % pieces.size()];
    const std::string text = stripHTMLToText(markup);
    ASSERT_EQ(text, ReferenceStrip(markup)) << "markup: " << markup;
    ASSERT_EQ(countWords(text), ReferenceWords(text)) << "text: " << text;
    // Counting the raw markup too feeds the word scanner NULs, tags and runs of blanks that
    // stripping would have removed.
    ASSERT_EQ(countWords(markup), ReferenceWords(markup)) << "markup: " << markup;
  }
}

// A numeric label outranks the number of items: " 4 " beside "ii" gives 4, not 2. When no label is
// a usable number, the items are counted. The type may be one of several tokens, in either kind of
// quote and with spaces round the equals sign; a table of contents gives 0.
TEST(EPUBTextTest, PageListCount) {
  struct Case {
    std::string content;
    int64_t pages;
  } cases[] = {
      {Page("<p>no nav</p>"), 0},
      {Page("<nav epub:type=\"toc\"><ol><li><a href=\"a\">1</a></li></ol></nav>"), 0},
      {Page(PageList(1, 312)), 312},
      {Page(PageList(1, 7, false)), 7},
      {Page("<nav class='x' epub:type = 'landmarks page-list'><ol><li><a href='a'> 4 </a></li>"
            "<li><a href='b'>ii</a></li></ol></nav>"),
       4},
      // A number beyond 64 bits is ignored; the items count instead.
      {Page("<nav epub:type=\"page-list\"><ol><li><a href=\"a\">99999999999999999999</a></li></ol></nav>"), 1},
      {Page("<nav epub:type=\"page-list\"></nav>"), 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(extractEPUBPageListCount(tc.content), tc.pages) << tc.content;
}

class AnalyzeTest : public ::testing::Test {
 protected:
  // A failed write is recorded without ending the test, and the path is returned all the same.
  fs::path Zip(const std::string& name, const std::vector<RawEntry>& entries) {
    auto made = epub::testing::WriteZip(tmp_ / name, entries);
    EXPECT_TRUE(made) << made.error().what();
    return tmp_ / name;
  }
  tidemill::testing::TempDir tmp_;
};

// Without a page list, pages are words divided by 250, rounded up: 1001 words give (1001 + 249) /
// 250 = 5, one word gives 1 and none gives 0. The 312 labels in nav.xhtml add no words. In
// metainf.epub only ch.htm counts: META-INF is skipped in any case, for words and page lists
// alike, and so are the .txt file and the directory entry.
TEST_F(AnalyzeTest, CountsTable) {
  struct Case {
    std::string name;
    std::vector<RawEntry> entries;
    int64_t words;
    int64_t pages;
  } cases[] = {
      {"pagelist.epub",
       {{"OEBPS/nav.xhtml", Page(PageList(1, 312))}, {"OEBPS/ch1.xhtml", Page("<p>" + Words(10) + "</p>")}},
       10,
       312},
      {"unnumbered.epub", {{"OEBPS/nav.xhtml", Page(PageList(1, 9, false))}}, 0, 9},
      {"words.epub",
       {{"OEBPS/ch1.xhtml", Page("<p>" + Words(1000) + "</p>")}, {"OEBPS/ch2.html", Page("<p>last</p>")}},
       1001,
       5},
      {"empty.epub", {{"OEBPS/ch1.xhtml", Page("")}, {"OEBPS/img.png", "png"}}, 0, 0},
      // A name holding "cover" gives no words, but its page list counts.
      {"discovery.epub",
       {{"OEBPS/discovery.xhtml", Page(PageList(1, 3) + "<p>" + Words(50) + "</p>")},
        {"OEBPS/Text/ch.XHTML", Page("<p>one two</p>")}},
       2,
       3},
      {"metainf.epub",
       {{"META-INF/extra.xhtml", Page("<p>" + Words(40) + "</p>")},
        {"Meta-Inf/more.html", Page(PageList(1, 80))},
        {"OEBPS/ch.htm", Page("<p>one</p>")},
        {"OEBPS/notes.txt", Words(30)},
        {"OEBPS/dir.xhtml/", ""}},
       1,
       1},
      // The first positive page list wins.
      {"twolists.epub",
       {{"a/one.xhtml", Page(PageList(1, 2))}, {"a/two.xhtml", Page(PageList(1, 20))}},
       22,  // the anchors' numbers are words of these chapters
       2},
  };
  for (const auto& tc : cases) {
    auto counts = AnalyzeEPUB(Zip(tc.name, tc.entries).string());
    ASSERT_TRUE(counts) << tc.name << ": " << counts.error().what();
    EXPECT_EQ(counts->WordCount, tc.words) << tc.name;
    EXPECT_EQ(counts->PageCount, tc.pages) << tc.name;
  }
}

// Another extension is a success with zero counts, not an error. The extension is compared without
// regard to case, so broken.EPUB is opened and fails as a bad archive.
TEST_F(AnalyzeTest, OnlyEPUBPathsAreOpened) {
  WriteFile(tmp_ / "notes.pdf", "%PDF");
  auto pdf = AnalyzeEPUB((tmp_ / "notes.pdf").string());
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->WordCount, 0);
  WriteFile(tmp_ / "broken.EPUB", "not a zip");
  EXPECT_FALSE(AnalyzeEPUB((tmp_ / "broken.EPUB").string()));
  EXPECT_FALSE(AnalyzeEPUB((tmp_ / "missing.epub").string()));
}

TEST_F(AnalyzeTest, APandocBookIsCounted) {
  epub::testing::PandocBook recipe;
  recipe.chapters = epub::testing::MakeChapters(4, 2);
  ASSERT_TRUE(epub::testing::MakePandocEPUB(tmp_ / "book.epub", recipe));
  auto counts = AnalyzeEPUB((tmp_ / "book.epub").string());
  ASSERT_TRUE(counts) << counts.error().what();
  EXPECT_GT(counts->WordCount, 400);
  // The recipe yields no page list, so the page count must come from the words; 401 words, for
  // example, give 650 / 250 = 2.
  EXPECT_EQ(counts->PageCount, (counts->WordCount + 249) / 250);
}

TEST_F(AnalyzeTest, OneReadingGivesTheCountsLintAndCopyOfTheSeparateCalls) {
  // Each case adds entries to the same simple book. "plain" adds none, "twice" stores two chapters
  // under one name, and "bomb" asks for 20 << 20 = 20,971,520 zeros.
  const std::vector<std::pair<std::string, std::vector<RawEntry>>> cases = {
      {"plain", {}},
      {"pagelist", {{"OEBPS/nav2.xhtml", Page(PageList(1, 312))}, {"OEBPS/ch9.xhtml", Page("<p>" + Words(10) + "</p>")}}},
      {"twolists", {{"a/one.xhtml", Page(PageList(1, 2))}, {"a/two.xhtml", Page(PageList(1, 20))}}},
      {"metainf", {{"META-INF/extra.xhtml", Page("<p>" + Words(40) + "</p>")}, {"OEBPS/dir.xhtml/", ""}}},
      {"cover", {{"OEBPS/discovery.xhtml", Page(PageList(1, 3) + "<p>" + Words(50) + "</p>")}}},
      {"twice", {{"OEBPS/ch9.xhtml", Page("<p>one</p>")}, {"OEBPS/ch9.xhtml", Page("<p>one two</p>")}}},
      {"bomb", {{.name = "OEBPS/zeros.xhtml", .zeros = 20u << 20}}},
  };
  for (const auto& [name, extra] : cases) {
    SCOPED_TRACE(name);
    auto entries = epub::testing::Entries(epub::testing::SimpleHandBook());
    entries.insert(entries.end(), extra.begin(), extra.end());
    // Each case has its own folder because the archive is called book.epub every time.
    fs::create_directories(tmp_ / name);
    const fs::path src = Zip(name + "/book.epub", entries);
    const EPUBDocument once = AnalyzeLintAndNormalizeBesideSource(src.string());
    const auto counts = AnalyzeEPUB(src.string());
    ASSERT_TRUE(counts && once.counts);
    EXPECT_EQ(once.counts->WordCount, counts->WordCount);
    EXPECT_EQ(once.counts->PageCount, counts->PageCount);
    // Reports are compared as JSON text, which covers their serialised fields without naming them
    // one by one.
    EXPECT_EQ(json::ToFileText(once.report), json::ToFileText(epub::LintFile(src.string())));
    // The separate run writes to a folder of its own, so it cannot overwrite what the combined
    // call made beside the source.
    auto apart = epub::NormalizeFile(src.string(), (tmp_ / name / "apart").string());
    // Both ways must succeed or fail together. A failure is acceptable here as long as the two
    // error texts are the same.
    ASSERT_EQ(once.normalized.has_value(), apart.has_value());
    if (apart) {
      EXPECT_EQ(json::ToFileText(once.normalized->sidecar), json::ToFileText(apart->sidecar));
    } else {
      EXPECT_EQ(once.normalized.error().what(), apart.error().what());
    }
  }
}

// A book of many chapters is counted a batch of chapters at a time on
// several threads: the counts are those of its chapters in archive order,
// the first page list found in that order winning.
TEST_F(AnalyzeTest, ManyChaptersCountAsTheirSumAndTheFirstPageListWins) {
  // The simple book has words of its own. They are measured first, so that the expected total can
  // be stated as that base plus what the loop adds.
  auto base_entries = epub::testing::Entries(epub::testing::SimpleHandBook());
  fs::create_directories(tmp_ / "base");
  const auto base = AnalyzeLintAndNormalizeBesideSource(Zip("base/book.epub", base_entries).string());
  ASSERT_TRUE(base.counts);

  auto entries = base_entries;
  int64_t words = 0;
  // The two page lists go in just before chapters 100 and 110, far enough into the archive to show
  // that order is kept. Their 27 labels are left out of the expected sum, as those of nav.xhtml
  // are in CountsTable.
  for (int i = 0; i < 150; ++i) {
    if (i == 100) entries.push_back({"OEBPS/nav-a.xhtml", Page(PageList(1, 7))});
    if (i == 110) entries.push_back({"OEBPS/nav-b.xhtml", Page(PageList(1, 20))});
    // Runs through 1 to 5, so neighbouring chapters differ in size. Over 150 chapters that makes
    // 450 words, plus one French word each, 600 in all.
    const int n = i % 5 + 1;
    entries.push_back({fmt::format("OEBPS/c{:03}.xhtml", i), Page("<p>" + Words(n) + " l\u2019\u00e9t\u00e9</p>")});
    words += n + 1;
  }
  fs::create_directories(tmp_ / "many");
  const fs::path src = Zip("many/book.epub", entries);
  const EPUBDocument once = AnalyzeLintAndNormalizeBesideSource(src.string());
  ASSERT_TRUE(once.counts) << once.counts.error().what();
  EXPECT_EQ(once.counts->WordCount, base.counts->WordCount + words);
  // Neither 20, from the later list, nor a figure derived from the words.
  EXPECT_EQ(once.counts->PageCount, 7);
  const auto apart = AnalyzeEPUB(src.string());
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->WordCount, once.counts->WordCount);
  EXPECT_EQ(apart->PageCount, 7);
}

// A project whose document tracks are pandoc books (made once per suite).
class EPUBTracksTest : public TitlesFixture {
 protected:
  static void SetUpTestSuite() {
    books_ = new tidemill::testing::TempDir();
    epub::testing::PandocBook recipe;
    recipe.chapters = epub::testing::MakeChapters(2, 2);
    auto made = epub::testing::MakePandocEPUB(*books_ / "book.epub", recipe);
    ASSERT_TRUE(made) << made.error().what();
  }
  // The pointer is cleared as well as deleted, since the suite can be set up again in the same
  // process when tests are repeated.
  static void TearDownTestSuite() {
    delete books_;
    books_ = nullptr;
  }
  void SetUp() override {
    TitlesFixture::SetUp();
    slug_ = Create("Paper Songs").slug;
  }

  // AddTrack moves the given file into the project, so each add needs a copy of its own. The name
  // matters too: it becomes the track's source_filename, which the lint rows show.
  fs::path Incoming(const std::string& name) {
    const fs::path p = tmp_ / "incoming" / name;
    fs::create_directories(p.parent_path());
    fs::copy_file(*books_ / "book.epub", p, fs::copy_options::overwrite_existing);
    return p;
  }
  // Only the id is set by the test. If the add fails, the failure is recorded and an empty track
  // is returned.
  Track Add(const std::string& id, const fs::path& src) {
    auto t = m_->AddTrack(slug_, Track{.id = id}, src.string());
    EXPECT_TRUE(t) << t.error().what();
    return t.value_or(Track{});
  }
  // Reads the record back from the project, so tests can tell what was saved from what a call
  // returned.
  Track Load(const std::string& id) const { return StoredTrack(slug_, id); }
  fs::path TrackDir(const std::string& id) { return Dir(slug_) / "tracks" / id; }

  // Shared by all tests of the suite and only read by them; changes are made to the copies from
  // Incoming.
  static tidemill::testing::TempDir* books_;
  std::string slug_;
};

tidemill::testing::TempDir* EPUBTracksTest::books_ = nullptr;

TEST_F(EPUBTracksTest, AddingAnEPUBMeasuresAndStampsIt) {
  const Track t = Add("book", Incoming("novel.epub"));
  ASSERT_TRUE(t.metadata.contains("word_count"));
  const int64_t words = std::stoll(t.metadata.at("word_count"));
  EXPECT_GT(words, 100);
  EXPECT_EQ(t.metadata.at("page_count"), std::to_string((words + 249) / 250));
  // The book is the only track, so the project's total equals its count.
  EXPECT_EQ(m_->LoadProject(slug_)->word_count, words);

  EXPECT_EQ(t.metadata.at("normalized_path"), "tracks/book/normalized.epub");
  EXPECT_EQ(t.metadata.at("sidecar_path"), "tracks/book/sidecar.json");
  EXPECT_EQ(t.metadata.at("optimizer_version"), "1.0.0");
  // The absolute twin of sidecar_path, which is relative to the project's folder.
  EXPECT_EQ(t.metadata.at("sidecar_abs"), (TrackDir("book") / "sidecar.json").string());
  EXPECT_EQ(t.metadata.at("source_sha256"), *files::SHA256Hex(TrackDir("book") / "source.epub"));
  EXPECT_EQ(t.metadata.at("normalized_sha256"), *files::SHA256Hex(TrackDir("book") / "normalized.epub"));
  EXPECT_FALSE(t.metadata.contains("optimizer_error"));

  // A later failure adds its error and keeps what the success recorded.
  WriteFile(TrackDir("book") / "source.epub", "not a zip");
  // A failed normalisation still returns the track; the failure shows only in its optimizer_error.
  // Callers have to look there, not just at whether a value came back.
  auto failed = m_->applyEPUBNormalize(slug_, "book", (TrackDir("book") / "source.epub").string());
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->metadata.at("optimizer_error").empty());
  // source_sha256 is among the kept keys, so after a failure it still describes the source that
  // was last normalised, not the bytes now on disk.
  for (const char* key : {"normalized_path", "sidecar_path", "optimizer_version", "source_sha256",
                          "normalized_sha256", "sidecar_abs", "word_count", "page_count", "format"}) {
    EXPECT_EQ(failed->metadata.at(key), t.metadata.at(key)) << key;
  }
  EXPECT_EQ(Load("book").metadata, failed->metadata);

  // Not an EPUB, or no such track: nothing.
  EXPECT_FALSE(m_->applyEPUBNormalize(slug_, "book", (TrackDir("book") / "source.pdf").string()));
  EXPECT_FALSE(m_->applyEPUBNormalize(slug_, "nope", (TrackDir("book") / "source.epub").string()));
}

TEST_F(EPUBTracksTest, ACountOfZeroKeepsEarlierCounts) {
  Add("book", Incoming("novel.epub"));
  const Track before = Load("book");
  auto empty = epub::testing::WriteZip(tmp_ / "empty.epub", {{"OEBPS/ch.xhtml", Page("")}});
  ASSERT_TRUE(empty);
  // Finding no words is a success that changes nothing, so a book without readable text does not
  // wipe a good measurement.
  ASSERT_TRUE(m_->applyEPUBWordCount(slug_, "book", empty->string()));
  EXPECT_EQ(Load("book").metadata.at("word_count"), before.metadata.at("word_count"));
  EXPECT_EQ(Load("book").metadata.at("page_count"), before.metadata.at("page_count"));

  // Three words give (3 + 249) / 250 = 1 page. The project's total follows the new count down.
  auto few = epub::testing::WriteZip(tmp_ / "few.epub", {{"OEBPS/ch.xhtml", Page("<p>three small words</p>")}});
  ASSERT_TRUE(m_->applyEPUBWordCount(slug_, "book", few->string()));
  EXPECT_EQ(Load("book").metadata.at("word_count"), "3");
  EXPECT_EQ(Load("book").metadata.at("page_count"), "1");
  EXPECT_EQ(m_->LoadProject(slug_)->word_count, 3);

  auto missing = m_->applyEPUBWordCount(slug_, "nope", few->string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "track epub metrics: track not found: nope");
}

TEST_F(EPUBTracksTest, ReanalyseMeasuresEveryTrackItCanFind) {
  for (const char* id : {"one", "two", "three"}) Add(id, Incoming(std::string(id) + ".epub"));
  ASSERT_TRUE(m_->AddTrack(slug_, Track{.id = "pdf"}, (WriteFile(tmp_ / "a.pdf", "%PDF"), tmp_ / "a.pdf").string()));
  // The count is erased so that its return below proves this track was measured again.
  ASSERT_TRUE(m_->UpdateTrack(slug_, "one", [](Track& t) -> Status {
    t.metadata.erase("word_count");
    return Ok();
  }));
  fs::remove(TrackDir("two") / "source.epub");

  const EPUBReanalysis r = m_->ReanalyzeProjectEPUBs(slug_);
  // "one" and "three" are measured. The missing source of "two" puts an error in the status
  // without stopping the run, and the PDF adds neither a count nor an error.
  EXPECT_EQ(r.measured, 2);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().what(),
            "track two: stat " + (TrackDir("two") / "source.epub").string() + ": no such file or directory");
  EXPECT_TRUE(Load("one").metadata.contains("word_count"));

  // An unreadable book is remembered too, and the others still count.
  WriteFile(TrackDir("one") / "source.epub", "not a zip");
  WriteFile(TrackDir("two") / "source.epub", ReadFile(TrackDir("three") / "source.epub"));
  const EPUBReanalysis again = m_->ReanalyzeProjectEPUBs(slug_);
  // Now "two" and "three" are measured and "one" is the failure, so the position of the bad track
  // does not matter.
  EXPECT_EQ(again.measured, 2);
  EXPECT_FALSE(again.status);

  const EPUBReanalysis none = m_->ReanalyzeProjectEPUBs("no-such-project");
  EXPECT_EQ(none.measured, 0);
  EXPECT_FALSE(none.status);
}

TEST_F(EPUBTracksTest, LintTableOverEPUBPDFAndMissingTracks) {
  Add("book", Incoming("novel.epub"));
  Add("gone", Incoming("gone.epub"));
  WriteFile(tmp_ / "guide.pdf", "%PDF");
  ASSERT_TRUE(m_->AddTrack(slug_, Track{.id = "pdf", .source_filename = "guide.pdf"}, (tmp_ / "guide.pdf").string()));
  // These two tracks are written straight into the record because they have no file to hand to
  // AddTrack.
  auto project = m_->LoadProject(slug_);
  project->tracks.push_back(Track{.id = "nosource", .media_type = "document"});
  project->tracks.push_back(Track{.id = "audio", .source_path = "tracks/audio/source.mp3", .media_type = "audio"});
  ASSERT_TRUE(m_->SaveProject(*project));
  fs::remove(TrackDir("gone") / "source.epub");

  auto rows = m_->LintProjectEPUBs(slug_);
  ASSERT_TRUE(rows) << rows.error().what();
  // Rows follow track order: book, gone, pdf, nosource. The audio track gets no row, while a
  // document that is no EPUB gets one marked as skipped.
  ASSERT_EQ(rows->size(), 4u);
  const auto& book = (*rows)[0];
  EXPECT_EQ(book.TrackID, "book");
  EXPECT_EQ(book.Filename, "novel.epub");
  EXPECT_EQ(book.Path, (TrackDir("book") / "source.epub").string());
  ASSERT_TRUE(book.Report);
  EXPECT_FALSE(book.Report->fatal);
  EXPECT_EQ(book.Report->ruleset, "vantyr-web-v1");
  const std::string gone = (TrackDir("gone") / "source.epub").string();
  // Empty fields are left out of the JSON, so a row carries either an error, a skip reason or a
  // report; "nosource" has neither filename nor path.
  EXPECT_EQ(json::ToText((*rows)[1]), R"({"track_id":"gone","filename":"gone.epub","path":")" + gone +
                                           R"(","error":"stat )" + gone + R"(: no such file or directory"})");
  EXPECT_EQ(json::ToText((*rows)[2]),
            R"({"track_id":"pdf","filename":"guide.pdf","path":")" + (TrackDir("pdf") / "source.pdf").string() +
                R"(","skipped":"not an epub"})");
  EXPECT_EQ(json::ToText((*rows)[3]), R"({"track_id":"nosource","skipped":"not an epub"})");

  // An unknown project is an error, whereas a project without tracks gives an empty list.
  EXPECT_FALSE(m_->LintProjectEPUBs("no-such-project"));
  auto empty = m_->LintProjectEPUBs(Create("Empty").slug);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(EPUBTracksTest, NormaliseEveryEPUBOfAProject) {
  Add("book", Incoming("novel.epub"));
  Add("bad", Incoming("bad.epub"));
  // The source is spoilt only after the add, so the track already carries the results of a good
  // normalisation when this run fails on it.
  WriteFile(TrackDir("bad") / "source.epub", "not a zip");
  WriteFile(tmp_ / "guide.pdf", "%PDF");
  ASSERT_TRUE(m_->AddTrack(slug_, Track{.id = "pdf"}, (tmp_ / "guide.pdf").string()));
  // The copy made by the add is removed, so its presence afterwards proves that this run wrote it.
  fs::remove(TrackDir("book") / "normalized.epub");

  auto rows = m_->NormalizeProjectEPUBs(slug_);
  ASSERT_TRUE(rows) << rows.error().what();
  ASSERT_EQ(rows->size(), 3u);
  ASSERT_TRUE((*rows)[0].Result);
  EXPECT_TRUE((*rows)[0].Error.empty());
  EXPECT_TRUE(fs::exists(TrackDir("book") / "normalized.epub"));
  EXPECT_EQ(Load("book").metadata.at("normalized_sha256"),
            *files::SHA256Hex(TrackDir("book") / "normalized.epub"));
  const auto json_row = json::Parse(json::ToText((*rows)[0]));
  ASSERT_TRUE(json_row);
  // The row gives an absolute path, unlike the track's metadata, where normalized_path is
  // relative.
  EXPECT_EQ((*json_row)["result"]["normalized_path"], (TrackDir("book") / "normalized.epub").string());

  // One bad book fails its own row, not the call, and the same text is stored on the track.
  EXPECT_FALSE((*rows)[1].Error.empty());
  EXPECT_FALSE((*rows)[1].Result);
  EXPECT_EQ(Load("bad").metadata.at("optimizer_error"), (*rows)[1].Error);
  EXPECT_EQ(json::ToText((*rows)[2]), R"({"track_id":"pdf","filename":"guide.pdf","skipped":"not an epub"})");
}

TEST_F(EPUBTracksTest, WhichTracksNeedANormalisedCopy) {
  Add("book", Incoming("novel.epub"));
  const std::string src = (TrackDir("book") / "source.epub").string();
  const Track stamped = Load("book");
  // The answer is no when the recorded version is current and both outputs are intact. It is also
  // no for a null track or an absent source, where there is nothing to work from.
  EXPECT_FALSE(trackNeedsEPUBNormalize(&stamped, src));
  EXPECT_FALSE(trackNeedsEPUBNormalize(nullptr, src));
  EXPECT_FALSE(trackNeedsEPUBNormalize(&stamped, (TrackDir("book") / "absent.epub").string()));
  Track other = stamped;
  // Blanks round the version are trimmed before comparing, so " 0.9.0 " is stale and " 1.0.0\n" is
  // current.
  other.metadata["optimizer_version"] = " 0.9.0 ";
  EXPECT_TRUE(trackNeedsEPUBNormalize(&other, src));
  other.metadata["optimizer_version"] = " 1.0.0\n";
  EXPECT_FALSE(trackNeedsEPUBNormalize(&other, src));
  // A track with no metadata needs the work even though good outputs lie beside the source.
  const Track bare;
  EXPECT_TRUE(trackNeedsEPUBNormalize(&bare, src));
  for (const char* name : {"normalized.epub", "sidecar.json"}) {
    const fs::path out = TrackDir("book") / name;
    const std::string bytes = ReadFile(out);
    fs::remove(out);
    EXPECT_TRUE(trackNeedsEPUBNormalize(&stamped, src)) << name;
    // Each output is put back before the next is removed, so each check has a single file missing.
    WriteFile(out, bytes);
  }
}

// The copy and its sidecar go without a flush to stable storage: a power
// loss may leave either empty or cut short, and such outputs are made anew
// from the source instead of being trusted.
TEST_F(EPUBTracksTest, DamagedOutputsAreMadeAgain) {
  Add("book", Incoming("novel.epub"));
  const std::string src = (TrackDir("book") / "source.epub").string();
  // One snapshot serves all cases: the metadata stays valid throughout, so only the files on disk
  // can change the answer.
  const Track stamped = Load("book");
  const std::string copy = ReadFile(TrackDir("book") / "normalized.epub");
  const std::string sidecar = ReadFile(TrackDir("book") / "sidecar.json");
  struct Case {
    const char* file;
    std::string bytes;
  };
  // The last case is well-formed JSON but not an object, so parsing alone is not enough to accept
  // a sidecar.
  const Case cases[] = {
      {"normalized.epub", ""},
      {"normalized.epub", copy.substr(0, copy.size() / 2)},
      {"sidecar.json", ""},
      {"sidecar.json", sidecar.substr(0, sidecar.size() / 2)},
      {"sidecar.json", "[]"},
  };
  for (const Case& c : cases) {
    const fs::path damaged = TrackDir("book") / c.file;
    WriteFile(damaged, c.bytes);
    EXPECT_TRUE(trackNeedsEPUBNormalize(&stamped, src)) << c.file << " of " << c.bytes.size() << " bytes";
    m_->ensureProjectLocalEPUBsNormalized(slug_);
    EXPECT_FALSE(trackNeedsEPUBNormalize(&stamped, src)) << c.file << " of " << c.bytes.size() << " bytes";
    // Both files must come back byte for byte, which relies on normalising the same source twice
    // giving the same output.
    EXPECT_EQ(ReadFile(TrackDir("book") / "normalized.epub"), copy);
    EXPECT_EQ(ReadFile(TrackDir("book") / "sidecar.json"), sidecar);
  }
  EXPECT_EQ(Load("book").metadata.at("normalized_sha256"), stamped.metadata.at("normalized_sha256"));
}

TEST_F(EPUBTracksTest, EnsureNormalisesOnlyWhatNeedsIt) {
  Add("book", Incoming("novel.epub"));
  Add("stale", Incoming("stale.epub"));
  fs::remove(TrackDir("stale") / "sidecar.json");
  const std::string before = MetadataText(slug_);
  const Track book = Load("book");

  m_->ensureProjectLocalEPUBsNormalized(slug_);
  EXPECT_TRUE(fs::exists(TrackDir("stale") / "sidecar.json"));
  // An unchanged time shows that the intact track was not rewritten while the stale one was
  // repaired.
  EXPECT_EQ(Load("book").updated_at, book.updated_at);
  EXPECT_NE(MetadataText(slug_), before);

  // Nothing left to do: no save at all.
  const std::string settled = MetadataText(slug_);
  m_->ensureProjectLocalEPUBsNormalized(slug_);
  // Equal text stands for no save at all.
  EXPECT_EQ(MetadataText(slug_), settled);
  m_->ensureProjectLocalEPUBsNormalized("no-such-project");
}

// The project-wide run makes its copy outside the project's lock, so it
// races the per-track runs; the copy on disk must always be the one whose
// hash the sidecar and the track record name.
TEST_F(EPUBTracksTest, NormalisationsOfOneSourceNeverOverlap) {
  Add("book", Incoming("novel.epub"));
  const std::string src = (TrackDir("book") / "source.epub").string();
  std::atomic<int> failures{0};
  {
    // The threads join when this block ends, so the checks below see finished work. Three rounds
    // start two threads each, and each thread makes three runs: 18 normalisations of one source.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 3; ++n) {
          auto rows = m_->NormalizeProjectEPUBs(slug_);
          if (!rows || !(*rows)[0].Result) ++failures;
        }
      });
      threads.emplace_back([&] {
        for (int n = 0; n < 3; ++n) {
          auto t = m_->applyEPUBNormalize(slug_, "book", src);
          // A returned track is not enough, since a failed run also returns one with
          // optimizer_error set.
          if (!t || t->metadata.contains("optimizer_error")) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // The hash is taken from the file itself and compared with both places that record it, so a copy
  // left by one run beside the record of another would show.
  const std::string normalized_hash = *files::SHA256Hex(TrackDir("book") / "normalized.epub");
  EXPECT_EQ(Load("book").metadata.at("normalized_sha256"), normalized_hash);
  auto sidecar = json::Parse(ReadFile(TrackDir("book") / "sidecar.json"));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ((*sidecar)["normalized"]["sha256"], normalized_hash);
}

}  // namespace
}  // namespace tidemill::titles
