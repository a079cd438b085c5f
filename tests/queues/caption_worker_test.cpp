// The caption worker over the fake AI tool, real ffmpeg, s3rver and the fake
// platform: English speech-to-text, translations, the copies beside a job's
// renditions with the master's subtitle group, the sync to the media record,
// the remote playback fetch, the progress pulse, cancellation and the
// failures of the tool, each keeping the track's earlier captions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ai_workers_fixture.h"
#include "base/process.h"
#include "base/strings.h"
#include "captions/webvtt.h"
#include "support/fake_media.h"
#include "support/proc_watch.h"

namespace tidemill::queues {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tidemill::testing::ProcessGoneWithin;
using tidemill::testing::ReadFile;
using tidemill::testing::ServeFolder;
using tidemill::testing::ServeMediaRecord;
using tidemill::testing::WriteFile;
using Json = nlohmann::json;

// The English captions the fake tool's usual results give.
std::string FakeEnglishVTT() {
  return captions::BuildWebVTT({{.start = 0, .end = 1.5, .text = "Hello world."},
                                {.start = 1.5, .end = 3.25, .text = "Second line."}});
}

class CaptionWorkerTest : public AIWorkersTest<CaptionWorkerTest> {
 protected:
  // Enqueues captions of the track, runs one pass and waits for the end.
  models::CaptionQueueItem Caption(const std::string& track_id, std::vector<std::string> languages) {
    auto item = queues_->caption().Enqueue(slug_, track_id, std::move(languages));
    EXPECT_TRUE(item) << (item ? "" : item.error().what());
    qp_->ProcessNow();
    EXPECT_TRUE(WaitFor([&] { return Ended(CaptionItem(item->id)); }, 60s));
    // A failed item's track follows it.
    EXPECT_TRUE(WaitFor([&] {
      const auto s = Track(track_id).metadata["captions_status"];
      return s != "processing" && s != "queued";
    }));
    return *CaptionItem(item->id);
  }
  fs::path CaptionsDir(const std::string& track_id) const { return fs::path(TrackDir(track_id)) / "captions"; }
  static config::CaptionsConfig Translating() {
    auto c = DefaultCaptions();
    c.translate_enabled = true;
    return c;
  }
};

// The whole road: a video track transcoded and uploaded by the queue, then
// captioned in English with two translations, placed beside the renditions
// and synced to the platform, the renditions uploaded again onto the same
// media record.
TEST_F(CaptionWorkerTest, EnglishAndTwoTranslationsReachTheRenditionsAndThePlatform) {
  AddTrack("v1", "video", processor::testutil::Clip());
  env_.Set("FAKE_AI_TRANSLATE_MARK", "1");
  auto captions = Translating();
  captions.upload_enabled = true;
  MakeAIProcessor(captions);
  auto record = ServeMediaRecord(
      platform_, "m-1",
      {{"url", "https://cdn.example.test/media/titles/" + title_uuid_ + "/v1/hls/master.m3u8"},
       {"mediaType", "application/vnd.apple.mpegurl"},
       {"resourceUuid", title_uuid_},
       {"meta", {{"duration", 2}}}});
  auto transcode = queues_->transcode().Enqueue(slug_, "v1", "tiny", true);
  ASSERT_TRUE(transcode);
  qp_->Start();
  ASSERT_TRUE(WaitFor([&] { return Track("v1").remote_media_id == "m-1"; }, 120s)) << Track("v1").error;
  const auto job_id = Track("v1").job_id;
  ASSERT_FALSE(job_id.empty());

  auto item = queues_->caption().Enqueue(slug_, "v1", {"en", "fr", "de"});
  ASSERT_TRUE(item);
  ASSERT_TRUE(WaitFor([&] { return Ended(CaptionItem(item->id)); }, 60s));
  auto done = *CaptionItem(item->id);
  EXPECT_EQ(done.status, "completed") << done.error;
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.current_operation, "Captions complete");

  // The track's captions folder.
  EXPECT_EQ(ReadFile(CaptionsDir("v1") / "en.vtt"), FakeEnglishVTT());
  EXPECT_THAT(ReadFile(CaptionsDir("v1") / "fr.vtt"), HasSubstr("[fr] Hello world."));
  EXPECT_THAT(ReadFile(CaptionsDir("v1") / "de.vtt"), HasSubstr("[de] Second line."));
  // The speech-to-text kept its results in a folder of its own.
  EXPECT_TRUE(fs::exists(fs::path(TrackDir("v1")) / "ai/captions/source_results.json"));
  EXPECT_FALSE(fs::exists(fs::path(TrackDir("v1")) / "ai/source_results.json"));

  // Beside the renditions, with one default subtitle track.
  const fs::path out = jobs_->OutputPathForJob(*models::JobId::Parse(job_id));
  for (const char* code : {"en", "fr", "de"}) {
    EXPECT_EQ(ReadFile(out / "captions" / (std::string(code) + ".vtt")),
              ReadFile(CaptionsDir("v1") / (std::string(code) + ".vtt")));
  }
  const std::string master = ReadFile(out / "master.m3u8");
  EXPECT_THAT(master, HasSubstr("LANGUAGE=\"de\",NAME=\"German\",URI=\"captions/de.m3u8\",DEFAULT=NO,AUTOSELECT=NO"));
  EXPECT_THAT(master, HasSubstr("LANGUAGE=\"en\",NAME=\"English\",URI=\"captions/en.m3u8\",DEFAULT=YES,AUTOSELECT=YES"));
  EXPECT_THAT(master, HasSubstr("LANGUAGE=\"fr\",NAME=\"French\",URI=\"captions/fr.m3u8\",DEFAULT=NO,AUTOSELECT=NO"));
  size_t defaults = 0;
  for (size_t at = master.find("DEFAULT=YES"); at != std::string::npos; at = master.find("DEFAULT=YES", at + 1)) {
    ++defaults;
  }
  EXPECT_EQ(defaults, 1u);
  // Each caption has the media playlist the group names, beside it in both
  // folders, and a player reads one subtitle stream a language (ffprobe
  // takes HLS subtitle groups only with -strict experimental).
  for (const char* code : {"en", "fr", "de"}) {
    const std::string name = std::string(code) + ".m3u8";
    EXPECT_THAT(ReadFile(CaptionsDir("v1") / name), HasSubstr("\n" + std::string(code) + ".vtt\n#EXT-X-ENDLIST\n"));
    EXPECT_EQ(ReadFile(out / "captions" / name), ReadFile(CaptionsDir("v1") / name));
  }
  auto probe = Process::Start(Context::Background(),
                              ProcessOptions{.program = "ffprobe",
                                             .args = {"-v", "error", "-strict", "experimental", "-select_streams",
                                                      "s", "-show_entries", "stream=index,codec_name", "-of",
                                                      "csv=p=0", (out / "master.m3u8").string()},
                                             .out = {.capture = true},
                                             .err = {.capture = true}});
  ASSERT_TRUE(probe) << probe.error().what();
  ASSERT_TRUE((*probe)->Wait()) << (*probe)->stderr_text();
  // Each stream is listed under its program too: counted once by its index.
  const std::string streams = (*probe)->stdout_text();
  std::set<std::string> subtitles;
  for (const auto& line : str::Split(streams, "\n")) {
    if (line.ends_with(",webvtt")) subtitles.insert(line);
  }
  EXPECT_EQ(subtitles.size(), 3u) << streams << (*probe)->stderr_text();
  EXPECT_EQ((*probe)->stderr_text().find("Can't support the subtitle"), std::string::npos);

  auto t = Track("v1");
  EXPECT_EQ(t.metadata["captions_status"], "completed");
  EXPECT_EQ(t.metadata["captions_languages"], "de,en,fr");
  EXPECT_EQ(t.metadata["captions_dir"], "tracks/v1/captions");
  EXPECT_EQ(t.metadata["stt_language"], "en");
  EXPECT_EQ(t.metadata["transcript"], "Hello world. Second line.");
  EXPECT_EQ(t.metadata["captions_vantyr_synced"], "1");
  EXPECT_FALSE(t.metadata.contains("captions_sync_error"));

  // The re-upload updates the media record the track has; none is added.
  // It runs on after the item completes: s3rver may fail a listing taken
  // while it still writes objects, so the bucket is read once it is done.
  ASSERT_TRUE(WaitFor([&] { return record->patches().size() >= 2; }, 60s));
  EXPECT_EQ(platform_.RequestsTo("POST", "media").size(), 1u);

  // The sync: files in object storage, the record lists them.
  const std::string prefix = "titles/" + title_uuid_ + "/v1/hls/";
  const auto keys = KeysUnder(prefix + "captions/");
  EXPECT_EQ(keys, (std::set<std::string>{prefix + "captions/de.vtt", prefix + "captions/en.vtt",
                                         prefix + "captions/fr.vtt", prefix + "captions/de.m3u8",
                                         prefix + "captions/en.m3u8", prefix + "captions/fr.m3u8"}));
  EXPECT_EQ(record->patches()[0]["data"]["attributes"]["meta"]["subtitles"].size(), 3u);
}

TEST_F(CaptionWorkerTest, AnalysisAndCaptionsOfOneTrackKeepSeparateResults) {
  AddTrack("a1", "audio", AudioClip());
  env_.Set("FAKE_AI_SLEEP", "1");  // both run at once
  MakeAIProcessor();
  auto analysis = queues_->analyze().Enqueue(slug_, "a1");
  auto caption = queues_->caption().Enqueue(slug_, "a1", {"en"});
  ASSERT_TRUE(analysis && caption);
  qp_->ProcessNow();
  EXPECT_EQ(AnalyzeItem(analysis->id)->status, "processing");
  EXPECT_EQ(CaptionItem(caption->id)->status, "processing");
  ASSERT_TRUE(WaitFor([&] { return Ended(AnalyzeItem(analysis->id)) && Ended(CaptionItem(caption->id)); }, 60s));
  EXPECT_EQ(AnalyzeItem(analysis->id)->status, "completed");
  EXPECT_EQ(CaptionItem(caption->id)->status, "completed");
  auto t = Track("a1");
  const std::string stem = fs::path(manager_->GetTrackSourcePath(slug_, t)).stem().string();
  EXPECT_EQ(t.metadata["analyze_output"], "tracks/a1/ai/" + stem + "_results.json");
  EXPECT_TRUE(fs::exists(fs::path(TrackDir("a1")) / "ai" / (stem + "_results.json")));
  EXPECT_TRUE(fs::exists(fs::path(TrackDir("a1")) / "ai" / "captions" / (stem + "_results.json")));
}

TEST_F(CaptionWorkerTest, JobLanguagesDecideWhatRuns) {
  AddTrack("a1", "audio", AudioClip());
  auto off = DefaultCaptions();
  off.translate_enabled = false;
  MakeAIProcessor(off);

  // Translations asked for while they are off: nothing is written.
  auto item = Caption("a1", {" EN", "fr", "fr"});
  EXPECT_EQ(item.status, "failed");
  EXPECT_EQ(item.error, "translation languages selected but captions.translate_enabled is false in config");
  EXPECT_EQ(Track("a1").metadata["captions_status"], "failed");
  EXPECT_FALSE(fs::exists(CaptionsDir("a1")));
  // A code that is no language code never becomes a path.
  item = Caption("a1", {"en", "../x"});
  EXPECT_EQ(item.status, "failed");
  EXPECT_EQ(item.error, "invalid caption language code \"../x\"");
  EXPECT_FALSE(fs::exists(CaptionsDir("a1")));
  EXPECT_FALSE(Recorded());
  // No languages: English only. The track has no media record, so no sync.
  item = Caption("a1", {});
  EXPECT_EQ(item.status, "completed") << item.error;
  auto t = Track("a1");
  EXPECT_EQ(t.metadata["captions_languages"], "en");
  EXPECT_EQ(t.metadata["captions_vantyr_synced"], "0");
  EXPECT_EQ(t.metadata["captions_sync_error"],
            "track has no remote media id; upload media before pushing captions to the API");
  // The speech-to-text ran captions-only in the configured language.
  const auto rec = Record();
  EXPECT_EQ(rec["env"]["VANTYR_CAPTIONS_ONLY"], "1");
  EXPECT_EQ(rec["env"]["WHISPER_LANGUAGE"], "en");
  EXPECT_EQ(rec["args"][0], "process");
  EXPECT_EQ(rec["args"][4], (fs::path(TrackDir("a1")) / "ai/captions").string());
}

TEST_F(CaptionWorkerTest, FrenchAloneTranslatesTheExistingEnglish) {
  AddTrack("a1", "audio", AudioClip());
  env_.Set("FAKE_AI_TRANSLATE_MARK", "1");
  MakeAIProcessor(Translating());
  auto item = Caption("a1", {"fr"});
  EXPECT_EQ(item.error,
            "English VTT (en.vtt) is required before translating other languages; run captions with English "
            "selected first");
  EXPECT_FALSE(Recorded());

  WriteFile(CaptionsDir("a1") / "en.vtt", FakeEnglishVTT());
  item = Caption("a1", {"fr"});
  EXPECT_EQ(item.status, "completed") << item.error;
  EXPECT_THAT(ReadFile(CaptionsDir("a1") / "fr.vtt"), HasSubstr("[fr] Hello world."));
  EXPECT_EQ(Record()["args"][0], "translate-cues");  // no speech-to-text ran
  auto t = Track("a1");
  EXPECT_EQ(t.metadata["captions_languages"], "en,fr");
  EXPECT_FALSE(t.metadata.contains("transcript"));
}

TEST_F(CaptionWorkerTest, TracksWithoutMediaFailWithTheirReason) {
  AddTrack("d1", "document", AudioClip());
  AddTrack("a1", "audio", AudioClip());
  fs::remove(manager_->GetTrackSourcePath(slug_, Track("a1")));
  MakeAIProcessor();
  auto item = Caption("d1", {"en"});
  EXPECT_EQ(item.error, "documents do not support captions");
  item = Caption("a1", {"en"});
  EXPECT_EQ(item.error, "no local media found for track a1 (add source, transcode output, or fetch remote)");
  EXPECT_EQ(Track("a1").metadata["captions_status"], "failed");
  EXPECT_EQ(Track("a1").error, item.error);
}

// Without local media, the platform's playback copy is fetched (after the
// flip) and captioned; its place is remembered on the track.
TEST_F(CaptionWorkerTest, TheRemotePlaybackCopyIsFetchedWhenNoLocalMediaExists) {
  AddTrack("r1", "audio", AudioClip());
  const fs::path cdn = root_.path() / "cdn";
  fs::create_directories(cdn);
  fs::copy_file(AudioClip(), cdn / "book.m4a");
  ServeFolder(platform_, "/cdn", cdn);
  auto record = ServeMediaRecord(platform_, "m-9",
                                 {{"url", "https://cdn.example.test/media/titles/" + title_uuid_ + "/r1/mp4/book.m4a"},
                                  {"mediaType", "audio/mp4"},
                                  {"resourceUuid", title_uuid_}});
  fs::remove(manager_->GetTrackSourcePath(slug_, Track("r1")));
  ChangeTrack("r1", [&](models::TitleTrack& t) {
    t.remote_media_id = "m-9";
    t.metadata["remote_playback_url"] = platform_.base_url() + "/cdn/book.m4a";
  });
  MakeAIProcessor();
  // Two passes at once: only the one that starts the item downloads.
  auto queued = queues_->caption().Enqueue(slug_, "r1", {"en"});
  ASSERT_TRUE(queued);
  {
    std::jthread other([this] { qp_->ProcessNow(); });
    qp_->ProcessNow();
  }
  ASSERT_TRUE(WaitFor([&] { return Ended(CaptionItem(queued->id)); }, 60s));
  auto item = *CaptionItem(queued->id);
  EXPECT_EQ(item.status, "completed") << item.error;
  ASSERT_TRUE(WaitFor([&] { return Track("r1").metadata["captions_vantyr_synced"] != ""; }));
  auto t = Track("r1");
  EXPECT_EQ(t.metadata["remote_audio_path"], "tracks/r1/remote/remote.m4a");
  EXPECT_TRUE(fs::exists(fs::path(TrackDir("r1")) / "remote/remote.m4a"));
  EXPECT_EQ(platform_.RequestsTo("GET", "/cdn/book.m4a").size(), 1u);
  EXPECT_EQ(Record()["args"][2], (fs::path(TrackDir("r1")) / "remote/remote.m4a").string());
  EXPECT_EQ(t.metadata["captions_vantyr_synced"], "1") << t.metadata["captions_sync_error"];
  EXPECT_TRUE(KeysUnder("titles/" + title_uuid_ + "/r1/captions/").contains(
      "titles/" + title_uuid_ + "/r1/captions/en.vtt"));

  // Off by setting: the resolver's reason.
  auto off = DefaultCaptions();
  off.remote_fetch_enabled = false;
  fs::remove_all(fs::path(TrackDir("r1")) / "remote");
  qp_->ApplyCaptionsConfig(off);
  item = Caption("r1", {"en"});
  EXPECT_THAT(item.error, StartsWith("no local media found for track r1"));
}

// A long transcription moves its item on the pulse, up to 42 and no
// further, with the time since the item started.
TEST_F(CaptionWorkerTest, APulseMovesALongTranscriptionWithItsElapsedTime) {
  AddTrack("a1", "audio", AudioClip());
  env_.Set("FAKE_AI_SLEEP", "2");
  pulse_every_ = 5ms;
  const Time start = Time::Now();
  // The flip reads the clock first; every later reading is 15 s on.
  auto readings = std::make_shared<std::atomic<int>>(0);
  clock_ = [start, readings] { return (*readings)++ == 0 ? start : start.Add(std::chrono::seconds(15)); };
  MakeAIProcessor();
  auto item = queues_->caption().Enqueue(slug_, "a1", {"en"});
  ASSERT_TRUE(item);
  qp_->ProcessNow();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto i = CaptionItem(item->id);
        return i->progress == 42 || Ended(i);
      },
      20s));
  auto running = *CaptionItem(item->id);
  EXPECT_EQ(running.status, "processing");
  EXPECT_EQ(running.progress, 42);
  EXPECT_EQ(running.current_operation, "Transcribing in English (Whisper) · 15s elapsed");
  EXPECT_EQ(*running.started_at, start);
  ASSERT_TRUE(WaitFor([&] { return Ended(CaptionItem(item->id)); }, 30s));
  EXPECT_EQ(CaptionItem(item->id)->status, "completed");
}

TEST_F(CaptionWorkerTest, CancelDuringTranscriptionEndsTheToolAndKeepsTheEarlierCaptions) {
  AddTrack("a1", "audio", AudioClip());
  WriteFile(CaptionsDir("a1") / "en.vtt", "WEBVTT\n\nearlier\n");
  env_.Set("FAKE_AI_SLEEP", "60");
  MakeAIProcessor();
  auto item = queues_->caption().Enqueue(slug_, "a1", {"en"});
  ASSERT_TRUE(item);
  qp_->ProcessNow();
  ASSERT_TRUE(WaitFor([&] { return Recorded(); }, 20s));
  const auto rec = Record();
  ASSERT_TRUE(qp_->CancelCaption(item->id));
  EXPECT_TRUE(ProcessGoneWithin(rec["pid"].get<pid_t>(), 10000ms));
  EXPECT_TRUE(ProcessGoneWithin(rec["grandchild_pid"].get<pid_t>(), 10000ms));
  EXPECT_TRUE(WaitFor([&] { return Track("a1").metadata["captions_status"] == "cancelled"; }));
  EXPECT_EQ(CaptionItem(item->id)->status, "cancelled");
  EXPECT_EQ(ReadFile(CaptionsDir("a1") / "en.vtt"), "WEBVTT\n\nearlier\n");
}

TEST_F(CaptionWorkerTest, ToolFailuresFailTheItemAndKeepTheEarlierCaptions) {
  struct Case {
    const char* name;
    std::vector<std::string> languages;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error_prefix;
  } cases[] = {
      {"non-zero exit", {"en"}, {{"FAKE_AI_EXIT", "2"}, {"FAKE_AI_STDERR", "no speech model\n"}},
       "ai-tools process failed: no speech model"},
      {"no results file", {"en"}, {{"FAKE_AI_NO_RESULTS", "1"}}, "read ai-tools results: "},
      {"malformed results", {"en"}, {{"FAKE_AI_RESULTS", "[1, 2"}}, "parse ai-tools results: "},
      {"translation fails half-way", {"fr"}, {{"FAKE_AI_TRANSLATE_EXIT", "1"}}, "translate-cues fr: no model for fr"},
  };
  AddTrack("a1", "audio", AudioClip());
  const std::string en = FakeEnglishVTT();
  const std::string fr = "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nBonjour.\n\n";
  MakeAIProcessor(Translating());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(CaptionsDir("a1") / "en.vtt", en);
    WriteFile(CaptionsDir("a1") / "fr.vtt", fr);
    ChangeTrack("a1", [](models::TitleTrack& t) {
      t.metadata["transcript"] = "earlier";
      t.metadata["captions_status"] = "completed";
      t.error.clear();
    });
    tidemill::testing::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto item = Caption("a1", c.languages);
    EXPECT_EQ(item.status, "failed");
    EXPECT_THAT(item.error, StartsWith(c.error_prefix));
    auto t = Track("a1");
    EXPECT_EQ(t.metadata["captions_status"], "failed");
    EXPECT_EQ(t.error, item.error);
    EXPECT_EQ(t.metadata["transcript"], "earlier");
    EXPECT_EQ(ReadFile(CaptionsDir("a1") / "en.vtt"), en);
    EXPECT_EQ(ReadFile(CaptionsDir("a1") / "fr.vtt"), fr);
    EXPECT_TRUE(ProcessGoneWithin(Record()["pid"].get<pid_t>(), 5000ms));
  }
}

}  // namespace
}  // namespace tidemill::queues
