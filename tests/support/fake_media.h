// Additions to the fake platform for the caption tests: a media record that
// remembers what a PATCH wrote (so the read back shows it), and playback
// files served from a local folder (an MP4, or an HLS playlist with its
// segments), as the platform's CDN would. Each is a free function over a
// FakePlatform, so the fake itself stays as it is.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_platform.h"

namespace tidemill::testing {

// The state of one served media record; thread-safe.
class FakeMediaRecord {
 public:
  // The current attributes.
  nlohmann::json attributes() const;
  // The bodies of the PATCH requests received, parsed, in order.
  std::vector<nlohmann::json> patches() const;

 private:
  friend std::shared_ptr<FakeMediaRecord> ServeMediaRecord(FakePlatform&, const std::string&, nlohmann::json, bool);
  mutable Mutex mu_;
  nlohmann::json attributes_ TM_GUARDED_BY(mu_);
  std::vector<nlohmann::json> patches_ TM_GUARDED_BY(mu_);
};

// Answers GET and PATCH of media/<id>: GET gives the record with the current
// attributes; PATCH stores the attributes it carries (each one replacing the
// record's) and answers the record. With `keep_meta` false a PATCH leaves
// the stored meta alone, as a platform that drops it would.
std::shared_ptr<FakeMediaRecord> ServeMediaRecord(FakePlatform& platform, const std::string& id,
                                                  nlohmann::json attributes, bool keep_meta = true);

// Serves every file below `dir` at <url_prefix>/<relative path> with GET,
// as the CDN of the platform would (content type by extension).
void ServeFolder(FakePlatform& platform, const std::string& url_prefix, const std::filesystem::path& dir);

}  // namespace tidemill::testing
