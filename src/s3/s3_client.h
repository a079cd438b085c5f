// S3Client puts files into S3-compatible object storage and gets them back,
// over the shared HTTP client with AWS Signature Version 4. A file at or
// above the multipart threshold goes up as a multipart upload whose parts
// are sent several at once; a failed attempt is made again from the first
// byte, up to processing.retry_attempts times.
//
// Thread-safety: S3Client keeps no state between calls (beyond cached
// credentials and idle connections) and may be used by several jobs at once.
// Progress callbacks run one call at a time, on the caller's task or on the
// task sending a part.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "logger/logger.h"
#include "models/job.h"
#include "net/http_client.h"
#include "s3/credentials.h"
#include "s3/keys.h"

namespace tidemill::s3 {

// Where an uploaded object now lives.
struct UploadResult {
  std::string Bucket{};
  std::string Key{};
  std::string Location{};  // the object's path-style URL, ENDPOINT/BUCKET/KEY with the key escaped
  std::string ETag{};      // empty when the store returns none
  std::string Version{};   // empty when the store returns none
};

// The store's base URL, normalised once when the client is built:
// scheme://authority[/base path], no trailing "/". Requests and the public
// URLs of objects both start from it. An empty endpoint names no store.
class Endpoint {
 public:
  Endpoint() = default;
  // From storage.s3's endpoint text, trimmed (blank: the AWS endpoint of
  // `region`); a text without a scheme takes it from the TLS switch. Fails
  // for a text that is not a plain http(s) URL.
  static Result<Endpoint> FromConfig(std::string_view endpoint, std::string_view region, bool use_ssl);

  const std::string& url() const { return url_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& authority() const { return authority_; }
  const std::string& base_path() const { return base_path_; }  // "" or "/base"
  bool empty() const { return url_.empty(); }

 private:
  std::string url_;
  std::string scheme_;
  std::string authority_;
  std::string base_path_;
};

struct UploadProgress {
  int UploadedFiles = 0;
  int TotalFiles = 0;
  double FileProgress = 0;  // percent of the current file
  double Overall = 0;       // percent of the whole batch
  std::string CurrentFile;  // base name
};

using FileProgressFn = std::function<void(double percent)>;
using UploadProgressFn = std::function<void(const UploadProgress&)>;

// Counts the bytes a body hands to the transfer and reports the percentage
// of `total` when it grew by at least 0.25 since the last report, when 200 ms
// passed since it, or when it reaches 100; the first count always reports.
// Thread-safe: parts sent at once count into one reader, and reports are made
// one at a time under its lock.
class progressReader {
 public:
  using Clock = std::chrono::steady_clock;
  progressReader(int64_t total, FileProgressFn on_change) : total_(total), on_change_(std::move(on_change)) {}
  void Read(size_t bytes);
  int64_t read() const;

 private:
  const int64_t total_;
  const FileProgressFn on_change_;
  mutable Mutex mu_;
  int64_t read_ TM_GUARDED_BY(mu_) = 0;
  double last_pct_ TM_GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> last_time_ TM_GUARDED_BY(mu_);
};

// Tuning that the configuration does not carry.
struct Options {
  int64_t part_size = 8 << 20;            // multipart part size (at least 5 MiB on real stores)
  int64_t multipart_threshold = 8 << 20;  // files this large or larger go multipart
  int concurrency = 4;                    // parts in flight
  bool virtual_host = false;              // BUCKET.HOST addressing instead of HOST/BUCKET
  EnvLookup env{};                        // the credential chain's environment; process's when unset
  std::shared_ptr<net::Client> http{};    // shared HTTP client; a new one when unset
  // One request (one part, one download) has no time limit of its own (the
  // caller's context bounds it) but fails when no byte moves for this long.
  std::chrono::seconds stall_timeout{std::chrono::minutes(2)};
};

class S3Client {
 public:
  // Builds the client from storage.s3 and processing.retry_*. Fails with
  // "failed to create AWS session: ..." when the endpoint cannot be used.
  static Result<std::unique_ptr<S3Client>> NewS3Client(const config::Config& cfg, logger::Logger log,
                                                       Options opts = {});

  Result<UploadResult> UploadFile(const Context& ctx, const std::string& local_path, const std::string& bucket,
                                  const std::string& key, const std::map<std::string, std::string>& metadata,
                                  const FileProgressFn& on_progress = {});

  // Uploads the files one after another under keys made by
  // generateS3KeyWithMetadata; the first failure stops the batch.
  Result<std::vector<UploadResult>> UploadMultipleFiles(const Context& ctx, const std::vector<models::OutputFile>& files,
                                                        const std::string& bucket, const KeyPrefix& key_prefix,
                                                        const std::map<std::string, std::string>& metadata,
                                                        const UploadProgressFn& on_progress = {});

  // Downloads the object into local_path (created or truncated); a failed
  // download leaves the partly written file.
  Status DownloadFile(const Context& ctx, const std::string& bucket, const std::string& key,
                      const std::string& local_path);

  const std::string& region() const { return region_; }
  const Endpoint& endpoint() const { return endpoint_; }
  bool uses_static_credentials() const { return creds_->is_static(); }

 private:
  S3Client() = default;

  struct Target;
  Target ObjectTarget(const std::string& bucket, const std::string& key, std::string_view query) const;
  Result<net::Response> Send(const Context& ctx, net::Request req, const Target& target);
  Result<UploadResult> PutObject(const Context& ctx, const std::string& path, int64_t size, const std::string& bucket,
                                 const std::string& key, const std::vector<net::Header>& headers,
                                 progressReader* progress);
  Result<UploadResult> MultipartUpload(const Context& ctx, const std::string& path, int64_t size,
                                       const std::string& bucket, const std::string& key,
                                       const std::vector<net::Header>& headers, progressReader* progress);

  logger::Logger log_;
  std::string region_;
  Endpoint endpoint_;
  int64_t retry_attempts_ = 3;
  int64_t retry_delay_ = 5;
  Options opts_;
  std::shared_ptr<net::Client> http_;
  std::unique_ptr<CredentialProvider> creds_;
};

}  // namespace tidemill::s3
