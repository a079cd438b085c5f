/*
 * Checks the JSON documents built from a Project or Track, along with the helpers that tidy series
 * numbers, durations, counts and names. The title tables compare whole documents, so an attribute
 * too many fails a case just as a missing one does. A title has a full document, one of scalar
 * attributes and one that links its series; a chapter has one, which also depends on a project
 * directory and a time. No platform is involved, and the disk is used just for the chapter table's
 * sidecar files.
 */
#include "publish/documents.h"

#include <gtest/gtest.h>

#include "publish/names.h"
#include "support/test_paths.h"

namespace tidemill::publish {
namespace {

using vantyr::Value;

Time At(const char* text) { return Time::Parse(text).value_or(Time{}); }

TEST(DocumentsTest, TitleDocumentTable) {
  struct Case {
    const char* name;
    Project project;
    std::string image;
    Value want;
  };
  Project full;
  full.remote_id = "42";
  full.remote_uuid = "u-42";
  full.app_id = "7";
  full.title = "The Book";
  full.description = "About it";
  full.status = "Published ";
  full.is_purchasable = true;
  full.subtitle = " Sub ";
  full.isbn = "978-1-234-56789-7";
  full.published_at = " 2024-05-01 ";
  // series_number is 4 here and series_no is 3.0 below; series_no is a usable number, so it wins
  // and goes out as "3".
  full.extra = {{"imprint", " Imp "}, {"series_number", "4"}};
  full.series_no = "3.0";
  full.content_type_id = "ct";
  // The entry without an id is left out, and the others are sent as written: " 5" keeps its space.
  full.categories = {{.id = " 5"}, {.id = ""}, {.id = "6"}};
  full.tags = {{.id = "t1"}};
  // Local and empty ids are dropped and " 43 " is trimmed. order counts the entries that are kept,
  // so 42 gets 1 and 43 gets 2 although they stand third and fourth.
  full.recommendations = {{.id = "local:other"}, {.id = ""}, {.id = "42"}, {.id = " 43 "}};
  full.word_count = 1200;
  // The expected document has no series relationship; the series travels in the one from
  // buildTitleSeriesLinkPayload.
  full.series = models::TitleReference{.id = "9", .name = "Saga"};

  std::vector<Case> cases = {
      {"empty project", Project{}, "",
       {{"data",
         {{"type", "titles"},
          {"attributes",
           {{"title", ""}, {"content", ""}, {"status", "draft"}, {"is_purchasable", false},
            {"is_subscription", false}}}}}}},
      {"description falls back to the title; live is draft",
       Project{.title = "T", .status = "live"}, "",
       {{"data",
         {{"type", "titles"},
          {"attributes",
           {{"title", "T"}, {"content", "T"}, {"status", "draft"}, {"is_purchasable", false},
            {"is_subscription", false}}}}}}},
      {"every field", full, "https://img/x.jpg",
       {{"data",
         {{"type", "titles"},
          {"id", "42"},
          {"attributes",
           {{"title", "The Book"},
            {"content", "About it"},
            {"status", "published"},
            {"is_purchasable", true},
            {"is_subscription", false},
            {"subtitle", "Sub"},
            {"image", {{"src", "https://img/x.jpg"}}},
            {"app_id", "7"},
            {"uuid", "u-42"},
            {"isbn", "9781234567897"},
            {"publishedAt", "2024-05-01"},
            {"wordCount", 1200},
            {"imprint", "Imp"},
            {"series_no", "3"}}},
          {"relationships",
           {{"content-type", {{"data", {{"type", "content-types"}, {"id", "ct"}}}}},
            {"categories", {{"data", {{{"type", "categories"}, {"id", " 5"}}, {{"type", "categories"}, {"id", "6"}}}}}},
            {"tags", {{"data", {{{"type", "tags"}, {"id", "t1"}}}}}},
            {"recommendations",
             {{"data",
               {{{"type", "titles"}, {"id", "42"}, {"meta", {{"order", 1}}}},
                {{"type", "titles"}, {"id", "43"}, {"meta", {{"order", 2}}}}}}}}}}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildTitlePayload(c.project, c.image), c.want) << c.name;
}

TEST(DocumentsTest, ScalarsAndSeriesLinkTable) {
  Project p;
  p.remote_id = " 42 ";
  p.subtitle = "";
  // The extra entries step in where the project's own fields are empty: the subtitle for
  // p.subtitle, and the trimmed series name for the reference below, which has an id but no name.
  p.extra = {{"subtitle", "From extra"}, {"series", " Saga "}, {"series_number", "2"}};
  p.series_no = "2.5";  // not a platform number: the extra entry decides
  p.series = models::TitleReference{.id = " 9 "};
  EXPECT_EQ(buildTitleScalarsPayload(p),
            (Value{{"data",
                    {{"type", "titles"},
                     {"id", "42"},
                     {"attributes",
                      {{"is_purchasable", false},
                       {"is_subscription", false},
                       {"subtitle", "From extra"},
                       {"series_no", "2"}}}}}}));
  EXPECT_EQ(buildTitleSeriesLinkPayload(p),
            (Value{{"data",
                    {{"type", "titles"},
                     {"id", "42"},
                     {"relationships", {{"series", {{"data", {{"type", "series"}, {"id", "9"}, {"meta", {{"name", "Saga"}}}}}}}}},
                     {"attributes", {{"series_no", "2"}}}}}}));

  Project unlinked = p;
  unlinked.remote_id = "  ";
  EXPECT_FALSE(buildTitleScalarsPayload(unlinked));
  EXPECT_FALSE(buildTitleSeriesLinkPayload(unlinked));
  Project blank_series = p;
  blank_series.series->id = " ";
  EXPECT_FALSE(buildTitleSeriesLinkPayload(blank_series));
  Project no_number = p;
  // With no number anywhere the attributes object is left out whole, not sent with an empty
  // series_no. Clearing extra also removes the series name, hence the name set on the reference.
  no_number.extra.clear();
  no_number.series_no = "";
  no_number.series->name = "Named";
  EXPECT_EQ(buildTitleSeriesLinkPayload(no_number),
            (Value{{"data",
                    {{"type", "titles"},
                     {"id", "42"},
                     {"relationships",
                      {{"series", {{"data", {{"type", "series"}, {"id", "9"}, {"meta", {{"name", "Named"}}}}}}}}}}}}));
}

TEST(DocumentsTest, SeriesNumberTable) {
  struct Case {
    const char* in;
    const char* normal;
    const char* platform;
  };
  // A platform number is whole and lies between 0 and 65535: 65535 passes, 70000 and -1 do not,
  // and "0" counts as a number, not as missing. Floating-point parsers commonly accept "inf", yet
  // here it has to stay plain text.
  std::vector<Case> cases = {
      {"3", "3", "3"},           {"3.0", "3", "3"},        {" 1e3 ", "1000", "1000"}, {"007", "7", "7"},
      {"2.5", "2.5", ""},        {"-1", "-1", ""},         {"70000", "70000", ""},   {"65535", "65535", "65535"},
      {"vol. 2", "vol. 2", ""},  {"inf", "inf", ""},       {"", "", ""},             {"0", "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeSeriesNumber(c.in), c.normal) << c.in;
    EXPECT_EQ(VantyrSeriesNo(c.in), c.platform) << c.in;
  }
}

TEST(DocumentsTest, ValueRules) {
  EXPECT_EQ(formatChapterDuration(0), "0");
  EXPECT_EQ(formatChapterDuration(-3), "0");
  EXPECT_EQ(formatChapterDuration(61.0), "61");
  EXPECT_EQ(formatChapterDuration(61.5), "61.5");
  EXPECT_EQ(formatChapterDuration(0.25), "0.25");
  // A result of 0 means there is no usable count, so negative and fractional input both end there.
  EXPECT_EQ(parsePositiveInt(" +12 "), 12);
  EXPECT_EQ(parsePositiveInt("-3"), 0);
  EXPECT_EQ(parsePositiveInt("1.5"), 0);
  EXPECT_EQ(NormalizePersonName("  Jane \t DOE "), "jane doe");

  // Word count: the lowest positive chapter's metadata only, then extra.
  Project p;
  // Chapter 1 is second in the list, so picking the first track would give 999 instead of 54000.
  p.tracks = {Track{.id = "b", .chapter_number = 2, .metadata = {{"word_count", "999"}}},
              Track{.id = "a", .chapter_number = 1, .metadata = {{"word_count", "54000"}}}};
  EXPECT_EQ(projectWordCount(&p), 54000);
  // Chapter 1 now has no count. The 999 of chapter 2 is still there but is not used; the project's
  // extra entry comes next.
  p.tracks[1].metadata.clear();
  p.extra["word_count"] = "77";
  EXPECT_EQ(projectWordCount(&p), 77);
  EXPECT_EQ(projectWordCount(nullptr), 0);
}

TEST(DocumentsTest, ChapterDocumentTable) {
  tidemill::testing::TempDir tmp;
  const std::string dir = (tmp / "book").string();
  tidemill::testing::WriteFile(tmp / "book" / "tracks" / "d" / "sidecar.json", R"({"schemaVersion":1})");
  // This file exists, so its absence from the result below shows that the path was turned down,
  // not that there was nothing to read.
  tidemill::testing::WriteFile(tmp / "outside.json", R"({"secret":1})");
  // 11:30:00.5 at +02:00 is 09:30:00.5 UTC; published_at is sent in UTC with the half second cut
  // off.
  const Time now = At("2024-05-01T11:30:00.5+02:00");
  Project p;
  p.remote_id = " 42 ";

  // order is one less than chapter_number, so 3 becomes 2, and the blank title becomes "Chapter
  // 3".
  Track audio{.id = "a", .chapter_number = 3, .title = " ", .description = "D", .media_type = "audio",
              .duration = 61.5, .remote_media_id = "m1"};
  // Chapter number 0 gives order 0 and not -1, and this document's duration goes out as "0"
  // although 99 is set. page_count keeps its sign, so "-3" arrives as the number -3, where
  // parsePositiveInt would give 0.
  Track doc{.id = "d",
            .chapter_number = 0,
            .title = "Doc",
            .media_type = "document",
            .duration = 99,
            .metadata = {{"format", " epub3 "},
                         {"page_count", "-3"},
                         {"original_url", "https://x/o.epub"},
                         {"sidecar_path", "tracks/d/sidecar.json"}},
            .remote_chapter_id = "c9",
            .remote_media_id = "m2"};
  Track escaping = doc;
  // Replacing the metadata drops format and original_url too, and "many" is no number, so
  // escaped_doc is left with none of the document extras.
  escaping.metadata = {{"page_count", "many"}, {"sidecar_abs", (tmp / "outside.json").string()}};

  // Wraps attributes as a chapter document. The media id is passed separately because it also goes
  // into the relationship, and a null id leaves the "id" key out, as for a track without a
  // remote_chapter_id.
  auto chapter = [](Value attrs, Value id, const char* media) {
    Value r = {{"type", "chapters"},
               {"attributes", std::move(attrs)},
               {"relationships", {{"media", {{"data", {{"type", "media"}, {"id", media}}}}}}}};
    if (!id.is_null()) r["id"] = id;
    return Value{{"data", r}};
  };
  Value base_audio = {{"name", "Chapter 3"},      {"description", "D"},      {"media_id", "m1"},
                      {"title_id", "42"},         {"order", 2},              {"status", "active"},
                      {"published_at", "2024-05-01T09:30:00Z"}, {"is_preview", false}, {"duration", "61.5"}};
  Value with_image = base_audio;
  with_image["image"] = "https://img/c.jpg";
  Value base_doc = {{"name", "Doc"},         {"description", ""},      {"media_id", "m2"},
                    {"title_id", "42"},      {"order", 0},             {"status", "active"},
                    {"published_at", "2024-05-01T09:30:00Z"}, {"is_preview", false}, {"duration", "0"},
                    {"format", "epub3"},     {"page_count", -3},       {"epub_original_url", "https://x/o.epub"},
                    {"epub_sidecar", {{"schemaVersion", 1}}}};
  Value escaped_doc = {{"name", "Doc"},    {"description", ""}, {"media_id", "m2"}, {"title_id", "42"},
                       {"order", 0},       {"status", "active"}, {"published_at", "2024-05-01T09:30:00Z"},
                       {"is_preview", false}, {"duration", "0"}};
  struct Case {
    const char* name;
    const Project* project;
    const Track* track;
    const char* image;
    Value want;
  };
  std::vector<Case> cases = {
      {"audio without title", &p, &audio, "", chapter(base_audio, nullptr, "m1")},
      {"audio with image", &p, &audio, "https://img/c.jpg", chapter(with_image, nullptr, "m1")},
      {"document extras", &p, &doc, "", chapter(base_doc, "c9", "m2")},
      {"sidecar outside the project is not read", &p, &escaping, "", chapter(escaped_doc, "c9", "m2")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildChapterPayload(c.project, *c.track, c.image, {.project_dir = dir, .now = now}), c.want) << c.name;
  }
  // A null project is accepted and gives an empty title_id.
  Value no_project = buildChapterPayload(nullptr, audio, "", {.now = now});
  EXPECT_EQ(no_project["data"]["attributes"]["title_id"], "");
}

}  // namespace
}  // namespace tidemill::publish
