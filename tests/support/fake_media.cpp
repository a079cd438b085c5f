/*
 * Scripts a FakePlatform with media content in two ways. A media record gets a GET and a PATCH
 * handler that share one FakeMediaRecord, so a later GET shows what a PATCH stored and the test
 * can read both through the returned pointer. A folder is turned into one fixed GET answer per
 * file.
 */
#include "support/fake_media.h"

#include <fstream>
#include <sstream>

namespace tidemill::testing {

namespace fs = std::filesystem;

nlohmann::json FakeMediaRecord::attributes() const {
  MutexLock lock(mu_);
  return attributes_;
}

std::vector<nlohmann::json> FakeMediaRecord::patches() const {
  MutexLock lock(mu_);
  return patches_;
}

std::shared_ptr<FakeMediaRecord> ServeMediaRecord(FakePlatform& platform, const std::string& id,
                                                  nlohmann::json attributes, bool keep_meta) {
  auto record = std::make_shared<FakeMediaRecord>();
  {
    MutexLock lock(record->mu_);
    record->attributes_ = std::move(attributes);
  }
  auto answer = [id](const nlohmann::json& attrs) {
    return FakeAnswer::Json(200, FakePlatform::Single(FakePlatform::Resource(id, "media", attrs)));
  };
  // Both handlers hold the shared pointer, so the record lives on while the scripts do, even if
  // the test drops its own.
  platform.OnHandler("GET", "media/" + id, [record, answer](const RecordedRequest&) {
    MutexLock lock(record->mu_);
    return answer(record->attributes_);
  });
  platform.OnHandler("PATCH", "media/" + id, [record, answer, keep_meta](const RecordedRequest& req) {
    // Parsing does not throw: a malformed body becomes a discarded value, which is still added to
    // the patches but changes no attribute.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    MutexLock lock(record->mu_);
    record->patches_.push_back(body);
    if (body.is_object() && body.contains("data") && body["data"].contains("attributes")) {
      for (const auto& [key, value] : body["data"]["attributes"].items()) {
        if (key == "meta" && !keep_meta) continue;
        record->attributes_[key] = value;
      }
    }
    return answer(record->attributes_);
  });
  return record;
}

// File contents are read here, once, so later changes on disk are not served.
void ServeFolder(FakePlatform& platform, const std::string& url_prefix, const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    std::string ext = e.path().extension().string();
    std::string type = ext == ".m3u8" ? "application/vnd.apple.mpegurl"
                       : ext == ".ts" ? "video/mp2t"
                       : ext == ".mp4" ? "video/mp4"
                                       : "application/octet-stream";
    FakeAnswer answer{.status = 200, .body = data.str(), .content_type = type};
    // With prefix "/cdn", the file hls/seg.ts below `dir` is served at "/cdn/hls/seg.ts". A prefix
    // without a leading "/" would land under "/api/v1/".
    platform.On("GET", url_prefix + "/" + fs::relative(e.path(), dir).generic_string(), answer);
  }
}

}  // namespace tidemill::testing
