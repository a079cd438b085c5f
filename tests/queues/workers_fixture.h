// A queue processor over real parts: a title library in a temporary folder,
// its queues, a job processor running real ffmpeg that uploads to s3rver
// and makes media records on the fake platform, and presets with small
// ladders so each transcode takes a moment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "presets/preset_manager.h"
#include "processor/upload_fixture.h"
#include "queues/queue_manager.h"
#include "queues/queue_processor.h"
#include "queues/worker_util.h"
#include "titles/manager.h"

namespace tidemill::queues::testutil {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using processor::testutil::RunCapture;
using processor::testutil::StoreTest;
using processor::testutil::WaitFor;

// A token source that answers `token`.
class FixedToken : public TokenSource {
 public:
  // Takes the token by value and moves it in; token_ is const, so every lastAuthToken call gives
  // the same answer for the life of the object.
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  std::string lastAuthToken() override { return token_; }

 private:
  const std::string token_;
};

// A chapter pusher that calls `push`.
class PushBy : public ChapterPusher {
 public:
  using Push = std::function<Status(std::string_view title_slug, std::string_view track_id)>;
  // Calling an empty std::function throws, so MakeProcessor makes a PushBy only when it was given
  // a pusher.
  explicit PushBy(Push push) : push_(std::move(push)) {}
  Status pushChapter(std::string_view title_slug, std::string_view track_id) override {
    return push_(title_slug, track_id);
  }

 private:
  const Push push_;
};

inline constexpr const char* kToken = "queue-token-5f1c";

using processor::testutil::AudioClip;

// A width of 0 gives the video bitrate "0k": TinyLevel("a", 0, 0) has audio at 64k and no video
// rate.
inline models::QualityProfile TinyLevel(std::string name, int64_t w, int64_t h, std::string audio = "64k") {
  models::QualityProfile q;
  q.name = std::move(name);
  q.width = w;
  q.height = h;
  q.video_bitrate = w > 0 ? "200k" : "0k";
  q.audio_bitrate = std::move(audio);
  return q;
}

// SetUp makes the library, queues, presets and one project but no processor, so a test can add
// tracks first and then call MakeProcessor. Names from StoreTest need `this->`, because the base
// depends on the template parameter and plain lookup skips it.
template <class Suite>
class WorkersTest : public StoreTest<Suite> {
 protected:
  WorkersTest() : StoreTest<Suite>("https://cdn.example.test/media") {}

  void SetUp() override {
    StoreTest<Suite>::SetUp();
    auto m = titles::NewManager((root_.path() / "titles").string(), logger::Discard());
    ASSERT_TRUE(m) << m.error().what();
    manager_ = *m;
    auto q = NewQueueManager(manager_->root());
    ASSERT_TRUE(q) << q.error().what();
    queues_ = *q;
    auto pm = presets::NewPresetManager((root_.path() / "presets").string(), logger::Discard());
    ASSERT_TRUE(pm) << pm.error().what();
    presets_ = *pm;
    presets::Preset tiny;
    tiny.name = "tiny";
    tiny.format = "hls";
    tiny.quality = {TinyLevel("120p", 160, 120)};
    tiny.streaming = models::StreamingConfig{.enable_hls = true, .segment_time = 2};
    ASSERT_TRUE(presets_->CreatePreset(tiny));
    auto made = manager_->CreateProject({.Title = "Book", .AppID = "app-7", .RemoteID = "41",
                                         .RemoteUUID = this->title_uuid_});
    ASSERT_TRUE(made) << made.error().what();
    slug_ = made->slug;
  }

  void TearDown() override {
    // The queue processor goes first, as it was given jobs_ to work with and must not use it after
    // Shutdown. jobs_ is null when the test never called MakeProcessor.
    qp_.reset();
    if (jobs_) jobs_->Shutdown();
  }

  // Adds a track whose source is a copy of `clip`.
  void AddTrack(const std::string& id, const std::string& media_type, const std::string& clip) {
    // The library gets a copy, so the shared clip stays as it is whatever becomes of the source.
    // For id "1" and "a.mp3" the copy is "in-1.mp3", while source_filename keeps "a.mp3".
    const fs::path copy = root_.path() / ("in-" + id + fs::path(clip).extension().string());
    fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
    models::TitleTrack t;
    t.id = id;
    t.title = "Chapter " + id;
    t.media_type = media_type;
    t.source_filename = fs::path(clip).filename().string();
    auto added = manager_->AddTrack(slug_, t, copy.string());
    ASSERT_TRUE(added) << added.error().what();
  }

  // The processor with its parts; `token` is what the getter answers;
  // `tweak` changes the options last.
  QueueProcessor& MakeProcessor(std::string token = kToken, PushBy::Push pusher = nullptr,
                                const std::function<void(QueueProcessorOptions&)>& tweak = {}) {
    if (!jobs_) jobs_ = std::shared_ptr<processor::Processor>(this->Make());
    QueueProcessorOptions o;
    o.manager = manager_;
    o.queues = queues_;
    o.processor = jobs_;
    o.presets = presets_;
    o.token = std::make_shared<FixedToken>(token);
    if (pusher) o.push_chapter = std::make_shared<PushBy>(std::move(pusher));
    o.logger = logger::Discard();
    if (tweak) tweak(o);
    // A second call keeps jobs_ and the queues but builds a new queue processor before the old one
    // is destroyed; the reference returned earlier is then dead.
    qp_ = std::make_unique<QueueProcessor>(std::move(o));
    return *qp_;
  }

  // Asks the library again on each call. A missing track is recorded as a failure and gives an
  // empty track, so the test runs on.
  models::TitleTrack Track(const std::string& id) {
    auto p = manager_->LoadProject(slug_);
    EXPECT_TRUE(p);
    if (auto t = p ? FindTrack(*p, id) : std::nullopt) return *t;
    ADD_FAILURE() << "no track " << id;
    return {};
  }
  // Gives no value when the queue has no such item; unlike Track it records no failure, so a test
  // can expect absence.
  std::optional<models::TranscodeQueueItem> TranscodeItem(const std::string& id) {
    return FindItem(queues_->transcode().List(), id);
  }
  std::optional<models::UploadQueueItem> UploadItem(const std::string& id) {
    return FindItem(queues_->upload().List(), id);
  }

  // Members are destroyed from the last to the first, so the folder outlives the parts that were
  // opened on it.
  tidemill::testing::TempDir root_;
  std::shared_ptr<titles::Manager> manager_;
  std::shared_ptr<QueueManager> queues_;
  std::shared_ptr<presets::PresetManager> presets_;
  std::shared_ptr<processor::Processor> jobs_;
  std::unique_ptr<QueueProcessor> qp_;
  std::string slug_;
};

}  // namespace tidemill::queues::testutil
