// The client against a real S3 server (s3rver).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <sstream>

#include "base/strings.h"
#include "s3/s3_client.h"
#include "support/loopback_http.h"
#include "support/s3rver_fixture.h"
#include "support/test_paths.h"

namespace tidemill::s3 {
namespace {

using testing::S3rver;
using testing::SuiteS3rver;
using testing::TempDir;

constexpr const char* kBucket = "tidemill-test";

// The seed fixes the bytes, so a failing run can be repeated with the same data.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One server serves the whole suite and keeps its objects from test to test, so tests write under
// keys of their own such as e/, mp/ or dl/. The folder dir_ is new for each test.
class S3rverTest : public ::testing::Test {
 protected:
  // The second bucket is for the test that puts the bucket name into the host.
  static void SetUpTestSuite() { suite_.Start({kBucket, "vhost-bucket"}); }
  static void TearDownTestSuite() { suite_.Stop(); }
  static S3rver* server() { return suite_.get(); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so tests can use server() without
    // checking it for null.
    ASSERT_NE(server(), nullptr) << suite_.error();
  }

  // A configuration for the server with the given keys.
  static std::unique_ptr<config::Config> Cfg(std::string key = S3rver::kAccessKey,
                                             std::string secret = S3rver::kSecretKey) {
    auto cfg = std::make_unique<config::Config>();
    cfg->storage.s3.endpoint = server()->endpoint();
    cfg->storage.s3.use_ssl = false;
    cfg->storage.s3.region = "us-east-1";
    cfg->storage.s3.access_key_id = std::move(key);
    cfg->storage.s3.secret_access_key = std::move(secret);
    // One attempt without a pause, so an expected failure comes back at once and its message says
    // "after 1 attempts".
    cfg->processing.retry_attempts = 1;
    cfg->processing.retry_delay = 0;
    return cfg;
  }

  // A test that brings its own `env` keeps it. Otherwise every other variable reads as unset, so
  // keys on the machine cannot change the result. As the check is not fatal, the result may be
  // null.
  static std::unique_ptr<S3Client> Client(const config::Config& cfg, Options opts = {}) {
    // The chain must never wander off to a real metadata service.
    if (!opts.env) {
      opts.env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "AWS_EC2_METADATA_DISABLED") return "true";
        return std::nullopt;
      };
    }
    auto c = S3Client::NewS3Client(cfg, logger::Discard(), std::move(opts));
    EXPECT_TRUE(c) << c.error().what();
    return c ? std::move(*c) : nullptr;
  }

  // The object as the store serves it, fetched with a signed GET of our own.
  static net::Response RawGet(const std::string& key) {
    // The key is put into the URL as it is given; keys used here need no escaping.
    return S3rver::SignedGet(server()->endpoint() + "/" + kBucket + "/" + key);
  }


  static inline SuiteS3rver suite_;
  TempDir dir_;
};


TEST_F(S3rverTest, UploadsAFileWithMetadataAndContentTypeAndReadsItBack) {
  auto cfg = Cfg();
  auto client = Client(*cfg);
  const std::string data = RandomBytes(300000, 1);
  // Random bytes under a playlist name: the content type checked below can only come from the
  // extension.
  testing::WriteFile(dir_ / "master.m3u8", data);
  const std::map<std::string, std::string> meta = {
      {"job_id", "j1"}, {"track_id", "t9"}, {"created-at", "2026-12-16T10:00:00Z"},
      {"resource-uuid", "5b0f7c59-8f0b-4c57-9a57-0a3bd0a2b2f1"}, {"app-name", "App  with  spaces"}};
  std::vector<double> pcts;
  auto r = client->UploadFile(Context::Background(), (dir_ / "master.m3u8").string(), kBucket,
                              "titles/abc/t9/hls/master.m3u8", meta, [&](double p) { pcts.push_back(p); });
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Location, server()->endpoint() + "/" + kBucket + "/titles/abc/t9/hls/master.m3u8");
  EXPECT_FALSE(r->ETag.empty());
  ASSERT_FALSE(pcts.empty());
  EXPECT_EQ(pcts.back(), 100);

  auto got = RawGet("titles/abc/t9/hls/master.m3u8");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data);
  EXPECT_EQ(got.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(got.Header("x-amz-meta-job_id"), "j1");
  EXPECT_EQ(got.Header("x-amz-meta-track_id"), "t9");
  EXPECT_EQ(got.Header("x-amz-meta-created-at"), "2026-12-16T10:00:00Z");
  EXPECT_EQ(got.Header("x-amz-meta-resource-uuid"), "5b0f7c59-8f0b-4c57-9a57-0a3bd0a2b2f1");

  // The empty file goes up without progress reports.
  testing::WriteFile(dir_ / "empty.ts", "");
  // A size of zero has no percentage, so the callback must stay silent; the list is cleared to
  // show that.
  pcts.clear();
  r = client->UploadFile(Context::Background(), (dir_ / "empty.ts").string(), kBucket, "e/empty.ts", {},
                         [&](double p) { pcts.push_back(p); });
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(pcts.empty());
  got = RawGet("e/empty.ts");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.Header("Content-Type"), "video/mp2t");
}

// The three files cover a segment, an empty caption file and a playlist. Results come back in the
// order of the input list, each with the key it was stored under.
TEST_F(S3rverTest, ListUploadReportsTheExactProgressSequence) {
  auto cfg = Cfg();
  auto client = Client(*cfg);
  testing::WriteFile(dir_ / "720p" / "seg_000.ts", "0123456789");
  testing::WriteFile(dir_ / "empty.vtt", "");
  testing::WriteFile(dir_ / "720p" / "playlist_720p.m3u8", "#EXTM3U\n");
  std::vector<models::OutputFile> files(3);
  files[0].path = (dir_ / "720p" / "seg_000.ts").string();
  files[0].quality = "720p";
  files[1].path = (dir_ / "empty.vtt").string();
  files[1].quality = "captions";
  files[2].path = (dir_ / "720p" / "playlist_720p.m3u8").string();
  files[2].quality = "720p";
  std::vector<UploadProgress> seen;
  auto r = client->UploadMultipleFiles(Context::Background(), files, kBucket, KeyPrefix::Title("abc"), {{"job_id", "j1"}},
                                       [&](const UploadProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Location, server()->endpoint() + "/" + kBucket + "/titles/abc/j1/hls/seg_000.ts");
  EXPECT_EQ((*r)[1].Location, server()->endpoint() + "/" + kBucket + "/titles/abc/j1/hls/captions/empty.vtt");
  EXPECT_EQ((*r)[2].Location, server()->endpoint() + "/" + kBucket + "/titles/abc/j1/hls/playlist_720p.m3u8");
  for (const auto& res : *r) EXPECT_EQ(res.Bucket, kBucket);
  EXPECT_EQ((*r)[0].Key, "titles/abc/j1/hls/seg_000.ts");
  EXPECT_EQ((*r)[1].Key, "titles/abc/j1/hls/captions/empty.vtt");
  EXPECT_EQ((*r)[2].Key, "titles/abc/j1/hls/playlist_720p.m3u8");

  struct Want {
    int done, total;
    double file, overall;
    std::string name;
  };
  // While a file is sent, Overall is the stored files plus the sent share of the current one,
  // divided by the total: (2 + 1) / 3 gives 100 in the fourth row although only two files are
  // stored. The first two rows differ only in UploadedFiles, which goes up once the store has
  // answered.
  const Want want[] = {
      {0, 3, 100, 100.0 / 3, "seg_000.ts"},      // the whole small file in one read
      {1, 3, 100, 100.0 / 3, "seg_000.ts"},      // after it is stored
      {2, 3, 100, 200.0 / 3, "empty.vtt"},       // the empty file reports only when stored
      {2, 3, 100, 100, "playlist_720p.m3u8"},
      {3, 3, 100, 100, "playlist_720p.m3u8"},
  };
  // Fatal, because the loop below reads `want` by the index of `seen`.
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].UploadedFiles, want[i].done);
    EXPECT_EQ(seen[i].TotalFiles, want[i].total);
    // Allows the last few bits to differ, since thirds have no exact value and may be computed in
    // another order.
    EXPECT_DOUBLE_EQ(seen[i].FileProgress, want[i].file);
    EXPECT_DOUBLE_EQ(seen[i].Overall, want[i].overall);
    EXPECT_EQ(seen[i].CurrentFile, want[i].name);
  }
  EXPECT_EQ(RawGet("titles/abc/j1/hls/seg_000.ts").body, "0123456789");

  // An empty list uploads nothing and calls nothing.
  seen.clear();
  r = client->UploadMultipleFiles(Context::Background(), {}, kBucket, KeyPrefix::Plain("p"), {}, [&](const UploadProgress& p) {
    seen.push_back(p);
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(seen.empty());

  // A missing file stops the batch with its path.
  files[1].path = (dir_ / "missing.ts").string();
  r = client->UploadMultipleFiles(Context::Background(), files, kBucket, KeyPrefix::Plain("p"), {});
  ASSERT_FALSE(r);
  // The path appears three times because each layer puts its own words in front: the batch, the
  // upload and the opening of the file.
  EXPECT_EQ(r.error().what(), fmt::format("failed to upload file {0}: failed to open file {0}: open {0}: no such file or directory",
                                          files[1].path));
}

TEST_F(S3rverTest, MultipartUploadReadsBackByteForByte) {
  auto cfg = Cfg();
  Options opts;
  // 5 MiB is the smallest size S3 accepts for a part other than the last.
  opts.part_size = 5 << 20;
  opts.multipart_threshold = 5 << 20;
  opts.concurrency = 3;
  auto sink = std::make_shared<std::ostringstream>();
  // Made directly, since Client throws the log away and the part count is read from it below.
  auto made = S3Client::NewS3Client(*cfg, logger::ToStream(sink), opts);
  ASSERT_TRUE(made) << made.error().what();
  auto client = std::move(*made);
  // 12595257 bytes: two parts of 5242880 and a last one of 2109497.
  const std::string data = RandomBytes((12 << 20) + 12345, 7);  // three parts, the last one short
  testing::WriteFile(dir_ / "big.mp4", data);
  std::vector<double> pcts;
  auto r = client->UploadFile(Context::Background(), (dir_ / "big.mp4").string(), kBucket, "mp/big.mp4",
                              {{"job_id", "j2"}}, [&](double p) { pcts.push_back(p); });
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Location, server()->endpoint() + "/" + kBucket + "/mp/big.mp4");
  EXPECT_EQ(r->Bucket, kBucket);
  EXPECT_EQ(r->Key, "mp/big.mp4");
  EXPECT_TRUE(str::Contains(sink->str(), "Multipart upload of s3://tidemill-test/mp/big.mp4: 3 parts of 5242880 bytes"));
  ASSERT_FALSE(pcts.empty());
  // Three parts go up side by side, yet the caller must see one figure that never falls, so the
  // progress is that of the whole file and not of a part. The callback adds to a plain vector, so
  // its calls must not overlap.
  EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
  EXPECT_EQ(pcts.back(), 100);

  auto got = RawGet("mp/big.mp4");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(got.Header("x-amz-meta-job_id"), "j2");
  // The sizes are checked first, as a short body is then reported by its length and the bytes are
  // compared only when they can match.
  ASSERT_EQ(got.body.size(), data.size());
  EXPECT_TRUE(got.body == data);

  // And through the client's own download.
  auto st = client->DownloadFile(Context::Background(), kBucket, "mp/big.mp4", (dir_ / "back.mp4").string());
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(testing::ReadFile(dir_ / "back.mp4") == data);
}

TEST_F(S3rverTest, DownloadRoundTripAndErrors) {
  auto cfg = Cfg();
  auto client = Client(*cfg);
  const std::string data = RandomBytes(1 << 20, 3);
  testing::WriteFile(dir_ / "in.bin", data);
  // In a URL the space has to be escaped, and a bare plus may be read as a space. Upload and
  // download must both escape them the same way, or the second would not find the object.
  ASSERT_TRUE(client->UploadFile(Context::Background(), (dir_ / "in.bin").string(), kBucket, "dl/a b+c.bin", {}));
  // The file on disk holds 5 MiB and the object 1 MiB, so without truncation 4 MiB of "x" would be
  // left at the end.
  testing::WriteFile(dir_ / "out.bin", std::string(5 << 20, 'x'));  // longer: truncated
  auto st = client->DownloadFile(Context::Background(), kBucket, "dl/a b+c.bin", (dir_ / "out.bin").string());
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(testing::ReadFile(dir_ / "out.bin") == data);

  st = client->DownloadFile(Context::Background(), kBucket, "dl/none.bin", (dir_ / "none.bin").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(str::HasPrefix(st.error().what(), "failed to download file: NoSuchKey: ")) << st.error().what();
  // The kind of the error survives the words put in front, so callers need not search the text for
  // NoSuchKey.
  EXPECT_TRUE(st.error().IsNotFound());

  // The download does not make missing folders: the path's parent does not exist, and the error is
  // about the local file, not the store.
  st = client->DownloadFile(Context::Background(), kBucket, "dl/a b+c.bin", (dir_ / "no" / "dir" / "x").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(str::HasPrefix(st.error().what(), "failed to create local file: open ")) << st.error().what();
}

TEST_F(S3rverTest, WrongCredentialsGiveAClearErrorWithoutTheSecret) {
  auto cfg = Cfg("WRONGKEYID", "very-secret-value");
  auto client = Client(*cfg);
  testing::WriteFile(dir_ / "a.ts", "data");
  auto r = client->UploadFile(Context::Background(), (dir_ / "a.ts").string(), kBucket, "x/a.ts", {});
  ASSERT_FALSE(r);
  // The prefix stops after "HTTP 403" because a request id may follow the status.
  EXPECT_TRUE(str::HasPrefix(r.error().what(),
                             "failed to upload after 1 attempts: InvalidAccessKeyId: The AWS Access Key Id you "
                             "provided does not exist in our records. (HTTP 403"))
      << r.error().what();
  EXPECT_FALSE(str::Contains(r.error().what(), "very-secret-value"));
  EXPECT_FALSE(str::Contains(r.error().what(), "WRONGKEYID"));

  // The download words its error separately from the upload, without a count of attempts, so it is
  // checked too.
  auto st = client->DownloadFile(Context::Background(), kBucket, "x/a.ts", (dir_ / "b").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(str::HasPrefix(st.error().what(), "failed to download file: InvalidAccessKeyId: ")) << st.error().what();
}

TEST_F(S3rverTest, VirtualHostAddressing) {
  auto cfg = Cfg();
  cfg->storage.s3.endpoint = "s3.localhost:" + std::to_string(server()->port());  // scheme from the TLS switch
  Options opts;
  // The bucket moves from the path into the host, here vhost-bucket.s3.localhost, so that name has
  // to resolve to this machine.
  opts.virtual_host = true;
  auto client = Client(*cfg, opts);
  EXPECT_EQ(client->endpoint().url(), "http://s3.localhost:" + std::to_string(server()->port()));
  testing::WriteFile(dir_ / "v.mp4", "virtual");
  auto r = client->UploadFile(Context::Background(), (dir_ / "v.mp4").string(), "vhost-bucket", "k/v.mp4", {});
  ASSERT_TRUE(r) << r.error().what();
  // The location keeps the path-style form that the key is read back from.
  EXPECT_EQ(r->Location, "http://s3.localhost:" + std::to_string(server()->port()) + "/vhost-bucket/k/v.mp4");
  auto st = client->DownloadFile(Context::Background(), "vhost-bucket", "k/v.mp4", (dir_ / "v2").string());
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(testing::ReadFile(dir_ / "v2"), "virtual");
}

// Each source of the default chain, in its order, against the real store.
TEST_F(S3rverTest, CredentialChainSourcesInOrder) {
  auto cfg = Cfg("", "");  // no static keys
  // The default profile holds a key the server does not know and "tidemill" the right one, so
  // whether the upload succeeds tells which profile was read.
  testing::WriteFile(dir_ / "creds",
                     "[default]\naws_access_key_id = WRONGKEYID\naws_secret_access_key = x\n\n"
                     "# the one to use\n[tidemill]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n");
  // Atomic because the handlers run on the threads of the HTTP server while the test reads the
  // count. Only token requests are counted.
  std::atomic<int> imds_calls{0};
  testing::LoopbackHttp imds([&](httplib::Server& s) {
    s.Put("/latest/api/token", [&](const httplib::Request& r, httplib::Response& w) {
      ++imds_calls;
      // The metadata service hands out a token only when asked for one with a lifetime, and the
      // two GETs below answer 401 without that token.
      if (r.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
        w.status = 400;
        return;
      }
      w.set_content("TOKEN123", "text/plain");
    });
    s.Get("/latest/meta-data/iam/security-credentials/", [&](const httplib::Request& r, httplib::Response& w) {
      w.status = r.get_header_value("X-aws-ec2-metadata-token") == "TOKEN123" ? 200 : 401;
      // The name ends in a line break on purpose: it must be trimmed, or the next request would
      // ask for a path that does not exist.
      w.set_content("tidemill-role\n", "text/plain");
    });
    s.Get("/latest/meta-data/iam/security-credentials/tidemill-role", [&](const httplib::Request& r,
                                                                           httplib::Response& w) {
      w.status = r.get_header_value("X-aws-ec2-metadata-token") == "TOKEN123" ? 200 : 401;
      w.set_content(R"({"Code":"Success","AccessKeyId":"S3RVER","SecretAccessKey":"S3RVER","Token":"SESSION",)"
                    R"("Expiration":"2099-01-01T00:00:00Z"})",
                    "application/json");
    });
  });
  const std::string imds_url = "http://127.0.0.1:" + std::to_string(imds.port());

  struct Case {
    const char* name;
    // The whole environment the client sees in that case, apart from the switch that turns the
    // metadata service off.
    std::map<std::string, std::string> env;
    bool ok;
    int imds_calls;
  };
  const std::string file = (dir_ / "creds").string();
  // The chain takes the first source that has a full pair of keys and stays with it: a wrong pair
  // in the environment fails the upload although the file has a good one. A key id without its
  // secret is not a pair, so the file is used. Several cases offer the metadata service as well,
  // and the count of 0 shows that it was not asked. The last one adds a slash to the endpoint,
  // which must not end up doubled in the path.
  const Case cases[] = {
      {"environment first", {{"AWS_ACCESS_KEY_ID", "S3RVER"}, {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                              {"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}},
       true, 0},
      {"environment wins even when wrong", {{"AWS_ACCESS_KEY_ID", "WRONGKEYID"}, {"AWS_SECRET_ACCESS_KEY", "x"},
                                             {"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "tidemill"}},
       false, 0},
      {"file with a profile", {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "tidemill"},
                               {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}},
       true, 0},
      {"file's default profile", {{"AWS_SHARED_CREDENTIALS_FILE", file}}, false, 0},
      {"home folder's file", {{"HOME", (dir_ / "home").string()}, {"AWS_PROFILE", "tidemill"}}, true, 0},
      {"only the key id in the environment", {{"AWS_ACCESS_KEY_ID", "WRONGKEYID"},
                                               {"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "tidemill"}},
       true, 0},
      {"instance role last", {{"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "none").string()},
                              {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url + "/"}},
       true, 1},
  };
  // The same content at the place below HOME where the file is looked for when no path is given.
  testing::WriteFile(dir_ / "home" / ".aws" / "credentials", testing::ReadFile(dir_ / "creds"));
  testing::WriteFile(dir_ / "a.ts", "chain");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases share one metadata server, so the count starts again for each.
    imds_calls = 0;
    Options opts;
    opts.env = [env = tc.env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it != env.end()) return it->second;
      // Unless the case names a metadata endpoint the service is switched off, so a case that
      // finds no keys cannot go looking for a real one.
      if (name == "AWS_EC2_METADATA_DISABLED" && !env.contains("AWS_EC2_METADATA_SERVICE_ENDPOINT")) return "true";
      return std::nullopt;
    };
    auto client = Client(*cfg, opts);
    EXPECT_FALSE(client->uses_static_credentials());
    // Every case writes the same key, since only the acceptance of the credentials matters here.
    auto r = client->UploadFile(Context::Background(), (dir_ / "a.ts").string(), kBucket, "chain/a.ts", {});
    EXPECT_EQ(static_cast<bool>(r), tc.ok) << (r ? "" : r.error().what());
    EXPECT_EQ(imds_calls, tc.imds_calls);
    if (tc.ok) {
      // Resolved once, then cached.
      ASSERT_TRUE(client->UploadFile(Context::Background(), (dir_ / "a.ts").string(), kBucket, "chain/a.ts", {}));
      EXPECT_EQ(imds_calls, tc.imds_calls);
    }
  }

  // Nothing anywhere: a clear error naming every source, no key in it.
  Options none;
  none.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_SHARED_CREDENTIALS_FILE") return (dir_ / "none").string();
    if (name == "AWS_EC2_METADATA_DISABLED") return "true";
    return std::nullopt;
  };
  auto client = Client(*cfg, none);
  // The client itself is created without credentials; looking for them is left to the first
  // request, so the error comes from the upload.
  auto r = client->UploadFile(Context::Background(), (dir_ / "a.ts").string(), kBucket, "chain/a.ts", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(str::Contains(r.error().what(), "no S3 credentials found (")) << r.error().what();
  EXPECT_TRUE(str::Contains(r.error().what(), "instance metadata: disabled")) << r.error().what();
}

}  // namespace
}  // namespace tidemill::s3
