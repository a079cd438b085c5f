#include "base/filepath.h"
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <type_traits>

#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/text_form.h"
#include "base/strings.h"
#include "base/yaml_scalar.h"

namespace tidemill::config {

// --- run-time settings and accessors --------------------------------------

int64_t Config::MaxConcurrentJobs() const {
  ReaderLock lock(settings_mu_);
  return processing.max_concurrent_jobs;
}

void Config::SetMaxConcurrentJobs(int64_t n) {
  MutexLock lock(settings_mu_);
  processing.max_concurrent_jobs = n;
}

std::string Config::IngestPath() const {
  ReaderLock lock(settings_mu_);
  return storage.ingest_path;
}

void Config::SetIngestPath(std::string path) {
  MutexLock lock(settings_mu_);
  storage.ingest_path = std::move(path);
}

std::vector<std::string> Config::PathWarnings() const {
  ReaderLock lock(settings_mu_);
  return path_warnings_;
}

void Config::SetPathWarnings(std::vector<std::string> warnings) {
  MutexLock lock(settings_mu_);
  path_warnings_ = std::move(warnings);
}

std::string Config::VYNAPIURL() const {
  std::string url = str::TrimSpace(vyn.api_url);
  if (!url.empty()) return url;
  return str::TrimSpace(vantyr.api_url);
}

std::string Config::VYNAdminURL() const { return str::TrimSpace(vyn.admin_url); }

std::string Config::VYNAuthClientID() const { return str::TrimSpace(vyn.auth_client_id); }

std::string Config::VYNAuthLoginPath() const {
  std::string p = str::TrimSpace(vyn.auth_login_path);
  if (p.empty()) return "/login/external";
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return p;
}

std::string Config::VYNTVAppID() const {
  std::string id = str::TrimSpace(vyn.tv_app_id);
  return id.empty() ? "1" : id;
}

namespace {

// --- the keys --------------------------------------------------------------

enum KeyFlags : unsigned {
  kNoDefault = 0,
  kDefault = 1,  // has a built-in default, so the environment always applies
  kBound = 2,    // read from the environment even without default or file entry
  kSecret = 4,   // a credential: its value never appears in an error text
};

// What the integer settings take. Where the service gives every value of a
// key a meaning (0 or less for "automatic", "off" or "one"), the whole range
// loads; a bound stays only where a value could not take effect as written
// (a nice value past the kernel's lowest priority) or would overflow once
// turned into a duration or a byte count.
constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
constexpr IntRange kConnections{1, 1 << 20};     // the kernel's default ceiling of open files
constexpr IntRange kAnswerMemory{1, 1 << 20};    // MiB: up to 1 TiB
constexpr IntRange kEncoderThreads{kLowest, kHighest};  // 0 or less: automatic; capped at the processors
constexpr IntRange kSpeechThreads{kLowest, 1 << 20};    // 0 or less: the tool's own choice
constexpr IntRange kNice{kLowest, 19};           // 0 or less leaves the priority alone
constexpr IntRange kJobs{kLowest, kHighest};     // 0 or less counts as one slot
constexpr IntRange kAttempts{kLowest, 1 << 20};  // below 1: one attempt
constexpr IntRange kRetryDelay{0, 86400};        // seconds: up to a day
constexpr IntRange kRetention{kLowest, 876000};  // hours: up to 100 years; 0 or less switches the clean-up off
constexpr IntRange kConcurrent{kLowest, 1 << 20};  // 0 or less counts as one
constexpr IntRange kBatchDelay{kLowest, 3600000};  // milliseconds: up to an hour; 0 or less: the tool's own pause

// Every key the file and the environment may set, with its member, and for
// an integer its range.
template <class V>
void VisitKeys(Config& c, V&& v) {
  v("port", c.port, kDefault);
  v("host", c.host, kDefault);
  v("allowed_hosts", c.allowed_hosts, kDefault);
  v("cors_origins", c.cors_origins, kDefault);
  v("max_connections", c.max_connections, kDefault, kConnections);
  v("answer_memory_mib", c.answer_memory_mib, kDefault, kAnswerMemory);
  v("log_level", c.log_level, kDefault);
  v("titles_root", c.titles_root, kDefault);
  v("storage.local_path", c.storage.local_path, kDefault);
  v("storage.ingest_path", c.storage.ingest_path, kDefault);
  v("storage.s3.region", c.storage.s3.region, kDefault | kBound);
  v("storage.s3.bucket", c.storage.s3.bucket, kDefault | kBound);
  v("storage.s3.public_base_url", c.storage.s3.public_base_url, kDefault | kBound);
  v("storage.s3.access_key_id", c.storage.s3.access_key_id, kBound | kSecret);
  v("storage.s3.secret_access_key", c.storage.s3.secret_access_key, kBound | kSecret);
  v("storage.s3.endpoint", c.storage.s3.endpoint, kBound);
  v("storage.s3.use_ssl", c.storage.s3.use_ssl, kDefault | kBound);
  v("ffmpeg.binary_path", c.ffmpeg.binary_path, kDefault);
  v("ffmpeg.threads", c.ffmpeg.threads, kDefault, kEncoderThreads);
  v("ffmpeg.preset", c.ffmpeg.preset, kDefault);
  v("ffmpeg.nice", c.ffmpeg.nice, kDefault, kNice);
  v("processing.max_concurrent_jobs", c.processing.max_concurrent_jobs, kDefault, kJobs);
  v("processing.temp_dir", c.processing.temp_dir, kDefault);
  v("processing.retry_attempts", c.processing.retry_attempts, kDefault, kAttempts);
  v("processing.retry_delay", c.processing.retry_delay, kDefault, kRetryDelay);
  v("processing.processed_retention_hours", c.processing.processed_retention_hours, kDefault, kRetention);
  v("processing.output_retention_hours", c.processing.output_retention_hours, kDefault, kRetention);
  v("presets.directory", c.presets.directory, kDefault);
  v("presets.default_preset", c.presets.default_preset, kDefault);
  v("vantyr.api_url", c.vantyr.api_url, kDefault | kBound);
  v("vyn.api_url", c.vyn.api_url, kDefault | kBound);
  v("vyn.admin_url", c.vyn.admin_url, kBound);
  v("vyn.auth_redirect_base", c.vyn.auth_redirect_base, kBound);
  v("vyn.auth_client_id", c.vyn.auth_client_id, kBound);
  v("vyn.auth_login_path", c.vyn.auth_login_path, kBound);
  v("vyn.tv_app_id", c.vyn.tv_app_id, kDefault | kBound);
  v("ai_tools.enabled", c.ai_tools.enabled, kDefault);
  v("ai_tools.project_path", c.ai_tools.project_path, kDefault);
  v("ai_tools.python_path", c.ai_tools.python_path, kDefault);
  v("ai_tools.max_concurrent", c.ai_tools.max_concurrent, kDefault, kConcurrent);
  v("ai_tools.llm_provider", c.ai_tools.llm_provider, kDefault);
  v("ai_tools.llm_model", c.ai_tools.llm_model, kDefault);
  v("ai_tools.openai_api_key", c.ai_tools.openai_api_key, kNoDefault | kSecret);
  v("ai_tools.anthropic_api_key", c.ai_tools.anthropic_api_key, kNoDefault | kSecret);
  v("captions.stt_language", c.captions.stt_language, kDefault);
  v("captions.languages", c.captions.languages, kDefault);
  v("captions.translate_languages", c.captions.translate_languages, kNoDefault);
  v("captions.translate_enabled", c.captions.translate_enabled, kDefault);
  v("captions.whisper_model", c.captions.whisper_model, kDefault);
  v("captions.whisper_threads", c.captions.whisper_threads, kDefault, kSpeechThreads);
  v("captions.upload_enabled", c.captions.upload_enabled, kDefault);
  v("captions.remote_fetch_enabled", c.captions.remote_fetch_enabled, kDefault);
  v("captions.max_concurrent", c.captions.max_concurrent, kDefault, kConcurrent);
  v("captions.pause_other_queues", c.captions.pause_other_queues, kDefault);
  v("captions.translate_batch_delay_ms", c.captions.translate_batch_delay_ms, kDefault, kBatchDelay);
}

std::string EnvName(std::string_view key) { return str::ToUpper(str::ReplaceAll(key, ".", "_")); }

// --- number and flag texts -------------------------------------------------

// The spellings a flag setting takes: 1, t, T, TRUE, true, True and their
// opposites 0, f, F, FALSE, false, False.
std::optional<bool> ParseFlag(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// A float read into an integer setting loses its fraction; NaN and values
// beyond int64's range have no integer.
std::optional<int64_t> TruncateFloat(double f) {
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(f);
}

// --- values from the file and the environment ------------------------------

// One value as YAML resolves it (plain scalars by their form, quoted ones
// as text), or a whole sequence or mapping.
struct Value {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kSeq, kMap } kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::optional<YAML::Node> node;  // kSeq, kMap
  std::string written;             // a scalar as the file or the environment wrote it
};

Value StringValue(std::string s) {
  Value v;
  v.kind = Value::kString;
  v.written = s;
  v.s = std::move(s);
  return v;
}

// The settings reader types plain scalars a little more narrowly
// than the resolver the preset encoder quotes against: a number with a
// leading point takes no '_' (".5_5" stays text), and a base prefix takes no
// sign after it ("0b-1" stays text).
constexpr yaml::ResolveOptions kSettingScalars{.underscores_after_point = false, .sign_after_base_prefix = false};

Value ResolvePlain(const std::string& in) {
  const yaml::Scalar r = yaml::Resolve(in, kSettingScalars);
  Value v;
  switch (r.kind) {
    case yaml::ScalarKind::kNull: return v;
    case yaml::ScalarKind::kBool: v.kind = Value::kBool; break;
    case yaml::ScalarKind::kInt: v.kind = Value::kInt; break;
    case yaml::ScalarKind::kUint: v.kind = Value::kUint; break;
    case yaml::ScalarKind::kFloat: v.kind = Value::kFloat; break;
    // Decoded into an untyped value, a time stays its text.
    case yaml::ScalarKind::kTimestamp:
    case yaml::ScalarKind::kText: return StringValue(in);
  }
  v.b = r.b;
  v.i = r.i;
  v.u = r.u;
  v.f = r.f;
  v.written = in;
  return v;
}

Value NodeValue(const YAML::Node& n) {
  Value v;
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      v.kind = Value::kSeq;
      v.node.emplace(n);
      return v;
    case YAML::NodeType::Map:
      v.kind = Value::kMap;
      v.node.emplace(n);
      return v;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag == "!" || str::HasSuffix(tag, ":str")) return StringValue(n.Scalar());
      return ResolvePlain(n.Scalar());
    }
    default:
      return v;
  }
}

// What error texts call a value of this kind.
std::string_view KindText(const Value& v) {
  switch (v.kind) {
    case Value::kBool:
      return "a boolean";
    case Value::kInt:
    case Value::kUint:
      return "an integer";
    case Value::kFloat:
      return "a number";
    case Value::kString:
      return "a string";
    case Value::kSeq:
      return "a list";
    case Value::kMap:
      return "a mapping";
    default:
      return "nothing";
  }
}

// Stands in for a value that an error text must not show.
constexpr std::string_view kRedacted = "[REDACTED]";

// The value for error texts: a scalar as written, a list as "[a, b]", a
// mapping as "{key: ...}" with its keys in lower case and sorted. With
// `redact` (the value of a secret key) nothing of it is shown. The values of
// a mapping are never shown either: a mapping where a value belongs is
// usually a mis-indented section, which may hold the credentials.
std::string ValueText(const Value& v, bool redact = false) {
  if (redact && v.kind != Value::kNull) return std::string(kRedacted);
  switch (v.kind) {
    case Value::kBool:
      return v.b ? "true" : "false";
    case Value::kInt:
      return std::to_string(v.i);
    case Value::kUint:
      return std::to_string(v.u);
    case Value::kFloat:
      return fmt::format("{}", v.f);
    case Value::kString:
      return v.s;
    case Value::kSeq: {
      std::vector<std::string> parts;
      for (const auto& item : *v.node) parts.push_back(ValueText(NodeValue(item)));
      return "[" + str::Join(parts, ", ") + "]";
    }
    case Value::kMap: {
      std::vector<std::string> parts;
      for (const auto& kv : *v.node) {
        std::string key = kv.first.IsScalar() ? str::ToLower(kv.first.Scalar()) : "?";
        parts.push_back(key + ": " + ValueText(NodeValue(kv.second), true));
      }
      std::sort(parts.begin(), parts.end());
      return "{" + str::Join(parts, ", ") + "}";
    }
    default:
      return "null";
  }
}

// Loose conversion into the members, gathering every failure.
class Decoder {
 public:
  void Into(const std::string& name, const Value& v, std::string& out) {
    switch (v.kind) {
      case Value::kNull:
        return;
      case Value::kString:
        out = v.s;
        return;
      case Value::kBool:
        out = v.b ? "1" : "0";
        return;
      case Value::kInt:
        out = std::to_string(v.i);
        return;
      case Value::kUint:
        out = std::to_string(v.u);
        return;
      case Value::kFloat:
        out = textform::FormatFloat(v.f, 'f');
        return;
      default:
        Unconvertible(name, "a string", v);
    }
  }

  // An integer inside `range`; anything else (a word, a fraction's whole
  // part or a number outside it, a list) is refused with the range.
  void Into(const std::string& name, const Value& v, int64_t& out, IntRange range) {
    const std::string want = fmt::format("an integer from {} to {}", range.min, range.max);
    std::optional<int64_t> n;
    switch (v.kind) {
      case Value::kNull:
        return;
      case Value::kInt:
        n = v.i;
        break;
      case Value::kUint:
        if (v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) n = static_cast<int64_t>(v.u);
        break;
      case Value::kFloat:
        n = TruncateFloat(v.f);
        break;
      case Value::kBool:
        n = v.b ? 1 : 0;
        break;
      case Value::kString:
        if (v.s.empty()) {
          n = 0;
        } else if (auto parsed = yaml::ParseInt(v.s, 0)) {
          n = *parsed;
        }
        break;
      default:
        return Unconvertible(name, want, v);
    }
    if (!n || *n < range.min || *n > range.max) {
      errors_.push_back(fmt::format("{} must be {}, got {}", Named(name), want, WrittenText(v)));
      return;
    }
    out = *n;
  }

  void Into(const std::string& name, const Value& v, bool& out) {
    switch (v.kind) {
      case Value::kNull:
        return;
      case Value::kBool:
        out = v.b;
        return;
      case Value::kInt:
        out = v.i != 0;
        return;
      case Value::kUint:
        out = v.u != 0;
        return;
      case Value::kFloat:
        out = v.f != 0;
        return;
      case Value::kString: {
        if (v.s.empty()) {
          out = false;
          return;
        }
        if (auto b = ParseFlag(v.s)) {
          out = *b;
          return;
        }
        errors_.push_back(
            fmt::format("cannot parse {} as true or false: invalid flag {}", Named(name), textform::Quote(v.s)));
        return;
      }
      default:
        Unconvertible(name, "true or false", v);
    }
  }

  void Into(const std::string& name, const Value& v, std::vector<std::string>& out) {
    switch (v.kind) {
      case Value::kNull:
        return;
      case Value::kString:
        // A text where a list belongs is a comma-separated list.
        out = v.s.empty() ? std::vector<std::string>{} : str::Split(v.s, ",");
        return;
      case Value::kSeq: {
        std::vector<std::string> items;
        size_t index = 0;
        for (const auto& item : *v.node) {
          std::string text;
          Into(fmt::format("{}[{}]", name, index++), NodeValue(item), text);
          items.push_back(std::move(text));
        }
        out = std::move(items);
        return;
      }
      case Value::kMap:
        if (v.node->size() == 0) {
          out.clear();
          return;
        }
        errors_.push_back(fmt::format("{} must be a list, got a mapping", Named(name)));
        return;
      default: {
        // A single value becomes a list of one.
        std::string text;
        Into(fmt::format("{}[0]", name), v, text);
        out = {std::move(text)};
      }
    }
  }

  // Whether the values of the keys decoded next stay out of error texts.
  void RedactValues(bool on) { redact_ = on; }
  // The environment variable the values decoded next come from, which
  // error texts name beside the key; empty for the file.
  void From(std::string env) { env_ = std::move(env); }

  // A section found where it is no mapping.
  void NotASection(const std::string& name, const Value& v) { Unconvertible(name, "a mapping", v); }

  bool ok() const { return errors_.empty(); }

  std::string Text() const {
    std::vector<std::string> points;
    for (const auto& e : errors_) points.push_back("* " + e);
    std::sort(points.begin(), points.end());
    return fmt::format("{} invalid setting(s):\n\n{}", errors_.size(), str::Join(points, "\n"));
  }

 private:
  void Unconvertible(const std::string& name, std::string_view want, const Value& v) {
    errors_.push_back(
        fmt::format("{} must be {}, got {}: {}", Named(name), want, KindText(v), ValueText(v, redact_)));
  }

  // The key quoted, and the variable it came from.
  std::string Named(const std::string& name) const {
    if (env_.empty()) return fmt::format("'{}'", name);
    return fmt::format("'{}' (environment {})", name, env_);
  }

  // A scalar as it was written, quoted when it is text, so that nothing in
  // it breaks the line.
  std::string WrittenText(const Value& v) const {
    if (redact_) return std::string(kRedacted);
    if (v.kind == Value::kString) return textform::Quote(v.s);
    return v.written;
  }

  bool redact_ = false;
  std::string env_;
  std::vector<std::string> errors_;
};

// --- the file ----------------------------------------------------------------

// Finds `path` below a mapping, matching keys without regard to case. A key
// may also spell several levels with dots ("storage.local_path"); longer
// spellings are tried first.
std::optional<YAML::Node> Lookup(const YAML::Node& m, std::span<const std::string> path) {
  if (path.empty()) return m;
  if (!m.IsMap()) return std::nullopt;
  for (size_t n = path.size(); n > 0; --n) {
    std::string prefix = str::Join(std::vector<std::string>(path.begin(), path.begin() + n), ".");
    YAML::Node next;
    bool matched = false;
    for (const auto& kv : m) {
      if (!kv.first.IsScalar() || str::ToLower(kv.first.Scalar()) != prefix) continue;
      next.reset(kv.second);  // rebinds; assigning one YAML::Node to another would rewrite the tree
      matched = true;
    }
    if (!matched) continue;
    if (n == path.size()) return next;
    if (auto found = Lookup(next, path.subspan(n))) return found;
  }
  return std::nullopt;
}

std::optional<std::string> FindConfigFile(const std::vector<std::string>& dirs,
                                          const std::optional<std::string>& working_dir) {
  static constexpr const char* kNames[] = {
      "config.json",   "config.toml",   "config.yaml", "config.yml", "config.properties",
      "config.props",  "config.prop",   "config.hcl",  "config.tfvars", "config.dotenv",
      "config.env",    "config.ini",    "config",
  };
  for (const auto& dir : dirs) {
    std::string base = (working_dir && !dir.starts_with('/')) ? filepath::Join(*working_dir, dir) : dir;
    for (const char* name : kNames) {
      std::string p = filepath::Join(base, name);
      struct stat sb;
      if (::stat(p.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return p;
    }
  }
  return std::nullopt;
}

Result<YAML::Node> ReadConfigFile(const std::string& path) {
  auto data = files::ReadFile(path);
  if (!data) return Fail(data.error());
  try {
    YAML::Node root = YAML::Load(*data);
    if (!root.IsNull() && !root.IsMap()) {
      return Fail(Error::Invalid(fmt::format("{}: the YAML document is not a mapping", path)));
    }
    return root;
  } catch (const YAML::Exception& e) {
    return Fail(Error::Invalid(e.what()));
  }
}

// The folder part of a path: everything before the last "/", cleaned; "."
// when there is no "/".
std::string DirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return filepath::Clean(std::string_view(p).substr(0, slash + 1));
}

int64_t ClampJobs(int64_t n) { return std::clamp<int64_t>(n, kMinConcurrentJobs, kMaxConcurrentJobs); }

// The sections the keys lie in ("storage", "storage.s3", ...), each with
// whether it holds a secret.
std::map<std::string, bool> Sections() {
  std::map<std::string, bool> sections;
  Config c;
  VisitKeys(c, [&](const char* key, auto&, unsigned flags, IntRange = {}) {
    std::string_view k = key;
    for (size_t dot = k.find('.'); dot != std::string_view::npos; dot = k.find('.', dot + 1)) {
      sections[std::string(k.substr(0, dot))] |= (flags & kSecret) != 0;
    }
  });
  return sections;
}

// A section the file gives as a list or a single value would leave every
// key in it at its default without a word.
void CheckSections(const YAML::Node& root, Decoder& decoder) {
  for (const auto& [section, secret] : Sections()) {
    std::optional<YAML::Node> node = Lookup(root, str::Split(section, "."));
    if (!node || node->IsNull() || node->IsMap()) continue;
    decoder.RedactValues(secret);
    decoder.NotASection(section, NodeValue(*node));
  }
  decoder.RedactValues(false);
}

}  // namespace

std::vector<SettingKey> SettingKeys() {
  std::vector<SettingKey> keys;
  Config c;
  VisitKeys(c, [&](const char* key, auto& member, unsigned, IntRange range = {}) {
    SettingKey k{.key = key, .env = EnvName(key), .range = std::nullopt};
    if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, int64_t>) k.range = range;
    keys.push_back(std::move(k));
  });
  return keys;
}

Result<std::shared_ptr<Config>> Load() { return Load(LoadOptions{}); }

Result<std::shared_ptr<Config>> Load(const LoadOptions& opts) {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  if (opts.environment) {
    getenv = [&env = *opts.environment](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  } else {
    getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  auto abs = [&](std::string_view p) {
    return opts.working_dir ? AbsStoragePath(p, *opts.working_dir) : AbsStoragePath(p);
  };

  auto cfg = std::make_shared<Config>();

  YAML::Node root;
  const std::vector<std::string> search_dirs =
      opts.search_dirs ? *opts.search_dirs : std::vector<std::string>{".", "./configs", "/etc/tidemill"};
  if (auto file = FindConfigFile(search_dirs, opts.working_dir)) {
    auto read = ReadConfigFile(*file);
    if (!read) return FailWrap("error reading config file", read.error());
    root.reset(*read);
  }

  Decoder decoder;
  CheckSections(root, decoder);
  VisitKeys(*cfg, [&](const char* key, auto& member, unsigned flags, IntRange range = {}) {
    const std::vector<std::string> path = str::Split(key, ".");
    std::optional<YAML::Node> in_file = Lookup(root, path);
    decoder.RedactValues((flags & kSecret) != 0);
    auto into = [&](const Value& v) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, int64_t>) {
        decoder.Into(key, v, member, range);
      } else {
        decoder.Into(key, v, member);
      }
    };
    // The environment applies to keys with a default, bound keys and keys
    // the file names; a variable set but empty counts as unset.
    if ((flags & (kDefault | kBound)) != 0 || in_file) {
      const std::string name = EnvName(key);
      if (auto env = getenv(name); env && !env->empty()) {
        decoder.From(name);
        into(StringValue(*env));
        decoder.From("");
        return;
      }
    }
    if (in_file && !in_file->IsNull()) into(NodeValue(*in_file));
  });
  if (!decoder.ok()) return FailWrap("error unmarshaling config", Error::Invalid(decoder.Text()));

  if (cfg->storage.local_path.empty()) {
    return FailWrap("config validation failed", Error::Invalid("storage.local_path is required"));
  }
  if (cfg->processing.temp_dir.empty()) {
    return FailWrap("config validation failed", Error::Invalid("processing.temp_dir is required"));
  }

  auto local = abs(cfg->storage.local_path);
  if (!local) return FailWrap("storage.local_path", local.error());
  cfg->storage.local_path = *local;
  auto temp = abs(cfg->processing.temp_dir);
  if (!temp) return FailWrap("processing.temp_dir", temp.error());
  cfg->processing.temp_dir = *temp;
  if (!str::TrimSpace(cfg->titles_root).empty()) {
    auto titles = abs(cfg->titles_root);
    if (!titles) return FailWrap("titles_root", titles.error());
    cfg->titles_root = *titles;
  }
  if (!str::TrimSpace(cfg->storage.ingest_path).empty()) {
    auto ingest = abs(cfg->storage.ingest_path);
    if (!ingest) return FailWrap("storage.ingest_path", ingest.error());
    cfg->storage.ingest_path = *ingest;
  }

  const std::string& data = cfg->storage.local_path;
  if (str::TrimSpace(cfg->titles_root).empty()) cfg->titles_root = filepath::Join(DirOf(data), "titles");

  // Temporary files of a settings write that was killed would otherwise
  // stay for good.
  files::RemoveStaleTemps(filepath::Join(data, ".ingest_path"));
  files::RemoveStaleTemps(filepath::Join(data, ".max_concurrent_jobs"));
  std::string ingest = str::TrimSpace(cfg->storage.ingest_path);
  if (ingest.empty()) {
    if (auto saved = files::ReadFile(filepath::Join(data, ".ingest_path"))) ingest = str::TrimSpace(*saved);
  }
  if (ingest.empty()) ingest = filepath::Join(data, "input");
  auto ingest_abs = abs(ingest);
  if (!ingest_abs) return FailWrap("storage.ingest_path", ingest_abs.error());
  cfg->storage.ingest_path = *ingest_abs;

  if (auto saved = files::ReadFile(filepath::Join(data, ".max_concurrent_jobs"))) {
    long long n = 0;
    if (str::ParseInt(str::TrimSpace(*saved), n)) cfg->processing.max_concurrent_jobs = ClampJobs(n);
  }

  if (auto st = EnsureDirectories(cfg.get(), opts.dirs); !st) {
    return FailWrap("failed to create directories", st.error());
  }
  return cfg;
}

Result<PersistedIngestPath> PersistIngestPath(const std::string& data_folder, std::string_view path) {
  return PersistIngestPath(data_folder, path, DirOptions{});
}

Result<PersistedIngestPath> PersistIngestPath(const std::string& data_folder, std::string_view path,
                                              const DirOptions& opts) {
  const std::string trimmed = str::TrimSpace(path);
  if (trimmed.empty()) return Fail(Error::Invalid("ingest path is required"));
  auto abs = AbsStoragePath(trimmed);
  if (!abs) return Fail(abs.error());

  std::optional<Error> unreachable;
  if (auto st = mkdirAllWithin(*abs, opts.timeout, opts.mkdir); !st) {
    if (!IsPathUnavailable(st.error())) return FailWrap("failed to create ingest directory", st.error());
    unreachable = st.error();
  }
  if (auto st = mkdirAllWithin(data_folder, opts.timeout, opts.mkdir); !st) return Fail(st.error());
  if (auto st = files::WriteFileAtomic(filepath::Join(data_folder, ".ingest_path"), *abs + "\n", 0644); !st) {
    return FailWrap("failed to persist ingest path", st.error());
  }

  PersistedIngestPath out{*abs, std::nullopt};
  if (unreachable) out.warning = NewUnavailablePathError(*abs, *unreachable);
  return out;
}

Result<int64_t> PersistMaxConcurrentJobs(const std::string& data_folder, int64_t n) {
  return PersistMaxConcurrentJobs(data_folder, n, DirOptions{});
}

Result<int64_t> PersistMaxConcurrentJobs(const std::string& data_folder, int64_t n, const DirOptions& opts) {
  n = ClampJobs(n);
  if (auto st = mkdirAllWithin(data_folder, opts.timeout, opts.mkdir); !st) return Fail(st.error());
  if (auto st = files::WriteFileAtomic(filepath::Join(data_folder, ".max_concurrent_jobs"), fmt::format("{}\n", n), 0644);
      !st) {
    return FailWrap("failed to persist max concurrent jobs", st.error());
  }
  return n;
}

}  // namespace tidemill::config
