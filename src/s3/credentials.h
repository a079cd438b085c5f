// Where the object-storage client gets its keys: the static keys of the
// configuration, or else the default chain tried in this order: the
// environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN),
// the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials; profile AWS_PROFILE, else "default") and the instance
// role through the instance metadata service (IMDSv2; its address
// AWS_EC2_METADATA_SERVICE_ENDPOINT overrides, AWS_EC2_METADATA_DISABLED=true
// skips it). Keys never appear in a log line or an error text.
//
// Thread-safety: CredentialProvider is thread-safe; it resolves the chain on
// first use and keeps the keys until they are about to expire.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/http_client.h"

namespace tidemill::s3 {

struct Credentials {
  std::string access_key_id{};
  std::string secret_access_key{};
  std::string session_token{};  // empty for long-term keys
  // When the keys stop working; unset for keys that do not expire.
  std::optional<std::chrono::system_clock::time_point> expires{};
  std::string source{};  // "static", "environment", "shared file", "instance role"
};

// Reads one environment variable; an unset or empty variable gives nothing.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup ProcessEnv();

class CredentialProvider {
 public:
  // Static keys when both are non-blank (trimmed); otherwise the chain.
  CredentialProvider(std::string access_key_id, std::string secret_access_key, EnvLookup env,
                     std::shared_ptr<net::Client> http);

  // The keys to sign with, resolving the chain when nothing valid is cached.
  // Fails with "no S3 credentials found" and what each source said.
  Result<Credentials> Get(const Context& ctx);

  // True when the configuration's static keys are used.
  bool is_static() const { return static_.has_value(); }

 private:
  Result<Credentials> Resolve(const Context& ctx);

  std::optional<Credentials> static_;
  EnvLookup env_;
  std::shared_ptr<net::Client> http_;
  Mutex mu_;
  std::optional<Credentials> cached_ TM_GUARDED_BY(mu_);
};

}  // namespace tidemill::s3
