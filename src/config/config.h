// The service's settings: built-in defaults, an optional YAML file named
// "config", the environment and two one-line override files in the data
// folder. Load builds one Config at start-up that every component shares by
// reference.
//
// Thread-safety: after Load every member is read-only except three values
// that change while the service runs: the job limit, the ingest folder and
// the path warnings. Those are read and written only through their accessors
// (MaxConcurrentJobs, IngestPath, PathWarnings and their setters), which take
// the settings lock; the plain members processing.max_concurrent_jobs and
// storage.ingest_path must not be touched directly once Load has returned.
// Secrets (storage.s3 keys, ai_tools keys) never appear in a log line or
// in an error text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "config/paths.h"

namespace tidemill::config {

// The job limit's range: a limit saved through the processing route, or
// read back from its override file, is clamped to it. The configuration
// file's own value loads whatever it is (0 or less counts as one slot).
inline constexpr int64_t kMinConcurrentJobs = 1;
inline constexpr int64_t kMaxConcurrentJobs = 16;

// The values an integer setting takes, both ends included.
struct IntRange {
  int64_t min = 0;
  int64_t max = 0;
};

// One key of the settings: as the file spells it ("storage.s3.bucket"), the
// environment variable that overrides it ("STORAGE_S3_BUCKET"), and for an
// integer setting the values it takes.
struct SettingKey {
  std::string key;
  std::string env;
  std::optional<IntRange> range;
};

// Every key the file and the environment may set, in the order Load reads
// them.
std::vector<SettingKey> SettingKeys();

struct S3Config {
  std::string region = "eu-west-2";
  std::string bucket = "media-content-assets";
  std::string public_base_url = "https://media.vantyr.com";
  std::string access_key_id;      // secret
  std::string secret_access_key;  // secret
  std::string endpoint;
  bool use_ssl = true;
};

struct StorageConfig {
  std::string local_path = "./data";
  // After Load: read and write through Config::IngestPath/SetIngestPath.
  std::string ingest_path;
  S3Config s3;
};

struct FFmpegConfig {
  std::string binary_path = "ffmpeg";
  int64_t threads = 0;
  std::string preset = "fast";
  int64_t nice = 10;
};

struct ProcessingConfig {
  // After Load: read and write through Config::MaxConcurrentJobs/SetMaxConcurrentJobs.
  int64_t max_concurrent_jobs = 1;
  std::string temp_dir = "./temp";
  int64_t retry_attempts = 3;
  int64_t retry_delay = 5;
  int64_t processed_retention_hours = 24;
  int64_t output_retention_hours = 24;
};

struct PresetsConfig {
  std::string directory = "./presets";
  std::string default_preset = "good";
};

struct VantyrConfig {
  std::string api_url = "https://api.vantyr.com";
};

struct VYNConfig {
  std::string api_url;
  std::string admin_url;
  std::string auth_redirect_base;
  std::string auth_client_id;
  std::string auth_login_path;
  std::string tv_app_id = "1";
};

struct AIToolsConfig {
  bool enabled = false;
  std::string project_path = "./ai-tools";
  std::string python_path;
  int64_t max_concurrent = 1;
  std::string llm_provider = "ollama";
  std::string llm_model = "mistral:latest";
  std::string openai_api_key;     // secret
  std::string anthropic_api_key;  // secret
};

struct CaptionsConfig {
  std::string stt_language = "en";
  std::vector<std::string> languages = {"en", "fr", "de", "pl", "ru", "ar", "ja"};
  std::vector<std::string> translate_languages;
  bool translate_enabled = true;
  std::string whisper_model = "base";
  int64_t whisper_threads = 4;
  bool upload_enabled = false;
  bool remote_fetch_enabled = true;
  int64_t max_concurrent = 1;
  bool pause_other_queues = true;
  int64_t translate_batch_delay_ms = 600;
};

// A default-constructed Config holds the built-in defaults (paths still
// relative). Not copyable: it carries the settings lock.
class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string port = "8080";
  // Listen address; "0.0.0.0" means every interface.
  std::string host = "127.0.0.1";
  // Further names the Host of a request may carry besides the loopback
  // names and `host` itself; "*" turns the Host check off.
  std::vector<std::string> allowed_hosts;
  // Browser origins admitted besides the service's own pages and loopback
  // origins; "*" admits every origin.
  std::vector<std::string> cors_origins;
  // Open connections at once; past it, a new one is closed at once.
  int64_t max_connections = 10000;
  // MiB of answers waiting for their clients to take them, all together;
  // past it, the connections holding the most for the longest are closed.
  int64_t answer_memory_mib = 256;
  std::string log_level = "info";
  std::string titles_root;
  StorageConfig storage;
  FFmpegConfig ffmpeg;
  ProcessingConfig processing;
  PresetsConfig presets;
  VantyrConfig vantyr;
  VYNConfig vyn;
  AIToolsConfig ai_tools;
  CaptionsConfig captions;

  // The run-time settings, under the settings lock. Setters store the value
  // as given (callers clamp).
  int64_t MaxConcurrentJobs() const;
  void SetMaxConcurrentJobs(int64_t n);
  std::string IngestPath() const;
  void SetIngestPath(std::string path);
  std::vector<std::string> PathWarnings() const;
  void SetPathWarnings(std::vector<std::string> warnings);

  // Trimmed vyn.api_url, else trimmed vantyr.api_url; may be empty.
  std::string VYNAPIURL() const;
  // Trimmed vyn.admin_url; may be empty.
  std::string VYNAdminURL() const;
  // Trimmed vyn.auth_client_id.
  std::string VYNAuthClientID() const;
  // Trimmed vyn.auth_login_path with a leading "/"; "/login/external" when blank.
  std::string VYNAuthLoginPath() const;
  // Trimmed vyn.tv_app_id; "1" when blank.
  std::string VYNTVAppID() const;

 private:
  // The settings lock guards processing.max_concurrent_jobs,
  // storage.ingest_path and path_warnings_.
  mutable SharedMutex settings_mu_;
  std::vector<std::string> path_warnings_ TM_GUARDED_BY(settings_mu_);
};

// Where Load looks. Each unset member means the process's own: its working
// folder, its environment, and the search folders ".", "./configs",
// "/etc/tidemill" (relative ones against the working folder).
struct LoadOptions {
  std::optional<std::string> working_dir;  // absolute
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::vector<std::string>> search_dirs;
  DirOptions dirs;  // folder creation
};

// Loads, checks and completes the settings and creates the storage folders.
// A value that does not fit its key (a section that is no mapping, a number
// outside the key's range, a word where a number or a flag belongs) fails
// the load with every such key named, its value (a secret's hidden) and what
// the key takes. After success storage.local_path, processing.temp_dir, titles_root and the
// ingest folder are absolute, clean paths (the last two never empty);
// unreachable folders are left as path warnings.
Result<std::shared_ptr<Config>> Load();
Result<std::shared_ptr<Config>> Load(const LoadOptions& opts);

// The answer of PersistIngestPath: the absolute path, and when the folder
// could not be reached, an UnavailablePathError to show as a warning (the
// path is persisted all the same; it is not a failure).
struct PersistedIngestPath {
  std::string path;
  std::optional<Error> warning;
};

// Makes `path` absolute, creates it and writes it to ".ingest_path" in the
// data folder. The new value takes effect in memory only through
// Config::SetIngestPath by the caller.
Result<PersistedIngestPath> PersistIngestPath(const std::string& data_folder, std::string_view path);
Result<PersistedIngestPath> PersistIngestPath(const std::string& data_folder, std::string_view path,
                                              const DirOptions& opts);

// Clamps n to 1..16 and writes it to ".max_concurrent_jobs" in the data
// folder; returns the stored value.
Result<int64_t> PersistMaxConcurrentJobs(const std::string& data_folder, int64_t n);
Result<int64_t> PersistMaxConcurrentJobs(const std::string& data_folder, int64_t n, const DirOptions& opts);

}  // namespace tidemill::config
