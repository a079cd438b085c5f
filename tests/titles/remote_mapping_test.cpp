// The mapping of platform title and chapter records onto projects and
// tracks: the fallbacks between attribute names and the value types each
// reader takes.
#include "titles/remote_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"

namespace tidemill::titles {
namespace {

using Json = nlohmann::json;
using models::TitlePerson;
using models::TitleReference;

// Wraps attributes in a full record. Relationships are added only when given, so the default
// leaves the key out altogether and exercises the path for a record without any.
Json Title(Json attrs, Json rels = nullptr) {
  Json r = {{"id", "41"}, {"type", "titles"}, {"attributes", std::move(attrs)}};
  if (!rels.is_null()) r["relationships"] = std::move(rels);
  return r;
}

// Sends one set of attributes through the real mapping with a fixed app, so a case states only the
// attributes under test and reads its field from the returned value.
models::TitleProjectMetadata Map(Json attrs, Json rels = nullptr) {
  return vantyrTitleToProject(Title(std::move(attrs), std::move(rels)), "app-1", "Reader");
}

TEST(RemoteMappingTest, TitleRecordFieldsAndTheirFallbacks) {
  // Both content_type and type are present, and the first must win. The ids inside relationships
  // are a separate source: content_type names the type as an attribute and gives its id as a
  // relationship.
  auto p = Map({{"uuid", "u-41"},
                {"title", "Deep Water"},
                {"subtitle", "A Story"},
                {"status", "Published"},
                {"content", "From content"},
                {"content_type", "Audiobook"},
                {"type", "ignored"},
                {"publishedAt", "2024-03-01"},
                {"series_no", 2},
                {"imprint", "Tide"}},
               {{"content_type", {{"data", {{"id", "ct-9"}}}}}, {"series", {{"data", {{"id", " s1 "}, {"name", "Oceans"}}}}}});
  EXPECT_EQ(p.remote_id, "41");
  EXPECT_EQ(p.remote_uuid, "u-41");
  EXPECT_EQ(p.app_id, "app-1");
  EXPECT_EQ(p.app_name, "Reader");
  EXPECT_EQ(p.title, "Deep Water");
  EXPECT_EQ(p.subtitle, "A Story");
  EXPECT_EQ(p.status, "published");
  EXPECT_EQ(p.description, "From content");
  EXPECT_EQ(p.content_type, "Audiobook");
  EXPECT_EQ(p.content_type_id, "ct-9");
  // A bare date becomes midnight UTC in the full form.
  EXPECT_EQ(p.published_at, "2024-03-01T00:00:00Z");
  EXPECT_EQ(p.series_no, "2");
  ASSERT_TRUE(p.series.has_value());
  // The id keeps its spaces here, while the ids of categories and tags in a later test come out
  // trimmed.
  EXPECT_EQ(*p.series, (TitleReference{.id = " s1 ", .uuid = "", .name = "Oceans"}));
  // Only an attribute that no field reads lands in extra. Neither the fallback names nor the
  // losing type are repeated there.
  EXPECT_EQ(p.extra, (std::map<std::string, std::string>{{"imprint", "Tide"}}));
  EXPECT_EQ(p.preset, "streaming");
  EXPECT_TRUE(p.slug.empty());
  EXPECT_TRUE(p.tracks.empty());

  // A record with no attributes object still maps, with the defaults filled in.
  auto bare = vantyrTitleToProject(Json{{"id", "1"}}, "a", "n");
  EXPECT_EQ(bare.status, "draft");
  EXPECT_EQ(bare.preset, "streaming");
  EXPECT_EQ(bare.app_id, "a");
  EXPECT_TRUE(bare.extra.empty());
  EXPECT_FALSE(bare.series.has_value());

  // A series relationship holding a list names no series.
  EXPECT_FALSE(Map({}, {{"series", {{"data", Json::array({{{"id", "s1"}}})}}}}).series.has_value());
}

// A number must print as whole digits, with no fraction or exponent. An isbn too short to be one
// counts as absent, so "12" lets ean answer, and a boolean is no ISBN at all.
TEST(RemoteMappingTest, ISBNReader) {
  struct Case {
    Json attrs;
    std::string want;
  } cases[] = {
      {{{"isbn", 9780306406157.0}}, "9780306406157"},
      {{{"isbn", "978-0-306-40615-7"}}, "9780306406157"},
      {{{"isbn", "12"}, {"ean", "9780306406157"}}, "9780306406157"},
      {{{"ISBN", true}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Map(c.attrs).isbn, c.want) << c.attrs.dump();
  EXPECT_EQ(extractRemoteISBN(nullptr), "");
}

// A boolean false is an answer and stops the search, but the number 0 is not a flag and lets the
// next name decide. Of the texts tried, "TRUE" and "1" count as true and "yes" does not.
TEST(RemoteMappingTest, FlagsWordCountsAndPresets) {
  struct Flags {
    Json attrs;
    bool want;
  } flags[] = {
      {{{"is_purchasable", "TRUE"}}, true},
      {{{"is_purchasable", 0}, {"isPurchasable", true}}, true},
      {{{"is_purchasable", false}, {"isPurchasable", true}}, false},
      {{{"is_purchasable", "yes"}}, false},
      {{{"isPurchasable", "1"}}, true},
  };
  for (const auto& c : flags) EXPECT_EQ(Map(c.attrs).is_purchasable, c.want) << c.attrs.dump();

  // A count with a thousands comma is not parsed and gives 0. Fractions are cut, so 1234.9 gives
  // 1234, and a negative count passes on to the other name, which may hold its number as text.
  struct Words {
    Json attrs;
    int64_t want;
  } words[] = {
      {{{"word_count", "1,234"}}, 0},
      {{{"wordCount", 1234.9}}, 1234},
      {{{"wordCount", -5}, {"word_count", "300"}}, 300},
      {{{"word_count", 77}}, 77},
  };
  for (const auto& c : words) EXPECT_EQ(Map(c.attrs).word_count, c.want) << c.attrs.dump();

  EXPECT_EQ(Map({{"content_type", "EPUB Book"}}).preset, "document");
  // Records from the platform get "streaming" for an audiobook, where defaultPreset gives
  // "audio-streaming" for the same content type.
  EXPECT_EQ(Map({{"content_type", "Audiobook"}}).preset, "streaming");
  EXPECT_EQ(Map({}).preset, "streaming");
}

TEST(RemoteMappingTest, ReferencesAndPeople) {
  auto p = Map({{"category_ids", Json::array({"7", "9", {{"id", "11"}, {"label", "Noir"}}})}, {"tag_id", " t1 "}},
               {{"categories", {{"data", {{"id", " 7 "}, {"name", "Crime"}}}}}});
  // Relationships come first, then the listed ids. The related " 7 " is trimmed and so equals the
  // listed "7", which leaves one entry that keeps the name Crime. An object inside the list may
  // take its name from label.
  EXPECT_EQ(p.categories, (std::vector<TitleReference>{{.id = "7", .uuid = "", .name = "Crime"},
                                                       {.id = "9", .uuid = "", .name = ""},
                                                       {.id = "11", .uuid = "", .name = "Noir"}}));
  EXPECT_EQ(p.tags, (std::vector<TitleReference>{{.id = "t1", .uuid = "", .name = ""}}));
  EXPECT_EQ(Map({{"category_id", {{"id", 5}, {"label", "X"}}}}).categories.size(), 0u);  // ids are texts
  // A lone object takes its name only from name or title.
  EXPECT_EQ(Map({{"category_id", {{"id", "5"}, {"label", "X"}}}}).categories,
            (std::vector<TitleReference>{{.id = "5", .uuid = "", .name = ""}}));
  EXPECT_TRUE(Map({}).categories.empty());

  auto people = Map({{"person_ids", Json::array({"p2"})}, {"person_id", "p3"}},
                    {{"people", {{"data", Json::array({{{"id", "p1"}, {"name", "Ann"}, {"meta", {{"role", " editor "}}}},
                                                       {{"id", "p1"}, {"name", "Dup"}}})}}}})
                    .people;
  // The first p1 wins over its duplicate, with its role read from meta and trimmed. A person
  // without a role becomes an author, and person_id is not read once person_ids has given someone,
  // so p3 is absent.
  EXPECT_EQ(people, (std::vector<TitlePerson>{{.id = "p1", .uuid = "", .name = "Ann", .role = "editor", .email = ""},
                                              {.id = "p2", .uuid = "", .name = "", .role = "author", .email = ""}}));
}

TEST(RemoteMappingTest, CoversCountOnlyAsWebAddresses) {
  struct Case {
    Json attrs;
    std::string want;
  } cases[] = {
      {{{"image", {{"sizes", {{"150", "https://c/150.jpg"}, {"500", "https://c/500.jpg"}}}}}}, "https://c/500.jpg"},
      {{{"cover_url", ""}, {"image", "https://c/i.jpg"}}, "https://c/i.jpg"},
      {{{"cover_url", "http://c/a.jpg"}, {"cover_image_url", "https://c/b.jpg"}}, "http://c/a.jpg"},
      // Paths and other schemes would name files of this machine.
      {{{"cover_url", "../../etc/passwd"}, {"cover_image_url", "https://c/b.jpg"}}, "https://c/b.jpg"},
      {{{"cover_url", "file:///etc/passwd"}}, ""},
      {{{"image", {{"src", "/etc/hosts"}, {"sizes", {{"300", "https://c/300.jpg"}}}}}}, "https://c/300.jpg"},
      {{{"image", "cover/cover.jpg"}}, ""},
  };
  // An unusable address does not end the search: the next name is tried, and within image a bad
  // src gives way to sizes. With 150 and 500 both on offer, 500 is taken.
  for (const auto& c : cases) EXPECT_EQ(Map(c.attrs).cover_image, c.want) << c.attrs.dump();
}

// Names are tried in order and blank text counts as missing, so {"e", "d"} reaches "x". Zero is a
// value and prints as "0", a boolean is not text, and 1e20 prints in digits without an exponent.
TEST(RemoteMappingTest, AttributeReaderPrintsNumbersPlainly) {
  Json attrs = {{"a", 12}, {"b", 12.5}, {"c", 0}, {"d", "  x "}, {"e", "  "}, {"f", 1e20}, {"g", true}};
  EXPECT_EQ(remoteAttrString(attrs, {"a"}), "12");
  EXPECT_EQ(remoteAttrString(attrs, {"b"}), "12.5");
  EXPECT_EQ(remoteAttrString(attrs, {"c"}), "0");
  EXPECT_EQ(remoteAttrString(attrs, {"e", "d"}), "x");
  EXPECT_EQ(remoteAttrString(attrs, {"f"}), "100000000000000000000");
  EXPECT_EQ(remoteAttrString(attrs, {"g", "missing"}), "");
}

TEST(RemoteMappingTest, ChapterRecordsToTracks) {
  std::vector<Json> records = {
      {{"id", "c2"}, {"type", "chapters"}, {"attributes", {{"order", 2.9}, {"title", "Third"}, {"duration", "61.5"}}}},
      {{"id", "m1"}, {"type", "media"}, {"attributes", {{"order", 0}, {"hls_url", "https://c/x.M3U8"}, {"page_count", 0}}}},
      {{"id", "c3"},
       {"type", "chapters"},
       {"attributes", {{"order", 1}, {"media_type", "chapter"}, {"format", "EPUB3"}, {"duration", 12}}},
       {"relationships", {{"media", {{"data", {{"id", "md-3"}}}}}}}},
      {{"id", "c4"}, {"type", "chapters"}},
  };
  // The input order is c2, m1, c3, c4, and the result is sorted by order. Orders count from zero
  // and chapter numbers from one: 0, 1 and 2.9 give 1, 2 and 3, and c4, which states none, comes
  // last as 4.
  auto tracks = remoteItemsToTracks(records);
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0].chapter_number, 1);
  EXPECT_EQ(tracks[1].chapter_number, 2);
  EXPECT_EQ(tracks[2].chapter_number, 3);
  EXPECT_EQ(tracks[3].chapter_number, 4);

  // A media record is its own medium, so its id fills both remote ids. A page count of zero is
  // kept because it was stated.
  const auto& media = tracks[0];
  EXPECT_EQ(media.remote_chapter_id, "m1");
  EXPECT_EQ(media.remote_media_id, "m1");
  EXPECT_EQ(media.upload_status, "completed");
  EXPECT_EQ(media.title, "Chapter 1");
  EXPECT_EQ(media.metadata, (std::map<std::string, std::string>{{"delivery_format", "hls"},
                                                                {"page_count", "0"},
                                                                {"remote_playback_url", "https://c/x.M3U8"}}));

  // The media type "chapter" does not decide the kind; the EPUB format makes this a document, for
  // which transcoding and analysis are skipped. Its media id comes from the relationship.
  const auto& doc = tracks[1];
  EXPECT_EQ(doc.media_type, "document");
  EXPECT_EQ(doc.transcode_status, "skipped");
  EXPECT_EQ(doc.analyze_status, "skipped");
  EXPECT_EQ(doc.remote_media_id, "md-3");
  EXPECT_EQ(doc.duration, 12);
  EXPECT_EQ(doc.metadata.at("format"), "EPUB3");

  // With no type stated a new title's track is taken as video. The duration arrives as text and is
  // parsed.
  const auto& third = tracks[2];
  EXPECT_EQ(third.title, "Third");
  EXPECT_EQ(third.media_type, "video");
  EXPECT_EQ(third.transcode_status, "completed");
  EXPECT_EQ(third.analyze_status, "pending");
  EXPECT_EQ(third.upload_status, "pending");
  EXPECT_EQ(third.duration, 61.5);
  EXPECT_TRUE(third.metadata.empty());

  EXPECT_EQ(tracks[3].title, "Chapter 4");
  // Local ids are new UUIDs rather than the remote ids, and one creation time is shared by the
  // whole batch.
  for (const auto& t : tracks) {
    EXPECT_TRUE(files::IsCanonicalUUID(t.id)) << t.id;
    EXPECT_EQ(t.created_at, tracks[0].created_at);
  }

  // For a merge into existing tracks an unstated type stays empty; a stated
  // one is read as it is for a new title.
  std::vector<std::string> merged;
  for (const auto& t : remoteItemsToTracks(records, UnstatedMediaType::kEmpty)) merged.push_back(t.media_type);
  // In sorted order these are m1, c3, c2 and c4; only c3 has a format that settles its type.
  EXPECT_EQ(merged, (std::vector<std::string>{"", "document", "", ""}));
}

}  // namespace
}  // namespace tidemill::titles
