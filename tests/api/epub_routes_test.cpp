// The EPUB lint and normalise routes of a title project over the real
// service, on books made by pandoc.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "epub/fixtures.h"
#include "title_api_fixture.h"

namespace tidemill::api {
namespace {

namespace fs = std::filesystem;
using json::Json;
using tidemill::testing::WriteFile;

class EPUBRoutesTest : public testing::TitleApi {
 protected:
  void SetUp() override {
    TitleApi::SetUp();
    slug_ = Create("Long Road");
  }
  // Adds a track from a local file; its id.
  std::string AddLocal(const fs::path& path) {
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
  EXPECT_EQ(data["tracks"][1]["skipped"], "not an epub");
  EXPECT_EQ(data["issue_count"], epub_row["report"]["issue_count"]);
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
  EXPECT_EQ(stored["tracks"][0]["metadata"]["normalized_path"], "tracks/" + epub_id + "/normalized.epub");
  EXPECT_TRUE(fs::exists(TitlesRoot() / slug_ / "tracks" / epub_id / "normalized.epub"));
}

TEST_F(EPUBRoutesTest, UnknownAndClimbingSlugsAreNotFound) {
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

}  // namespace
}  // namespace tidemill::api
