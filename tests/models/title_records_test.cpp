/*
 * Pins the JSON form of the title, queue and remote records by comparing what they write with
 * literal text, then reads text back and checks what survives. A test builds a record by hand or
 * through a helper such as NewProject or Filled, writes it with json::ToFileText for indented text
 * or json::ToText for compact text, and often parses it again with json::FromText. Because whole
 * strings are compared, a change in key order, in escaping, or in which empty fields are left out
 * makes a test fail. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "models/queue.h"
#include "models/remote.h"
#include "models/title.h"

namespace tidemill::models {
namespace {

// Parses a time for use in a record. A text that doesn't parse marks the test as failed and yields
// a default Time, since the ASSERT macros can't be used in a function that returns a value.
Time At(const char* text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// Collects the keys in the order the object holds them, without sorting, so that tests can compare
// the written order with a plain list.
std::vector<std::string> KeysOf(const json::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// A project that has never been synced: no remote ids, no synced_at, no tracks. It is returned by
// value, so each test can change its own copy.
TitleProjectMetadata NewProject() {
  TitleProjectMetadata p{.id = "4f3c1a52-7d7e-4b8e-9d0a-0c2b6f1e9a11", .slug = "the-tide", .app_id = "12",
                         .title = "The Tide <Vol. 1> & Co"};
  p.status = "draft";
  p.people = {TitlePerson{.name = "Ann Lee", .role = "author"}};
  p.categories = {TitleReference{.name = "Fiction"}};
  // Nine fractional digits and an offset that isn't UTC: rounding the time or moving it to UTC
  // would change the text compared later.
  p.created_at = At("2024-05-01T10:00:00.123456789+02:00");
  p.updated_at = At("2024-05-01T10:00:01+02:00");
  return p;
}

// Shows which keys a fresh project has in its file. Flags are written even when false, while
// remote_id, series, tracks, synced_at and extra have no key at all because nothing was set.
TEST(MetadataJson, NewProjectFileForm) {
  const std::string want = R"({
  "id": "4f3c1a52-7d7e-4b8e-9d0a-0c2b6f1e9a11",
  "slug": "the-tide",
  "app_id": "12",
  "title": "The Tide \u003cVol. 1\u003e \u0026 Co",
  "status": "draft",
  "is_purchasable": false,
  "is_subscription": false,
  "categories": [
    {
      "name": "Fiction"
    }
  ],
  "people": [
    {
      "name": "Ann Lee",
      "role": "author"
    }
  ],
  "upload_on_transcode": false,
  "created_at": "2024-05-01T10:00:00.123456789+02:00",
  "updated_at": "2024-05-01T10:00:01+02:00"
})";
  EXPECT_EQ(json::ToFileText(NewProject()), want);

  // Reads the literal and not the text just written, so the reader is tested on known input even
  // if the comparison above failed.
  auto back = json::FromText<TitleProjectMetadata>(want);
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(back->title, "The Tide <Vol. 1> & Co");
  // A missing key is no error: the optional stays without a value and the list stays empty.
  EXPECT_FALSE(back->synced_at.has_value());
  EXPECT_TRUE(back->tracks.empty());
  // Loading and saving without an edit must leave the file the same, byte for byte.
  EXPECT_EQ(json::ToFileText(*back), want);
}

// Sets the optional parts that NewProject leaves out, so their keys appear and their places among
// the others can be checked.
TEST(MetadataJson, SyncedProjectWithTrackRoundTrips) {
  TitleProjectMetadata p = NewProject();
  p.remote_id = "981";
  p.remote_uuid = "9a0c7f44-2d8b-4b5e-a1c3-55e0d2b7c6f0";
  p.is_purchasable = true;
  p.upload_on_transcode = true;
  p.series = TitleReference{.id = "77", .name = "Tides"};
  p.series_no = "1";
  p.people.push_back(TitlePerson{.id = "5", .uuid = "u5", .name = "Bo", .role = "narrator", .email = "bo@x.test"});
  // Only the id is set, so the entry is written as {"id":"local:other-title"} with no name key.
  p.recommendations = {TitleReference{.id = "local:other-title"}};
  p.synced_at = At("2024-05-02T08:30:00Z");
  p.extra = {{"publisher", "Tidemill"}, {"imprint", "Low Water"}};
  TitleTrack t{.id = "0d1f9a3e-6b2c-4c8d-8e7f-1a2b3c4d5e6f", .chapter_number = 1, .title = "Chapter One"};
  t.source_path = "tracks/0d1f9a3e-6b2c-4c8d-8e7f-1a2b3c4d5e6f/source.mp3";
  t.media_type = "audio";
  t.duration = 61.5;
  // The keys go in as delivery_format, captions_status and come out sorted, with captions_status
  // first, in the track text below.
  t.metadata = {{"delivery_format", "hls"}, {"captions_status", "completed"}};
  t.transcode_status = "completed";
  t.upload_status = "queued";
  // An empty analyze_status set here still gets a key, "analyze_status":"", in the expected track
  // text.
  t.analyze_status = "";
  t.job_id = "c1";
  t.created_at = At("2024-05-01T10:00:00Z");
  t.updated_at = At("2024-05-01T10:05:00Z");
  p.tracks = {t};

  const std::string text = json::ToFileText(p);
  auto j = json::Parse(text);
  ASSERT_TRUE(j.has_value());
  // The full list is compared, so an extra key fails as surely as a missing or moved one.
  // word_count isn't set and therefore has no key here.
  EXPECT_EQ(KeysOf(*j), (std::vector<std::string>{
                            "id", "slug", "remote_id", "remote_uuid", "app_id", "title", "status", "is_purchasable",
                            "is_subscription", "categories", "series", "series_no", "people", "recommendations",
                            "upload_on_transcode", "tracks", "created_at", "updated_at", "synced_at", "extra"}));
  // The track is taken out of the parsed file and printed compactly, which checks its key order
  // without the indentation of the file form.
  EXPECT_EQ(json::Dump((*j)["tracks"][0]),
            R"({"id":"0d1f9a3e-6b2c-4c8d-8e7f-1a2b3c4d5e6f","chapter_number":1,"title":"Chapter One",)"
            R"("source_path":"tracks/0d1f9a3e-6b2c-4c8d-8e7f-1a2b3c4d5e6f/source.mp3","media_type":"audio",)"
            R"("duration":61.5,"metadata":{"captions_status":"completed","delivery_format":"hls"},)"
            R"("transcode_status":"completed","upload_status":"queued","analyze_status":"","job_id":"c1",)"
            R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:05:00Z"})");
  // With id, uuid and email set, all three are written around name and role; the author at index 0
  // has only the last two.
  EXPECT_EQ(json::Dump((*j)["people"][1]), R"({"id":"5","uuid":"u5","name":"Bo","role":"narrator","email":"bo@x.test"})");
  EXPECT_EQ(json::Dump((*j)["recommendations"]), R"([{"id":"local:other-title"}])");
  EXPECT_EQ((*j)["synced_at"], "2024-05-02T08:30:00Z");

  // Comparing the second writing with the first covers every written field at once, without a
  // check for each.
  auto back = json::FromText<TitleProjectMetadata>(text);
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(json::ToFileText(*back), text);
}

// Covers what the reader tolerates: unknown keys are skipped at any level, and null counts as if
// the key were missing, whether the field is a text, a flag, a list, a map or an optional.
TEST(MetadataJson, HandWrittenFileWithUnknownKeysAndNulls) {
  auto p = json::FromText<TitleProjectMetadata>(R"({
    "id": "p1", "slug": "s", "title": "T", "legacy_field": {"deep": [1, 2]},
    "remote_id": null, "tracks": null, "series": null, "synced_at": null, "extra": null,
    "people": [{"name": "Ann", "role": null, "ids": [1]}],
    "is_purchasable": null, "word_count": 120,
    "categories": [{"id": "3", "uuid": null, "name": "Poetry", "slug": "poetry"}]
  })");
  ASSERT_TRUE(p.has_value()) << p.error().what();
  EXPECT_EQ(p->remote_id, "");
  EXPECT_TRUE(p->tracks.empty());
  EXPECT_FALSE(p->series.has_value());
  EXPECT_FALSE(p->synced_at.has_value());
  // created_at isn't in the input, so it stays the zero time, which is written as
  // 0001-01-01T00:00:00Z and not left out.
  EXPECT_TRUE(p->created_at.IsZero());
  EXPECT_FALSE(p->is_purchasable);
  EXPECT_EQ(p->word_count, 120);
  ASSERT_EQ(p->people.size(), 1u);
  // A null role reads as an empty text. Unlike the optional keys, role is written even when empty,
  // so null turns into "" on the next save.
  EXPECT_EQ(p->people[0].role, "");
  EXPECT_EQ(json::ToText(p->people[0]), R"({"name":"Ann","role":""})");
  // The null uuid loses its key and the unknown slug is dropped; only id and name remain.
  EXPECT_EQ(json::ToText(p->categories), R"([{"id":"3","name":"Poetry"}])");
  // Saving doesn't keep unknown keys: legacy_field is gone. Nor is the set of keys the same as in
  // the input, since app_id was missing and is now written as "", while the empty status gets no
  // key.
  EXPECT_EQ(json::ToText(*p),
            R"({"id":"p1","slug":"s","app_id":"","title":"T","word_count":120,"is_purchasable":false,)"
            R"("is_subscription":false,"categories":[{"id":"3","name":"Poetry"}],"people":[{"name":"Ann","role":""}],)"
            R"("upload_on_transcode":false,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

// Null is accepted but a value of the wrong type is not, and one such value deep in a track or a
// person fails the whole read. Nothing is converted: "3" doesn't become 3, and 2.5 isn't cut to 2.
TEST(MetadataJson, WrongTypesFail) {
  // Each text has a single wrong value and no other keys, so it also relies on missing keys being
  // allowed; otherwise it could fail for another reason.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"text chapter number", R"({"tracks":[{"chapter_number":"3"}]})"},
      {"fractional chapter number", R"({"tracks":[{"chapter_number":2.5}]})"},
      {"text flag", R"({"is_purchasable":"true"})"},
      {"number as synced time", R"({"synced_at":5})"},
      {"series as a list", R"({"series":[]})"},
      {"number in extra", R"({"extra":{"language":1}})"},
      {"person as text", R"({"people":["Ann"]})"},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(json::FromText<TitleProjectMetadata>(text).has_value()) << what;
  }
}

// An empty queue has no items key, not even an empty list. updated_at is written in any case, as
// the zero time if it was never set.
TEST(QueueFileJson, EmptyQueueHoldsOnlyUpdatedAt) {
  PersistentQueue q;
  q.updated_at = At("2024-05-01T10:00:00.5+02:00");
  // The fraction keeps its one digit: .5 is not padded to .500.
  EXPECT_EQ(json::ToFileText(q), "{\n  \"updated_at\": \"2024-05-01T10:00:00.5+02:00\"\n}");
  EXPECT_EQ(json::ToFileText(CaptionPersistentQueue{}), "{\n  \"updated_at\": \"0001-01-01T00:00:00Z\"\n}");
}

// A waiting item shows progress as 0, but has no keys for the error, the current operation, the
// file counts or the start and end times.
TEST(QueueFileJson, PendingItemInFile) {
  UploadPersistentQueue q;
  UploadQueueItem item;
  item.id = "i1";
  item.title_slug = "s";
  item.track_id = "t1";
  item.status = kQueuePending;
  item.created_at = At("2024-05-01T10:00:00Z");
  item.updated_at = item.created_at;
  q.items = {item};
  q.updated_at = item.created_at;
  EXPECT_EQ(json::ToFileText(q), R"({
  "items": [
    {
      "id": "i1",
      "title_slug": "s",
      "track_id": "t1",
      "status": "pending",
      "progress": 0,
      "created_at": "2024-05-01T10:00:00Z",
      "updated_at": "2024-05-01T10:00:00Z"
    }
  ],
  "updated_at": "2024-05-01T10:00:00Z"
})");
  // The missing started_at key must come back as no value and not as the zero time, so that an
  // item that hasn't started can be told from one that has.
  auto back = json::FromText<UploadPersistentQueue>(json::ToFileText(q));
  ASSERT_TRUE(back.has_value()) << back.error().what();
  ASSERT_EQ(back->items.size(), 1u);
  EXPECT_FALSE(back->items[0].started_at.has_value());
}

// Every field filled, so that every key shows and its position is checked.
template <class Item>
Item Filled() {
  Item it;
  it.id = "i";
  it.title_slug = "s";
  it.track_id = "t";
  it.status = kQueueProcessing;
  it.progress = 50;
  it.current_operation = "op";
  it.error = "e";
  it.created_at = At("2024-05-01T10:00:00Z");
  it.updated_at = it.created_at;
  it.started_at = it.created_at;
  it.completed_at = it.created_at;
  // The condition depends on Item, so for a kind without the member it is false and the assignment
  // is dropped instead of failing to compile. A new field that is written only when set must be
  // added here too, or the key lists won't show it.
  if constexpr (requires { it.preset; }) it.preset = "p";
  if constexpr (requires { it.upload_after; }) it.upload_after = true;
  if constexpr (requires { it.job_id; }) it.job_id = "j";
  if constexpr (requires { it.current_file; }) it.current_file = "f";
  if constexpr (requires { it.current_quality; }) it.current_quality = "q";
  // One and two differ, so swapped counts would show in the expected text.
  if constexpr (requires { it.uploaded_files; }) it.uploaded_files = 1;
  if constexpr (requires { it.total_files; }) it.total_files = 2;
  if constexpr (requires { it.languages; }) it.languages = {"en", "fr"};
  return it;
}

// The kinds share most keys but not their places: job_id follows progress in a transcode item and
// comes before status in an upload item. Each kind therefore has its own list.
TEST(QueueItemJson, FieldOrderOfEachKind) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(KeysOf(json::ToJson(Filled<TranscodeQueueItem>())),
            (Keys{"id", "title_slug", "track_id", "preset", "upload_after", "status", "progress", "job_id",
                  "current_operation", "current_file", "current_quality", "error", "created_at", "updated_at",
                  "started_at", "completed_at"}));
  EXPECT_EQ(KeysOf(json::ToJson(Filled<UploadQueueItem>())),
            (Keys{"id", "title_slug", "track_id", "job_id", "status", "progress", "current_operation",
                  "uploaded_files", "total_files", "error", "created_at", "updated_at", "started_at",
                  "completed_at"}));
  EXPECT_EQ(KeysOf(json::ToJson(Filled<AnalyzeQueueItem>())),
            (Keys{"id", "title_slug", "track_id", "status", "progress", "current_operation", "error", "created_at",
                  "updated_at", "started_at", "completed_at"}));
  EXPECT_EQ(KeysOf(json::ToJson(Filled<CaptionQueueItem>())),
            (Keys{"id", "title_slug", "track_id", "languages", "status", "progress", "current_operation", "error",
                  "created_at", "updated_at", "started_at", "completed_at"}));
}

// The exact text of a filled item of each kind: what the queue files and the
// queue answers hold, and what a stored file must read back to.
TEST(QueueItemJson, FilledItemTextOfEachKind) {
  // text is the item as first written, back is the same item after a read and a second write.
  struct Case {
    const char* kind;
    std::string text;
    std::string back;
    const char* want;
  };
  // Writes an item, reads it as the same type through decltype and writes it again. If the read
  // fails, the second text is empty, so the later comparison fails without touching a missing
  // value.
  auto round = [](auto item) {
    auto back = json::FromText<decltype(item)>(json::ToText(item));
    EXPECT_TRUE(back.has_value());
    return std::pair{json::ToText(item), back ? json::ToText(*back) : std::string()};
  };
  auto [transcode, transcode_back] = round(Filled<TranscodeQueueItem>());
  auto [upload, upload_back] = round(Filled<UploadQueueItem>());
  auto [analyze, analyze_back] = round(Filled<AnalyzeQueueItem>());
  auto [caption, caption_back] = round(Filled<CaptionQueueItem>());
  const Case cases[] = {
      {"transcode", transcode, transcode_back,
       R"({"id":"i","title_slug":"s","track_id":"t","preset":"p","upload_after":true,"status":"processing",)"
       R"("progress":50,"job_id":"j","current_operation":"op","current_file":"f","current_quality":"q","error":"e",)"
       R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z","started_at":"2024-05-01T10:00:00Z",)"
       R"("completed_at":"2024-05-01T10:00:00Z"})"},
      {"upload", upload, upload_back,
       R"({"id":"i","title_slug":"s","track_id":"t","job_id":"j","status":"processing","progress":50,)"
       R"("current_operation":"op","uploaded_files":1,"total_files":2,"error":"e",)"
       R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z","started_at":"2024-05-01T10:00:00Z",)"
       R"("completed_at":"2024-05-01T10:00:00Z"})"},
      {"analyze", analyze, analyze_back,
       R"({"id":"i","title_slug":"s","track_id":"t","status":"processing","progress":50,"current_operation":"op",)"
       R"("error":"e",)"
       R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z","started_at":"2024-05-01T10:00:00Z",)"
       R"("completed_at":"2024-05-01T10:00:00Z"})"},
      {"caption", caption, caption_back,
       R"({"id":"i","title_slug":"s","track_id":"t","languages":["en","fr"],"status":"processing","progress":50,)"
       R"("current_operation":"op","error":"e",)"
       R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z","started_at":"2024-05-01T10:00:00Z",)"
       R"("completed_at":"2024-05-01T10:00:00Z"})"},
  };
  // If only the second check fails, writing is right and the fault lies in reading: a field that
  // was dropped or changed on the way in.
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.want) << c.kind;
    EXPECT_EQ(c.back, c.want) << c.kind;
  }
}

// Shows which keys don't depend on content. A false upload_after and a progress of 0 are written,
// while preset, job_id and an empty list of languages are left out.
TEST(QueueItemJson, EmptyItemsKeepOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(json::ToText(TranscodeQueueItem{}),
            R"({"id":"","title_slug":"","track_id":"","upload_after":false,"status":"","progress":0,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(json::ToText(CaptionQueueItem{}),
            R"({"id":"","title_slug":"","track_id":"","status":"","progress":0,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

// The status is not checked against the known values on reading, so code that uses a loaded item
// must expect any text there. The unknown keys priority and version are skipped.
TEST(QueueItemJson, HandWrittenFileReadsAsStored) {
  auto q = json::FromText<CaptionPersistentQueue>(R"({
    "items": [{"id": "c1", "status": "Weird", "languages": null, "started_at": null,
               "completed_at": "2024-05-01T10:00:00+02:00", "priority": 5}],
    "updated_at": "2024-05-01T10:00:00Z", "version": 2})");
  ASSERT_TRUE(q.has_value()) << q.error().what();
  ASSERT_EQ(q->items.size(), 1u);
  const auto& item = q->items[0];
  EXPECT_EQ(item.status, "Weird");  // taken as it stands
  EXPECT_TRUE(item.languages.empty());
  EXPECT_FALSE(item.started_at.has_value());
  ASSERT_TRUE(item.completed_at.has_value());
  // The offset is kept as written: 10:00+02:00 doesn't turn into 08:00Z.
  EXPECT_EQ(item.completed_at->Format(), "2024-05-01T10:00:00+02:00");

  // Null languages were accepted above, but a single text isn't wrapped into a list, a fractional
  // count isn't cut down, and an object doesn't pass for the list of items.
  EXPECT_FALSE(json::FromText<CaptionPersistentQueue>(R"({"items":[{"languages":"en"}]})").has_value());
  EXPECT_FALSE(json::FromText<UploadPersistentQueue>(R"({"items":[{"total_files":1.5}]})").has_value());
  EXPECT_FALSE(json::FromText<PersistentQueue>(R"({"items":{}})").has_value());
}

// The counters in these answers are written even at zero, unlike uploaded_files and total_files in
// a queue item, so a reader finds every count present.
TEST(QueueAnswersJson, SummariesCountsAndActivity) {
  EXPECT_EQ(json::ToText(TitleQueueSummary{.slug = "s", .title = "T"}),
            R"({"slug":"s","title":"T","track_count":0,"transcode_pending":0,"transcode_active":0,)"
            R"("transcode_done":0,"transcode_failed":0,"upload_pending":0,"upload_active":0,"upload_done":0,)"
            R"("upload_failed":0,"transcode_progress":0,"upload_progress":0})");
  EXPECT_EQ(json::ToText(BulkRetryResult{}), R"({"transcode":0,"upload":0,"analyze":0})");
  EXPECT_EQ(json::ToText(ReconcileQueuesResult{.upload_requeued = 2}),
            R"({"transcode_requeued":0,"upload_requeued":2,"analyze_requeued":0})");

  // Progress, job_id and detail aren't set, so the first text has no keys for them; the unset
  // timestamp is still written as the zero time.
  TrackActivityEntry line{.id = "s:t:transcode", .title_slug = "s", .title_name = "T", .track_id = "t",
                          .track_title = "One", .chapter_number = 1, .event_type = "transcode",
                          .status = "queued", .source = "track"};
  EXPECT_EQ(json::ToText(line),
            R"({"id":"s:t:transcode","title_slug":"s","title_name":"T","track_id":"t","track_title":"One",)"
            R"("chapter_number":1,"event_type":"transcode","status":"queued","source":"track",)"
            R"("timestamp":"0001-01-01T00:00:00Z"})");
  // Once set, the three values must appear between status and source. Only that stretch of the
  // text is searched for, as the rest was compared above.
  line.progress = 12.5;
  line.job_id = "j";
  line.detail = "720p";
  EXPECT_NE(json::ToText(line).find(R"("status":"queued","progress":12.5,"job_id":"j","detail":"720p","source")"),
            std::string::npos);
}

// An empty page writes data as [], whereas an empty queue leaves out its items.
TEST(RemoteJson, TitleSearchPageAndItems) {
  EXPECT_EQ(json::ToText(RemoteTitlesResponse{.page = 1, .per_page = 20, .total_pages = 1}),
            R"({"data":[],"page":1,"per_page":20,"total":0,"total_pages":1})");

  // The attributes arrive as title, isbn13, app_id and leave sorted. The number is too large for
  // 32 bits and must stay an integer, and the null app_id stays a null entry instead of vanishing.
  // The empty relationships and the unknown links and meta are not written.
  auto page = json::FromText<RemoteTitlesResponse>(
      R"({"data":[{"id":"7","type":"titles","attributes":{"title":"A<B","isbn13":9780000000002,"app_id":null},)"
      R"("relationships":{}, "links":{"self":"x"}}],"page":1,"per_page":1,"total":1,"total_pages":1,"meta":{}})");
  ASSERT_TRUE(page.has_value()) << page.error().what();
  ASSERT_EQ(page->data.size(), 1u);
  EXPECT_TRUE(page->data[0].attributes.at("app_id").is_null());
  EXPECT_EQ(json::ToText(page->data[0]),
            R"({"id":"7","type":"titles","attributes":{"app_id":null,"isbn13":9780000000002,"title":"A\u003cB"}})");
  // No attributes are an empty map, never null.
  EXPECT_EQ(json::ToText(RemoteTitleItem{.id = "8"}), R"({"id":"8","attributes":{}})");
  // Nested maps inside attributes and relationships are sorted too.
  auto item = json::FromText<RemoteTitleItem>(
      R"({"id":"9","attributes":{"meta":{"z":1,"a":[{"y":2,"b":3}]}},"relationships":{"x":{"data":{"type":"t","id":"1"}}}})");
  ASSERT_TRUE(item.has_value()) << item.error().what();
  // The sorting passes through the list to the object inside it: {"y":2,"b":3} becomes
  // {"b":3,"y":2}. No type was given, so it has no key.
  EXPECT_EQ(json::ToText(*item), R"({"id":"9","attributes":{"meta":{"a":[{"b":3,"y":2}],"z":1}},)"
                                  R"("relationships":{"x":{"data":{"id":"1","type":"t"}}}})");
}

TEST(RemoteJson, TitleLookupNeverCarriesTheAbsentMarker) {
  // The text forms of a record without title and type attributes.
  VantyrTitleResponse r = MakeVantyrTitleResponse("981", "9a0c7f44", "<nil>", "<nil>");
  // Both markers become empty texts, and the keys title and type are still written, so a reader
  // finds them even when the record lacked the attributes.
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.type, "");
  EXPECT_EQ(json::ToText(r), R"({"id":"981","uuid":"9a0c7f44","title":"","type":""})");
  EXPECT_EQ(MakeVantyrTitleResponse("1", "u", " <nil>", "book").title, " <nil>");  // only the exact marker
}

// For ids, surrounding white space is ignored before the check, so " <nil>\n" counts as missing.
// The title text in the test above is stricter and keeps " <nil>" as it is.
TEST(RemoteIds, AbsentMarkerCountsAsNoId) {
  struct Case {
    const char* id;
    bool missing;
  };
  // Only blank text and the marker itself are missing: "0" is an id, and so are "nil" without
  // brackets and "<nil>x".
  const std::vector<Case> cases = {
      {"", true},      {"   ", true},   {"<nil>", true}, {" <nil>\n", true},
      {"42", false},   {"0", false},    {"nil", false},  {"<nil>x", false},
      {"9a0c7f44-2d8b-4b5e-a1c3-55e0d2b7c6f0", false},
  };
  // The quotes around the id make blank ones visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(IsMissingPlatformID(c.id), c.missing) << "'" << c.id << "'";
  EXPECT_EQ(PlatformText("<nil>"), "");
  EXPECT_EQ(PlatformText("Title"), "Title");
}

}  // namespace
}  // namespace tidemill::models
