/*
 * Checks UploadImage, which sends an image file as a multipart form and returns the URL of the
 * stored picture. Each test gets a small file on disk and a client for a FakePlatform, then looks
 * at the form that arrived or at how the answer was turned into a URL or an error. The order of
 * the form's parts needs a bare HTTP server, since FakePlatform looks parts up by name. The
 * failure tests tell apart a file that can't be opened, a lost connection and a bad answer by the
 * start of the error text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/fake_platform.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {
namespace {

using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;

// The process id and the test name go into the directory name, so tests running at the same time
// in separate processes don't share files. TearDown removes the whole directory.
class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = NewVantyrClient(platform_.base_url(), nullptr);
    dir_ = std::filesystem::temp_directory_path() /
           ("tm_images_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "covers");
    image_ = (dir_ / "covers" / "cover 1.jpg").string();
    // The length is given because the bytes contain a NUL; without it the string would end after 7
    // of the 12 bytes. The line break followed by "--" resembles the start of a part boundary, so
    // a body that is split or cut wrongly won't compare equal.
    ASSERT_TRUE(files::WriteFileAtomic(image_, std::string("\xff\xd8\r\n--x\0jpeg", 12)).has_value());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FakePlatform platform_;
  std::shared_ptr<VantyrClient> client_;
  std::filesystem::path dir_;
  std::string image_;
};

TEST_F(ImagesTest, FormPartsAsTheUploadPathReceivesThem) {
  // The slash in the id "4/2" must be sent as %2F. Left as it is, it would add a path segment and
  // the route would not match.
  platform_.On("POST", "uploads/titles/4%2F2/image",
               FakeAnswer::Json(201, {{"url", "https://cdn/x.jpg"}, {"webpUrl", "https://cdn/x.webp"}}));
  auto url = client_->UploadImage("titles", "4/2", "image", image_, "", "7");
  ASSERT_TRUE(url.has_value()) << url.error().what();
  // When the answer holds both URLs, the WebP one is preferred.
  EXPECT_EQ(*url, "https://cdn/x.webp");
  auto req = platform_.requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer");  // always sent; the server trims the blank
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("X-App-ID"), "7");
  EXPECT_EQ(req.Header("User-Agent"), "tidemill/1.0");
  std::string type = req.Header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The parts as they arrived: the file first, base name only, then the field.
  ASSERT_EQ(req.files.size(), 2u);
  // The file travels under the name "attachment", while the third argument of UploadImage is sent
  // as the value of the separate part "field". Only the base name "cover 1.jpg" is sent, not the
  // local directory.
  const auto& file = req.files.find("attachment")->second;
  EXPECT_EQ(file.filename, "cover 1.jpg");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(file.content, std::string("\xff\xd8\r\n--x\0jpeg", 12));
  EXPECT_EQ(req.files.find("field")->second.content, "image");
  EXPECT_EQ(req.files.find("field")->second.filename, "");
}

// The fake platform keeps parts by name; this server reads them in the order
// they arrive on the wire.
TEST_F(ImagesTest, FilePartComesBeforeTheField) {
  std::vector<std::string> parts;  // "name|filename|content type|content"
  {
    // The server lives in this inner block and is gone before the parts are compared, so its
    // handler can no longer be adding to the list.
    tidemill::testing::LoopbackHttp server([&](httplib::Server& http) {
      http.Post(".*", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
        // The first callback runs at the start of each part, the second for its data. Data may
        // come in several chunks, so it is appended to the latest entry, which the first callback
        // has already created.
        read(
            [&](const httplib::MultipartFormData& part) {
              parts.push_back(part.name + "|" + part.filename + "|" + part.content_type + "|");
              return true;
            },
            [&](const char* data, size_t n) {
              parts.back().append(data, n);
              return true;
            });
        res.set_content(R"({"url":"u"})", "application/json");
      });
    });
    auto client = NewVantyrClient("http://127.0.0.1:" + std::to_string(server.port()), nullptr);
    auto url = client->UploadImage("titles", "1", "cover", image_, "tok", "");
    ASSERT_TRUE(url.has_value()) << url.error().what();
  }
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "attachment|cover 1.jpg|application/octet-stream|" + std::string("\xff\xd8\r\n--x\0jpeg", 12),
                       "field|||cover"}));
}

TEST_F(ImagesTest, AnswerTable) {
  struct Case {
    FakeAnswer answer;
    std::string want;  // the URL, or the error text's start
    bool ok;
  };
  // A blank webpUrl falls back to url, and if both are blank the URL counts as missing. A JSON
  // null is read like an empty object and gives that same error, whereas a url of 5 has the wrong
  // type and is a parse error.
  std::vector<Case> cases = {
      {FakeAnswer::Json(201, {{"url", "u"}, {"webpUrl", "w"}}), "w", true},
      {FakeAnswer::Json(200, {{"url", "u"}, {"webpUrl", ""}}), "u", true},
      {FakeAnswer::Json(201, {{"url", ""}, {"webpUrl", ""}}), "upload response missing url", false},
      {FakeAnswer::Json(200, nullptr), "upload response missing url", false},
      {FakeAnswer::Text(200, "<html>"), "failed to parse upload response: ", false},
      {FakeAnswer::Json(200, {{"url", 5}}), "failed to parse upload response: ", false},
      {FakeAnswer::Text(413, "too large"), "image upload failed with status 413: too large", false},
      {FakeAnswer::Errors(403, "Forbidden"), "image upload failed with status 403: {\"errors\"", false},
  };
  for (const auto& c : cases) {
    platform_.Reset();
    platform_.On("POST", "uploads/chapters/5/image", c.answer);
    auto url = client_->UploadImage("chapters", "5", "image", image_, "tok", "7");
    if (c.ok) {
      ASSERT_TRUE(url.has_value()) << url.error().what();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url.has_value()) << c.want;
      EXPECT_TRUE(url.error().what().starts_with(c.want)) << url.error().what();
    }
    // No repeat without the app context.
    EXPECT_EQ(platform_.request_count(), 1u);
  }
}

// The file is opened before the client contacts the platform, so a bad path costs no request.
TEST_F(ImagesTest, MissingFileFailsBeforeAnyRequest) {
  auto url = client_->UploadImage("titles", "1", "image", (dir_ / "none.jpg").string(), "tok", "");
  ASSERT_FALSE(url.has_value());
  EXPECT_TRUE(url.error().what().starts_with("failed to open file: ")) << url.error().what();
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(ImagesTest, TransportFailure) {
  // The image does exist here, so the error can only come from the connection.
  auto dead = NewVantyrClient("http://127.0.0.1:1", nullptr);
  auto url = dead->UploadImage("titles", "1", "image", image_, "tok", "");
  ASSERT_FALSE(url.has_value());
  EXPECT_TRUE(url.error().what().starts_with("failed to upload image: ")) << url.error().what();
}

}  // namespace
}  // namespace tidemill::vantyr
