// The EPUB lint and normalise routes of a title project over the real
// service, on books made by pandoc.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "epub/fixtures.h"
#include "epub/inflate_budget.h"
#include "title_api_fixture.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using json::Json;
using tidemill::testing::WriteFile;

// Runs the EPUB lint and normalise routes against a title project, and checks what happens to
// books beyond the size caps. SetUp creates the project behind slug_, and AddLocal adds a file to
// it by path. Adding an EPUB also normalises it before the answer, so the add already meets the
// caps: the track is still made with 201, and the reason goes into optimizer_error in its
// metadata. The server and the tests share one process and one InflateBudget, so the last two
// tests can read its state directly.
class EPUBRoutesTest : public testing::TitleApi {
 protected:
  void SetUp() override {
    TitleApi::SetUp();
    slug_ = Create("Long Road");
  }
  // Adds a track from a local file; its id.
  std::string AddLocal(const fs::path& path) {
    // source_path goes as an ordinary form field, since its file name is empty; what is sent is
    // the path and not the file's content.
    auto res = PostForm("/api/v1/titles/" + slug_ + "/tracks", {{"source_path", path.string(), "", ""}});
    EXPECT_EQ(res.status, 201) << res.raw;
    return res.body["data"]["id"].get<std::string>();
  }
  std::string slug_;
};

TEST_F(EPUBRoutesTest, ProjectWithoutDocumentsHasNothingToReport) {
  auto lint = Call("POST", "/api/v1/titles/" + slug_ + "/epub-lint");
  ASSERT_EQ(lint.status, 200) << lint.raw;
  EXPECT_EQ(lint.body["data"], Json::parse(R"({"tracks":[],"fatal_count":0,"issue_count":0,"ruleset":"vantyr-web-v1"})"));
  auto norm = Call("POST", "/api/v1/titles/" + slug_ + "/epub-normalize");
  ASSERT_EQ(norm.status, 200) << norm.raw;
  EXPECT_EQ(norm.body["data"], Json::parse(R"({"tracks":[],"ok_count":0,"err_count":0,"ruleset":"vantyr-web-v1"})"));
}

TEST_F(EPUBRoutesTest, LintsAndNormalisesEveryDocumentTrack) {
  const fs::path work = tree_ / "books";
  auto book = epub::testing::MakePandocEPUB(work / "book.epub");
  ASSERT_TRUE(book) << book.error().what();
  WriteFile(work / "notes.pdf", "%PDF-1.4\n%%EOF\n");
  const std::string epub_id = AddLocal(*book);
  const std::string pdf_id = AddLocal(work / "notes.pdf");

  auto lint = Call("POST", "/api/v1/titles/" + slug_ + "/epub-lint");
  ASSERT_EQ(lint.status, 200) << lint.raw;
  const Json& data = lint.body["data"];
  ASSERT_EQ(data["tracks"].size(), 2u) << lint.raw;
  const Json& epub_row = data["tracks"][0];
  EXPECT_EQ(epub_row["track_id"], epub_id);
  EXPECT_EQ(epub_row["filename"], "book.epub");
  EXPECT_TRUE(epub_row.contains("report")) << epub_row;
  EXPECT_FALSE(epub_row.contains("skipped"));
  EXPECT_EQ(data["tracks"][1]["track_id"], pdf_id);
  // The PDF keeps its row and says why it was passed over. It counts neither as ok nor as an
  // error, which is why two rows give ok_count 1 and err_count 0 below.
  EXPECT_EQ(data["tracks"][1]["skipped"], "not an epub");
  EXPECT_EQ(data["issue_count"], epub_row["report"]["issue_count"]);
  // fatal_count counts documents and not findings: a report's fatal is a bool, so this one book
  // adds 1 or 0.
  EXPECT_EQ(data["fatal_count"], epub_row["report"]["fatal"].get<bool>() ? 1 : 0);
  EXPECT_EQ(data["ruleset"], "vantyr-web-v1");

  auto norm = Call("POST", "/api/v1/titles/" + slug_ + "/epub-normalize");
  ASSERT_EQ(norm.status, 200) << norm.raw;
  const Json& n = norm.body["data"];
  ASSERT_EQ(n["tracks"].size(), 2u) << norm.raw;
  EXPECT_EQ(n["ok_count"], 1);
  EXPECT_EQ(n["err_count"], 0);
  EXPECT_TRUE(n["tracks"][0].contains("result")) << n["tracks"][0];
  EXPECT_EQ(n["tracks"][1]["skipped"], "not an epub");
  const Json stored = Stored(slug_);
  // The stored path is relative to the project's folder, TitlesRoot() / slug_, where the next
  // check finds the file.
  EXPECT_EQ(stored["tracks"][0]["metadata"]["normalized_path"], "tracks/" + epub_id + "/normalized.epub");
  EXPECT_TRUE(fs::exists(TitlesRoot() / slug_ / "tracks" / epub_id / "normalized.epub"));
}

TEST_F(EPUBRoutesTest, UnknownAndClimbingSlugsAreNotFound) {
  // Besides an unknown name these are "..", its percent-encoded form, and a name with an encoded
  // NUL byte. All must get the same 404 as an unknown title, on both routes.
  for (const std::string slug : {"no-such-title", "..", "%2e%2e", "a%00b"}) {
    for (const std::string route : {"epub-lint", "epub-normalize"}) {
      SCOPED_TRACE(slug + " " + route);
      auto res = Call("POST", "/api/v1/titles/" + slug + "/" + route);
      EXPECT_EQ(res.status, 404) << res.raw;
      EXPECT_EQ(res.body, (Json{{"error", "Title project not found"}}));
    }
  }
  EXPECT_FALSE(fs::exists(TitlesRoot() / "no-such-title"));
}

// Books that declare more than the EPUB caps allow, written quickly: a
// single entry of 2 GiB of zeros (2 MB on disk) as a hostile book, and a
// legitimate one with a video entry beyond the entry cap and more than half
// the inflate budget declared in all.
std::vector<epub::testing::RawEntry> BookWith(std::vector<epub::testing::RawEntry> extra) {
  // The base is a whole small book, so the entries appended after it are what takes it over a cap.
  auto entries = epub::testing::Entries(epub::testing::SimpleHandBook());
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

TEST_F(EPUBRoutesTest, ABookBeyondTheCapsAnswersWithItsOwnLimitWhileAnotherTitleAddsItsBook) {
  const fs::path work = tree_ / "books";
  fs::create_directories(work);
  // 2 << 30 is 2147483648 bytes, eight times the entry limit of 268435456 named in the error
  // below.
  auto hostile = epub::testing::WriteZipQuickly(
      work / "hostile.epub", BookWith({{.name = "OEBPS/zeros.bin", .data = "", .zeros = uint64_t{2} << 30}}));
  ASSERT_TRUE(hostile) << hostile.error().what();
  auto clean = epub::testing::MakePandocEPUB(work / "clean.epub");
  ASSERT_TRUE(clean) << clean.error().what();
  const std::string other = Create("Other Shore");

  // Both at once, each on its own connection.
  testing::Answer hostile_added, clean_added;
  {
    // Both threads are joined at the end of this block, so the two answers, one written by each
    // thread, can be read after it without a lock.
    std::jthread a([&] {
      hostile_added = Of(run_->Client()->Post("/api/v1/titles/" + slug_ + "/tracks",
                                              httplib::MultipartFormDataItems{{"source_path", hostile->string(), "", ""}}));
    });
    std::jthread b([&] {
      clean_added = Of(run_->Client()->Post("/api/v1/titles/" + other + "/tracks",
                                            httplib::MultipartFormDataItems{{"source_path", clean->string(), "", ""}}));
    });
  }
  ASSERT_EQ(hostile_added.status, 201) << hostile_added.raw;
  EXPECT_EQ(hostile_added.body["data"]["metadata"]["optimizer_error"],
            "OEBPS/zeros.bin: larger than the limit of 268435456 bytes");
  EXPECT_FALSE(hostile_added.body["data"]["metadata"].contains("normalized_path"));
  ASSERT_EQ(clean_added.status, 201) << clean_added.raw;
  EXPECT_FALSE(clean_added.body["data"]["metadata"].contains("optimizer_error")) << clean_added.raw;
  const std::string clean_id = clean_added.body["data"]["id"];
  EXPECT_TRUE(fs::exists(TitlesRoot() / other / "tracks" / clean_id / "normalized.epub"));

  // A legitimate book of a long video answers too, naming the entry cap.
  auto large = epub::testing::WriteZipQuickly(
      work / "large.epub", BookWith({{.name = "OEBPS/Video/long.mp4", .data = "", .zeros = uint64_t{300} << 20},
                                     {.name = "OEBPS/Video/more.mp4", .data = "", .zeros = uint64_t{250} << 20}}));
  ASSERT_TRUE(large) << large.error().what();
  auto large_added = PostForm("/api/v1/titles/" + other + "/tracks", {{"source_path", large->string(), "", ""}});
  ASSERT_EQ(large_added.status, 201) << large_added.raw;
  // 300 << 20 is 314572800 bytes, above the limit of 268435456; 250 << 20 is 262144000 and stays
  // below it, so the error names long.mp4.
  EXPECT_EQ(large_added.body["data"]["metadata"]["optimizer_error"],
            "OEBPS/Video/long.mp4: larger than the limit of 268435456 bytes");
  EXPECT_EQ(epub::InflateBudget::Service().held(), 0);
}

// The service's stop ends an add that waits for the inflate budget (here
// held by the test): the server's Start returns within seconds.
TEST_F(EPUBRoutesTest, TheServicesStopEndsEPUBWorkThatWaits) {
  auto book = epub::testing::MakePandocEPUB(tree_ / "books" / "book.epub");
  ASSERT_TRUE(book) << book.error().what();
  epub::InflateBudget& budget = epub::InflateBudget::Service();
  // Takes the whole capacity, so the add below finds nothing left and has to wait.
  auto crowd = budget.Reserve(budget.capacity(), Context::Background());
  ASSERT_TRUE(crowd);
  std::jthread add([&, cli = run_->Client()] {
    (void)cli->Post("/api/v1/titles/" + slug_ + "/tracks",
                    httplib::MultipartFormDataItems{{"source_path", book->string(), "", ""}});
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Stop must come while the add is waiting; called earlier, it would not show that a waiting add
  // is ended.
  while (budget.waiting() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the add never waited for the budget";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_->Stop();
  // "server closed" is the text of the error Start returns after a stop; had it not returned
  // within 10 s, WaitResult would give "still serving".
  EXPECT_EQ(run_->WaitResult(std::chrono::seconds(10)), "server closed");
  add.join();
  // The crowd reservation is still alive, so the total equals its bytes and not 0; more would mean
  // that the ended add had left something reserved. The join before it makes sure the client has
  // its answer.
  EXPECT_EQ(budget.held(), crowd->bytes());
}

}  // namespace
}  // namespace tidemill::api
