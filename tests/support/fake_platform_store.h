// FakePlatformStore: the records behind a FakePlatform, for tests that
// publish. It keeps what it is sent (titles, chapters, people, series,
// contributions, media records, images) so that reads see earlier writes,
// pages every list to any length, and fails a chosen call once with the
// platform's JSON:API error body. It serves through the fake's fallback, so
// scripts of the fake still win over it.
//
// Records are JSON:API resources {id, type, attributes, relationships}; ids
// are decimal texts unique across the store. Every method is thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "support/fake_platform.h"

namespace tidemill::testing {

class FakePlatformStore {
 public:
  // Serves on `platform`, which must outlive the store's use.
  explicit FakePlatformStore(FakePlatform& platform);

  // Seeds a record of the type ("titles", "chapters", "people", "series",
  // "categories", "tags", "content-types", "media", "title-contributions")
  // and returns its id. App-scoped lists show records whose attribute app_id
  // is the app.
  std::string Add(const std::string& type, nlohmann::json attributes,
                  nlohmann::json relationships = nlohmann::json::object());
  // The same with a chosen id.
  void AddWithID(const std::string& type, const std::string& id, nlohmann::json attributes);
  // The id the next created record gets.
  std::string NextID() const;
  std::optional<nlohmann::json> Get(const std::string& type, const std::string& id) const;
  std::vector<nlohmann::json> All(const std::string& type) const;
  // Images uploaded, as "resource/id".
  std::vector<std::string> Images() const;

  // The next request of the method whose raw path is `path` (same path rule
  // as FakePlatform::On) fails once with the status and a JSON:API error.
  void FailOnce(std::string method, std::string path, int status = 500,
                std::string detail = "Internal Server Error");
  // While on, series created through the API stay out of the series lists
  // (not out of a search by name): a platform whose lists lag behind.
  void HideNewSeriesFromList(bool hide);

 private:
  struct Failure {
    std::string method;
    std::string path;
    int status;
    std::string detail;
  };
  FakeAnswer Serve(const RecordedRequest& req);
  FakeAnswer ServeLocked(const RecordedRequest& req) TM_REQUIRES(mu_);
  std::string AddLocked(const std::string& type, nlohmann::json attributes, nlohmann::json relationships,
                        std::string id = "") TM_REQUIRES(mu_);
  nlohmann::json* Find(const std::string& type, const std::string& id) TM_REQUIRES(mu_);

  mutable Mutex mu_;
  int64_t next_id_ TM_GUARDED_BY(mu_) = 1000;
  // type -> records in creation order.
  std::map<std::string, std::vector<nlohmann::json>> records_ TM_GUARDED_BY(mu_);
  std::vector<std::string> images_ TM_GUARDED_BY(mu_);
  std::vector<Failure> failures_ TM_GUARDED_BY(mu_);
  bool hide_new_series_ TM_GUARDED_BY(mu_) = false;
  std::vector<std::string> hidden_series_ TM_GUARDED_BY(mu_);
};

}  // namespace tidemill::testing
