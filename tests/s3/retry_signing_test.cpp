// Signing and retries against a peer of our own that checks every signature
// and can refuse the first PUTs.
#include <gtest/gtest.h>

#include <sstream>

#include "s3/s3_client.h"
#include "sigv4_peer.h"
#include "support/test_paths.h"

namespace tidemill::s3 {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kKey = "AKIDTIDEMILL";
constexpr const char* kSecret = "peer-secret-do-not-log";

// The spaces around the region and the key id are there to be trimmed: the peer is built with
// "eu-central-1", and a signature made for " eu-central-1 " would not match. `delay` is in
// seconds.
std::unique_ptr<config::Config> PeerCfg(const testpeer::Peer& peer, int64_t attempts, int64_t delay) {
  auto cfg = std::make_unique<config::Config>();
  cfg->storage.s3.endpoint = peer.endpoint();
  cfg->storage.s3.region = " eu-central-1 ";
  cfg->storage.s3.access_key_id = std::string(" ") + kKey;
  cfg->storage.s3.secret_access_key = kSecret;
  cfg->processing.retry_attempts = attempts;
  cfg->processing.retry_delay = delay;
  return cfg;
}

// A failure to create the client is recorded but does not stop the test, and the result is then
// null. The message after `<<` is evaluated only when the check fails, so error() is not called on
// a good result.
std::unique_ptr<S3Client> NewClient(const config::Config& cfg, logger::Logger log = logger::Discard(),
                                    Options opts = {}) {
  auto c = S3Client::NewS3Client(cfg, std::move(log), std::move(opts));
  EXPECT_TRUE(c) << c.error().what();
  return c ? std::move(*c) : nullptr;
}

// Three clients use the same peer in turn: static keys, keys of an instance role, and a wrong
// secret. The peer keeps every request, so the second upload is found at seen[1].
TEST(SigningTest, MetadataContentTypeAndSessionTokenAreSigned) {
  testpeer::Peer peer(kSecret, "eu-central-1");
  auto cfg = PeerCfg(peer, 1, 0);
  auto client = NewClient(*cfg);
  EXPECT_EQ(client->region(), "eu-central-1");
  TempDir dir;
  testing::WriteFile(dir / "seg 1.ts", "segment");
  // Values that are easy to sign wrongly. Signature version 4 lowers the case of header names and
  // folds runs of spaces in the text it signs, while the headers themselves go out unchanged, so
  // the doubled spaces, the non-ASCII letters and the capitals must all arrive as written.
  const std::map<std::string, std::string> meta = {{"job_id", "j1"},
                                                   {"track_id", "t9"},
                                                   {"created-at", "2026-12-16T10:00:00+01:00"},
                                                   {"title", "Chapter  1:  Intro, ünïcode"},
                                                   {"Mixed_Case", "v"}};
  auto r = client->UploadFile(Context::Background(), (dir / "seg 1.ts").string(), "media", "titles/u/t9/hls/seg 1.ts",
                              meta);
  ASSERT_TRUE(r) << r.error().what();
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  // An empty verdict means that the peer found nothing wrong with the signature.
  EXPECT_EQ(seen[0].verdict, "");
  EXPECT_EQ(seen[0].target, "/media/titles/u/t9/hls/seg%201.ts");
  EXPECT_EQ(seen[0].body, "segment");
  auto header = [&](const char* name) {
    auto it = seen[0].headers.find(name);
    return it == seen[0].headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("x-amz-meta-job_id"), "j1");
  EXPECT_EQ(header("x-amz-meta-Mixed_Case"), "v");
  EXPECT_EQ(header("x-amz-meta-title"), "Chapter  1:  Intro, ünïcode");
  EXPECT_EQ(header("Content-Type"), "video/mp2t");
  // The body is left out of the signature, so the file need not be hashed before it is sent. With
  // an Expect header the client would wait for an interim answer before sending the body.
  EXPECT_EQ(header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(header("Expect"), "<none>");
  EXPECT_EQ(r->Location, peer.endpoint() + "/media/titles/u/t9/hls/seg%201.ts");
  // The key comes back as it was sent, not as the URL escapes it.
  EXPECT_EQ(r->Bucket, "media");
  EXPECT_EQ(r->Key, "titles/u/t9/hls/seg 1.ts");
  EXPECT_FALSE(r->ETag.empty());
  EXPECT_EQ(r->Version, "v1");

  // Keys of the instance role carry a session token, which is signed too.
  cfg->storage.s3.access_key_id = "";
  // The role's keys take three requests: a PUT for a token, a GET for the role's name, and a GET
  // for that role's keys. They are the key and secret the peer already knows, so only the session
  // token is new.
  testing::LoopbackHttp imds([&](httplib::Server& s) {
    s.Put("/latest/api/token", [](const httplib::Request&, httplib::Response& w) { w.set_content("T", "text/plain"); });
    s.Get("/latest/meta-data/iam/security-credentials/", [](const httplib::Request&, httplib::Response& w) {
      w.set_content("role", "text/plain");
    });
    s.Get("/latest/meta-data/iam/security-credentials/role", [&](const httplib::Request&, httplib::Response& w) {
      w.set_content(fmt::format(R"({{"Code":"Success","AccessKeyId":"{}","SecretAccessKey":"{}","Token":"SESS/TOKEN+1"}})",
                                kKey, kSecret),
                    "application/json");
    });
  });
  Options opts;
  // The lookup replaces the real environment, so keys set on the machine cannot get in. The shared
  // file is a path that was never written, which makes the chain go on to the metadata service.
  opts.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_EC2_METADATA_SERVICE_ENDPOINT") return "http://127.0.0.1:" + std::to_string(imds.port());
    if (name == "AWS_SHARED_CREDENTIALS_FILE") return (dir / "none").string();
    return std::nullopt;
  };
  auto role_client = NewClient(*cfg, logger::Discard(), opts);
  EXPECT_FALSE(role_client->uses_static_credentials());
  r = role_client->UploadFile(Context::Background(), (dir / "seg 1.ts").string(), "media", "k", meta);
  ASSERT_TRUE(r) << r.error().what();
  seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].verdict, "");
  EXPECT_EQ(seen[1].headers.find("x-amz-security-token")->second, "SESS/TOKEN+1");

  // A wrong secret is refused by the peer; the error never shows the keys.
  cfg->storage.s3.access_key_id = kKey;
  cfg->storage.s3.secret_access_key = "wrong-secret-value";
  auto wrong = NewClient(*cfg);
  r = wrong->UploadFile(Context::Background(), (dir / "seg 1.ts").string(), "media", "k", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "failed to upload after 1 attempts: SignatureDoesNotMatch: signature does not match (HTTP 403)");
  EXPECT_FALSE(str::Contains(r.error().what(), "wrong-secret-value"));
}

// One configuration is changed step by step and a new client made after each change, so later
// steps inherit earlier settings: use_ssl stays off from the second step on.
TEST(SigningTest, CredentialsAndEndpointFromTheConfiguration) {
  config::Config cfg;
  // A region of blanks counts as unset and becomes eu-west-2, which in turn shapes the default
  // endpoint.
  cfg.storage.s3.region = "   ";
  cfg.storage.s3.access_key_id = "only-the-key";
  Options opts;
  opts.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto c = NewClient(cfg, logger::Discard(), opts);
  EXPECT_EQ(c->region(), "eu-west-2");
  EXPECT_EQ(c->endpoint().url(), "https://s3.eu-west-2.amazonaws.com");
  EXPECT_FALSE(c->uses_static_credentials());  // the key alone: the default chain

  cfg.storage.s3.use_ssl = false;
  cfg.storage.s3.endpoint = " minio.local:9000/ ";
  cfg.storage.s3.secret_access_key = "s";
  c = NewClient(cfg, logger::Discard(), opts);
  EXPECT_EQ(c->endpoint().url(), "http://minio.local:9000");
  EXPECT_TRUE(c->uses_static_credentials());

  cfg.storage.s3.endpoint = "https://store.example/base";  // a scheme given wins over the switch
  c = NewClient(cfg, logger::Discard(), opts);
  EXPECT_EQ(c->endpoint().url(), "https://store.example/base");

  // A scheme other than http or https, a missing host, and a user with a password in the URL.
  // NewS3Client is called directly, since NewClient would record the expected error as a failure.
  for (const char* bad : {"ftp://store.example", "http://", "http://user:pw@host"}) {
    cfg.storage.s3.endpoint = bad;
    auto r = S3Client::NewS3Client(cfg, logger::Discard(), opts);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(str::HasPrefix(r.error().what(), "failed to create AWS session: ")) << r.error().what();
    EXPECT_FALSE(str::Contains(r.error().what(), "pw")) << r.error().what();
  }
}

TEST(RetryTest, EachAttemptSendsTheWholeBodyAndProgressStartsAgain) {
  // Two refusals and three attempts, so the upload succeeds on the last one allowed.
  testpeer::Peer peer(kSecret, "eu-central-1", /*fail_first_puts=*/2);
  auto cfg = PeerCfg(peer, 3, 0);
  auto sink = std::make_shared<std::ostringstream>();
  auto client = NewClient(*cfg, logger::ToStream(sink));
  TempDir dir;
  std::string data(2 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers sized in
  // powers of two. A block shifted by 65536 bytes, for example, is 25 places off in the pattern
  // and shows up as different.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  testing::WriteFile(dir / "big.mp4", data);
  std::vector<double> pcts;
  auto r = client->UploadFile(Context::Background(), (dir / "big.mp4").string(), "media", "r/big.mp4", {},
                              [&](double p) { pcts.push_back(p); });
  ASSERT_TRUE(r) << r.error().what();

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Compared inside EXPECT_TRUE so that a difference does not print two megabytes of bytes.
  for (const auto& s : seen) EXPECT_TRUE(s.body == data);  // the whole body, every time
  EXPECT_TRUE(peer.object("/media/r/big.mp4") == data);

  // Three runs from the start to 100.
  int starts = 0;
  for (size_t i = 0; i < pcts.size(); ++i) {
    // A value below the one before marks a new run: in 60, 100, 5, 100 the 5 is the second start.
    // The refused attempts also reach 100, since the peer answers only after it has taken the
    // whole body.
    if (i == 0 || pcts[i] < pcts[i - 1]) {
      ++starts;
      EXPECT_LT(pcts[i], 50) << i;
    }
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(std::count(pcts.begin(), pcts.end(), 100.0), 3);

  const std::string log = sink->str();
  EXPECT_TRUE(str::Contains(log, "Uploading " + (dir / "big.mp4").string() + " to s3://media/r/big.mp4 (attempt 1/3)"));
  EXPECT_TRUE(str::Contains(log, "(attempt 3/3)"));
  EXPECT_TRUE(str::Contains(log, "Upload attempt 1 failed: InternalError: We encountered an internal error."));
  EXPECT_TRUE(str::Contains(log, "Upload attempt 2 failed: "));
  // The third attempt succeeds, so it must leave no failure line.
  EXPECT_FALSE(str::Contains(log, "Upload attempt 3 failed"));
  EXPECT_TRUE(str::Contains(log, "Successfully uploaded " + (dir / "big.mp4").string() + " to s3://media/r/big.mp4"));
  EXPECT_FALSE(str::Contains(log, kSecret));
  EXPECT_FALSE(str::Contains(log, kKey));
}

TEST(RetryTest, AlwaysFailingStoreGivesEveryAttemptAndTheLastFailure) {
  testpeer::Peer peer(kSecret, "eu-central-1", /*fail_first_puts=*/1000);
  TempDir dir;
  testing::WriteFile(dir / "a.ts", "abc");

  // The pause comes only between attempts, so three attempts with a delay of 1 wait twice. The
  // request id REQ3 in the message shows that the error of the last attempt is the one returned.
  auto cfg = PeerCfg(peer, 3, 1);
  auto client = NewClient(*cfg);
  auto start = std::chrono::steady_clock::now();
  auto r = client->UploadFile(Context::Background(), (dir / "a.ts").string(), "media", "a.ts", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "failed to upload after 3 attempts: InternalError: We encountered an internal error. Please try "
            "again. (HTTP 500, request id REQ3)");
  EXPECT_EQ(peer.seen().size(), 3u);
  EXPECT_GE(took, 2s);  // two pauses of one second
  EXPECT_LT(took, 5s);

  struct Case {
    int64_t attempts;
    size_t want_puts;
  };
  // Attempts below one are raised to one: both 0 and -5 give a single PUT, and the message says 1.
  for (const Case& tc : {Case{0, 1}, Case{-5, 1}, Case{1, 1}}) {
    // Each case has its own peer, so the count of requests starts at zero.
    testpeer::Peer p(kSecret, "eu-central-1", 1000);
    // The configuration lives only until the end of this statement, while the client is used after
    // it.
    auto c = NewClient(*PeerCfg(p, tc.attempts, 0));
    auto res = c->UploadFile(Context::Background(), (dir / "a.ts").string(), "media", "a.ts", {});
    ASSERT_FALSE(res);
    EXPECT_TRUE(str::HasPrefix(res.error().what(), "failed to upload after 1 attempts: InternalError")) << tc.attempts;
    EXPECT_EQ(p.seen().size(), tc.want_puts) << tc.attempts;
  }
}

TEST(RetryTest, CancelledContextEndsWithoutPausing) {
  testpeer::Peer peer(kSecret, "eu-central-1", 1000);
  // Two pauses of five seconds would take ten, so ending within two seconds shows that none was
  // made.
  auto cfg = PeerCfg(peer, 3, 5);
  auto client = NewClient(*cfg);
  TempDir dir;
  testing::WriteFile(dir / "a.ts", "abc");
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto start = std::chrono::steady_clock::now();
  auto r = client->UploadFile(ctx, (dir / "a.ts").string(), "media", "a.ts", {});
  ASSERT_FALSE(r);
  // The error can still be recognised as a cancellation after the upload has put its own words in
  // front. The attempts are counted as usual, but none of them reaches the peer.
  EXPECT_TRUE(r.error().IsCancelled());
  EXPECT_TRUE(str::HasPrefix(r.error().what(), "failed to upload after 3 attempts: PUT ")) << r.error().what();
  EXPECT_TRUE(str::HasSuffix(r.error().what(), ": cancelled")) << r.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(peer.seen().empty());
}

TEST(RetryTest, LocalFileErrorsMakeNoAttempt) {
  testpeer::Peer peer(kSecret, "eu-central-1");
  // Three attempts are allowed, so an empty list at the peer shows that these errors end the
  // upload before the first one.
  auto client = NewClient(*PeerCfg(peer, 3, 0));
  TempDir dir;
  auto r = client->UploadFile(Context::Background(), (dir / "missing.ts").string(), "media", "a.ts", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), fmt::format("failed to open file {0}: open {0}: no such file or directory",
                                          (dir / "missing.ts").string()));
  testing::WriteFile(dir / "a.ts", "abc");
  // Metadata travels as HTTP headers. A name with a space is not a valid header name, and a line
  // break in a value would end the header and start another, so both are refused before anything
  // is sent.
  r = client->UploadFile(Context::Background(), (dir / "a.ts").string(), "media", "a.ts", {{"bad key", "v"}});
  ASSERT_FALSE(r);
  r = client->UploadFile(Context::Background(), (dir / "a.ts").string(), "media", "a.ts", {{"k", "line\r\nX: y"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(peer.seen().empty());
}

}  // namespace
}  // namespace tidemill::s3

namespace tidemill::s3 {
namespace {

TEST(MultipartTest, FailedPartAbortsAndTheNextAttemptSendsEverythingAgain) {
  testpeer::Peer peer(kSecret, "eu-central-1", 0, /*fail_part=*/2);
  auto cfg = PeerCfg(peer, 2, 0);
  Options opts;
  opts.part_size = 1 << 20;
  opts.multipart_threshold = 1 << 20;
  opts.concurrency = 2;
  auto client = NewClient(*cfg, logger::Discard(), opts);
  TempDir dir;
  // Three parts of 1 MiB and a fourth of 100 bytes. The pattern repeats every 253 bytes and 1 MiB
  // is 144 more than a multiple of that, so each part starts at another place in the pattern and
  // swapped parts would be noticed.
  std::string data((3 << 20) + 100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 253);
  testing::WriteFile(dir / "m.mp4", data);
  std::vector<double> pcts;
  auto r = client->UploadFile(Context::Background(), (dir / "m.mp4").string(), "media", "m/m.mp4",
                              {{"job_id", "j"}}, [&](double p) { pcts.push_back(p); });
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->ETag, "\"multi-2\"");
  EXPECT_EQ(r->Location, peer.endpoint() + "/media/m/m.mp4");
  EXPECT_TRUE(peer.object("/media/m/m.mp4") == data);

  auto seen = peer.seen();
  int initiations = 0, aborts = 0, completes = 0, second_parts = 0;
  for (const auto& s : seen) {
    EXPECT_EQ(s.verdict, "") << s.method << " " << s.target;
    // Each attempt opens an upload of its own. Metadata and content type belong to this request,
    // because S3 takes them when the upload is opened and not from the parts.
    if (s.method == "POST" && s.target == "/media/m/m.mp4?uploads=") {
      ++initiations;
      EXPECT_EQ(s.headers.find("x-amz-meta-job_id")->second, "j");
      EXPECT_EQ(s.headers.find("Content-Type")->second, "video/mp4");
    }
    // Only the failed upload U1 is aborted. Without the abort its parts would stay in the store
    // although no object was ever made from them.
    if (s.method == "DELETE") {
      ++aborts;
      EXPECT_EQ(s.target, "/media/m/m.mp4?uploadId=U1");
    }
    if (s.method == "POST" && s.target == "/media/m/m.mp4?uploadId=U2") ++completes;
    // Parts are counted for U2 only. Two parts of U1 may be under way at once when the second is
    // refused, so how many of them the peer saw is not fixed.
    if (s.method == "PUT" && str::Contains(s.target, "uploadId=U2")) ++second_parts;
  }
  EXPECT_EQ(initiations, 2);
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(completes, 1);
  EXPECT_EQ(second_parts, 4);  // every part again, not only the failed one
  ASSERT_FALSE(pcts.empty());
  EXPECT_EQ(pcts.back(), 100);

  // With one attempt the failure of the part is the error.
  testpeer::Peer once(kSecret, "eu-central-1", 0, 2);
  auto one = NewClient(*PeerCfg(once, 1, 0), logger::Discard(), opts);
  r = one->UploadFile(Context::Background(), (dir / "m.mp4").string(), "media", "m/m.mp4", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "failed to upload after 1 attempts: multipart upload U1 failed: SlowDown: Reduce your request "
            "rate. (HTTP 503)");
  // Kept in a variable so that begin and end belong to the same list.
  auto once_seen = once.seen();
  EXPECT_EQ(std::count_if(once_seen.begin(), once_seen.end(), [](const auto& s) { return s.method == "DELETE"; }), 1);
}

}  // namespace
}  // namespace tidemill::s3

namespace tidemill::s3 {
namespace {

TEST(MultipartTest, CancelMidUploadAbortsItAndStops) {
  testpeer::Peer peer(kSecret, "eu-central-1");
  Options opts;
  opts.part_size = 1 << 20;
  opts.multipart_threshold = 1 << 20;
  // With one part at a time the order is fixed: two of the six parts make 33.3% and three make
  // 50%, so passing 40% cancels during the third part.
  opts.concurrency = 1;
  auto client = NewClient(*PeerCfg(peer, 3, 5), logger::Discard(), opts);
  TempDir dir;
  testing::WriteFile(dir / "m.mp4", std::string(6 << 20, 'm'));
  auto ctx = Context::WithCancel(Context::Background());
  auto start = std::chrono::steady_clock::now();
  auto r = client->UploadFile(ctx, (dir / "m.mp4").string(), "media", "m.mp4", {}, [&](double p) {
    if (p > 40) ctx.Cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCancelled()) << r.error().what();
  // The later attempts fail at once; the last one's error is kept.
  EXPECT_TRUE(str::HasPrefix(r.error().what(), "failed to upload after 3 attempts: POST ")) << r.error().what();
  EXPECT_TRUE(str::HasSuffix(r.error().what(), "?uploads=: cancelled")) << r.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // no pauses once cancelled
  auto seen = peer.seen();
  int initiations = 0, aborts = 0, completes = 0;
  for (const auto& s : seen) {
    if (s.method == "POST" && str::HasSuffix(s.target, "?uploads=")) ++initiations;
    if (s.method == "POST" && str::Contains(s.target, "uploadId=")) ++completes;
    if (s.method == "DELETE") ++aborts;
  }
  EXPECT_EQ(initiations, 1);
  // A request made with a cancelled context does not reach the peer, so the abort has to be sent
  // in a way that the cancellation does not stop.
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(completes, 0);
  EXPECT_EQ(peer.object("/media/m.mp4"), "");
}

}  // namespace
}  // namespace tidemill::s3
