/*
 * Checks how a track's media is found on disk, how media URLs are judged, and how a body is
 * fetched over HTTP. The resolver tests run on a temporary tree, with the resolver's three
 * callbacks pointed into it, and the URL helpers are checked by plain tables. The download tests
 * use two loopback servers on different ports, so a redirect from one to the other changes origin.
 * The servers' handlers record the Authorization header under a mutex, and a test reads it back
 * under the same mutex once its download has returned.
 */
#include "captions/media_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"

namespace tidemill::captions {
namespace {

namespace fs = std::filesystem;
using tidemill::testing::LoopbackHttp;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;

// Leaves source_path at its default, so a case has a source only where with_source adds one.
models::TitleTrack Track(std::string id, std::map<std::string, std::string> meta = {}, std::string job_id = "") {
  models::TitleTrack t;
  t.id = std::move(id);
  t.metadata = std::move(meta);
  t.job_id = std::move(job_id);
  return t;
}

// Holds one project, "book", and two job folders. The tree is built anew for each test, so a test
// may change it freely.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root_ / "book/tracks/t1/remote/remote.mp4", "fetched");
    WriteFile(root_ / "book/source.mp3", "source");
    // Lies beside the project folder, not in it. "../secret.mp3" thus names a file that exists,
    // and the case below shows that the path is refused for where it leads, not for being absent.
    WriteFile(root_ / "secret.mp3", "outside");
    WriteFile(root_ / "outputs/j1/a_480p.mp4", "480");
    WriteFile(root_ / "outputs/j1/a_720p.mp4", "720");
    // Sorts after both .mp4 files by name, yet job j1 must give a_720p.mp4: a playable file goes
    // before the playlist.
    WriteFile(root_ / "outputs/j1/master.m3u8", "#EXTM3U\n");
    WriteFile(root_ / "outputs/j2/master.m3u8", "#EXTM3U\n");
    // The only media of j2 is a segment in a subfolder. The resolver must answer with the master,
    // not with this piece.
    WriteFile(root_ / "outputs/j2/720p/segment_000.ts", "ts");
    resolver_.ProjectPath = [this](std::string_view slug) { return (root_ / std::string(slug)).string(); };
    // An empty string stands for a track without a source; joining it to the root would name the
    // project folder instead. The slug is ignored, as there is only one project.
    resolver_.TrackSource = [this](std::string_view, const models::TitleTrack& t) {
      return t.source_path.empty() ? std::string() : (root_ / "book" / t.source_path).string();
    };
    resolver_.JobOutputPath = [this](std::string_view job) { return (root_ / "outputs" / std::string(job)).string(); };
  }

  // Declared before resolver_, whose callbacks read it through the fixture, so it is built first
  // and destroyed last.
  TempDir root_;
  SourceResolver resolver_;
};

// The order pinned here is fetched copy, then source, then job output. A candidate that is missing
// or leads out of the project is passed over and the next one tried; only when none is left does
// the caller get an error.
TEST_F(ResolveTest, LocalFirstOrder) {
  struct Case {
    std::string name;
    models::TitleTrack track;
    std::string want;  // relative to the root; empty: the not-found error
  };
  auto with_source = [](models::TitleTrack t) {
    t.source_path = "source.mp3";
    return t;
  };
  const std::vector<Case> cases = {
      {"fetched copy wins over the source",
       with_source(Track("t1", {{"remote_audio_path", " tracks/t1/remote/remote.mp4 "}})),
       "book/tracks/t1/remote/remote.mp4"},
      {"a leading slash stays below the project",
       Track("t1", {{"remote_audio_path", "/tracks/t1/remote/remote.mp4"}}), "book/tracks/t1/remote/remote.mp4"},
      {"a fetched path leading out of the project is ignored",
       with_source(Track("t1", {{"remote_audio_path", "../secret.mp3"}})), "book/source.mp3"},
      {"a missing fetched copy falls through", with_source(Track("t1", {{"remote_audio_path", "gone.mp4"}})),
       "book/source.mp3"},
      {"job output: the playable file sorting last", Track("t1", {}, "j1"), "outputs/j1/a_720p.mp4"},
      {"job output of an HLS job: the master", Track("t1", {}, "j2"), "outputs/j2/master.m3u8"},
      {"a job folder that cannot be read gives nothing", Track("t9", {}, "missing"), ""},
      {"nothing at all", Track("t9"), ""},
  };
  for (const auto& c : cases) {
    auto got = resolver_.Resolve("book", &c.track);
    if (c.want.empty()) {
      // The assertion has to end the test here, because error() is read next and needs a failed
      // result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().what(),
                "no local media found for track t9 (add source, transcode output, or fetch remote)");
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().what();
      // Both sides are normalised, so an answer spelled with "." or doubled separators still
      // compares equal.
      EXPECT_EQ(fs::path(*got).lexically_normal(), (root_.path() / c.want).lexically_normal()) << c.name;
    }
  }
  // A null track has its own error, since the not-found text needs a track id.
  auto none = resolver_.Resolve("book", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "track is required");
}

// The type is matched without regard to case or outer spaces. An audio track needs HLS when it has
// a source or a job to make it from, unless its delivery format already says HLS in either case.
TEST(TrackNeedsAudioHLSTest, Table) {
  auto track = [](std::string type, std::string source, std::string job, std::string delivery) {
    models::TitleTrack t;
    t.media_type = std::move(type);
    t.source_path = std::move(source);
    t.job_id = std::move(job);
    // An empty argument leaves the key out altogether, which is how a track without a delivery
    // format looks.
    if (!delivery.empty()) t.metadata["delivery_format"] = delivery;
    return t;
  };
  auto needs = [](models::TitleTrack t) { return TrackNeedsAudioHLS(&t); };
  EXPECT_TRUE(needs(track(" Audiobook ", "a.mp3", "", "")));
  EXPECT_TRUE(needs(track("audio", "", "j", "mp4")));
  EXPECT_FALSE(needs(track("audio", "a.mp3", "", "HLS")));
  EXPECT_FALSE(needs(track("video", "a.mp4", "", "")));
  EXPECT_FALSE(needs(track("audio", "", "", "")));
  EXPECT_FALSE(TrackNeedsAudioHLS(nullptr));
}

// The query counts as well as the path: "a.mp3?x=.mp4" gives ".mp4". A URL with no extension gives
// ".bin", and the answer is in lower case.
TEST(GuessExtensionTest, Table) {
  EXPECT_EQ(GuessExtension("https://cdn.example/titles/u/t/hls/master.m3u8?sig=1"), ".m3u8");
  EXPECT_EQ(GuessExtension("https://cdn.example/a.mp3?x=.mp4"), ".mp4");
  EXPECT_EQ(GuessExtension("https://cdn.example/stream"), ".bin");
  EXPECT_EQ(GuessExtension("HTTPS://CDN.EXAMPLE/A.WAV"), ".wav");
}

// An s3 URL must name the given bucket, or any bucket when none is given, and must have a key. On
// the public base the host is compared without case and the key is percent-decoded, so "a%20b.mp3"
// gives "a b.mp3". On the amazonaws host the first path part must be the bucket and is cut from
// the key.
TEST(S3KeyFromPublicURLTest, Table) {
  struct Case {
    std::string url, base, bucket;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"s3://media/titles/u/a.mp3", "", "media", "titles/u/a.mp3"},
      {"s3://other-bucket/titles/u/a.mp3", "", "media", std::nullopt},
      {"s3://other-bucket/titles/u/a.mp3", "", "", "titles/u/a.mp3"},
      {"s3://nokey", "", "", std::nullopt},
      {"https://MEDIA.Vantyr.com/titles/u/a%20b.mp3", "https://media.vantyr.com/", "media", "titles/u/a b.mp3"},
      {"https://s3.eu-west-2.amazonaws.com/media/titles/u/a.mp3", "https://media.vantyr.com", "media",
       "titles/u/a.mp3"},
      {"https://s3.eu-west-2.amazonaws.com/other/titles/u/a.mp3", "https://media.vantyr.com", "media", std::nullopt},
      {"https://elsewhere.example/titles/u/a.mp3", "https://media.vantyr.com", "media", std::nullopt},
      {"  ", "https://media.vantyr.com", "media", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(S3KeyFromPublicURL(c.url, c.base, c.bucket), c.want) << c.url;
}

// Scheme, host and port must all agree, with the default port filled in, so ":443" equals none on
// https. A base with a path also bounds the path at a whole part: "/api/v1/x" is on "/api",
// "/apix" is not. A blank base matches nothing.
TEST(URLOnBaseTest, TokenOnlyOnThePlatformOrigin) {
  const std::string base = "https://api.vantyr.com";
  EXPECT_TRUE(URLOnBase("https://api.vantyr.com/media/1/file.mp4", base));
  EXPECT_TRUE(URLOnBase("https://API.vantyr.com:443/x", base));
  EXPECT_FALSE(URLOnBase("http://api.vantyr.com/x", base));
  EXPECT_FALSE(URLOnBase("https://api.vantyr.com.evil.example/x", base));
  EXPECT_FALSE(URLOnBase("https://cdn.example/x?u=https://api.vantyr.com", base));
  EXPECT_FALSE(URLOnBase("https://api.vantyr.com:8443/x", base));
  EXPECT_FALSE(URLOnBase("https://api.vantyr.com/x", "  "));
  EXPECT_TRUE(URLOnBase("http://127.0.0.1:9/api/v1/x", "http://127.0.0.1:9/api"));
  EXPECT_FALSE(URLOnBase("http://127.0.0.1:9/apix", "http://127.0.0.1:9/api"));
}

// A loopback server whose routes the tests script, recording the
// Authorization header of each request by path.
class DownloadTest : public ::testing::Test {
 protected:
  // The first server's handler uses other_, which is built after it. That works because the
  // handler reads it only when a request arrives, and the tests send none before construction is
  // done.
  DownloadTest()
      : server_([this](httplib::Server& s) {
          s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
              // Handlers run outside the test's own thread, hence the lock. The inner block
              // releases it before the answer is made.
              MutexLock lock(mu_);
              auth_[req.path] = req.get_header_value("Authorization");
            }
            if (req.path == "/media.mp4") {
              res.set_content(std::string(1000, 'm'), "video/mp4");
            } else if (req.path == "/page") {
              res.set_content("<!DOCTYPE html><html><body>sign in</body></html>", "text/html; charset=utf-8");
            } else if (req.path == "/sneaky") {
              // HTML under a binary content type, so only a look at the body can tell it from
              // media.
              res.set_content("<html><body>no media</body></html>", "application/octet-stream");
            } else if (req.path == "/same-origin-redirect") {
              res.set_redirect("/media.mp4");
            } else if (req.path == "/cross-origin-redirect") {
              res.set_redirect("http://127.0.0.1:" + std::to_string(other_->port()) + "/media.mp4");
            } else {
              res.status = 404;
              res.set_content("not here", "text/plain");
            }
          });
        }),
        other_(std::make_unique<LoopbackHttp>([this](httplib::Server& s) {
          s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            MutexLock lock(mu_);
            other_auth_ = req.get_header_value("Authorization");
            res.set_content("elsewhere", "video/mp4");
          });
        })) {}

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }
  // The lowercase name still matches the handlers' "Authorization", because header names are
  // looked up without case.
  static DownloadOptions WithToken() { return DownloadOptions{.headers = {{"authorization", "Bearer tok"}}}; }
  // Only the destination itself may be left in the folder.
  static std::vector<std::string> Names(const fs::path& dir) {
    // The listing order is unspecified, so compare the result only for folders with at most one
    // entry.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  // The mutex and the records come before the servers, so the servers are destroyed first and no
  // handler can outlive what it writes to.
  Mutex mu_;
  std::map<std::string, std::string> auth_ TM_GUARDED_BY(mu_);
  std::string other_auth_ TM_GUARDED_BY(mu_);
  LoopbackHttp server_;
  std::unique_ptr<LoopbackHttp> other_;
};

TEST_F(DownloadTest, WritesTheBodyWhole) {
  TempDir dir;
  // Nothing has made "sub", so the download must create the folder itself.
  fs::path dest = dir / "sub/remote.mp4";
  ASSERT_TRUE(DownloadHTTP(Context::Background(), URL("/media.mp4"), dest, WithToken()));
  EXPECT_EQ(tidemill::testing::ReadFile(dest), std::string(1000, 'm'));
  EXPECT_EQ(Names(dir / "sub"), std::vector<std::string>{"remote.mp4"});
  MutexLock lock(mu_);
  EXPECT_EQ(auth_["/media.mp4"], "Bearer tok");
}

TEST_F(DownloadTest, BadAnswersLeaveNothing) {
  struct Case {
    std::string path;
    int64_t cap;
    std::string want;
  };
  // The last case is off by one on purpose: the body has 1000 bytes and the cap is 999.
  const std::vector<Case> cases = {
      {"/missing", kDefaultDownloadLimit, "download " + URL("/missing") + ": HTTP 404"},
      {"/page", kDefaultDownloadLimit, "download " + URL("/page") + ": the server answered an HTML page, not media"},
      {"/sneaky", kDefaultDownloadLimit,
       "download " + URL("/sneaky") + ": the server answered an HTML page, not media"},
      {"/media.mp4", 999, "download " + URL("/media.mp4") + ": larger than the 999-byte limit"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a leftover can only come from the download just tried.
    TempDir dir;
    auto st = DownloadHTTP(Context::Background(), URL(c.path), dir / "remote.mp4", {.max_bytes = c.cap});
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().what(), c.want);
    EXPECT_TRUE(Names(dir.path()).empty()) << c.path;
  }
  TempDir dir;
  auto st = DownloadHTTP(Context::Background(), "", dir / "remote.mp4");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "url is required");
  auto ftp = DownloadHTTP(Context::Background(), "ftp://127.0.0.1/a.mp4", dir / "remote.mp4");
  EXPECT_FALSE(ftp);
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST_F(DownloadTest, RedirectsKeepTheTokenOnlyOnTheFirstOrigin) {
  TempDir dir;
  ASSERT_TRUE(DownloadHTTP(Context::Background(), URL("/same-origin-redirect"), dir / "a.mp4", WithToken()));
  ASSERT_TRUE(DownloadHTTP(Context::Background(), URL("/cross-origin-redirect"), dir / "b.mp4", WithToken()));
  // Proves that the second server answered. Without it the empty other_auth_ below would also fit
  // a redirect that was never followed.
  EXPECT_EQ(tidemill::testing::ReadFile(dir / "b.mp4"), "elsewhere");
  MutexLock lock(mu_);
  EXPECT_EQ(auth_["/same-origin-redirect"], "Bearer tok");
  // This is the second hop of the same-origin redirect. A request that never came would read as an
  // empty string and fail here.
  EXPECT_EQ(auth_["/media.mp4"], "Bearer tok");
  EXPECT_EQ(auth_["/cross-origin-redirect"], "Bearer tok");
  EXPECT_EQ(other_auth_, "");
}

TEST_F(DownloadTest, FetchTextKeepsTheCap) {
  auto text = FetchText(Context::Background(), URL("/media.mp4"), {.max_bytes = 2000});
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(text->size(), 1000u);
  EXPECT_FALSE(FetchText(Context::Background(), URL("/media.mp4"), {.max_bytes = 10}));
}

}  // namespace
}  // namespace tidemill::captions
