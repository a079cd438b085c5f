/*
 * Checks document upload over the TUS protocol, mostly against a scripted platform and at the end
 * against a running TUS server. The flow under test is a creation POST whose Location names the
 * upload, then PATCH chunks of up to 5 MiB, where the Upload-Offset of one answer decides where
 * the next chunk starts. The media id comes from the body of the last PATCH or, failing that, from
 * one progress look-up. Tests script those answers, upload a temporary file and compare recorded
 * requests, progress values and error texts. The plain TEST cases call the URL, metadata and
 * answer helpers directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "support/fake_platform.h"
#include "support/test_paths.h"
#include "support/tus_fixture.h"
#include "vantyr/client.h"

namespace tidemill::vantyr {
namespace {

using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;
using tidemill::testing::RecordedRequest;

constexpr int64_t kMiB = 1024 * 1024;
constexpr const char* kTitle = "3f2b8c1e-6d0a-4c1b-9e7f-2a5d8c9b0e11";
// Error messages are searched for this text, and the header checks spell it out after "Bearer ",
// so change them together.
constexpr const char* kToken = "tok-secret";
// Contains kTitle written out; the two must change together or the creation POST misses its
// script.
constexpr const char* kCreatePath = "/api/v1/media-uploads/3f2b8c1e-6d0a-4c1b-9e7f-2a5d8c9b0e11/titles";

std::string Base64Decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    // Old bits shift out at the top of the unsigned accumulator. At most 12 are pending at a time,
    // so no needed bit is lost.
    acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Reads "key base64" pairs separated by commas. Base64 contains neither comma nor space, so both
// splits are unambiguous, and the map makes comparisons independent of the order of the pairs.
std::map<std::string, std::string> DecodeMetadata(std::string_view header) {
  std::map<std::string, std::string> out;
  for (const auto& pair : str::Split(header, ",")) {
    auto sp = pair.find(' ');
    // Without a space the whole pair is the key, and its value is empty.
    out[pair.substr(0, sp)] = sp == std::string::npos ? "" : Base64Decode(pair.substr(sp + 1));
  }
  return out;
}

// Bytes that differ at every offset, so a chunk from the wrong place shows.
std::string Pattern(int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  // i * 131 alone repeats its low byte every 256 positions, and 5 MiB is a multiple of 256, so
  // each chunk would look the same. The i / 251 term breaks that: the byte at offset 0 is 0, the
  // one at 5 MiB is 151.
  for (int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// A missing header is parsed as empty text. A failed parse is recorded under the header's name and
// the test goes on, so the caller's own comparison still runs.
int64_t HeaderInt(const RecordedRequest& r, std::string_view name) {
  long long v = -1;
  EXPECT_TRUE(str::ParseInt(r.Header(name).value_or(""), v)) << name;
  return v;
}

// A TUS endpoint on the fake platform that stores what it receives and
// answers Upload-Offset as a TUS server does; `finish` answers the PATCH
// that completes the file.
struct FakeTus {
  // Length at which the upload counts as complete. Left at 0, the first PATCH would already get
  // the finish answer.
  int64_t size = 0;
  FakeAnswer finish = FakeAnswer::Json(204, nullptr);
  // Guards content, which the PATCH handler writes and Content() copies out under the same lock.
  Mutex mu{};
  std::string content TM_GUARDED_BY(mu){};

  std::string Content() {
    MutexLock lock(mu);
    return content;
  }

  // location is what the client is told, patch_path is where its PATCHes must arrive. The handler
  // keeps a pointer to this object, so it must outlive the uploads sent to the platform.
  void Install(FakePlatform& platform, const std::string& location, const std::string& patch_path) {
    platform.On("POST", kCreatePath, FakeAnswer{.status = 201, .body = "", .headers = {{"Location", location}}});
    platform.OnHandler("PATCH", patch_path, [this](const RecordedRequest& r) {
      MutexLock lock(mu);
      long long off = 0;
      (void)str::ParseInt(r.Header("Upload-Offset").value_or(""), off);
      // Cuts back to the claimed offset, so a resent chunk replaces what was there. An offset past
      // the end leaves a gap of zero bytes, which the comparison with the file then exposes.
      content.resize(static_cast<size_t>(off));
      content += r.body;
      int64_t now = static_cast<int64_t>(content.size());
      FakeAnswer a = now >= size ? finish : FakeAnswer{.status = 204, .body = ""};
      // The header goes onto a copy, so finish itself stays unchanged for later use.
      a.headers.push_back({"Upload-Offset", std::to_string(now)});
      return a;
    });
  }
};

// GoogleTest builds a new fixture for each test, so the platform, the directory and the progress
// list start empty. Within one test they are shared by its loop cases, which therefore call
// Reset().
class TusTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = NewVantyrClient(platform_.base_url(), nullptr); }

  std::string WriteDoc(const std::string& name, const std::string& data) {
    auto p = (dir_.path() / name).string();
    tidemill::testing::WriteFile(p, data);
    return p;
  }

  // Uploads with the fixed title, token and app id and appends each progress value to progress_.
  // Tests that need another app id or callback call the client directly.
  Result<DocumentUploadResult> Upload(const std::string& path, const Context& ctx = Context::Background()) {
    return client_->UploadDocument(ctx, path, kTitle, kToken, "app-7",
                                   [this](double p) { progress_.push_back(p); });
  }

  tidemill::testing::TempDir dir_;
  FakePlatform platform_;
  std::shared_ptr<VantyrClient> client_;
  // Grows over the uploads of a test, so looped cases that check it clear it first.
  std::vector<double> progress_;
};

// 12 MiB splits into 5, 5 and 2 MiB, which covers a first, a middle and a short last chunk.
TEST_F(TusTest, TwelveMiBGoesUpInThreeChunksWithTheirProgress) {
  const std::string data = Pattern(12 * kMiB);
  const std::string path = WriteDoc("Book One.epub", data);
  FakeTus tus{.size = 12 * kMiB, .finish = FakeAnswer::Json(200, {{"media_id", 123}, {"url", "https://cdn/x.epub"}})};
  tus.Install(platform_, "/api/v1/tus/up-1", "/api/v1/tus/up-1");

  auto res = Upload(path);
  ASSERT_TRUE(res.has_value()) << res.error().what();
  EXPECT_EQ(res->MediaID, "123");
  EXPECT_EQ(res->URL, "https://cdn/x.epub");
  // A bare truth check keeps 12 MiB of binary data out of the failure output, which EXPECT_EQ
  // would print.
  EXPECT_TRUE(tus.Content() == data);

  auto creates = platform_.RequestsTo("POST", kCreatePath);
  ASSERT_EQ(creates.size(), 1u);
  const auto& c = creates[0];
  EXPECT_EQ(c.Header("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(c.Header("Upload-Length"), std::to_string(12 * kMiB));
  EXPECT_EQ(c.Header("Accept"), "application/json");
  EXPECT_EQ(c.Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(c.Header("User-Agent"), "tidemill/1.0");
  EXPECT_EQ(c.Header("X-App-ID"), "app-7");
  // Creation sends no bytes: the file's size travels in Upload-Length, and the request's own
  // length is zero.
  EXPECT_EQ(c.Header("Content-Length"), "0");
  EXPECT_FALSE(c.HasHeader("Content-Type"));
  EXPECT_FALSE(c.HasHeader("Expect"));
  EXPECT_TRUE(c.body.empty());
  EXPECT_EQ(DecodeMetadata(c.Header("Upload-Metadata").value_or("")),
            (std::map<std::string, std::string>{{"field", "epub"},
                                                {"filename", "Book One.epub"},
                                                {"filetype", "application/epub+zip"},
                                                {"reference_id", kTitle},
                                                {"resource", "titles"}}));

  auto patches = platform_.RequestsTo("PATCH", "/api/v1/tus/up-1");
  ASSERT_EQ(patches.size(), 3u);
  const int64_t offsets[] = {0, 5 * kMiB, 10 * kMiB};
  const int64_t lengths[] = {5 * kMiB, 5 * kMiB, 2 * kMiB};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(HeaderInt(patches[i], "Upload-Offset"), offsets[i]);
    EXPECT_EQ(HeaderInt(patches[i], "Content-Length"), lengths[i]);
    EXPECT_EQ(patches[i].body.size(), static_cast<size_t>(lengths[i]));
    EXPECT_EQ(patches[i].Header("Content-Type"), "application/offset+octet-stream");
    EXPECT_EQ(patches[i].Header("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(patches[i].Header("Authorization"), "Bearer tok-secret");
    EXPECT_EQ(patches[i].Header("X-App-ID"), "app-7");
    EXPECT_EQ(patches[i].Header("Accept"), "application/json");
    // Expect: 100-continue would make the sender wait for an interim answer before each body.
    EXPECT_FALSE(patches[i].HasHeader("Expect"));
  }
  // Three chunks give four calls: 5/12 is 41.67, 10/12 is 83.33, 12/12 is 100, and a closing 100
  // follows at the end of the upload.
  ASSERT_EQ(progress_.size(), 4u);
  EXPECT_NEAR(progress_[0], 41.67, 0.01);
  EXPECT_NEAR(progress_[1], 83.33, 0.01);
  EXPECT_DOUBLE_EQ(progress_[2], 100);
  EXPECT_DOUBLE_EQ(progress_[3], 100);
  // The last PATCH already named the media id, so the progress endpoint is left alone.
  EXPECT_TRUE(platform_.RequestsTo("GET", "/api/v1/upload-progress/up-1").empty());
}

// How the platform's Upload-Offset steers the next chunk.
TEST_F(TusTest, UploadOffsetOfTheAnswerSteersTheNextChunk) {
  // 6 MiB is one full chunk plus 1 MiB, so there is a second chunk to steer.
  const int64_t size = 6 * kMiB;
  const std::string data = Pattern(size);
  struct Case {
    const char* name;
    std::vector<std::string> offsets;  // Upload-Offset answered per PATCH; "" sends none
    std::vector<int64_t> sent_at;      // Upload-Offset of each PATCH sent
  } cases[] = {
      {"none advances by the bytes sent", {"", ""}, {0, 5 * kMiB}},
      {"not a number advances by the bytes sent", {"abc", "12x"}, {0, 5 * kMiB}},
      {"smaller resends from there", {"1000000", std::to_string(size)}, {0, 1000000}},
      {"at the size ends the sending", {std::to_string(size)}, {0}},
      {"beyond the size ends the sending", {std::to_string(size + 10)}, {0}},
  };
  // In the resend case the first PATCH covers bytes 0 to 5242880 but the answer says 1000000, so
  // the second starts there. It carries 5 MiB again, since 5291456 bytes remain, and ends 48576
  // bytes short of the file. The answered size still ends the sending: the platform's offset
  // counts, not the client's own sum. "12x" must not be read as 12.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform_.Reset();
    progress_.clear();
    const std::string path = WriteDoc("doc.pdf", data);
    platform_.On("POST", kCreatePath, FakeAnswer{.status = 201, .body = "", .headers = {{"Location", "/u/9"}}});
    std::vector<FakeAnswer> answers;
    for (const auto& o : tc.offsets) {
      // Each answer names a media id, so whichever PATCH turns out to be the last, no look-up is
      // needed.
      FakeAnswer a = FakeAnswer::Json(200, {{"media_id", "m-1"}});
      if (!o.empty()) a.headers.push_back({"Upload-Offset", o});
      answers.push_back(a);
    }
    platform_.On("PATCH", "/u/9", answers);

    auto res = Upload(path);
    ASSERT_TRUE(res.has_value()) << res.error().what();
    EXPECT_EQ(res->MediaID, "m-1");
    auto patches = platform_.RequestsTo("PATCH", "/u/9");
    // Has to stop the test on a mismatch, because the loop indexes sent_at by the number of
    // PATCHes received.
    ASSERT_EQ(patches.size(), tc.sent_at.size());
    for (size_t i = 0; i < patches.size(); ++i) {
      int64_t at = tc.sent_at[i];
      EXPECT_EQ(HeaderInt(patches[i], "Upload-Offset"), at);
      EXPECT_TRUE(patches[i].body == data.substr(static_cast<size_t>(at), patches[i].body.size()))
          << "chunk " << i << " is not the file's bytes from " << at;
      EXPECT_EQ(static_cast<int64_t>(patches[i].body.size()), std::min(5 * kMiB, size - at));
    }
    ASSERT_FALSE(progress_.empty());
    // An answered offset of size + 10 would come out slightly above 100 percent if it were not
    // capped.
    EXPECT_LE(progress_.back(), 100.0);
  }
}

// An offset equal to the chunk's start would have the client send the same bytes again without
// end, so it is an error after one PATCH. A smaller offset than expected is fine as long as it
// lies beyond the start, as the resend case above shows. A negative number is rejected as invalid,
// whereas text that is no number is ignored.
TEST_F(TusTest, OffsetThatDoesNotAdvanceEndsTheUpload) {
  const std::string path = WriteDoc("doc.epub", Pattern(2 * kMiB));
  struct Case {
    std::string offset;
    std::string error;
  } cases[] = {
      {"0", "TUS patch at offset 0 was not accepted: Upload-Offset 0 does not advance the upload"},
      {"-5", "TUS patch at offset 0 answered an invalid Upload-Offset -5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.offset);
    platform_.Reset();
    platform_.On("POST", kCreatePath, FakeAnswer{.status = 201, .body = "", .headers = {{"Location", "/u/1"}}});
    platform_.On("PATCH", "/u/1", FakeAnswer{.status = 204, .body = "", .headers = {{"Upload-Offset", tc.offset}}});
    auto res = Upload(path);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), tc.error);
    EXPECT_EQ(platform_.RequestsTo("PATCH", "/u/1").size(), 1u);
  }
}

TEST_F(TusTest, MediaIDFromTheLastAnswerOrTheProgressLookUp) {
  // Ten bytes, matching the Upload-Offset of 10 answered below, so a single PATCH completes the
  // file.
  const std::string path = WriteDoc("doc.epub", "EPUB bytes");
  // Each row pairs the last PATCH answer with an optional look-up answer. A numeric id is cut to
  // its whole part, 77.9 to "77". A url of the wrong type discards the whole body, so the id 9
  // beside it is lost and the look-up's 10 is used.
  struct Case {
    const char* name;
    FakeAnswer last;
    std::optional<FakeAnswer> progress;  // answer of the look-up, when scripted
    std::string media_id;                // "" means the upload fails
    std::string url;
    bool looked_up;
  } cases[] = {
      {"number", FakeAnswer::Json(200, {{"media_id", 123}, {"url", "u1"}}), std::nullopt, "123", "u1", false},
      {"number with a fraction", FakeAnswer::Json(200, {{"media_id", 77.9}}), std::nullopt, "77", "", false},
      {"text", FakeAnswer::Json(200, {{"media_id", "123"}}), std::nullopt, "123", "", false},
      {"empty body", FakeAnswer{.status = 204, .body = ""}, FakeAnswer::Json(200, {{"media_id", 55}, {"url", "p"}}),
       "55", "p", true},
      {"no media id", FakeAnswer::Json(201, {{"url", "x"}}), FakeAnswer::Json(200, {{"media_id", "abc"}}), "abc", "",
       true},
      {"url of another type spoils the body", FakeAnswer::Json(200, {{"media_id", 9}, {"url", 5}}),
       FakeAnswer::Json(200, {{"media_id", 10}}), "10", "", true},
      {"look-up fails", FakeAnswer{.status = 204, .body = ""}, FakeAnswer::Text(500, "down"), "", "", true},
      {"look-up names none", FakeAnswer{.status = 204, .body = ""}, FakeAnswer::Json(200, {{"url", "x"}}), "", "",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform_.Reset();
    progress_.clear();
    // A creation status of 200 works like 201. The Location has spaces around it, a trailing slash
    // and a query, yet the PATCH reaches the right path and the look-up asks for plain "up-42".
    platform_.On("POST", kCreatePath,
                 FakeAnswer{.status = 200, .body = "", .headers = {{"Location", " /api/v1/files/up-42/?sig=1 "}}});
    FakeAnswer last = tc.last;
    last.headers.push_back({"Upload-Offset", "10"});
    platform_.On("PATCH", "/api/v1/files/up-42/", last);
    if (tc.progress) platform_.On("GET", "upload-progress/up-42", *tc.progress);

    auto res = Upload(path);
    auto lookups = platform_.RequestsTo("GET", "upload-progress/up-42");
    // One look-up at most: a failed or empty answer is not asked for again.
    EXPECT_EQ(lookups.size(), tc.looked_up ? 1u : 0u);
    if (!lookups.empty()) {
      // The look-up carries the token and nothing else of its own.
      EXPECT_EQ(lookups[0].Header("Authorization"), "Bearer tok-secret");
      EXPECT_EQ(lookups[0].ClientHeaderNames(), std::vector<std::string>{"authorization"});
    }
    if (tc.media_id.empty()) {
      // A failing look-up and one without an id end in the same error, although the bytes were
      // accepted.
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(),
                "document upload finished but media_id was not returned; ensure Vantyr API processed the file");
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().what();
    EXPECT_EQ(res->MediaID, tc.media_id);
    EXPECT_EQ(res->URL, tc.url);
    // A single chunk reports 100 once for itself and once at the end.
    EXPECT_EQ(progress_, (std::vector<double>{100, 100}));
  }
}

TEST_F(TusTest, CancelledAfterCreationSendsNoPatch) {
  const std::string path = WriteDoc("doc.epub", Pattern(kMiB));
  // Copies of a Context share their state, so cancelling the handler's copy cancels the upload's.
  Context ctx = Context::WithCancel(Context::Background());
  // The cancel lands while the creation answer is on its way: whichever side
  // of it the client notices, no chunk may follow.
  platform_.OnHandler("POST", kCreatePath, [ctx](const RecordedRequest&) {
    ctx.Cancel();
    return FakeAnswer{.status = 201, .body = "", .headers = {{"Location", "/u/1"}}};
  });
  platform_.On("PATCH", "/u/1", FakeAnswer{.status = 204, .body = "", .headers = {{"Upload-Offset", "1"}}});
  auto res = Upload(path, ctx);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().IsCancelled()) << res.error().message();
  // The text depends on when the cancel is noticed: "cancelled" after the answer, the create
  // message while the POST still runs. IsCancelled() holds in both cases, so callers should test
  // that and not the text.
  EXPECT_TRUE(res.error().message() == "cancelled" || res.error().message().starts_with("TUS create failed: "))
      << res.error().message();
  EXPECT_TRUE(platform_.RequestsTo("PATCH", "/u/1").empty());
}

TEST_F(TusTest, CancelledBetweenChunksEndsWithTheContextsOwnError) {
  const std::string path = WriteDoc("doc.epub", Pattern(12 * kMiB));
  Context ctx = Context::WithCancel(Context::Background());
  FakeTus tus{.size = 12 * kMiB};
  tus.Install(platform_, "/u/1", "/u/1");
  // The progress callback runs after the first chunk is accepted, so the cancel falls between two
  // requests. The message is then the plain "cancelled", with no PATCH named, and the second chunk
  // is never sent.
  auto res = client_->UploadDocument(ctx, path, kTitle, kToken, "", [&](double) { ctx.Cancel(); });
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().IsCancelled());
  EXPECT_EQ(res.error().message(), "cancelled");
  EXPECT_EQ(platform_.RequestsTo("PATCH", "/u/1").size(), 1u);
}

// Here the cancel comes while a PATCH waits for its answer, so the error names that PATCH and its
// offset.
TEST_F(TusTest, CancelledDuringAChunkEndsThatPatch) {
  const std::string path = WriteDoc("doc.epub", Pattern(8 * kMiB));
  Context ctx = Context::WithCancel(Context::Background());
  platform_.On("POST", kCreatePath, FakeAnswer{.status = 201, .body = "", .headers = {{"Location", "/u/1"}}});
  platform_.OnHandler("PATCH", "/u/1", [ctx](const RecordedRequest&) {
    ctx.Cancel();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return FakeAnswer{.status = 204, .body = "", .headers = {{"Upload-Offset", std::to_string(5 * kMiB)}}};
  });
  auto start = std::chrono::steady_clock::now();
  auto res = Upload(path, ctx);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().IsCancelled());
  EXPECT_TRUE(res.error().message().starts_with("TUS patch failed at offset 0: ")) << res.error().message();
  // The handler sleeps for two seconds, so returning within 1.5 shows that the client dropped the
  // request instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The chunk was never acknowledged, so it reports no progress.
  EXPECT_TRUE(progress_.empty());
}

TEST_F(TusTest, LocationOnAnotherOriginEndsTheUploadBeforeAnyByte) {
  FakePlatform elsewhere;
  const std::string path = WriteDoc("doc.epub", Pattern(kMiB));
  // PATCHes carry the token and the document, so they may go only to the platform's own origin.
  // The first address differs in port, the second just in scheme; either difference is enough to
  // refuse.
  for (const std::string& location :
       {elsewhere.base_url() + "/u/1", std::string("https://127.0.0.1:") + std::to_string(platform_.port()) + "/u/1"}) {
    SCOPED_TRACE(location);
    platform_.Reset();
    platform_.On("POST", kCreatePath, FakeAnswer{.status = 201, .body = "", .headers = {{"Location", location}}});
    auto res = Upload(path);
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().message().find("not the platform's origin"), std::string::npos) << res.error().message();
    EXPECT_EQ(res.error().message().find("tok-secret"), std::string::npos);
    // The creation POST alone was sent.
    EXPECT_EQ(platform_.request_count(), 1u);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(TusTest, RelativeLocationsResolveAgainstTheBaseURL) {
  // A platform under a path prefix: relative Locations join its own path.
  auto client = NewVantyrClient(platform_.base_url() + "/platform/api/v1/", nullptr);
  // Three bytes, which is why the PATCH answers below give an Upload-Offset of 3.
  const std::string path = WriteDoc("doc.epub", "abc");
  struct Case {
    const char* location;
    const char* patch_path;
  } cases[] = {
      {"/files/a1", "/files/a1"},
      {"files/a1", "/platform/files/a1"},
      {"../files/./a1", "/files/a1"},
  };
  // The base for relative Locations is the platform's address without its /api/v1 part. "files/a1"
  // therefore lands under /platform, a leading slash replaces the whole path, and "../files/./a1"
  // climbs out of /platform before the dots are removed.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.location);
    platform_.Reset();
    platform_.On("POST", "/platform/api/v1/media-uploads/" + std::string(kTitle) + "/titles",
                 FakeAnswer{.status = 201, .body = "", .headers = {{"Location", tc.location}}});
    platform_.On("PATCH", tc.patch_path,
                 FakeAnswer{.status = 200, .body = R"({"media_id":1})", .headers = {{"Upload-Offset", "3"}}});
    auto res = client->UploadDocument(Context::Background(), path, kTitle, kToken, "", nullptr);
    ASSERT_TRUE(res.has_value()) << res.error().what();
    ASSERT_EQ(platform_.RequestsTo("PATCH", tc.patch_path).size(), 1u);
    // An empty app id leaves the header out instead of sending it empty.
    EXPECT_FALSE(platform_.RequestsTo("PATCH", tc.patch_path)[0].HasHeader("X-App-ID"));
  }
}

// An absolute location is returned as it is, and a leading slash replaces the base's path, query
// and fragment. Other locations are appended below the full base path and keep its query, so /a/b
// with "../c" gives /a/c, where RFC 3986 resolution would give /c. A base that is not a URL leaves
// the location unchanged.
TEST(TusResolveURL, Forms) {
  struct Case {
    const char* base;
    const char* location;
    const char* want;
  } cases[] = {
      {"http://p.example:8080", "https://cdn.example/u/1", "https://cdn.example/u/1"},
      {"http://p.example/base?q=1#f", "/files/1", "http://p.example/files/1"},
      {"http://p.example/base?q=1", "files/1", "http://p.example/base/files/1?q=1"},
      {"http://p.example", "files/1/", "http://p.example/files/1"},
      {"http://p.example/a/b", "../c", "http://p.example/a/c"},
      {"not a url", "files/1", "files/1"},
  };
  for (const auto& tc : cases) EXPECT_EQ(resolveURL(tc.base, tc.location), tc.want) << tc.base << " + " << tc.location;
}

// The query is cut first, so the "/2" in "x=1/2" is not taken for an element, and trailing slashes
// are skipped. "#" is not treated as a fragment but escaped, which leaves the id ready for use in
// a path. An empty URL, a bare slash and ".." give no id.
TEST(TusUploadID, LastPathElement) {
  EXPECT_EQ(uploadIDFromURL("http://p/api/files/abc?x=1/2"), "abc");
  EXPECT_EQ(uploadIDFromURL("http://p/api/files/abc//"), "abc");
  EXPECT_EQ(uploadIDFromURL("http://p/files/a#b c"), "a%23b%20c");
  EXPECT_EQ(uploadIDFromURL(""), std::nullopt);
  EXPECT_EQ(uploadIDFromURL("/"), std::nullopt);
  EXPECT_EQ(uploadIDFromURL("http://p/files/.."), std::nullopt);
}

TEST(TusMetadata, EncodingAndDocumentKinds) {
  // Pairs whose key or value is blank are left out. A value that is kept is encoded untrimmed:
  // "IHg=" still holds the leading space of " x".
  EXPECT_EQ(encodeTUSMetadata({{"a", "hello"}, {"b", " x"}, {"c", "  "}, {" ", "v"}, {"d", ""}}),
            "a aGVsbG8=,b IHg=");
  struct Case {
    const char* name;
    const char* mime;
    const char* field;
  } cases[] = {
      {"Book.PDF", "application/pdf", "pdf"},
      {"dir.pdf/book.epub", "application/epub+zip", "epub"},
      {"notes.txt", "application/octet-stream", "epub"},
      {"README", "application/octet-stream", "epub"},
  };
  // Only the last extension of the file name counts, in any letter case, so a directory called
  // dir.pdf has no influence. Unknown or missing extensions get the generic MIME type but still
  // the field "epub".
  for (const auto& tc : cases) {
    EXPECT_EQ(DocumentMIMEType(tc.name), tc.mime) << tc.name;
    EXPECT_EQ(documentFieldForFilename(tc.name), tc.field) << tc.name;
  }
}

// An empty body or one that is not an object yields an empty result and no error; the upload takes
// the missing id as its cue for the look-up.
TEST(TusParseAnswer, Forms) {
  EXPECT_EQ(parseDocumentUploadResponse(""), DocumentUploadResult{});
  EXPECT_EQ(parseDocumentUploadResponse("[1]"), DocumentUploadResult{});
  EXPECT_EQ(parseDocumentUploadResponse(R"({"media_id":" 7 "})").MediaID, " 7 ");
  // Cuts towards zero; rounding down would give -4.
  EXPECT_EQ(parseDocumentUploadResponse(R"({"media_id":-3.7})").MediaID, "-3");
  EXPECT_EQ(parseDocumentUploadResponse(R"({"media_id":true})").MediaID, "true");
  // A null id counts as none, while the url beside it is kept.
  EXPECT_EQ(parseDocumentUploadResponse(R"({"media_id":null,"url":"u"})"), (DocumentUploadResult{"", "u"}));
}

TEST_F(TusTest, DocumentKindGoesIntoTheMetadata) {
  struct Case {
    const char* name;
    const char* filetype;
    const char* field;
  } cases[] = {{"Report.PDF", "application/pdf", "pdf"}, {"notes.txt", "application/octet-stream", "epub"}};
  for (const auto& tc : cases) {
    platform_.Reset();
    // Failing the creation ends the upload after the POST, whose metadata is what this test reads.
    platform_.On("POST", kCreatePath, FakeAnswer::Text(500, "stop here"));
    auto res = Upload(WriteDoc(tc.name, "x"));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), "TUS create failed with status 500: stop here");
    auto meta = DecodeMetadata(platform_.RequestsTo("POST", kCreatePath).at(0).Header("Upload-Metadata").value_or(""));
    EXPECT_EQ(meta["filename"], tc.name);
    EXPECT_EQ(meta["filetype"], tc.filetype);
    EXPECT_EQ(meta["field"], tc.field);
  }
}

// The rows also fix the order of the checks: a blank title is reported before the missing file,
// and so is a blank token, so both are tested before the file is opened. Text made only of
// whitespace counts as blank.
TEST_F(TusTest, RefusedBeforeAnyRequest) {
  const std::string empty = WriteDoc("empty.epub", "");
  const std::string ok = WriteDoc("ok.epub", "x");
  std::filesystem::create_directories(dir_.path() / "folder.epub");
  struct Case {
    std::string path;
    std::string title;
    std::string token;
    std::string error;
  } cases[] = {
      {"/no/such/file.epub", "  ", kToken, "title UUID is required for document upload"},
      {"/no/such/file.epub", kTitle, " \t", "authentication required for document upload"},
      {empty, kTitle, kToken, "document file is empty"},
      {(dir_.path() / "folder.epub").string(), kTitle, kToken, "document path is a directory"},
      {(dir_.path() / "missing.epub").string(), kTitle, kToken, "failed to open document: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto res = client_->UploadDocument(Context::Background(), tc.path, tc.title, tc.token, "", nullptr);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().message().starts_with(tc.error)) << res.error().message();
  }
  // The file is valid here, so the cancelled context alone must stop the upload before its
  // creation request.
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  auto res = client_->UploadDocument(done, ok, kTitle, kToken, "", nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "cancelled");
  // Nothing resets the platform in this test, so the count covers each refusal above.
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(TusTest, FailedAnswersNameStatusAndOffset) {
  const std::string path = WriteDoc("doc.epub", Pattern(6 * kMiB));
  platform_.On("POST", kCreatePath, FakeAnswer{.status = 201, .body = ""});
  auto res = Upload(path);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "TUS create response missing Location header");

  platform_.Reset();
  platform_.On("POST", kCreatePath, FakeAnswer{.status = 201, .body = "", .headers = {{"Location", "/u/1"}}});
  // The first answer has no Upload-Offset, so the client advances by the 5 MiB it sent. The second
  // PATCH thus starts at 5242880, the offset its error must name.
  platform_.On("PATCH", "/u/1",
               std::vector<FakeAnswer>{FakeAnswer{.status = 204, .body = ""}, FakeAnswer::Text(409, "offset mismatch")});
  res = Upload(path);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "TUS patch failed with status 409 at offset 5242880: offset mismatch");
}

// --- Against a real TUS 1.0.0 server -------------------------------------------

class TusServerTest : public ::testing::Test {
 protected:
  tidemill::testing::TempDir dir_;
};

// The fake platform accepts whatever it is scripted to; here a server with its own offset
// bookkeeping takes the chunks and assembles the file.
TEST_F(TusServerTest, TwelveMiBStoredByteForByte) {
  auto server = tidemill::testing::TusServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().what();
  // This base URL ends in /api/v1 and the one in the next test does not; uploads must work with
  // both.
  auto client = NewVantyrClient((*server)->base_url() + "/api/v1", nullptr);
  const std::string data = Pattern(12 * kMiB);
  const std::string path = (dir_.path() / "Big Book.epub").string();
  tidemill::testing::WriteFile(path, data);

  std::vector<double> progress;
  auto res = client->UploadDocument(Context::Background(), path, kTitle, kToken, "app-7",
                                    [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(res.has_value()) << res.error().what();
  ASSERT_FALSE(res->MediaID.empty());
  EXPECT_EQ(res->URL, "/files/" + res->MediaID);

  // Every chunk accepted at its offset (the server's Upload-Offset answers
  // drive the next chunk): 5, 10, then 12 MiB of 12.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_NEAR(progress[0], 41.67, 0.01);
  EXPECT_NEAR(progress[1], 83.33, 0.01);
  EXPECT_DOUBLE_EQ(progress[2], 100);
  EXPECT_DOUBLE_EQ(progress[3], 100);

  // The server keeps the bytes in a file named by the media id and the upload's details in a .json
  // file beside it, so what arrived can be checked without the client.
  auto stored = files::ReadFile(((*server)->data_dir() / res->MediaID).string());
  ASSERT_TRUE(stored.has_value()) << stored.error().what();
  EXPECT_TRUE(*stored == data) << "stored " << stored->size() << " bytes";
  auto info = files::ReadFile(((*server)->data_dir() / (res->MediaID + ".json")).string());
  ASSERT_TRUE(info.has_value()) << info.error().what();
  auto doc = nlohmann::json::parse(*info);
  EXPECT_EQ(doc["size"], 12 * kMiB);
  EXPECT_EQ(doc["metadata"]["filename"], "Big Book.epub");
  EXPECT_EQ(doc["metadata"]["filetype"], "application/epub+zip");
  EXPECT_EQ(doc["metadata"]["reference_id"], kTitle);
  EXPECT_EQ(doc["metadata"]["resource"], "titles");
  EXPECT_EQ(doc["metadata"]["field"], "epub");
}

// 300 KiB fits into one chunk. The server answers with a relative Location, which the client must
// resolve before its PATCH, and the upper-case extension must still select the PDF field and type.
TEST_F(TusServerTest, RelativeLocationAndSmallPDF) {
  auto server = tidemill::testing::TusServer::Start({.relative_location = true});
  ASSERT_TRUE(server.has_value()) << server.error().what();
  auto client = NewVantyrClient((*server)->base_url(), nullptr);
  const std::string data = Pattern(300 * 1024);
  const std::string path = (dir_.path() / "doc.PDF").string();
  tidemill::testing::WriteFile(path, data);
  auto res = client->UploadDocument(Context::Background(), path, kTitle, kToken, "", nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().what();
  auto stored = files::ReadFile(((*server)->data_dir() / res->MediaID).string());
  ASSERT_TRUE(stored.has_value()) << stored.error().what();
  EXPECT_TRUE(*stored == data);
  auto doc = nlohmann::json::parse(*files::ReadFile(((*server)->data_dir() / (res->MediaID + ".json")).string()));
  EXPECT_EQ(doc["metadata"]["field"], "pdf");
  EXPECT_EQ(doc["metadata"]["filetype"], "application/pdf");
}

}  // namespace
}  // namespace tidemill::vantyr
