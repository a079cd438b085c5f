/*
 * Runs the configuration loader against temporary folders and pins the values and error texts it
 * gives. A load starts from built-in defaults, lays the config file and then the environment over
 * them, and afterwards derives folders, reads the override files in the data folder and creates
 * what is needed. The tests hand over the working folder, the search folders and the environment
 * through LoadOptions, so they do not depend on the settings of the machine. Later tests cover the
 * accessors and the functions that write the override files, which the next Load reads back.
 * Unreachable or hanging folders are played by replacing the mkdir function in the options.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/test_paths.h"

namespace tidemill::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tidemill::testing::TempDir;
using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Returns 0 when the path cannot be examined, so a missing file fails a comparison with 0644
// instead of needing its own check. The mask drops the file type and the special bits that st_mode
// also carries.
unsigned ModeOf(const fs::path& p) {
  struct stat sb;
  if (::stat(p.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 0777;
}

// Options that load from `wd` with `env` as the environment and the search
// folders `search` below it (never /etc).
LoadOptions OptionsIn(const fs::path& wd, Env env = {}, Strings search = {"."}) {
  LoadOptions opts;
  opts.working_dir = wd.string();
  opts.environment = std::move(env);
  opts.search_dirs = std::move(search);
  return opts;
}

// Loads from a fresh working folder holding config.yaml with `file` (no
// file for nullptr).
Result<std::shared_ptr<Config>> LoadFresh(const char* file, Env env = {}) {
  // The folder lives only as long as this call. The returned Config therefore holds paths that no
  // longer exist, and callers may compare its values but not open its folders. Use the LoadTest
  // fixture where the folders matter.
  TempDir wd;
  if (file != nullptr) tidemill::testing::WriteFile(wd / "config.yaml", file);
  return Load(OptionsIn(wd.path(), std::move(env)));
}

// Loads with a temporary working folder, a given environment and the search
// folders "." and "./configs" below it (never /etc).
class LoadTest : public ::testing::Test {
 protected:
  // Writes below the working folder. It must be called before Run or MustLoad, since the file is
  // read during the load.
  void File(const std::string& rel, const std::string& content) { tidemill::testing::WriteFile(wd_ / rel, content); }
  // Gives the absolute form of a path below the working folder, which is the form the loader
  // stores for its folders.
  std::string P(const std::string& rel) const { return (wd_.path() / rel).string(); }

  Result<std::shared_ptr<Config>> Run() { return Load(OptionsIn(wd_.path(), env_, {".", "./configs"})); }
  // Returns nullptr after a failed load, because an ASSERT cannot be used in a function that
  // returns a value. Callers must therefore check the pointer with ASSERT_TRUE before they use it.
  // The streamed text is evaluated on failure alone, so error() is not called on a good result.
  std::shared_ptr<Config> MustLoad() {
    auto cfg = Run();
    EXPECT_TRUE(cfg.has_value()) << cfg.error().what();
    return cfg ? *cfg : nullptr;
  }

  // GoogleTest builds a new fixture object for each test, so the folder and the environment both
  // start out empty.
  TempDir wd_;
  Env env_;
};

TEST_F(LoadTest, DefaultsWithoutAnyFile) {
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg);
  const Config& c = *cfg;
  EXPECT_EQ(c.port, "8080");
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.log_level, "info");
  // Relative folder defaults are joined to the working folder, so the stored values are absolute
  // and no longer depend on the current directory of the process.
  EXPECT_EQ(c.storage.local_path, P("data"));
  EXPECT_EQ(c.processing.temp_dir, P("temp"));
  // Not a fixed default: the titles root is derived as a sibling of the data folder, and the
  // ingest path below as a child of it. Moving the data folder moves both.
  EXPECT_EQ(c.titles_root, P("titles"));
  EXPECT_EQ(c.IngestPath(), P("data/input"));
  EXPECT_EQ(c.storage.s3.region, "eu-west-2");
  EXPECT_EQ(c.storage.s3.bucket, "media-content-assets");
  EXPECT_EQ(c.storage.s3.public_base_url, "https://media.vantyr.com");
  EXPECT_TRUE(c.storage.s3.use_ssl);
  EXPECT_EQ(c.storage.s3.endpoint, "");
  EXPECT_EQ(c.ffmpeg.binary_path, "ffmpeg");
  EXPECT_EQ(c.ffmpeg.threads, 0);
  EXPECT_EQ(c.ffmpeg.preset, "fast");
  EXPECT_EQ(c.ffmpeg.nice, 10);
  EXPECT_EQ(c.MaxConcurrentJobs(), 1);
  EXPECT_EQ(c.processing.retry_attempts, 3);
  EXPECT_EQ(c.processing.retry_delay, 5);
  EXPECT_EQ(c.processing.processed_retention_hours, 24);
  EXPECT_EQ(c.processing.output_retention_hours, 24);
  // Left relative as written, unlike the data, scratch and titles folders. The same holds for the
  // project path of ai_tools below.
  EXPECT_EQ(c.presets.directory, "./presets");
  EXPECT_EQ(c.presets.default_preset, "good");
  EXPECT_EQ(c.vantyr.api_url, "https://api.vantyr.com");
  EXPECT_EQ(c.vyn.tv_app_id, "1");
  EXPECT_FALSE(c.ai_tools.enabled);
  EXPECT_EQ(c.ai_tools.project_path, "./ai-tools");
  EXPECT_EQ(c.ai_tools.max_concurrent, 1);
  EXPECT_EQ(c.ai_tools.llm_provider, "ollama");
  EXPECT_EQ(c.ai_tools.llm_model, "mistral:latest");
  EXPECT_EQ(c.captions.stt_language, "en");
  EXPECT_EQ(c.captions.languages, (Strings{"en", "fr", "de", "pl", "ru", "ar", "ja"}));
  EXPECT_TRUE(c.captions.translate_languages.empty());
  EXPECT_TRUE(c.captions.translate_enabled);
  EXPECT_EQ(c.captions.whisper_model, "base");
  EXPECT_EQ(c.captions.whisper_threads, 4);
  EXPECT_FALSE(c.captions.upload_enabled);
  EXPECT_TRUE(c.captions.remote_fetch_enabled);
  EXPECT_EQ(c.captions.max_concurrent, 1);
  EXPECT_TRUE(c.captions.pause_other_queues);
  EXPECT_EQ(c.captions.translate_batch_delay_ms, 600);
  EXPECT_TRUE(c.PathWarnings().empty());
  // Nothing in the test creates these folders, so their presence shows that Load does, including
  // the subfolders of the data folder and the one for queues.
  for (const char* d : {"data", "temp", "titles", "titles/.queues", "data/uploads", "data/outputs", "data/temp",
                        "data/input"}) {
    EXPECT_TRUE(fs::is_directory(P(d))) << d;
  }
}

// ---------------------------------------------------------------------------
// The file: names, search order, YAML whatever the extension.

TEST_F(LoadTest, FileSearchOrder) {
  // Names are tried within one folder before the next folder is looked at. So config.json wins
  // over config.yaml side by side, but config.yml in "." wins over config.json in ./configs. The
  // first case also holds text that is not JSON, which shows that the extension does not choose
  // the parser.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* want_port;
  } cases[] = {
      {"json_beats_yaml_and_is_read_as_yaml", {{"config.json", "port: 1111\n"}, {"config.yaml", "port: 2222\n"}},
       "1111"},
      {"json_text_is_yaml_too", {{"config.json", "{\"port\": \"1112\"}"}}, "1112"},
      {"ini_read_as_yaml", {{"config.ini", "port: 3333\n"}}, "3333"},
      {"bare_name", {{"configs/config", "port: 4444\n"}}, "4444"},
      {"earlier_folder_wins", {{"config.yml", "port: 5555\n"}, {"configs/config.json", "port: 6666\n"}}, "5555"},
      {"folder_named_like_the_file_is_skipped", {{"config.json/x", ""}, {"config.yaml", "port: 7777\n"}}, "7777"},
      {"empty_file", {{"config.yaml", ""}}, "8080"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, because a config.json left behind by one case would win over the
    // config.yaml of a later one.
    TempDir wd;
    // A name such as config.json/x makes config.json a folder. The search must then go on to the
    // next name instead of failing on something it cannot read as a file.
    for (const auto& [rel, content] : c.files) tidemill::testing::WriteFile(wd / rel, content);
    auto cfg = Load(OptionsIn(wd.path(), {}, {".", "./configs"}));
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().what();
    EXPECT_EQ((*cfg)->port, c.want_port) << c.name;
  }
}

TEST_F(LoadTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // Section names and keys are compared without case at each level. The last line writes the
  // section and the key as one dotted name, which is taken as admin_url inside vyn.
  File("config.yaml",
       "PORT: 1234\n"
       "Storage:\n  S3:\n    Region: eu-north-1\n    extra: 1\n"
       "unknown_section:\n  a: [1, 2]\n"
       "FFmpeg: {Preset: slow, Surprise: true}\n"
       "vyn.admin_url: https://admin.example\n");
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->port, "1234");
  EXPECT_EQ(cfg->storage.s3.region, "eu-north-1");
  EXPECT_EQ(cfg->ffmpeg.preset, "slow");
  EXPECT_EQ(cfg->vyn.admin_url, "https://admin.example");
}

TEST_F(LoadTest, NullEntryKeepsTheDefault) {
  // YAML reads both a missing value and ~ as null, and null means "not given". A quoted empty text
  // is different: it is a value and goes through conversion, as in LooseConversions.
  File("config.yaml", "port:\nffmpeg:\n  nice: ~\n");
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->port, "8080");
  EXPECT_EQ(cfg->ffmpeg.nice, 10);
}

// ---------------------------------------------------------------------------
// The environment

struct EnvCase {
  // Becomes part of the test name through the generator at the end of the instantiation, so it
  // must be unique and hold just letters, digits and underscores.
  const char* name;
  // The text of config.yaml, or nullptr to load without a file.
  const char* file;
  std::map<std::string, std::string> env;
  // Holds the expectations for the loaded settings. It runs after the load has succeeded, so it
  // may read the Config without further checks.
  std::function<void(const Config&)> check;
};

// Runs the one test body below over a table of cases, so each case is reported under its own name.
class EnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvTest, Rules) {
  const EnvCase& c = GetParam();
  // The working folder is gone when this returns, so the checks look at values and not at the
  // disk.
  auto cfg = LoadFresh(c.file, c.env);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().what();
  c.check(**cfg);
}

// A variable is named after its key in upper case with underscores for the dots:
// captions.translate_batch_delay_ms is CAPTIONS_TRANSLATE_BATCH_DELAY_MS. A variable that is set
// and not empty wins over the file, and the file wins over the default. Some keys take their
// variable just when the file has an entry for them; the cases named "unbound" show this.
INSTANTIATE_TEST_SUITE_P(
    Env, EnvTest,
    ::testing::Values(
        EnvCase{"env_beats_file", "port: 8080\n", {{"PORT", "9090"}},
                [](const Config& c) { EXPECT_EQ(c.port, "9090"); }},
        EnvCase{"empty_env_is_unset", "port: 7070\n", {{"PORT", ""}},
                [](const Config& c) { EXPECT_EQ(c.port, "7070"); }},
        EnvCase{"file_beats_default", "captions:\n  whisper_threads: 8\n", {},
                [](const Config& c) { EXPECT_EQ(c.captions.whisper_threads, 8); }},
        EnvCase{"host_listen_address", nullptr, {{"HOST", "0.0.0.0"}},
                [](const Config& c) { EXPECT_EQ(c.host, "0.0.0.0"); }},
        EnvCase{"access_lists_from_env", nullptr,
                {{"ALLOWED_HOSTS", "tidemill.lan,10.0.0.5"}, {"CORS_ORIGINS", "https://ui.example"}},
                [](const Config& c) {
                  // A variable holds one text, so a list is given with commas and split into its
                  // parts.
                  EXPECT_EQ(c.allowed_hosts, (Strings{"tidemill.lan", "10.0.0.5"}));
                  EXPECT_EQ(c.cors_origins, (Strings{"https://ui.example"}));
                }},
        EnvCase{"access_lists_from_file", "allowed_hosts: [tidemill.lan]\ncors_origins: \"*\"\n", {},
                [](const Config& c) {
                  // In the file the same key may be a real list or a single text, which becomes a
                  // list of one.
                  EXPECT_EQ(c.allowed_hosts, (Strings{"tidemill.lan"}));
                  EXPECT_EQ(c.cors_origins, (Strings{"*"}));
                }},
        EnvCase{"max_connections", "max_connections: 500\n", {},
                [](const Config& c) { EXPECT_EQ(c.max_connections, 500); }},
        EnvCase{"max_connections_from_env", nullptr, {{"MAX_CONNECTIONS", "20000"}},
                [](const Config& c) { EXPECT_EQ(c.max_connections, 20000); }},
        EnvCase{"max_connections_default", nullptr, {},
                [](const Config& c) { EXPECT_EQ(c.max_connections, 10000); }},
        EnvCase{"answer_memory_mib", "answer_memory_mib: 64\n", {},
                [](const Config& c) { EXPECT_EQ(c.answer_memory_mib, 64); }},
        EnvCase{"answer_memory_mib_from_env", nullptr, {{"ANSWER_MEMORY_MIB", "512"}},
                [](const Config& c) { EXPECT_EQ(c.answer_memory_mib, 512); }},
        EnvCase{"answer_memory_mib_default", nullptr, {},
                [](const Config& c) { EXPECT_EQ(c.answer_memory_mib, 256); }},
        EnvCase{"nested_key_name", nullptr, {{"CAPTIONS_TRANSLATE_BATCH_DELAY_MS", "100"}},
                [](const Config& c) { EXPECT_EQ(c.captions.translate_batch_delay_ms, 100); }},
        EnvCase{"bound_key_without_file_entry", nullptr,
                {{"STORAGE_S3_ENDPOINT", "http://127.0.0.1:4569"}, {"VYN_ADMIN_URL", "https://admin"},
                 {"STORAGE_S3_SECRET_ACCESS_KEY", "s3cr3t"}},
                [](const Config& c) {
                  // These keys are read from the environment although no file mentions them.
                  EXPECT_EQ(c.storage.s3.endpoint, "http://127.0.0.1:4569");
                  EXPECT_EQ(c.vyn.admin_url, "https://admin");
                  EXPECT_EQ(c.storage.s3.secret_access_key, "s3cr3t");
                }},
        EnvCase{"bound_flag", nullptr, {{"STORAGE_S3_USE_SSL", "false"}},
                [](const Config& c) { EXPECT_FALSE(c.storage.s3.use_ssl); }},
        EnvCase{"unbound_secret_needs_file_entry", "ai_tools:\n  enabled: true\n",
                {{"AI_TOOLS_OPENAI_API_KEY", "sk-env"}, {"CAPTIONS_TRANSLATE_LANGUAGES", "de,fr"}},
                [](const Config& c) {
                  // Both variables are set but ignored, since the file has no entry for either
                  // key. Having the section alone is not enough: ai_tools is in the file here, but
                  // its openai_api_key is not.
                  EXPECT_EQ(c.ai_tools.openai_api_key, "");
                  EXPECT_TRUE(c.captions.translate_languages.empty());
                }},
        EnvCase{"unbound_secret_with_file_entry",
                "ai_tools:\n  openai_api_key: \"\"\n  anthropic_api_key: from-file\ncaptions:\n"
                "  translate_languages: [es]\n",
                {{"AI_TOOLS_OPENAI_API_KEY", "sk-env"}, {"CAPTIONS_TRANSLATE_LANGUAGES", "de,fr"}},
                [](const Config& c) {
                  // An entry in the file, even an empty one, is what lets the variable through.
                  EXPECT_EQ(c.ai_tools.openai_api_key, "sk-env");
                  // No variable is set for this key, so the text from the file stays.
                  EXPECT_EQ(c.ai_tools.anthropic_api_key, "from-file");
                  // The list from the environment replaces the one from the file and is not added
                  // to it, so "es" is gone.
                  EXPECT_EQ(c.captions.translate_languages, (Strings{"de", "fr"}));
                }},
        EnvCase{"comma_separated_list", "captions:\n  languages: [en]\n", {{"CAPTIONS_LANGUAGES", "en,fr,de"}},
                [](const Config& c) { EXPECT_EQ(c.captions.languages, (Strings{"en", "fr", "de"})); }},
        EnvCase{"empty_bound_env_is_unset", nullptr, {{"STORAGE_S3_REGION", ""}, {"VYN_TV_APP_ID", ""}},
                [](const Config& c) {
                  // An empty variable counts as not set and must not wipe out the default.
                  EXPECT_EQ(c.storage.s3.region, "eu-west-2");
                  EXPECT_EQ(c.vyn.tv_app_id, "1");
                }},
        // Relative, so that the folder is created below the temporary working
        // folder; the derived root would be "titles" there.
        EnvCase{"key_with_empty_default", nullptr, {{"TITLES_ROOT", "from-env/titles"}},
                [](const Config& c) {
                  // The temporary folder is chosen inside LoadFresh and is not known here, so just
                  // the two ends of the absolute path can be compared.
                  EXPECT_TRUE(c.titles_root.starts_with("/")) << c.titles_root;
                  EXPECT_TRUE(c.titles_root.ends_with("/from-env/titles")) << c.titles_root;
                }},
        EnvCase{"integer_prefixes", nullptr, {{"FFMPEG_THREADS", "0x10"}, {"FFMPEG_NICE", "1_9"}},
                [](const Config& c) {
                  // Text from the environment may carry a base prefix and underscores between
                  // digits: 0x10 is 16 and 1_9 is 19.
                  EXPECT_EQ(c.ffmpeg.threads, 16);
                  EXPECT_EQ(c.ffmpeg.nice, 19);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Loose conversions and their failures

TEST_F(LoadTest, LooseConversions) {
  // The values are given on purpose in types other than those of their keys. Quotes matter here:
  // "4" reaches the loader as text and 7 as a number, and both must convert.
  File("config.yaml",
       "port: 9090\n"
       "log_level: true\n"
       "vyn:\n  tv_app_id: 7\n  auth_client_id: 1.50\n"
       "ffmpeg:\n  threads: \"4\"\n  nice: 2.9\n"
       "processing:\n  retry_attempts: 0x0A\n  retry_delay: \"\"\n  max_concurrent_jobs: true\n"
       "ai_tools:\n  enabled: \"true\"\n  max_concurrent: 017\n"
       "captions:\n  upload_enabled: 1\n  translate_enabled: \"F\"\n  pause_other_queues: 0\n"
       "  languages: \"en,fr\"\n  translate_languages: [de, 5, true]\n");
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->port, "9090");
  // A flag used as text becomes "1", not "true".
  EXPECT_EQ(cfg->log_level, "1");
  EXPECT_EQ(cfg->vyn.tv_app_id, "7");
  // The value is read as a number first and then written out again, so the trailing zero of 1.50
  // is lost. An identifier that looks like a number must be quoted in the file to keep its digits.
  EXPECT_EQ(cfg->vyn.auth_client_id, "1.5");
  EXPECT_EQ(cfg->ffmpeg.threads, 4);
  // A fraction in the file is cut off, not rounded, so 2.9 gives 2. The same in an environment
  // variable is refused; see fraction_in_env.
  EXPECT_EQ(cfg->ffmpeg.nice, 2);
  EXPECT_EQ(cfg->processing.retry_attempts, 10);
  // Quoted empty text is a value and converts to zero. It does not bring back the default of 5, as
  // a null entry would.
  EXPECT_EQ(cfg->processing.retry_delay, 0);
  // A flag used as a number counts as 1 when true.
  EXPECT_EQ(cfg->MaxConcurrentJobs(), 1);
  EXPECT_TRUE(cfg->ai_tools.enabled);
  // A leading zero means octal: 017 is 1 * 8 + 7 = 15.
  EXPECT_EQ(cfg->ai_tools.max_concurrent, 15);
  // Flags accept the numbers 1 and 0 and short words such as "F" as well as true and false.
  EXPECT_TRUE(cfg->captions.upload_enabled);
  EXPECT_FALSE(cfg->captions.translate_enabled);
  EXPECT_FALSE(cfg->captions.pause_other_queues);
  EXPECT_EQ(cfg->captions.languages, (Strings{"en", "fr"}));
  // List entries are converted one by one by the same rules as single texts, so 5 gives "5" and
  // true gives "1".
  EXPECT_EQ(cfg->captions.translate_languages, (Strings{"de", "5", "1"}));
}

TEST_F(LoadTest, SingleValueBecomesAList) {
  File("config.yaml", "captions:\n  languages: en\n  translate_languages: 42\n");
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg);
  // A text without a comma is a list of one. The number below is first turned into text, giving
  // "42".
  EXPECT_EQ(cfg->captions.languages, (Strings{"en"}));
  EXPECT_EQ(cfg->captions.translate_languages, (Strings{"42"}));
}

TEST(LoadFailureTest, Texts) {
  struct Case {
    const char* name;
    const char* file;
    std::map<std::string, std::string> env;
    // The start of the text tells which stage failed: reading the file, converting its values,
    // validating the required settings, or cleaning a path. The path messages begin with the key
    // itself.
    const char* prefix;
    const char* contains;
  } cases[] = {
      {"bad_yaml", "port: [1,\n", {}, "error reading config file: ", "yaml-cpp"},
      {"not_a_mapping", "- a\n- b\n", {}, "error reading config file: ", "not a mapping"},
      {"word_for_int", "ffmpeg:\n  threads: many\n", {}, "error unmarshaling config: ",
       "'ffmpeg.threads' must be an integer from -9223372036854775808 to 9223372036854775807, got \"many\""},
      {"word_for_flag", "ai_tools:\n  enabled: maybe\n", {}, "error unmarshaling config: ",
       "cannot parse 'ai_tools.enabled' as true or false: invalid flag \"maybe\""},
      {"list_for_text", "port: [1, 2]\n", {}, "error unmarshaling config: ",
       "'port' must be a string, got a list: [1, 2]"},
      {"map_for_list", "captions:\n  languages: {a: b}\n", {}, "error unmarshaling config: ",
       "'captions.languages' must be a list, got a mapping"},
      {"env_word_for_int", nullptr, {{"FFMPEG_NICE", "high"}}, "error unmarshaling config: ",
       "'ffmpeg.nice' (environment FFMPEG_NICE) must be an integer from -9223372036854775808 to 19, got \"high\""},
      {"int_out_of_range", nullptr, {{"FFMPEG_NICE", "99999999999999999999"}}, "error unmarshaling config: ",
       "'ffmpeg.nice' (environment FFMPEG_NICE) must be an integer from -9223372036854775808 to 19, got \"99999999999999999999\""},
      {"empty_data_folder", "storage:\n  local_path: \"\"\n", {}, "config validation failed: storage.local_path is required",
       ""},
      {"empty_scratch_folder", "processing:\n  temp_dir: ''\n", {},
       "config validation failed: processing.temp_dir is required", ""},
      {"both_empty_data_first", "storage:\n  local_path: ''\nprocessing:\n  temp_dir: ''\n", {},
       "config validation failed: storage.local_path is required", ""},
      {"no_connections", "max_connections: 0\n", {}, "error unmarshaling config: ",
       "'max_connections' must be an integer from 1 to 1048576, got 0"},
      {"no_answer_memory", "answer_memory_mib: 0\n", {}, "error unmarshaling config: ",
       "'answer_memory_mib' must be an integer from 1 to 1048576, got 0"},
      {"blank_data_folder", "storage:\n  local_path: '   '\n", {}, "storage.local_path: path is required", ""},
      {"blank_scratch_folder", "processing:\n  temp_dir: '  '\n", {}, "processing.temp_dir: path is required", ""},
      {"windows_titles_root", "titles_root: 'C:\\titles'\n", {}, "titles_root: Windows network paths such as C:\\titles",
       ""},
      {"windows_ingest", "storage:\n  ingest_path: '\\\\nas\\in'\n", {},
       "storage.ingest_path: Windows network paths such as \\\\nas\\in are not a Linux folder.", ""},
  };
  // Empty and blank folders fail at different stages. An empty local_path is caught by validation,
  // while one of three spaces passes it and fails when the path is cleaned, with another text.
  // When both required folders are empty, just the data folder is named.
  for (const auto& c : cases) {
    auto cfg = LoadFresh(c.file, c.env);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    const std::string& text = cfg.error().what();
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.name << ": " << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
  }
}

// Nothing the file or the environment gives is taken when it does not fit
// its key: the text names the key, the value as written and what the key
// takes.
TEST(LoadFailureTest, ValuesOutsideTheirKeyAreRefused) {
  struct Case {
    const char* name;
    const char* file;
    Env env;
    // The part of the text for this one key. A value from the file is shown as it was written,
    // such as .nan or 1e12, while one from the environment is quoted and comes with the name of
    // its variable.
    const char* want;
  } cases[] = {
      {"job_limit_beyond_64_bits", "processing:\n  max_concurrent_jobs: 99999999999999999999\n", {},
       "'processing.max_concurrent_jobs' must be an integer from -9223372036854775808 to 9223372036854775807, got "
       "99999999999999999999"},
      {"job_limit_from_env", nullptr, {{"PROCESSING_MAX_CONCURRENT_JOBS", "99999999999999999999"}},
       "'processing.max_concurrent_jobs' (environment PROCESSING_MAX_CONCURRENT_JOBS) must be an integer from "
       "-9223372036854775808 to 9223372036854775807, got \"99999999999999999999\""},
      {"job_limit_word", "processing:\n  max_concurrent_jobs: many\n", {},
       "'processing.max_concurrent_jobs' must be an integer from -9223372036854775808 to 9223372036854775807, got \"many\""},
      {"nice_above_the_kernels", "ffmpeg:\n  nice: 20\n", {}, "'ffmpeg.nice' must be an integer from -9223372036854775808 to 19, got 20"},
      {"not_a_number", "ffmpeg:\n  threads: .nan\n", {},
       "'ffmpeg.threads' must be an integer from -9223372036854775808 to 9223372036854775807, got .nan"},
      {"float_beyond_the_range", "processing:\n  retry_delay: 1e12\n", {},
       "'processing.retry_delay' must be an integer from 0 to 86400, got 1e12"},
      {"negative_delay", "processing:\n  retry_delay: -1\n", {},
       "'processing.retry_delay' must be an integer from 0 to 86400, got -1"},
      {"list_for_integer", "captions:\n  whisper_threads: [1, 2]\n", {},
       "'captions.whisper_threads' must be an integer from -9223372036854775808 to 1048576, got a list: [1, 2]"},
      {"too_many_attempts", nullptr, {{"PROCESSING_RETRY_ATTEMPTS", "1048577"}},
       "'processing.retry_attempts' (environment PROCESSING_RETRY_ATTEMPTS) must be an integer from -9223372036854775808 to "
       "1048576, got \"1048577\""},
      {"fraction_in_env", nullptr, {{"CAPTIONS_MAX_CONCURRENT", "2.5"}},
       "'captions.max_concurrent' (environment CAPTIONS_MAX_CONCURRENT) must be an integer from -9223372036854775808 to "
       "1048576, got \"2.5\""},
      {"retention_beyond_a_duration", "processing:\n  output_retention_hours: 876001\n", {},
       "'processing.output_retention_hours' must be an integer from -9223372036854775808 to 876000, got 876001"},
      {"analyses_beyond_the_bound", "ai_tools:\n  max_concurrent: 1048577\n", {},
       "'ai_tools.max_concurrent' must be an integer from -9223372036854775808 to 1048576, got 1048577"},
      // A section that is no mapping would leave all its keys at their
      // defaults; one that holds credentials shows nothing of its value.
      {"section_as_list", "storage:\n  - ./data\n  - ./more\n", {},
       "'storage' must be a mapping, got a list: [REDACTED]"},
      {"nested_section_as_text", "storage:\n  s3: my-bucket\n", {},
       "'storage.s3' must be a mapping, got a string: [REDACTED]"},
      {"section_as_text", "ffmpeg: fast\n", {}, "'ffmpeg' must be a mapping, got a string: fast"},
      {"section_as_number", "captions: 3\n", {}, "'captions' must be a mapping, got an integer: 3"},
      {"plain_section_as_list", "vyn: [a]\n", {}, "'vyn' must be a mapping, got a list: [a]"},
  };
  // The bounds belong to each key. Many have no lower limit of their own, because zero and
  // negative numbers carry a meaning there, while retry_delay starts at 0. Both ends count as
  // valid: 876000 loads for the retention in the range test, and 876001 is refused here.
  for (const auto& c : cases) {
    auto cfg = LoadFresh(c.file, c.env);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    const std::string& text = cfg.error().what();
    // Each case has exactly one bad value, so a count other than 1 means that a valid setting was
    // refused too.
    EXPECT_TRUE(text.starts_with("error unmarshaling config: 1 invalid setting(s):")) << c.name << ": " << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
  }
}

TEST(LoadFailureTest, EveryBadValueIsNamedAtOnce) {
  // Conversion goes on after the first bad value, so that one failed start shows all that must be
  // corrected, whether it comes from the file or the environment.
  auto cfg = LoadFresh("storage: [a]\nffmpeg:\n  nice: 50\n", {{"MAX_CONNECTIONS", "-5"}});
  ASSERT_FALSE(cfg.has_value());
  // The whole text is compared, which also fixes the order. Entries are sorted by key and not by
  // position: storage comes first in the file but last here. There is no line feed after the last
  // entry.
  EXPECT_EQ(cfg.error().what(),
            "error unmarshaling config: 3 invalid setting(s):\n\n"
            "* 'ffmpeg.nice' must be an integer from -9223372036854775808 to 19, got 50\n"
            "* 'max_connections' (environment MAX_CONNECTIONS) must be an integer from 1 to 1048576, got \"-5\"\n"
            "* 'storage' must be a mapping, got a list: [REDACTED]");
}

TEST(LoadRangeTest, ValuesAtTheEndsOfTheirRangesLoad) {
  auto cfg = LoadFresh(
      "processing:\n  max_concurrent_jobs: 16\n  retry_attempts: 1\n  retry_delay: 0\n"
      "  processed_retention_hours: 0\n  output_retention_hours: 876000\n"
      "ffmpeg:\n  nice: -20\n  threads: 1024.9\n"
      "storage:\ncaptions: ~\n",
      {{"CAPTIONS_MAX_CONCURRENT", "1024"}, {"FFMPEG_NICE", "19"}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().what();
  EXPECT_EQ((*cfg)->MaxConcurrentJobs(), 16);
  EXPECT_EQ((*cfg)->processing.retry_attempts, 1);
  EXPECT_EQ((*cfg)->processing.output_retention_hours, 876000);
  // The variable wins over the -20 in the file, and 19 is the highest value the key takes.
  EXPECT_EQ((*cfg)->ffmpeg.nice, 19);
  // The fraction is cut off before the value is stored, so 1024.9 gives 1024.
  EXPECT_EQ((*cfg)->ffmpeg.threads, 1024);
  // The section is null in the file, and the variable still applies to the key inside it.
  EXPECT_EQ((*cfg)->captions.max_concurrent, 1024);
  // A section without content is null, not a wrong type, so it leaves the defaults in place
  // instead of failing as a list or a text would.
  EXPECT_EQ((*cfg)->storage.s3.bucket, "media-content-assets");
}

// Values the service gives a meaning of their own (0 or less for
// "automatic", "off", "leave alone" or "one", a job limit past what the
// processing route may set) load as written.
TEST(LoadRangeTest, ValuesWithAMeaningLoadAsWritten) {
  struct Case {
    const char* name;
    const char* file;
    Env env;
    // Reads the one setting of the case and widens it to 64 bits, so that a single table can serve
    // all keys whatever the type of their field.
    std::function<int64_t(const Config&)> got;
    int64_t want;
  } cases[] = {
      {"job_limit_past_the_routes_cap", "processing:\n  max_concurrent_jobs: 40\n", {},
       [](const Config& c) { return c.MaxConcurrentJobs(); }, 40},
      {"job_limit_zero", "processing:\n  max_concurrent_jobs: 0\n", {},
       [](const Config& c) { return c.MaxConcurrentJobs(); }, 0},
      {"job_limit_negative_from_env", nullptr, {{"PROCESSING_MAX_CONCURRENT_JOBS", "-3"}},
       [](const Config& c) { return c.MaxConcurrentJobs(); }, -3},
      {"job_limit_at_64_bits", "processing:\n  max_concurrent_jobs: 9223372036854775807\n", {},
       [](const Config& c) { return c.MaxConcurrentJobs(); }, std::numeric_limits<int64_t>::max()},
      {"negative_threads_are_automatic", "ffmpeg:\n  threads: -1\n", {},
       [](const Config& c) { return c.ffmpeg.threads; }, -1},
      {"nice_below_the_kernels", "ffmpeg:\n  nice: -21\n", {}, [](const Config& c) { return c.ffmpeg.nice; }, -21},
      {"no_attempt", nullptr, {{"PROCESSING_RETRY_ATTEMPTS", "0"}},
       [](const Config& c) { return c.processing.retry_attempts; }, 0},
      {"negative_retention_is_off", "processing:\n  output_retention_hours: -1\n", {},
       [](const Config& c) { return c.processing.output_retention_hours; }, -1},
      {"lowest_retention", "processing:\n  processed_retention_hours: -9223372036854775808\n", {},
       [](const Config& c) { return c.processing.processed_retention_hours; }, std::numeric_limits<int64_t>::min()},
      {"empty_text_is_zero", "ai_tools:\n  max_concurrent: \"\"\n", {},
       [](const Config& c) { return c.ai_tools.max_concurrent; }, 0},
      {"negative_caption_limit", nullptr, {{"CAPTIONS_MAX_CONCURRENT", "-2"}},
       [](const Config& c) { return c.captions.max_concurrent; }, -2},
      {"negative_speech_threads", "captions:\n  whisper_threads: -4\n", {},
       [](const Config& c) { return c.captions.whisper_threads; }, -4},
      {"negative_batch_delay", "captions:\n  translate_batch_delay_ms: -1\n", {},
       [](const Config& c) { return c.captions.translate_batch_delay_ms; }, -1},
  };
  // The ends of the 64-bit range must come through exactly. A detour through double would break
  // the upper one, since 9223372036854775807 rounds up to 2^63, which int64_t cannot hold.
  for (const auto& c : cases) {
    auto cfg = LoadFresh(c.file, c.env);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().what();
    EXPECT_EQ(c.got(**cfg), c.want) << c.name;
  }
}

TEST(LoadFailureTest, SecretsStayOutOfErrorTexts) {
  // Hiding goes by the name of the key. The value of a secret key is replaced as a whole. For an
  // ordinary key the value is shown, but secret parts nested in it are replaced, so {s3:
  // [REDACTED]} still tells the reader which section slipped under the wrong key.
  struct Case {
    const char* name;
    const char* file;
    const char* want;  // the decoding failure, value hidden
  } cases[] = {
      {"s3_secret_as_list", "storage:\n  s3:\n    secret_access_key: [s3cr3t-a, s3cr3t-b]\n",
       "'storage.s3.secret_access_key' must be a string, got a list: [REDACTED]"},
      {"s3_key_id_as_map", "storage:\n  s3:\n    access_key_id: {id: s3cr3t-id}\n",
       "'storage.s3.access_key_id' must be a string, got a mapping: [REDACTED]"},
      {"ai_key_as_list", "ai_tools:\n  anthropic_api_key: [s3cr3t-ant]\n",
       "'ai_tools.anthropic_api_key' must be a string, got a list: [REDACTED]"},
      // A mis-indented section lands as a mapping under another key.
      {"section_under_a_text_key", "storage:\n  local_path:\n    s3:\n      secret_access_key: s3cr3t-nested\n",
       "'storage.local_path' must be a string, got a mapping: {s3: [REDACTED]}"},
      {"mapping_inside_a_list", "captions:\n  languages: [en, {openai_api_key: s3cr3t-list}]\n",
       "'captions.languages[1]' must be a string, got a mapping: {openai_api_key: [REDACTED]}"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFresh(c.file);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    const std::string& text = cfg.error().what();
    // The secret values in the table contain this marker, so one search over the full text finds a
    // leak wherever it appears, not just in the entry compared below.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
  }
}

// ---------------------------------------------------------------------------
// Derived folders and the override files

TEST_F(LoadTest, TitlesRootIsDerivedBesideTheDataFolder) {
  File("config.yaml", "storage:\n  local_path: media/data/\n");
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->storage.local_path, P("media/data"));
  // The slash at the end of media/data/ is dropped before the parent is taken. The parent is then
  // media, and the titles folder lies beside data, not inside it.
  EXPECT_EQ(cfg->titles_root, P("media/titles"));
  EXPECT_EQ(cfg->IngestPath(), P("media/data/input"));
}

TEST_F(LoadTest, ConfiguredFoldersAreMadeAbsolute) {
  File("config.yaml",
       "storage:\n  local_path: ' \"d\" '\n  ingest_path: ./drop/../in\nprocessing:\n  temp_dir: t\n"
       "titles_root: ~/projects\n");
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg);
  // Outer spaces are trimmed first and then the quotes inside them are removed, leaving the plain
  // name d.
  EXPECT_EQ(cfg->storage.local_path, P("d"));
  EXPECT_EQ(cfg->processing.temp_dir, P("t"));
  // A leading ~ is not expanded to a home folder. It is an ordinary name here and ends up below
  // the working folder.
  EXPECT_EQ(cfg->titles_root, P("~/projects"));
  // The .. is resolved in the text of the path, so ./drop/../in gives in without a folder drop
  // having to exist.
  EXPECT_EQ(cfg->IngestPath(), P("in"));
}

TEST_F(LoadTest, MaxConcurrentJobsOverride) {
  // The override file wins over the 3 in config.yaml and is held between 1 and 16, so 40 gives 16
  // and -3 gives 1. Text that is no whole number, such as "1.5", is ignored without an error and
  // the 3 stays.
  struct Case {
    const char* content;  // nullptr: no override file
    int64_t want;
  } cases[] = {
      {"40\n", 16}, {"0\n", 1}, {"-3", 1}, {" 7 \n", 7}, {"word\n", 3}, {"", 3}, {"1.5", 3}, {nullptr, 3},
  };
  for (const auto& c : cases) {
    TempDir wd;
    tidemill::testing::WriteFile(wd / "config.yaml", "processing:\n  max_concurrent_jobs: 3\n");
    // The override is looked up in the data folder, so its place depends on storage.local_path,
    // which is at its default here. WriteFile makes the folder as needed.
    if (c.content != nullptr) tidemill::testing::WriteFile(wd / "data/.max_concurrent_jobs", c.content);
    auto cfg = Load(OptionsIn(wd.path()));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().what();
    EXPECT_EQ((*cfg)->MaxConcurrentJobs(), c.want) << (c.content ? c.content : "(none)");
  }
}

// Only the file the processing route writes is clamped; a limit from the
// file or the environment is taken as written.
TEST_F(LoadTest, JobLimitFromFileOrEnvironmentIsNotClamped) {
  // There is no override file in this working folder, so nothing brings the 40 down to 16.
  env_["PROCESSING_MAX_CONCURRENT_JOBS"] = "40";
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->MaxConcurrentJobs(), 40);
}

TEST_F(LoadTest, IngestPathOverride) {
  struct Case {
    const char* name;
    const char* config;
    const char* override_content;  // nullptr: no file
    // A leading @ stands for the temporary folder of the case, whose path is not known until the
    // loop creates it.
    std::string want;
  } cases[] = {
      {"override_used", "", "  /srv/drop/in  \n", "/srv/drop/in"},
      {"override_relative", "", "rel/in\n", "@rel/in"},
      {"blank_override", "", "  \n", "@data/input"},
      {"configured_beats_override", "storage:\n  ingest_path: /srv/configured\n", "/srv/drop/in\n", "/srv/configured"},
      {"blank_configured_uses_override", "storage:\n  ingest_path: '  '\n", "/srv/drop/in\n", "/srv/drop/in"},
  };
  // The order is the configured path, then the override file, then input in the data folder. A
  // blank value at one step counts as absent and passes on to the next.
  for (const auto& c : cases) {
    TempDir wd;
    tidemill::testing::WriteFile(wd / "config.yaml", c.config);
    if (c.override_content != nullptr) tidemill::testing::WriteFile(wd / "data/.ingest_path", c.override_content);
    LoadOptions opts = OptionsIn(wd.path());
    // Keep the absolute override targets out of the real /srv.
    opts.dirs.mkdir = [](const std::string& dir) -> Status {
      // Reports success without touching the disk. Other folders are still created for real,
      // because the load needs the data folder below the temporary one.
      if (dir.starts_with("/srv/")) return Ok();
      return files::MkdirAll(dir, 0755);
    };
    auto cfg = Load(opts);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().what();
    // The marker is cut off and the rest is joined to the folder of this case. Absolute targets
    // are compared as they stand.
    std::string want = c.want.starts_with('@') ? (wd.path() / c.want.substr(1)).string() : c.want;
    EXPECT_EQ((*cfg)->IngestPath(), want) << c.name;
  }
}

TEST_F(LoadTest, DriveLetterIngestOverrideFails) {
  // The override goes through the same path check as a configured value. A path it cannot use
  // fails the whole load and does not fall back to the default folder, so a wrong setting is
  // noticed.
  File("data/.ingest_path", "D:\\media\\in\n");
  auto cfg = Run();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().what(),
            "storage.ingest_path: Windows network paths such as D:\\media\\in are not a Linux folder. Mount the "
            "share and choose that folder, for example /mnt/share or a GVFS path under /run/user");
}

TEST_F(LoadTest, UnreachableFoldersAreWarningsNotFailures) {
  // The titles root is set so that it stays outside the share. Left out, it would be derived as
  // share/titles and would add warnings of its own.
  File("config.yaml", "titles_root: titles\nstorage:\n  local_path: share/data\n");
  LoadOptions opts = OptionsIn(wd_.path(), env_);
  const std::string share = P("share");
  // The lambda keeps its own copy of the prefix, so it does not depend on a local variable of the
  // test.
  opts.dirs.mkdir = [share](const std::string& dir) -> Status {
    // The error a network mount gives when its server is down. This kind of failure is treated as
    // passing, so the service can start and report it.
    if (dir.starts_with(share)) return Fail(Error::FromErrno(EHOSTDOWN, "mkdir", dir));
    return files::MkdirAll(dir, 0755);
  };
  auto cfg = Load(opts);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().what();
  Strings warnings = (*cfg)->PathWarnings();
  // One warning for each folder on the share: share/data itself and its subfolders uploads,
  // outputs, temp and input. The scratch and titles folders lie outside and are created as usual.
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], P("share/data") + " is not reachable (mkdir " + P("share/data") +
                             ": host is down). Connect the network drive or mount, then try again.");
}

TEST_F(LoadTest, FolderCreationFailureFailsTheLoad) {
  // A file blocks the place where the folder must go. Waiting for a mount cannot cure that, so
  // this error stops the load, unlike the unreachable share above.
  File("titles", "a file where the titles root belongs");
  auto cfg = Run();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().what(), "failed to create directories: failed to create directory " + P("titles") +
                                    ": mkdir " + P("titles") + ": not a directory");
}

// ---------------------------------------------------------------------------
// Accessors

TEST(ConfigAccessorsTest, VYNSettings) {
  // The login path is trimmed and gets a leading slash when it has none, so callers can append it
  // to a host as it is. A blank one gives /login/external.
  struct Case {
    const char* login_path;
    const char* want;
  } login[] = {
      {"login/sso", "/login/sso"}, {"", "/login/external"}, {"   ", "/login/external"}, {" /x ", "/x"},
  };
  for (const auto& c : login) {
    // Built directly and not loaded, so the accessors must apply their fallbacks themselves and
    // cannot count on an earlier cleaning step.
    Config cfg;
    cfg.vyn.auth_login_path = c.login_path;
    EXPECT_EQ(cfg.VYNAuthLoginPath(), c.want) << c.login_path;
  }

  struct AppCase {
    const char* id;
    const char* want;
  } apps[] = {{"", "1"}, {"  ", "1"}, {" 42 ", "42"}};
  for (const auto& c : apps) {
    Config cfg;
    cfg.vyn.tv_app_id = c.id;
    EXPECT_EQ(cfg.VYNTVAppID(), c.want) << c.id;
  }

  Config cfg;
  // A blank vyn address falls back to the one of vantyr. The result is trimmed whichever of the
  // two is used.
  cfg.vyn.api_url = "  ";
  cfg.vantyr.api_url = " https://api.example/v1 ";
  EXPECT_EQ(cfg.VYNAPIURL(), "https://api.example/v1");
  cfg.vyn.api_url = " https://vyn.example ";
  EXPECT_EQ(cfg.VYNAPIURL(), "https://vyn.example");
  cfg.vyn.api_url = "";
  cfg.vantyr.api_url = " ";
  // With both addresses blank there is no further built-in fallback, and the result is empty.
  EXPECT_EQ(cfg.VYNAPIURL(), "");
  cfg.vyn.admin_url = " https://admin.example ";
  // Trimming takes tabs and line feeds as well as spaces, which easily slip in when a value is
  // pasted or read from a file.
  cfg.vyn.auth_client_id = "\tclient\n";
  EXPECT_EQ(cfg.VYNAdminURL(), "https://admin.example");
  EXPECT_EQ(cfg.VYNAuthClientID(), "client");
}

TEST(ConfigAccessorsTest, RunTimeSettings) {
  Config cfg;
  // These three settings can change after the load, so they are set and read through methods and
  // not through plain fields.
  cfg.SetMaxConcurrentJobs(5);
  cfg.SetIngestPath("/srv/in");
  cfg.SetPathWarnings({"a", "b"});
  EXPECT_EQ(cfg.MaxConcurrentJobs(), 5);
  EXPECT_EQ(cfg.IngestPath(), "/srv/in");
  EXPECT_EQ(cfg.PathWarnings(), (Strings{"a", "b"}));
}

// ---------------------------------------------------------------------------
// Override writers

class PersistTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return (tmp_.path() / rel).string(); }
  // Holds both the data folder and the ingest targets of a test. Tests create just what they need
  // below it.
  TempDir tmp_;
};

TEST_F(PersistTest, IngestPathIsWrittenAndReadBackByLoad) {
  // This folder does not exist yet. The writer has to create it before it can store the override.
  const std::string data = P("app/data");
  // The input carries spaces, quotes, a ./ and a final slash. All are cleaned away before the path
  // is created, returned and written, so the three agree.
  auto got = PersistIngestPath(data, "  \"" + P("drop/./in/") + "\"  ");
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ(got->path, P("drop/in"));
  EXPECT_FALSE(got->warning.has_value());
  EXPECT_TRUE(fs::is_directory(P("drop/in")));
  // The file holds the cleaned path and one line feed. The loader trims it when reading, as the
  // override cases above show.
  EXPECT_EQ(tidemill::testing::ReadFile(data + "/.ingest_path"), P("drop/in") + "\n");
  // The permission bits are compared exactly: the owner may write, and everyone else may read.
  EXPECT_EQ(ModeOf(data + "/.ingest_path"), 0644u);

  // Replaced by the next call, and taken by the next start.
  ASSERT_TRUE(PersistIngestPath(data, P("drop2")).has_value());
  EXPECT_EQ(tidemill::testing::ReadFile(data + "/.ingest_path"), P("drop2") + "\n");
  // With app as the working folder the default data folder is app/data, the one written to above,
  // so the loader finds the override without any configuration.
  auto cfg = Load(OptionsIn(P("app")));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().what();
  EXPECT_EQ((*cfg)->IngestPath(), P("drop2"));
}

TEST_F(PersistTest, IngestPathFailures) {
  tidemill::testing::WriteFile(tmp_ / "file", "x");
  // An earlier override, there to show that failed calls do not damage it.
  tidemill::testing::WriteFile(tmp_ / "data/.ingest_path", "/old\n");
  struct Case {
    const char* name;
    std::string data;
    std::string path;
    std::string want;
  } cases[] = {
      {"blank", P("data"), "  ", "ingest path is required"},
      {"windows", P("data"), "\\\\nas\\share",
       "Windows network paths such as \\\\nas\\share are not a Linux folder. Mount the share and choose that folder, "
       "for example /mnt/share or a GVFS path under /run/user"},
      {"ingest_folder_is_a_file", P("data"), P("file/in"),
       "failed to create ingest directory: mkdir " + P("file") + ": not a directory"},
      {"data_folder_is_a_file", P("file"), P("in"), "mkdir " + P("file") + ": not a directory"},
  };
  // The text is checked first and the ingest folder created next. Failures of these steps come
  // back before the override is written. An error on the data folder itself carries no words in
  // front of the mkdir text.
  for (const auto& c : cases) {
    auto got = PersistIngestPath(c.data, c.path);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().what(), c.want) << c.name;
  }
  EXPECT_EQ(tidemill::testing::ReadFile(tmp_ / "data/.ingest_path"), "/old\n") << "left untouched";

  // A folder with the name of the override file makes the write fail for any user. Permission bits
  // would not stop root.
  fs::create_directories(tmp_ / "blocked/.ingest_path");
  auto got = PersistIngestPath(P("blocked"), P("in"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().what().starts_with("failed to persist ingest path: ")) << got.error().what();
}

TEST_F(PersistTest, UnreachableIngestFolderIsPersistedWithAWarning) {
  const std::string in = P("share/in");
  DirOptions opts;
  opts.mkdir = [in](const std::string& dir) -> Status {
    // Just the ingest folder is unreachable. The data folder is created for real, since the
    // override has to be stored there.
    if (dir == in) return Fail(Error::FromErrno(EHOSTDOWN, "mkdir", dir));
    return files::MkdirAll(dir, 0755);
  };
  auto got = PersistIngestPath(P("data"), in, opts);
  // A share that is down is no reason to refuse the choice. The path is saved anyway, and the
  // caller gets a warning next to it.
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ(got->path, in);
  ASSERT_TRUE(got->warning.has_value());
  EXPECT_EQ(got->warning->what(),
            in + " is not reachable (mkdir " + in + ": host is down). Connect the network drive or mount, then try again.");
  // Gives access to the path as a field, so callers need not take it out of the message. The
  // pointer is null for other kinds of error, and here it is used while the warning it came from
  // is still alive.
  const UnavailablePathError* u = AsUnavailablePathError(*got->warning);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->path, in);
  EXPECT_EQ(tidemill::testing::ReadFile(tmp_ / "data/.ingest_path"), in + "\n");
}

TEST_F(PersistTest, HangingIngestFolderTimesOutIntoAWarning) {
  const std::string in = P("hang/in");
  // Holds the creation back until the test lets it go, so the time-out does not depend on how fast
  // the machine is.
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied, so the lambda that captures it can be copied too. A plain
  // future could only be moved.
  std::shared_future<void> released = release->get_future().share();
  DirOptions opts;
  // Short, so that the test does not wait long. The creation is blocked for certain, so this limit
  // cannot be missed by chance.
  opts.timeout = 50ms;
  opts.mkdir = [in, released](const std::string& dir) -> Status {
    if (dir == in) released.wait();
    return files::MkdirAll(dir, 0755);
  };
  auto got = PersistIngestPath(P("data"), in, opts);
  // Released before the first ASSERT, which may leave the test early, so that the blocked creation
  // can go on in either case.
  release->set_value();
  ASSERT_TRUE(got.has_value()) << got.error().what();
  ASSERT_TRUE(got->warning.has_value());
  EXPECT_EQ(got->warning->what(), in + " is not reachable (timed out waiting for " + in +
                                      "). Connect the network drive or mount, then try again.");
  // Let the background creation end before the folder goes away: until it
  // does, a new creation fails at once with the time-out.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The promise is already fulfilled, so a creation started here no longer blocks. What may still
  // fail is a call made while the first creation is running.
  Status st = mkdirAllWithin(in, 5s, opts.mkdir);
  // Tries again every 5 ms and gives up after about 5 s, so a creation that does not end fails the
  // test instead of hanging it.
  while (!st && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    st = mkdirAllWithin(in, 5s, opts.mkdir);
  }
  EXPECT_TRUE(st.has_value()) << st.error().what();
}

TEST_F(PersistTest, MaxConcurrentJobsIsClampedAndWritten) {
  struct Case {
    int64_t n;
    int64_t want;
  } cases[] = {{40, 16}, {16, 16}, {8, 8}, {1, 1}, {0, 1}, {-5, 1}};
  // Not there at the start, so the first call creates it. Later calls replace the content of the
  // same file.
  const std::string data = P("new/data");
  for (const auto& c : cases) {
    auto got = PersistMaxConcurrentJobs(data, c.n);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    // The returned number and the one in the file are both the clamped value, so 40 gives 16 in
    // each and the caller can go on with what the next load will read.
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(tidemill::testing::ReadFile(data + "/.max_concurrent_jobs"), std::to_string(c.want) + "\n");
    EXPECT_EQ(ModeOf(data + "/.max_concurrent_jobs"), 0644u);
  }
}

TEST_F(PersistTest, MaxConcurrentJobsFailures) {
  // An ordinary file where the data folder should be makes creating that folder fail, before the
  // limit is written.
  tidemill::testing::WriteFile(tmp_ / "file", "x");
  auto got = PersistMaxConcurrentJobs(P("file"), 4);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().what(), "mkdir " + P("file") + ": not a directory");

  // Here the data folder is fine, but its override name is taken by a folder. The failure then
  // comes from the write and carries the text for that step.
  fs::create_directories(tmp_ / "blocked/.max_concurrent_jobs");
  got = PersistMaxConcurrentJobs(P("blocked"), 4);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().what().starts_with("failed to persist max concurrent jobs: ")) << got.error().what();
}

}  // namespace
}  // namespace tidemill::config
