/*
 * Pins the exact JSON text that the job, export and transcode records write, and what they accept
 * when read back. Most tests fill a record, turn it into text with ToText or ToFileText and
 * compare the whole string, so the order of keys, the escapes and the choice between an omitted
 * and an empty value are all part of the contract. The reading tests go the other way with
 * FromText, through nulls, unknown keys and wrong types. Two further themes cross the records: the
 * auth_token entry of the metadata is never written, and YamlFields may name keys differently from
 * the JSON.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "models/job.h"

namespace tidemill::models {
namespace {

// The text of a Time that was never set. Records write it out and do not drop the key.
constexpr const char* kZero = "0001-01-01T00:00:00Z";

// Parses a time literal for the tests. ASSERT macros need a function that returns void, so a bad
// literal is recorded with EXPECT and the zero time is returned in its place, which lets the test
// run on to its own comparison.
Time At(const char* text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// Collects the keys a record's YAML description would write, in order.
struct KeyCollector {
  std::vector<std::string> keys;
  // A template, because YamlFields passes fields of different types to the same visitor.
  template <class T>
  void operator()(std::string_view key, const T& value, unsigned rule = json::kAlways) {
    // The rule is a set of bits: a key is skipped only if kOmitEmpty is set and the value is
    // empty. A field given without a rule is always collected.
    if ((rule & json::kOmitEmpty) && json::IsEmptyValue(value)) return;
    keys.emplace_back(key);
  }
};

TEST(JobStatusJson, UnstartedJobWritesZeroTimesAndKeepsProgress) {
  JobStatus s{.id = "j1", .status = "pending"};
  // Both the +02:00 offset and the short fraction .25 must come back as they were given, neither
  // converted to UTC nor padded with zeros.
  s.created_at = At("2024-05-01T10:00:00.25+02:00");
  s.updated_at = s.created_at;
  EXPECT_EQ(json::ToText(s),
            std::string(R"({"id":"j1","status":"pending","progress":0,)") +
                R"("created_at":"2024-05-01T10:00:00.25+02:00","updated_at":"2024-05-01T10:00:00.25+02:00",)" +
                R"("started_at":")" + kZero + R"(","completed_at":")" + kZero + R"("})");
}

TEST(JobStatusJson, UploadFieldsAppearOnlyWhenSet) {
  // With all the optional fields filled, this fixes where each key stands. The four time keys
  // appear in any case, here with the zero time.
  JobStatus s{.id = "j2", .status = "uploading", .progress = 100, .error = "boom"};
  s.current_file = "/out/720p.mp4";
  s.current_quality = "720p";
  s.current_operation = "Uploading";
  s.preset = "good";
  s.file_name = "in.mov";
  s.upload_status = "uploading";
  s.upload_progress = 37.5;
  s.uploaded_files = 3;
  s.total_files = 8;
  s.upload_error = "retrying";
  EXPECT_EQ(json::ToText(s),
            std::string(R"({"id":"j2","status":"uploading","progress":100,"error":"boom",)") +
                R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)" +
                R"("started_at":"0001-01-01T00:00:00Z","completed_at":"0001-01-01T00:00:00Z",)" +
                R"("current_file":"/out/720p.mp4","current_quality":"720p","current_operation":"Uploading",)" +
                R"("preset":"good","file_name":"in.mov","upload_status":"uploading","upload_progress":37.5,)" +
                R"("uploaded_files":3,"total_files":8,"upload_error":"retrying"})");
}

TEST(TranscodeResponseJson, NewJobAnswerIsExactlyFiveKeys) {
  TranscodeResponse r{.id = "0b6f1f0e-8d1c-4f65-9a3e-2f4b7a1c9d10", .status = "pending"};
  r.created_at = At("2024-05-01T08:00:00Z");
  // One nanosecond past the second: the fraction must keep all nine digits.
  r.updated_at = At("2024-05-01T08:00:00.000000001Z");
  EXPECT_EQ(json::ToText(r),
            R"({"id":"0b6f1f0e-8d1c-4f65-9a3e-2f4b7a1c9d10","status":"pending","progress":0,)"
            R"("created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00.000000001Z"})");
}

TEST(MediaMetadataJson, ProbeResultAlwaysListsStreamsAndNoCustom) {
  // The unset numbers and texts still appear, as 0 and "", and the empty stream list appears as
  // []. The custom map is the one field that is left out.
  MediaMetadata m{.duration = 12.5, .width = 1280, .height = 720, .video_codec = "h264", .audio_codec = "aac"};
  EXPECT_EQ(json::ToText(m),
            R"({"duration":12.5,"width":1280,"height":720,"frame_rate":0,"video_codec":"h264","audio_codec":"aac",)"
            R"("video_bitrate":"","audio_bitrate":"","file_size":0,"format":"","streams":[]})");

  // A stream read back keeps its optional keys out when empty.
  auto back = json::FromText<MediaMetadata>(R"({"streams":[{"index":1,"codec":"aac","type":"audio"}],"custom":null})");
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(back.has_value()) << back.error().what();
  ASSERT_EQ(back->streams.size(), 1u);
  EXPECT_EQ(json::ToText(back->streams[0]), R"({"index":1,"codec":"aac","type":"audio"})");
}

TEST(ExportStatsJson, EmptyLogGivesEmptyObjectsAndZeroTime) {
  // Empty maps are written as {} and not as null, and the success rate of no exports is a plain 0.
  EXPECT_EQ(json::ToText(FileExportStats{}),
            R"({"total_files":0,"total_size":0,"total_duration":0,"formats":{},"qualities":{},)"
            R"("last_exported":"0001-01-01T00:00:00Z","success_rate":0})");

  FileExportStats s{.total_files = 3, .total_size = 4096, .total_duration = 90.5};
  // Given with "mp4" first, yet written with "hls" first: map keys come out in sorted order,
  // whatever the order of insertion.
  s.formats = {{"mp4", 1}, {"hls", 2}};
  s.qualities = {{"720p", 2}, {"480p", 1}};
  s.last_exported = At("2024-05-01T10:00:00+02:00");
  // The number must keep all its digits, neither rounded nor extended.
  s.success_rate = 66.66666666666667;
  EXPECT_EQ(json::ToText(s),
            R"({"total_files":3,"total_size":4096,"total_duration":90.5,"formats":{"hls":2,"mp4":1},)"
            R"("qualities":{"480p":1,"720p":2},"last_exported":"2024-05-01T10:00:00+02:00",)"
            R"("success_rate":66.66666666666667})");
}

TEST(ExportLogsResponseJson, EmptyPageListsNoLogsAsEmptyArray) {
  // The logs are left unset on purpose; a reader of the page gets [] to loop over, not null.
  ExportLogsResponse page{.page = 1, .per_page = 20};
  EXPECT_EQ(json::ToText(page), R"({"logs":[],"total":0,"page":1,"per_page":20,"total_pages":0})");
}

TEST(ExportLogJson, FileFormOfAnEntryNotYetUploaded) {
  ExportLog e{.id = "e1", .job_id = "j1", .input_path = "/in/a&b.mov", .output_path = "/out/j1/720p/playlist.m3u8",
              .format = "hls", .quality = "720p", .size = 2048, .duration = 61.25, .status = "exported"};
  e.created_at = At("2024-05-01T10:00:00.5+02:00");
  e.exported_at = e.created_at;
  e.processing_started_at = At("2024-05-01T09:59:00+02:00");
  e.processing_ended_at = e.created_at;
  // Matches the two times above: from 09:59:00 to 10:00:00.5 is 60.5 seconds.
  e.processing_duration = 60.5;
  e.metadata = {{"preset", "streaming"}, {"job_id", "j1"}, {"format", "hls"}};
  std::vector<ExportLog> file{e};
  // The file form is indented by two spaces a level, with one key to a line and no line break
  // after the closing bracket.
  EXPECT_EQ(json::ToFileText(file), R"([
  {
    "id": "e1",
    "job_id": "j1",
    "input_path": "/in/a\u0026b.mov",
    "output_path": "/out/j1/720p/playlist.m3u8",
    "format": "hls",
    "quality": "720p",
    "size": 2048,
    "duration": 61.25,
    "checksum": "",
    "status": "exported",
    "created_at": "2024-05-01T10:00:00.5+02:00",
    "exported_at": "2024-05-01T10:00:00.5+02:00",
    "uploaded_at": "0001-01-01T00:00:00Z",
    "processing_started_at": "2024-05-01T09:59:00+02:00",
    "processing_ended_at": "2024-05-01T10:00:00.5+02:00",
    "processing_duration_seconds": 60.5,
    "metadata": {
      "format": "hls",
      "job_id": "j1",
      "preset": "streaming"
    }
  }
])");
  // Reads the file text back and writes it again. Comparing the two texts covers all written keys
  // at once, including the escaped "&" and the offsets of the times.
  auto back = json::FromText<std::vector<ExportLog>>(json::ToFileText(file));
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(json::ToFileText(*back), json::ToFileText(file));
}

TEST(OutputFileJson, MasterPlaylistRecord) {
  OutputFile f{.path = "/out/j1/master.m3u8", .size = 312, .format = "hls", .quality = "master"};
  f.created_at = At("2024-05-01T10:00:00Z");
  f.exported_at = f.created_at;
  // Listed with job_id first, but written with file_type first, as the keys are sorted.
  f.metadata = {{"job_id", "j1"}, {"file_type", "master_playlist"}};
  EXPECT_EQ(json::ToText(f),
            R"({"path":"/out/j1/master.m3u8","size":312,"format":"hls","quality":"master",)"
            R"("created_at":"2024-05-01T10:00:00Z","exported_at":"2024-05-01T10:00:00Z",)"
            R"("uploaded_at":"0001-01-01T00:00:00Z","metadata":{"file_type":"master_playlist","job_id":"j1"}})");
}

TEST(TranscodeRequestJson, FullRequestInFieldOrderWithoutToken) {
  TranscodeRequest r{.id = "j1", .input_paths = {"/in/a.mov", "/in/b.mov"}, .format = "hls"};
  // Sample rate and channels stay unset, so the written level ends with audio_bitrate.
  r.quality = {QualityProfile{.name = "720p", .width = 1280, .height = 720, .video_bitrate = "2500k",
                              .audio_bitrate = "128k"}};
  r.metadata = {{"title_uuid", "u1"}, {"auth_token", "secret-token"}, {"title", "<Intro> & more"}};
  r.upload_to_s3 = true;
  // The region is not set but is still written as an empty text, unlike the other optional
  // settings.
  r.s3_config = S3UploadConfig{.bucket = "media"};
  r.streaming = StreamingConfig{.enable_hls = true, .segment_time = 6, .playlist_type = "vod", .hls_version = 4};
  // Stays a text in the JSON, so it is written as "42" with quotes.
  r.record_id = "42";
  r.app_name = "app-7";
  r.preset = "streaming";
  r.created_at = At("2024-05-01T10:00:00Z");
  r.updated_at = r.created_at;
  EXPECT_EQ(json::ToText(r),
            R"({"id":"j1","input_paths":["/in/a.mov","/in/b.mov"],"format":"hls",)"
            R"("quality":[{"name":"720p","width":1280,"height":720,"video_bitrate":"2500k","audio_bitrate":"128k"}],)"
            R"("metadata":{"title":"\u003cIntro\u003e \u0026 more","title_uuid":"u1"},"upload_to_s3":true,)"
            R"("s3_config":{"bucket":"media","region":""},)"
            R"("streaming":{"enable_hls":true,"segment_time":6,"playlist_type":"vod","hls_version":4},)"
            R"("record_id":"42","app_name":"app-7","preset":"streaming",)"
            R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z"})");
  // Writing must not disturb the request the platform steps read.
  EXPECT_EQ(r.metadata.at("auth_token"), "secret-token");
}

TEST(TranscodeRequestJson, BodyTokenIsReadButNeverWrittenBack) {
  auto r = json::FromText<TranscodeRequest>(
      R"({"input_paths":["/in/a.mov"],"format":"mp4","metadata":{"auth_token":"tok"},"unknown":{"x":1}})");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  // Reading must keep the token, because later steps take it from the metadata; it is held back on
  // writing alone.
  EXPECT_EQ(r->metadata.at("auth_token"), "tok");
  // With the token as its only entry, the metadata key disappears altogether.
  EXPECT_EQ(json::ToText(*r),
            R"({"id":"","input_paths":["/in/a.mov"],"format":"mp4",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

// Covers the different ways a record becomes text: compact, indented file form, the Json value,
// and a record nested in another. A new way of writing these records belongs in this list too.
TEST(AuthToken, NoJobOrExportRecordEverWritesIt) {
  const std::string token = "tok-never-written";
  TranscodeRequest req;
  req.metadata = {{"auth_token", token}, {"track_id", "t1"}};
  TranscodeResponse resp;
  // The response's metadata also holds a number, so its values are not limited to text.
  resp.metadata = {{"auth_token", token}, {"n", 1}};
  // The token hides one level down here, in a file listed inside the response, so the outer
  // record's own filter is not enough.
  resp.output_files.push_back(OutputFile{.metadata = {{"auth_token", token}}});
  OutputFile out;
  out.metadata = {{"auth_token", token}};
  ExportLog entry;
  entry.metadata = {{"auth_token", token}, {"preset", "custom"}};

  const std::vector<std::pair<const char*, std::string>> forms = {
      {"request", json::ToText(req)},         {"request file", json::ToFileText(req)},
      {"response", json::ToText(resp)},       {"output file", json::ToText(out)},
      {"export entry", json::ToText(entry)},  {"export log", json::ToFileText(std::vector<ExportLog>{entry})},
      {"request as Json", json::Dump(json::ToJson(req))},
  };
  for (const auto& [what, text] : forms) {
    EXPECT_EQ(text.find("auth_token"), std::string::npos) << what << ": " << text;
    // The value is searched for as well as the key, so a token written under another name would
    // also be caught.
    EXPECT_EQ(text.find(token), std::string::npos) << what << ": " << text;
  }
  // Guards against passing by accident: dropping the whole metadata would hide the token too, but
  // the harmless entries must survive.
  EXPECT_NE(json::ToText(req).find("track_id"), std::string::npos);
  EXPECT_NE(json::ToText(entry).find("custom"), std::string::npos);
}

TEST(QualityProfileJson, JsonAndPresetFileKeys) {
  // Channels is left unset and its key is omitted, while the zero width and height are written.
  QualityProfile q{.name = "high", .video_bitrate = "0k", .audio_bitrate = "128k", .sample_rate = 44100};
  EXPECT_EQ(json::ToText(q),
            R"({"name":"high","width":0,"height":0,"video_bitrate":"0k","audio_bitrate":"128k","sample_rate":44100})");
  KeyCollector yaml;
  q.YamlFields(yaml);
  // The preset file uses VideoBitrate and AudioBitrate where the JSON has video_bitrate and
  // audio_bitrate. Channels is missing here too, since the collector honours the rule to omit
  // empty values.
  EXPECT_EQ(yaml.keys, (std::vector<std::string>{"name", "width", "height", "VideoBitrate", "AudioBitrate",
                                                 "sample_rate"}));
}

TEST(StreamingConfigJson, JsonOmitsEmptyKeysPresetFileWritesAll) {
  // A default record has nothing to write, so the JSON is an empty object and not a list of false
  // and zero values.
  EXPECT_EQ(json::ToText(StreamingConfig{}), "{}");
  EXPECT_EQ(json::ToText(StreamingConfig{.enable_dash = true}), R"({"enable_dash":true})");
  KeyCollector yaml;
  StreamingConfig{}.YamlFields(yaml);
  // The same empty record gives all five keys here, because its YAML description does not mark
  // them as omitted when empty.
  EXPECT_EQ(yaml.keys, (std::vector<std::string>{"enable_hls", "enable_dash", "segment_time", "playlist_type",
                                                 "hls_version"}));
}

TEST(JobRecordsRead, UnknownKeysAndNullsGiveZeroValues) {
  // A null acts like a missing key: texts become empty, numbers 0 and times zero. The unknown
  // "surprise" key has nested values, so skipping it means stepping over a whole list.
  auto s = json::FromText<JobStatus>(
      R"({"id":"j9","status":null,"progress":null,"started_at":null,"upload_progress":12.5,)"
      R"("created_at":"2024-05-01T10:00:00+02:00","surprise":[1,2,{"a":null}]})");
  ASSERT_TRUE(s.has_value()) << s.error().what();
  EXPECT_EQ(s->id, "j9");
  EXPECT_EQ(s->status, "");
  EXPECT_EQ(s->progress, 0);
  EXPECT_TRUE(s->started_at.IsZero());
  EXPECT_EQ(s->upload_progress, 12.5);
  EXPECT_EQ(s->created_at.Format(), "2024-05-01T10:00:00+02:00");

  auto m = json::FromText<MediaMetadata>(R"({"duration":3,"streams":null,"custom":{"a":"b"}})");
  ASSERT_TRUE(m.has_value()) << m.error().what();
  EXPECT_TRUE(m->streams.empty());
  EXPECT_EQ(m->custom.at("a"), "b");

  // For an optional part, null leaves it absent while an object makes it present. An unknown key
  // inside the nested object is ignored as well.
  auto r = json::FromText<TranscodeRequest>(R"({"streaming":null,"s3_config":{"bucket":"b","extra":1},"quality":null})");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_FALSE(r->streaming.has_value());
  ASSERT_TRUE(r->s3_config.has_value());
  EXPECT_EQ(r->s3_config->bucket, "b");
  EXPECT_TRUE(r->quality.empty());

  auto stats = json::FromText<FileExportStats>(R"({"formats":null,"qualities":{"720p":2}})");
  ASSERT_TRUE(stats.has_value()) << stats.error().what();
  EXPECT_TRUE(stats->formats.empty());
  EXPECT_EQ(stats->qualities.at("720p"), 2);
}

TEST(JobRecordsRead, WrongTypesFail) {
  struct Case {
    const char* what;
    std::function<Status()> read;
  };
  // Builds a reader for the type of its first argument; the value of that argument is never used.
  // The closure keeps a bare pointer to the text, which is fine for the string literals passed
  // here, as they last for the whole program.
  auto read = [](auto tag, const char* text) {
    return [text, tag]() -> Status {
      auto r = json::FromText<decltype(tag)>(text);
      // Drops the record and keeps only success or failure, so that readers of different types fit
      // into one table.
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  // None of these values is converted to fit: "50" is not taken as 50, "true" not as a flag, and
  // 2.5 is not cut to 2.
  const std::vector<Case> cases = {
      {"fraction into an integer", read(QualityProfile{}, R"({"width":2.5})")},
      {"text into a real number", read(JobStatus{}, R"({"progress":"50"})")},
      {"text into a list", read(TranscodeRequest{}, R"({"input_paths":"/in/a.mov"})")},
      {"number into a text map", read(TranscodeRequest{}, R"({"metadata":{"chapter_number":3}})")},
      {"text into a flag", read(StreamingConfig{}, R"({"enable_hls":"true"})")},
      {"object into a list", read(MediaMetadata{}, R"({"streams":{}})")},
      {"fraction into a count map", read(FileExportStats{}, R"({"formats":{"mp4":1.5}})")},
      {"number into a time", read(ExportLog{}, R"({"uploaded_at":0})")},
      {"bad time text", read(ExportLog{}, R"({"created_at":"yesterday"})")},
      {"list into a record", read(TranscodeRequest{}, R"({"streaming":[]})")},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.read().has_value()) << c.what;

  auto r = json::FromText<QualityProfile>(R"({"width":2.5})");
  ASSERT_FALSE(r.has_value());
  // The message names the field and the offending value, so the caller can tell which part of the
  // request to correct.
  EXPECT_EQ(r.error().what(), R"(field "width" must be an integer, got number 2.5)");
}

TEST(AudioOnlyLadderTest, Table) {
  // Sets the three fields the table varies and holds the rest constant; the video bitrate is "0k"
  // throughout.
  auto level = [](int64_t w, int64_t h, const char* audio) {
    return QualityProfile{.name = "a", .width = w, .height = h, .video_bitrate = "0k", .audio_bitrate = audio};
  };
  struct Case {
    const char* what;
    std::vector<QualityProfile> ladder;
    bool want;
  };
  // A level passes when neither size is above zero, so negative sizes pass, and when its audio
  // bitrate is neither blank nor exactly "0k". That comparison does not trim, so " 0k" passes
  // while "   " does not. All levels must pass, and an empty ladder gives false.
  const std::vector<Case> cases = {
      {"empty ladder", {}, false},
      {"width above zero", {level(1, 0, "128k")}, false},
      {"height above zero", {level(0, 1, "128k")}, false},
      {"blank audio bitrate", {level(0, 0, "   ")}, false},
      {"empty audio bitrate", {level(0, 0, "")}, false},
      {"audio bitrate 0k", {level(0, 0, "0k")}, false},
      {"audio bitrate 0k with a blank", {level(0, 0, " 0k")}, true},
      {"negative sizes", {level(-1, -5, "96k")}, true},
      {"one bad level spoils the ladder", {level(0, 0, "128k"), level(640, 360, "96k")}, false},
      {"default audio ladder", DefaultAudioQualities(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(AudioOnlyLadder(c.ladder), c.want) << c.what;
}

TEST(DefaultAudioQualitiesTest, TwoStereoLevelsAsFreshCopies) {
  auto ladder = DefaultAudioQualities();
  EXPECT_EQ(json::ToText(ladder),
            R"([{"name":"high","width":0,"height":0,"video_bitrate":"0k","audio_bitrate":"128k","sample_rate":44100,"channels":2},)"
            R"({"name":"low","width":0,"height":0,"video_bitrate":"0k","audio_bitrate":"64k","sample_rate":22050,"channels":2}])");
  // The change must stay in this copy. If the function handed out a shared list, the next caller
  // would see "changed" in place of "high".
  ladder[0].name = "changed";
  EXPECT_EQ(DefaultAudioQualities()[0].name, "high");
}

}  // namespace
}  // namespace tidemill::models
