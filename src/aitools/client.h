// Client of the external AI tool, the Python package vantyr_ai, run as a
// child process with an interpreter from the tool's project folder. It does
// speech-to-text and analysis of one media file (`process`, answering with a
// results file) and WebVTT translation (`translate-cues`).
//
// A Client holds settings only: it is built by NewClient, optionally given
// the caption settings once by ApplyCaptionsSettings before it is shared,
// and only read afterwards, so every const method may run on many threads at
// once; each run is a child process of its own. Nothing is logged here.
//
// The provider keys reach the tool through its environment only. Error texts
// that carry the tool's output hold at most its last few kilobytes, with the
// keys and bearer tokens masked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "captions/webvtt.h"
#include "config/config.h"

namespace tidemill::aitools {

// One timed piece of transcript (JSON keys start, end, text).
using WhisperSegment = captions::Segment;

struct ProcessOptions {
  std::string title_id{};     // --title-id when non-empty, passed as given
  std::string chapter_id{};   // --chapter-id when non-empty, passed as given
  bool update_existing = false;
  bool captions_only = false;
  std::string stt_language{};  // speech-to-text language code; trimmed
};

struct ProcessResult {
  std::filesystem::path results_path{};  // the results file that was read
  std::string transcription{};
  std::string description{};
  std::vector<std::string> keywords{};
  double duration = 0;  // seconds
  std::vector<WhisperSegment> segments{};
};

// Where the client looks when it resolves its folders and fallbacks: the
// service's working folder and its environment. Tests pass their own so that
// nothing process-wide has to change while other threads run.
struct Host {
  std::filesystem::path cwd{};  // empty: no working folder known
  // Value of an environment variable, "" when unset; null reads ours.
  std::function<std::string(std::string_view name)> getenv{};

  // The service's own working folder and environment.
  static Host Current();
};

class Client {
 public:
  // Use NewClient.
  Client(const config::AIToolsConfig& settings, std::string_view api_base_url, const Host& host);

  // Takes the whisper settings; call once, before the client is shared.
  void ApplyCaptionsSettings(const config::CaptionsConfig& captions);

  bool Enabled() const { return enabled_; }
  // The precondition of both runs: enabled, project folder configured and
  // holding src/vantyr_ai, and `<python> --version` succeeding within 10
  // seconds (a deadline of its own, whatever the caller's context).
  tidemill::Status Available() const;
  // The status map of the configuration answer (runs the Available probe).
  json::Json StatusMap() const;

  // Transcribes and analyses one media file into outputDir, then reads
  // <outputDir>/<stem>_results.json. The context's end kills the tool with
  // its whole process group.
  Result<ProcessResult> Process(const Context& ctx, const std::filesystem::path& input_path,
                                const std::filesystem::path& output_dir, const ProcessOptions& options) const;
  // Translates an English WebVTT file into `language` (trimmed; never "en").
  // The tool writes out_path itself.
  tidemill::Status TranslateVTT(const Context& ctx, const std::filesystem::path& en_vtt_path,
                                const std::filesystem::path& out_path, std::string_view language) const;

  const std::string& project_path() const { return project_path_; }
  const std::string& python_path() const { return python_path_; }
  const std::string& llm_provider() const { return llm_provider_; }
  const std::string& llm_model() const { return llm_model_; }
  // Whether the project folder is the one shipped with the service.
  bool Bundled() const;

  // The tool's argument lists (after the interpreter) and the environment
  // entries added to the service's own, in order; exposed for tests.
  static std::vector<std::string> ProcessArgs(const std::filesystem::path& input_path,
                                              const std::filesystem::path& output_dir, const ProcessOptions& options);
  static std::vector<std::string> TranslateArgs(const std::filesystem::path& en_vtt_path,
                                                const std::filesystem::path& out_path, std::string_view language);
  std::vector<std::pair<std::string, std::string>> ToolEnv(const ProcessOptions* process_options) const;

  // The text that goes into an error for the tool's output: trimmed, the
  // provider keys and bearer tokens masked, cut to its last kMaxOutputText
  // bytes with a mark in front when longer.
  std::string SafeOutputText(std::string_view output) const;
  static constexpr size_t kMaxOutputText = 4096;

 private:
  tidemill::Status Run(const Context& ctx, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env, std::string_view failure_prefix) const;

  bool enabled_ = false;
  std::string project_path_;
  std::string python_path_;
  std::string llm_provider_;
  std::string llm_model_;
  std::string openai_api_key_;
  std::string anthropic_api_key_;
  std::string api_base_url_;
  std::string whisper_model_;
  int64_t whisper_threads_ = 0;
  int64_t translate_delay_ms_ = 0;
};

// Never fails, never touches the tool.
std::shared_ptr<Client> NewClient(const config::AIToolsConfig& settings, std::string_view api_base_url);
std::shared_ptr<Client> NewClient(const config::AIToolsConfig& settings, std::string_view api_base_url,
                                  const Host& host);

// The status map (keys enabled, project_path, python_path, available,
// bundled, llm_provider, llm_model, error); a null client answers the
// "missing client" form, without `error`.
json::Json Status(const Client* client);

// Enabled() of a client that may be missing.
bool Enabled(const Client* client);
// Available() of a client that may be missing.
tidemill::Status Available(const Client* client);

// The project-folder test shown as `bundled`.
bool IsBundledProjectPath(std::string_view project_path);
// <stem>_results.json for an input path: the base name less its extension.
std::string ResultsFileName(const std::filesystem::path& input_path);

}  // namespace tidemill::aitools
