// Shared pieces of the upload tests: output records of files written at
// test time, and a processor whose store is a real S3 server (s3rver, one
// per test suite) and whose platform is the fake one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/uuid.h"
#include "fixture.h"
#include "models/job.h"
#include "processor/processor.h"
#include "s3/s3_client.h"
#include "support/fake_platform.h"
#include "support/s3rver_fixture.h"
#include "vantyr/client.h"

namespace tidemill::processor::testutil {

// The peers the store tests talk to.
using tidemill::testing::FakeAnswer;
using tidemill::testing::FakePlatform;
using tidemill::testing::S3rver;

// The record of an output file at `p` as a run lists it.
inline models::OutputFile Rec(const fs::path& p, std::string format, std::string quality,
                              std::map<std::string, std::string> meta = {}) {
  models::OutputFile f;
  f.path = p.string();
  f.local_path = p.string();
  f.size = static_cast<int64_t>(fs::file_size(p));
  f.format = std::move(format);
  f.quality = std::move(quality);
  f.metadata = std::move(meta);
  return f;
}

// The bucket the store tests upload to.
inline constexpr const char* kBucket = "media";

// Each suite deriving from this (as `class X : public StoreTest<X>`) has its
// own s3rver with one bucket; every test gets a fresh processor folder, the
// store configured on it with `public_base_url`, and a fake platform that
// creates media record m-1.
template <class Suite>
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.Start({kBucket}); }
  static void TearDownTestSuite() { suite_.Stop(); }
  static S3rver* server() { return suite_.get(); }

  explicit StoreTest(std::string public_base_url) : public_base_url_(std::move(public_base_url)) {}

  void SetUp() override {
    ASSERT_NE(server(), nullptr) << suite_.error();
    server()->ConfigureStorage(env_.cfg->storage.s3, kBucket, public_base_url_);
    env_.cfg->vantyr.api_url = platform_.base_url();
    platform_.On("POST", "media", FakeAnswer::Json(201, FakePlatform::Single(FakePlatform::Resource("m-1", "media"))));
  }

  std::unique_ptr<Processor> Make(bool with_platform = true) {
    auto client = s3::S3Client::NewS3Client(*env_.cfg, env_.log);
    EXPECT_TRUE(client) << client.error().what();
    ProcessorOptions o;
    o.s3_client = client ? std::shared_ptr<s3::S3Client>(std::move(*client)) : nullptr;
    if (with_platform) o.vantyr_client = vantyr::NewVantyrClient(env_.cfg->vantyr.api_url, env_.log);
    return env_.Make(std::move(o));
  }

  // Every key of the bucket under `prefix`, sorted.
  static std::set<std::string> KeysUnder(const std::string& prefix) { return server()->Keys(kBucket, prefix); }

  static inline tidemill::testing::SuiteS3rver suite_;
  const std::string public_base_url_;
  Env env_{"ffmpeg"};
  FakePlatform platform_;
  const std::string title_uuid_ = NewUUID();
};

}  // namespace tidemill::processor::testutil
