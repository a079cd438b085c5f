#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/files.h"
#include "epub/archive.h"
#include "support/tus_fixture.h"
#include "workers_fixture.h"

namespace tidemill::queues {
namespace {

using namespace testutil;

class UploadWorkerTest : public WorkersTest<UploadWorkerTest> {
 protected:
  // A document track of `bytes` bytes (a PDF: uploaded as it is).
  void AddDocument(const std::string& id, size_t bytes) {
    const fs::path pdf = root_.path() / (id + ".pdf");
    tidemill::testing::WriteFile(pdf.string(), "%PDF-1.4\n" + std::string(bytes, 'x'));
    models::TitleTrack t;
    t.id = id;
    t.title = "Guide";
    t.media_type = "document";
    t.source_filename = id + ".pdf";
    auto added = manager_->AddTrack(slug_, t, pdf.string());
    ASSERT_TRUE(added) << added.error().what();
  }
  // An EPUB document track, with the normalised copy made when it is added.
  void AddEPUB(const std::string& id) {
    const fs::path book = root_.path() / (id + ".epub");
    const epub::FileMap files{
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml",
         R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
         R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
         R"(</rootfiles></container>)"},
        {"OEBPS/content.opf",
         R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">)"
         R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">urn:isbn:9780000000019)"
         R"(</dc:identifier><dc:title>Tides</dc:title><dc:language>en</dc:language></metadata>)"
         R"(<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)"
         R"(<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/></manifest>)"
         R"(<spine><itemref idref="c1"/></spine></package>)"},
        {"OEBPS/nav.xhtml",
         R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head>)"
         R"(<title>Contents</title></head><body><nav epub:type="toc"><ol><li><a href="c1.xhtml">One</a></li>)"
         R"(</ol></nav></body></html>)"},
        {"OEBPS/c1.xhtml",
         R"(<html xmlns="http://www.w3.org/1999/xhtml"><head><title>One</title></head>)"
         R"(<body><h1>One</h1><p>The tide comes in and the tide goes out.</p></body></html>)"},
    };
    ASSERT_TRUE(epub::writeDeterministicEPUB(book, files));
    models::TitleTrack t;
    t.id = id;
    t.title = "Tides";
    t.media_type = "document";
    auto added = manager_->AddTrack(slug_, t, book.string());
    ASSERT_TRUE(added) << added.error().what();
    ASSERT_TRUE(added->metadata.contains("normalized_sha256")) << added->metadata["optimizer_error"];
  }
  // The job processor's platform is the TUS server, which answers the
  // media id of the document as the platform does.
  void UseTus() {
    auto tus = tidemill::testing::TusServer::Start();
    ASSERT_TRUE(tus) << tus.error().what();
    tus_ = std::move(*tus);
    env_.cfg->vantyr.api_url = tus_->base_url();
  }
  std::unique_ptr<tidemill::testing::TusServer> tus_;
};

TEST_F(UploadWorkerTest, DocumentTrackIsUploadedOverTusWithProgressOnItsItem) {
  UseTus();
  AddDocument("doc", 11 << 20);  // three TUS chunks
  auto item = queues_->upload().Enqueue(slug_, "doc", "");
  ASSERT_TRUE(item);
  std::atomic<int> pushed{0};
  auto& qp = MakeProcessor(kToken, [&](std::string_view slug, std::string_view track) -> Status {
    EXPECT_EQ(slug, slug_);
    EXPECT_EQ(track, "doc");
    ++pushed;
    return Ok();
  });
  // Watches the item while the pass uploads on this task's neighbour.
  std::atomic<bool> stop{false};
  std::vector<std::pair<double, std::string>> seen;
  std::thread watch([&] {
    while (!stop) {
      if (auto it = UploadItem(item->id); it && it->status == "processing") {
        seen.emplace_back(it->progress, it->current_operation);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  qp.ProcessNow();
  stop = true;
  watch.join();

  auto done = *UploadItem(item->id);
  EXPECT_EQ(done.status, "completed") << done.error;
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.current_operation, "Upload complete");
  EXPECT_EQ(done.uploaded_files, 1);
  EXPECT_EQ(done.total_files, 1);
  auto t = Track("doc");
  EXPECT_EQ(t.upload_status, "completed") << t.error;
  ASSERT_FALSE(t.remote_media_id.empty());
  EXPECT_EQ(fs::file_size(tus_->data_dir() / t.remote_media_id), (11u << 20) + 9);
  EXPECT_EQ(pushed.load(), 1);
  // The item showed the upload while it ran.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s.first > 0 && s.first < 100; }));
  for (const auto& [progress, op] : seen) {
    EXPECT_LE(progress, 100);
    if (progress > 0) {
      EXPECT_EQ(op, "Uploading EPUB to Vantyr");
    }
  }
}

// The normalised copy is written without a flush to stable storage; one
// that a power loss left empty is made again from the source, and the
// platform gets the whole copy.
TEST_F(UploadWorkerTest, AnEmptiedNormalisedCopyIsMadeAgainBeforeTheUpload) {
  UseTus();
  AddEPUB("book");
  const fs::path copy = fs::path(manager_->ProjectPath(slug_)) / "tracks" / "book" / "normalized.epub";
  const std::string whole = tidemill::testing::ReadFile(copy.string());
  tidemill::testing::WriteFile(copy.string(), "");
  auto item = queues_->upload().Enqueue(slug_, "book", "");
  ASSERT_TRUE(item);
  MakeProcessor(kToken, [](std::string_view, std::string_view) -> Status { return Ok(); }).ProcessNow();

  EXPECT_EQ(UploadItem(item->id)->status, "completed") << UploadItem(item->id)->error;
  auto t = Track("book");
  ASSERT_FALSE(t.remote_media_id.empty());
  EXPECT_EQ(tidemill::testing::ReadFile(copy.string()), whole);
  EXPECT_EQ(tidemill::testing::ReadFile((tus_->data_dir() / t.remote_media_id).string()), whole);
  EXPECT_EQ(files::SHA256Hex(copy).value_or(""), t.metadata.at("normalized_sha256"));
}

TEST_F(UploadWorkerTest, AFailingChapterLinkFailsADocumentUpload) {
  UseTus();
  AddDocument("doc", 1000);
  auto item = queues_->upload().Enqueue(slug_, "doc", "");
  ASSERT_TRUE(item);
  MakeProcessor(kToken, [](std::string_view, std::string_view) -> Status { return Fail(Error("no chapter")); })
      .ProcessNow();
  EXPECT_EQ(UploadItem(item->id)->status, "failed");
  EXPECT_EQ(UploadItem(item->id)->error, "chapter link failed: no chapter");
  EXPECT_EQ(Track("doc").upload_status, "failed");
  EXPECT_EQ(Track("doc").error, "chapter link failed: no chapter");
  EXPECT_FALSE(Track("doc").remote_media_id.empty());
}

// Checks before anything is sent, each failing the item and the track.
TEST_F(UploadWorkerTest, ItemsThatCannotBeUploadedFailWithTheirReason) {
  AddTrack("v1", "video", processor::testutil::Clip());
  struct Case {
    std::string token;
    std::string job_id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "", "authentication required for upload; sign in with your Vantyr account first"},
      {kToken, "", "job_id is required or track must have completed transcode"},
      {kToken, "../../etc", "invalid job_id: ../../etc"},
      {kToken, "0A9B5C4E-1111-4222-8333-444455556666", "invalid job_id: 0A9B5C4E-1111-4222-8333-444455556666"},
      {kToken, "0a9b5c4e-1111-4222-8333-444455556666", "job not found: 0a9b5c4e-1111-4222-8333-444455556666"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto item = queues_->upload().Enqueue(slug_, "v1", c.job_id);
    ASSERT_TRUE(item) << item.error().what();
    MakeProcessor(c.token).ProcessNow();
    EXPECT_EQ(UploadItem(item->id)->status, "failed");
    EXPECT_EQ(UploadItem(item->id)->error, c.error);
    EXPECT_EQ(Track("v1").upload_status, "failed");
    EXPECT_EQ(Track("v1").error, c.error);
  }
}

// A job transcoded without upload is published later through the upload
// queue: its outputs go to s3rver and the media record is stored.
TEST_F(UploadWorkerTest, AFinishedJobIsReuploadedThroughTheQueue) {
  AddTrack("v1", "video", processor::testutil::Clip());
  auto transcode = queues_->transcode().Enqueue(slug_, "v1", "tiny", false);
  ASSERT_TRUE(transcode);
  auto& qp = MakeProcessor();
  qp.Start();
  ASSERT_TRUE(WaitFor([&] { return TranscodeItem(transcode->id)->status == "completed"; }, 60s))
      << TranscodeItem(transcode->id)->error;
  auto upload = queues_->upload().Enqueue(slug_, "v1", TranscodeItem(transcode->id)->job_id);
  ASSERT_TRUE(upload);
  ASSERT_TRUE(WaitFor([&] { return UploadItem(upload->id)->status != "pending" && UploadItem(upload->id)->status != "processing"; },
                      60s));
  auto done = *UploadItem(upload->id);
  EXPECT_EQ(done.status, "completed") << done.error;
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(Track("v1").upload_status, "completed");
  EXPECT_EQ(Track("v1").remote_media_id, "m-1");
  auto posts = platform_.RequestsTo("POST", "media");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(KeysUnder("titles/" + title_uuid_ + "/v1/").empty());
}

}  // namespace
}  // namespace tidemill::queues

namespace tidemill::queues {
namespace {

using namespace testutil;

class ResetDuringPassTest : public WorkersTest<ResetDuringPassTest> {};

// The app reset's order: under the title-services lock it closes the old
// processor and its queues; it drops the processor only after the lock is
// released. A pass blocked on that lock (its chapter pusher starts the title
// services) then ends, and nothing it does after the reset is written.
TEST_F(ResetDuringPassTest, AResetDuringARunningPassNeitherDeadlocksNorWritesAfterwards) {
  auto tus = tidemill::testing::TusServer::Start();
  ASSERT_TRUE(tus) << tus.error().what();
  env_.cfg->vantyr.api_url = (*tus)->base_url();
  const fs::path pdf = root_.path() / "doc.pdf";
  tidemill::testing::WriteFile(pdf.string(), "%PDF-1.4\nbody");
  ASSERT_TRUE(manager_->AddTrack(slug_, models::TitleTrack{.id = "doc", .media_type = "document"}, pdf.string()));
  auto item = queues_->upload().Enqueue(slug_, "doc", "");
  ASSERT_TRUE(item);

  Mutex title_mu;  // stands in for the server's title-services lock
  std::atomic<bool> in_pusher{false};
  auto qp = std::make_shared<QueueProcessor>([&] {
    jobs_ = std::shared_ptr<processor::Processor>(Make());
    QueueProcessorOptions o;
    o.manager = manager_;
    o.queues = queues_;
    o.processor = jobs_;
    o.token = std::make_shared<FixedToken>(kToken);
    o.push_chapter = std::make_shared<PushBy>([&](std::string_view, std::string_view) -> Status {
      in_pusher = true;
      MutexLock lock(title_mu);
      return Ok();
    });
    o.logger = logger::Discard();
    return o;
  }());
  std::shared_ptr<QueueProcessor> held = qp;
  {
    MutexLock lock(title_mu);
    qp->ProcessNowInBackground();
    ASSERT_TRUE(WaitFor([&] { return in_pusher.load(); }));
    // The reset, under the lock: close, take the processor out.
    qp->Close();
    queues_->Close();
    manager_->Close();
    held = std::move(qp);
  }
  held.reset();  // waits for the pass, which can now take the lock

  auto reread = NewQueueManager(manager_->root());
  ASSERT_TRUE(reread);
  auto items = (*reread)->upload().List();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].status, "processing");  // the completion came after the reset
}

}  // namespace
}  // namespace tidemill::queues
