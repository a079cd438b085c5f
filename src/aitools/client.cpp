/*
 * Runs the vantyr_ai Python package as a child process and reads back what it wrote. The
 * constructor settles the project folder, the interpreter and the provider settings once. After
 * that, Process and TranslateVTT each check Available, build an argument list and an environment,
 * and hand both to Run, which turns a failed run into an error carrying masked stderr text.
 * Process then also loads the results JSON from the output folder. ApplyCaptionsSettings changes
 * fields that ToolEnv reads without a lock, so call it before the client is shared between
 * threads.
 */
#include "aitools/client.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/redact.h"
#include "base/strings.h"

namespace tidemill::aitools {

namespace fs = std::filesystem;

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(10);
using redact::kMask;
using redact::MaskBearerTokens;
using redact::TailStart;
// Room kept in front of the final cut while masking, so that a key or a
// token that straddles the cut is still masked whole.
constexpr size_t kMaskMargin = 8192;

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool IsDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Exists and is not a folder (symbolic links followed, as an interpreter
// in a virtual environment usually is one).
bool IsNonDirFile(const std::string& path) {
  // A link whose target is gone counts as not existing, so a virtual environment that lost its
  // base interpreter is passed over.
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The folder src/vantyr_ai marks a project. It must agree with ToolEnv, which puts the same src
// folder on PYTHONPATH so that "-m vantyr_ai" can be found.
bool HasToolPackage(const std::string& project) { return IsDir(filepath::Join(project, "src", "vantyr_ai")); }

// Last element of the cleaned path: "a/b" gives "b". The root is answered first, as the text after
// its only slash would be empty.
std::string BaseName(std::string_view path) {
  std::string clean = filepath::Clean(path);
  if (clean == "/") return clean;
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Parent of the cleaned path: "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string DirName(std::string_view path) {
  std::string clean = filepath::Clean(path);
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// A configured path wins and is not checked here; Available reports it if the package is missing.
// A relative one is joined to the working folder, or kept as written when that folder is unknown.
std::string ResolveProjectPath(const std::string& configured, const fs::path& cwd) {
  if (!configured.empty()) {
    if (configured.starts_with('/')) return configured;
    if (cwd.empty()) return configured;
    return filepath::Join(cwd.string(), configured);
  }
  if (cwd.empty()) return "";
  const std::string dir = cwd.string();
  // Looks below the working folder, then at the folder itself, then beside it. From /srv/app/build
  // that is /srv/app/build/ai-tools, /srv/app/build and /srv/app/ai-tools; the first one holding
  // the package wins.
  for (const std::string& candidate :
       {filepath::Join(dir, "ai-tools"), filepath::Clean(dir), filepath::Join(DirName(dir), "ai-tools")}) {
    if (HasToolPackage(candidate)) return candidate;
  }
  // Empty means no project was found, which Available turns into its "not configured" error.
  return "";
}

// A configured interpreter is taken unchecked. Otherwise the project's own virtual environment is
// preferred, since the tool's dependencies would be installed there, and the bare name python3 is
// the last resort. Whether the choice runs at all shows only in Available.
std::string ResolvePythonPath(const std::string& configured, const std::string& project) {
  if (!configured.empty()) return configured;
  if (!project.empty()) {
    for (std::string_view rel :
         {".venv/bin/python3", ".venv/bin/python", ".venv/Scripts/python.exe", ".venv/Scripts/python3.exe"}) {
      std::string candidate = filepath::Join(project, rel);
      if (IsNonDirFile(candidate)) return candidate;
    }
  }
  return "python3";
}

std::string SettingOrEnv(const std::string& configured, const Host& host, std::string_view env_name) {
  if (!configured.empty()) return configured;
  // When the host supplies a lookup, its answer is final: an empty one does not fall through to
  // the real process environment.
  if (host.getenv) return host.getenv(env_name);
  // A string_view need not end in a zero byte, so getenv gets a copy that does.
  const char* v = std::getenv(std::string(env_name).c_str());
  return v ? v : "";
}

// Results file of a `process` run; any other key is ignored.
struct ResultsMetadata {
  static constexpr const char* kTypeName = "ResultsMetadata";
  double duration = 0;
  template <class V>
  void Fields(V& v) {
    v("duration", duration);
  }
};

struct ResultsSEO {
  static constexpr const char* kTypeName = "ResultsSEO";
  std::vector<std::string> keywords{};
  std::string description{};
  template <class V>
  void Fields(V& v) {
    v("keywords", keywords);
    v("description", description);
  }
};

// The quoted names in Fields are the JSON keys the tool writes. They must follow the tool's
// output, while the members themselves can be renamed freely.
struct ResultsFile {
  static constexpr const char* kTypeName = "ResultsFile";
  std::string transcription{};
  std::vector<WhisperSegment> segments{};
  ResultsMetadata metadata{};
  ResultsSEO seo{};
  template <class V>
  void Fields(V& v) {
    v("transcription", transcription);
    v("segments", segments);
    v("metadata", metadata);
    v("seo", seo);
  }
};

}  // namespace

// If the working folder cannot be read, cwd stays empty: the project search is then skipped and a
// relative configured path is kept as it is.
Host Host::Current() {
  Host host;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) host.cwd = std::move(cwd);
  return host;
}

// python_path_ is worked out from project_path_, and members are initialized in the order the
// class declares them, so project_path_ has to be declared first.
Client::Client(const config::AIToolsConfig& settings, std::string_view api_base_url, const Host& host)
    : enabled_(settings.enabled),
      project_path_(ResolveProjectPath(settings.project_path, host.cwd)),
      python_path_(ResolvePythonPath(settings.python_path, project_path_)),
      llm_provider_(SettingOrEnv(settings.llm_provider, host, "VANTYR_LLM_PROVIDER")),
      llm_model_(SettingOrEnv(settings.llm_model, host, "VANTYR_LLM_MODEL")),
      openai_api_key_(SettingOrEnv(settings.openai_api_key, host, "OPENAI_API_KEY")),
      anthropic_api_key_(SettingOrEnv(settings.anthropic_api_key, host, "ANTHROPIC_API_KEY")),
      api_base_url_(str::TrimSpace(api_base_url)) {
  // Applies only when neither the settings nor the environment name a provider. The model and the
  // keys have no such default and may stay empty.
  if (llm_provider_.empty()) llm_provider_ = "ollama";
}

// Later runs pick these up through ToolEnv, which passes on a non-empty model and numbers above
// zero; 0 leaves the variable out.
void Client::ApplyCaptionsSettings(const config::CaptionsConfig& captions) {
  whisper_model_ = str::TrimSpace(captions.whisper_model);
  whisper_threads_ = captions.whisper_threads;
  translate_delay_ms_ = captions.translate_batch_delay_ms;
}

bool Client::Bundled() const { return IsBundledProjectPath(project_path_); }

// The cheap checks come first and the interpreter is started last. Nothing is cached, so each call
// that gets that far costs a child process and may block until the probe's deadline.
tidemill::Status Client::Available() const {
  if (!enabled_) return Fail(Error::Unavailable("ai-tools integration is disabled"));
  if (project_path_.empty()) return Fail(Error::Unavailable("ai-tools project path is not configured"));
  if (!HasToolPackage(project_path_)) {
    return Fail(Error::Unavailable(fmt::format("vantyr_ai package not found at {}", project_path_)));
  }

  // The probe is bounded by its own deadline: a caller's cancellation must
  // not turn into "python not available".
  Context probe_ctx = Context::WithTimeout(Context::Background(), kProbeTimeout);
  // The type is written in full because aitools has a ProcessOptions of its own. Both streams are
  // joined, so a complaint on stderr also reaches the error text.
  tidemill::ProcessOptions options{
      .program = python_path_,
      .args = {"--version"},
      .out = {.capture = true},
      .combine_output = true,
  };
  std::string output;
  Error failure;
  auto started = tidemill::Process::Start(probe_ctx, std::move(options));
  if (!started) {
    failure = started.error();
  } else {
    auto waited = (*started)->Wait();
    // Read after Wait, when the child has finished writing. If the start failed, output stays
    // empty and the message carries only the failure.
    output = (*started)->stdout_text();
    if (waited) return Ok();
    failure = waited.error();
  }
  return Fail(Error::WrapText(
      fmt::format("python not available ({}): {}: {}", python_path_, failure.what(), SafeOutputText(output)),
      failure));
}

// Runs the interpreter probe through Available, so it is not a cheap getter. The API keys are left
// out of the answer on purpose of what it reports: settings and paths only.
json::Json Client::StatusMap() const {
  auto available = Available();
  json::Json out = json::Json::object();
  // Keys in alphabetical order, as map answers are written.
  out["available"] = available.has_value();
  out["bundled"] = Bundled();
  out["enabled"] = enabled_;
  // Present only when the client is unavailable; readers must not expect the key otherwise.
  if (!available) out["error"] = available.error().what();
  out["llm_model"] = llm_model_;
  out["llm_provider"] = llm_provider_;
  out["project_path"] = project_path_;
  out["python_path"] = python_path_;
  return out;
}

// Here --output names a folder, and the tool picks the file name that ResultsFileName predicts.
// The captions_only and stt_language options are not arguments; ToolEnv carries them.
std::vector<std::string> Client::ProcessArgs(const fs::path& input_path, const fs::path& output_dir,
                                             const ProcessOptions& options) {
  std::vector<std::string> args = {"-m",     "vantyr_ai",         "process", "--input", input_path.string(),
                                   "--output", output_dir.string()};
  if (!options.title_id.empty()) {
    args.emplace_back("--title-id");
    args.push_back(options.title_id);
  }
  if (!options.chapter_id.empty()) {
    args.emplace_back("--chapter-id");
    args.push_back(options.chapter_id);
  }
  if (options.update_existing) args.emplace_back("--update-existing");
  return args;
}

// Unlike in ProcessArgs, --output is the file to write, not a folder.
std::vector<std::string> Client::TranslateArgs(const fs::path& en_vtt_path, const fs::path& out_path,
                                               std::string_view language) {
  return {"-m",         "vantyr_ai", "translate-cues",  "--input", en_vtt_path.string(), "--language",
          std::string(language), "--output", out_path.string()};
}

// Pass null for runs that have no process options, as TranslateVTT does; the two variables taken
// from them are then left out.
std::vector<std::pair<std::string, std::string>> Client::ToolEnv(const ProcessOptions* process_options) const {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("PYTHONPATH", filepath::Join(project_path_, "src"));
  // Skips empty values, so an unset setting does not reach the tool as a variable that is set but
  // empty.
  auto add = [&env](const char* name, const std::string& value) {
    if (!value.empty()) env.emplace_back(name, value);
  };
  add("VANTYR_LLM_PROVIDER", llm_provider_);
  add("VANTYR_LLM_MODEL", llm_model_);
  add("OPENAI_API_KEY", openai_api_key_);
  add("ANTHROPIC_API_KEY", anthropic_api_key_);
  add("API_BASE_URL", api_base_url_);
  add("WHISPER_MODEL", whisper_model_);
  if (whisper_threads_ > 0) env.emplace_back("WHISPER_THREADS", std::to_string(whisper_threads_));
  if (translate_delay_ms_ > 0) env.emplace_back("VANTYR_TRANSLATE_BATCH_DELAY_MS", std::to_string(translate_delay_ms_));
  if (process_options != nullptr) {
    if (process_options->captions_only) env.emplace_back("VANTYR_CAPTIONS_ONLY", "1");
    add("WHISPER_LANGUAGE", str::TrimSpace(process_options->stt_language));
  }
  return env;
}

// Makes tool output fit for an error message: trims it, masks keys and bearer tokens, and keeps
// the end, where a failing program usually states its error.
std::string Client::SafeOutputText(std::string_view output) const {
  std::string text = str::TrimSpace(output);
  // The longer key is added to the margin so that even a key larger than the fixed room fits in
  // it. With keys of 50 and 108 bytes the margin is 8192 + 108 = 8300.
  size_t margin = kMaskMargin + std::max(openai_api_key_.size(), anthropic_api_key_.size());
  // A first, generous cut bounds the masking work on very long output. The final cut has to wait
  // until after masking, because half a key would no longer match.
  size_t dropped = TailStart(text, kMaxOutputText + margin);
  std::string window = text.substr(dropped);
  for (const std::string* secret : {&openai_api_key_, &anthropic_api_key_}) {
    // An empty key is skipped, as there is nothing to search for.
    if (!secret->empty()) window = str::ReplaceAll(window, *secret, kMask);
  }
  window = MaskBearerTokens(window);
  size_t start = TailStart(window, kMaxOutputText);
  // Short output is returned without the note. Otherwise both cuts are added up: 1000 bytes
  // dropped first and 8300 after masking give "[9300 earlier bytes cut]".
  if (dropped == 0 && start == 0) return window;
  // The count is of the masked text's bytes that were left out.
  return fmt::format("[{} earlier bytes cut] {}", dropped + start, window.substr(start));
}

// Waits for the tool to end and returns nothing but success or failure. The child starts in the
// project folder, so relative paths in args are resolved there and not against this process's
// working folder.
tidemill::Status Client::Run(const Context& ctx, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env, std::string_view failure_prefix) const {
  tidemill::ProcessOptions options{
      .program = python_path_,
      .args = std::move(args),
      .dir = project_path_,
      .env = std::move(env),
      .err = {.capture = true},
  };
  std::string stderr_text;
  Error failure;
  auto started = tidemill::Process::Start(ctx, std::move(options));
  if (!started) {
    failure = started.error();
  } else {
    auto waited = (*started)->Wait();
    if (waited) return Ok();
    failure = waited.error();
    // Stderr is fetched only on failure; a successful run's warnings are dropped.
    stderr_text = (*started)->stderr_text();
  }
  std::string detail = SafeOutputText(stderr_text);
  // Covers a child that never started and one that failed silently, so the message does not end at
  // the prefix.
  if (detail.empty()) detail = failure.what();
  // The run's error stays the cause, so a caller can tell a cancellation.
  return Fail(Error::WrapText(fmt::format("{}{}", failure_prefix, detail), failure));
}

// Any failing step ends the call with an error, so a caller never sees a partly filled result.
Result<ProcessResult> Client::Process(const Context& ctx, const fs::path& input_path, const fs::path& output_dir,
                                      const ProcessOptions& options) const {
  if (auto st = Available(); !st) return Fail(st.error());
  if (auto st = files::MkdirAll(output_dir, 0755); !st) return FailWrap("create output directory", st.error());

  if (auto st = Run(ctx, ProcessArgs(input_path, output_dir, options), ToolEnv(&options), "ai-tools process failed: ");
      !st) {
    return Fail(st.error());
  }

  ProcessResult result;
  // The name is computed, not reported by the tool, so it must match the tool's own naming. A run
  // that exits cleanly without writing this file fails in the read below.
  result.results_path = filepath::Join(output_dir.string(), ResultsFileName(input_path));
  auto text = files::ReadFile(result.results_path);
  if (!text) return FailWrap("read ai-tools results", text.error());
  auto doc = json::ParseDocument(*text);
  if (!doc) return FailWrap("parse ai-tools results", doc.error());
  ResultsFile file;
  // Parsing catches malformed JSON and decoding catches values that do not fit ResultsFile; both
  // give the same prefix.
  if (auto st = doc->Decode(file); !st) return FailWrap("parse ai-tools results", st.error());

  result.transcription = std::move(file.transcription);
  result.segments = std::move(file.segments);
  result.duration = file.metadata.duration;
  result.keywords = std::move(file.seo.keywords);
  result.description = std::move(file.seo.description);
  return result;
}

// Success means the tool exited cleanly; out_path is not opened or checked here.
tidemill::Status Client::TranslateVTT(const Context& ctx, const fs::path& en_vtt_path, const fs::path& out_path,
                                      std::string_view language) const {
  if (auto st = Available(); !st) return st;
  std::string lang = str::TrimSpace(language);
  // The source cues are English, so "en" is refused, also with spaces around it. Availability is
  // tested first, so a disabled client reports that even for a bad language.
  if (lang.empty() || lang == "en") return Fail(Error::Invalid("translate target language must be non-English"));
  return Run(ctx, TranslateArgs(en_vtt_path, out_path, lang), ToolEnv(nullptr), fmt::format("translate-cues {}: ", lang));
}

// Uses the real working folder; the overload below takes a Host, so a caller can supply its own
// folder and environment lookup.
std::shared_ptr<Client> NewClient(const config::AIToolsConfig& settings, std::string_view api_base_url) {
  return NewClient(settings, api_base_url, Host::Current());
}

std::shared_ptr<Client> NewClient(const config::AIToolsConfig& settings, std::string_view api_base_url,
                                  const Host& host) {
  return std::make_shared<Client>(settings, api_base_url, host);
}

// A null client gives the same keys as StatusMap with false and empty values, but no "error". Keep
// the two key sets in step. This function's name hides the type tidemill::Status in this
// namespace, hence the full spelling elsewhere.
json::Json Status(const Client* client) {
  if (client != nullptr) return client->StatusMap();
  json::Json out = json::Json::object();
  out["available"] = false;
  out["bundled"] = false;
  out["enabled"] = false;
  out["llm_model"] = "";
  out["llm_provider"] = "";
  out["project_path"] = "";
  out["python_path"] = "";
  return out;
}

bool Enabled(const Client* client) { return client != nullptr && client->Enabled(); }

tidemill::Status Available(const Client* client) {
  // Same message as a client that is switched off, so callers need not treat null as a separate
  // case.
  if (client == nullptr) return Fail(Error::Unavailable("ai-tools integration is disabled"));
  return client->Available();
}

bool IsBundledProjectPath(std::string_view project_path) {
  if (project_path.empty()) return false;
  if (BaseName(project_path) != "ai-tools") return false;
  // The parent's name covers a relative "tidemill/ai-tools", which lacks the leading slash the
  // second test needs. The second test covers deeper paths such as
  // "/srv/tidemill/ai-tools/ai-tools".
  return BaseName(DirName(project_path)) == "tidemill" || str::Contains(project_path, "/tidemill/ai-tools");
}

// Only the last extension goes: "/in/talk.part1.mp4" gives "talk.part1_results.json". Inputs that
// differ only in extension share one name, so they need separate output folders.
std::string ResultsFileName(const fs::path& input_path) {
  std::string base = BaseName(input_path.string());
  auto dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base + "_results.json";
}

}  // namespace tidemill::aitools
