#include "aitools/client.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/proc_watch.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"

namespace tidemill::aitools {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tidemill::testing::ProcessGoneWithin;
using tidemill::testing::TempDir;
using tidemill::testing::WriteFile;
using namespace std::chrono_literals;

using Env = std::vector<std::pair<std::string, std::string>>;

using tidemill::testing::ScopedEnv;

// Debian's interpreter (scripts/setup.sh), not whatever "python3" is first
// on this machine's PATH.
constexpr const char* kSystemPython = "/usr/bin/python3";

fs::path FakeProject() { return tidemill::testing::SourceDir() / "tests/support/fake_ai_tool"; }

// A host whose environment holds exactly `vars`.
Host HostWith(fs::path cwd, std::map<std::string, std::string> vars = {}) {
  return Host{.cwd = std::move(cwd), .getenv = [vars = std::move(vars)](std::string_view name) {
                auto it = vars.find(std::string(name));
                return it == vars.end() ? std::string() : it->second;
              }};
}

config::AIToolsConfig FakeToolSettings() {
  config::AIToolsConfig s;
  s.enabled = true;
  s.project_path = FakeProject().string();
  s.python_path = kSystemPython;
  s.openai_api_key = "sk-openai-secret-123";
  s.anthropic_api_key = "sk-ant-secret-456";
  return s;
}

json::Json ReadJson(const fs::path& path) {
  auto parsed = json::Parse(tidemill::testing::ReadFile(path));
  if (!parsed) ADD_FAILURE() << path << ": " << parsed.error().what();
  return parsed ? *parsed : json::Json();
}

// Runs against the fake tool in tests/support/fake_ai_tool, which records
// its arguments and environment into record_.
class FakeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PYTHONDONTWRITEBYTECODE", "1");
    env_.Set("FAKE_AI_RECORD", record_.string());
    for (const char* name : {"FAKE_AI_STDERR", "FAKE_AI_EXIT", "FAKE_AI_SLEEP", "FAKE_AI_RESULTS",
                             "FAKE_AI_NO_RESULTS"}) {
      env_.Set(name, std::nullopt);
    }
  }

  std::shared_ptr<Client> MakeClient(config::AIToolsConfig settings = FakeToolSettings()) {
    return NewClient(settings, "  https://api.vantyr.test/v1 \n", HostWith(tmp_.path()));
  }

  json::Json Record() { return ReadJson(record_); }
  std::string RecordedEnv(const json::Json& rec, const std::string& name) {
    auto it = rec["env"].find(name);
    return it == rec["env"].end() ? "<unset>" : it->get<std::string>();
  }

  TempDir tmp_;
  fs::path record_ = tmp_ / "record.json";
  fs::path media_ = tmp_ / "in/ch01.final.mp3";
  fs::path out_ = tmp_ / "out/nested/ai";
  ScopedEnv env_;
};

// ---------------------------------------------------------------------------
// Command lines and environment

TEST(ProcessArgs, IdsOnlyWhenGivenAndUpdateExistingLast) {
  struct Case {
    ProcessOptions options;
    std::vector<std::string> tail;  // after "--output", "/o"
  } cases[] = {
      {{}, {}},
      {{.title_id = "t-1"}, {"--title-id", "t-1"}},
      {{.chapter_id = "c-1"}, {"--chapter-id", "c-1"}},
      {{.title_id = " t 1 ", .chapter_id = "c-1", .update_existing = true},
       {"--title-id", " t 1 ", "--chapter-id", "c-1", "--update-existing"}},
      {{.update_existing = true, .captions_only = true, .stt_language = "fr"}, {"--update-existing"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {"-m", "vantyr_ai", "process", "--input", "/in/a.mp3", "--output", "/o"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Client::ProcessArgs("/in/a.mp3", "/o", c.options), want);
  }
  EXPECT_THAT(Client::TranslateArgs("/c/en.vtt", "/c/fr.vtt", "fr"),
              ElementsAre("-m", "vantyr_ai", "translate-cues", "--input", "/c/en.vtt", "--language", "fr",
                          "--output", "/c/fr.vtt"));
}

TEST(ToolEnv, EntriesInOrderAndOnlyWhenSet) {
  config::AIToolsConfig s;
  s.project_path = "/p/ai-tools";
  s.llm_provider = "openai";
  s.llm_model = "gpt-x";
  s.openai_api_key = "sk-o";
  s.anthropic_api_key = "sk-a";
  Client full(s, " https://api.test ", HostWith("/"));
  config::CaptionsConfig captions;
  captions.whisper_model = "  small ";
  captions.whisper_threads = 8;
  captions.translate_batch_delay_ms = 250;
  full.ApplyCaptionsSettings(captions);

  ProcessOptions opts{.captions_only = true, .stt_language = "  de "};
  EXPECT_EQ(full.ToolEnv(&opts), (Env{{"PYTHONPATH", "/p/ai-tools/src"},
                                      {"VANTYR_LLM_PROVIDER", "openai"},
                                      {"VANTYR_LLM_MODEL", "gpt-x"},
                                      {"OPENAI_API_KEY", "sk-o"},
                                      {"ANTHROPIC_API_KEY", "sk-a"},
                                      {"API_BASE_URL", "https://api.test"},
                                      {"WHISPER_MODEL", "small"},
                                      {"WHISPER_THREADS", "8"},
                                      {"VANTYR_TRANSLATE_BATCH_DELAY_MS", "250"},
                                      {"VANTYR_CAPTIONS_ONLY", "1"},
                                      {"WHISPER_LANGUAGE", "de"}}));
  // translate-cues gets no process-only entries.
  EXPECT_EQ(full.ToolEnv(nullptr).size(), 9u);

  // Zero threads and delay, a blank language, no keys, no URL, no model.
  config::AIToolsConfig bare;
  bare.project_path = "/p/ai-tools";
  bare.llm_model = "";
  Client sparse(bare, "  ", HostWith("/"));
  captions.whisper_model = " ";
  captions.whisper_threads = 0;
  captions.translate_batch_delay_ms = 0;
  sparse.ApplyCaptionsSettings(captions);
  ProcessOptions blank{.stt_language = " \t "};
  EXPECT_EQ(sparse.ToolEnv(&blank), (Env{{"PYTHONPATH", "/p/ai-tools/src"}, {"VANTYR_LLM_PROVIDER", "ollama"}}));
  // A client that never got the caption settings passes no whisper settings.
  Client request_client(bare, "", HostWith("/"));
  EXPECT_EQ(request_client.ToolEnv(nullptr).size(), 2u);
}

TEST(NewClient, ProviderModelAndKeysFallBackToTheEnvironment) {
  struct Case {
    std::string provider, model, openai;     // configured
    std::map<std::string, std::string> env;  // the service's environment
    std::string want_provider, want_model, want_openai;
  } cases[] = {
      // Defaults: the configuration wins over the environment.
      {"ollama", "mistral:latest", "", {{"VANTYR_LLM_PROVIDER", "openai"}, {"VANTYR_LLM_MODEL", "m"}},
       "ollama", "mistral:latest", ""},
      // Configured empty: the environment, else "ollama" and no model.
      {"", "", "", {{"VANTYR_LLM_PROVIDER", "anthropic"}, {"VANTYR_LLM_MODEL", "claude"}, {"OPENAI_API_KEY", "sk-env"}},
       "anthropic", "claude", "sk-env"},
      {"", "", "", {}, "ollama", "", ""},
      // Configured values are not trimmed.
      {" openai ", " m ", "sk-conf", {{"OPENAI_API_KEY", "sk-env"}}, " openai ", " m ", "sk-conf"},
  };
  for (const auto& c : cases) {
    config::AIToolsConfig s;
    s.project_path = "/p";
    s.llm_provider = c.provider;
    s.llm_model = c.model;
    s.openai_api_key = c.openai;
    auto client = NewClient(s, "", HostWith("/", c.env));
    EXPECT_EQ(client->llm_provider(), c.want_provider);
    EXPECT_EQ(client->llm_model(), c.want_model);
    Env env = client->ToolEnv(nullptr);
    auto key = std::find_if(env.begin(), env.end(), [](const auto& e) { return e.first == "OPENAI_API_KEY"; });
    EXPECT_EQ(key == env.end() ? "" : key->second, c.want_openai);
  }
}

// ---------------------------------------------------------------------------
// Project folder and interpreter

TEST(NewClient, ConfiguredProjectFolder) {
  TempDir tmp;
  fs::path srv = tmp / "srv/x";
  fs::create_directories(srv);
  config::AIToolsConfig s;
  s.enabled = true;

  // Relative: made absolute against the working folder, even when missing.
  s.project_path = "./ai-tools";
  auto client = NewClient(s, "", HostWith(srv));
  EXPECT_EQ(client->project_path(), (srv / "ai-tools").string());
  auto avail = client->Available();
  ASSERT_FALSE(avail);
  EXPECT_EQ(avail.error().what(), "vantyr_ai package not found at " + (srv / "ai-tools").string());

  // Absolute: as written. Relative without a working folder: as written.
  s.project_path = "/opt//tool/";
  EXPECT_EQ(NewClient(s, "", HostWith(srv))->project_path(), "/opt//tool/");
  s.project_path = "rel/tool";
  EXPECT_EQ(NewClient(s, "", HostWith(""))->project_path(), "rel/tool");
}

TEST(NewClient, EmptyProjectSettingSearchesNearTheWorkingFolder) {
  struct Case {
    std::vector<std::string> packages;  // folders (under root) that hold src/vantyr_ai
    std::string want;                   // under root, "" for none
  } cases[] = {
      {{"app/ai-tools", "app", "ai-tools"}, "app/ai-tools"},
      {{"app", "ai-tools"}, "app"},
      {{"ai-tools"}, "ai-tools"},
      {{"app/other"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path cwd = tmp / "app";
    fs::create_directories(cwd);
    for (const auto& p : c.packages) fs::create_directories(tmp / p / "src/vantyr_ai");
    config::AIToolsConfig s;
    s.enabled = true;
    s.project_path = "";
    auto client = NewClient(s, "", HostWith(cwd));
    EXPECT_EQ(client->project_path(), c.want.empty() ? "" : (tmp / c.want).string())
        << ::testing::PrintToString(c.packages);
    if (c.want.empty()) {
      auto avail = client->Available();
      ASSERT_FALSE(avail);
      EXPECT_EQ(avail.error().what(), "ai-tools project path is not configured");
    }
  }
  // No working folder known: none.
  config::AIToolsConfig s;
  s.project_path = "";
  EXPECT_EQ(NewClient(s, "", HostWith(""))->project_path(), "");
}

TEST(NewClient, InterpreterFromTheVirtualEnvironmentInOrder) {
  struct Case {
    std::vector<std::string> files;  // under the project folder
    std::vector<std::string> dirs;
    std::string want;  // under the project folder, or a bare name
  } cases[] = {
      {{".venv/bin/python3", ".venv/bin/python", ".venv/Scripts/python.exe"}, {}, ".venv/bin/python3"},
      {{".venv/bin/python", ".venv/Scripts/python.exe"}, {}, ".venv/bin/python"},
      {{".venv/Scripts/python.exe", ".venv/Scripts/python3.exe"}, {}, ".venv/Scripts/python.exe"},
      {{".venv/Scripts/python3.exe"}, {}, ".venv/Scripts/python3.exe"},
      // A folder of that name does not count.
      {{".venv/bin/python"}, {".venv/bin/python3"}, ".venv/bin/python"},
      {{}, {}, "python3"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& f : c.files) WriteFile(tmp / f, "");
    for (const auto& d : c.dirs) fs::create_directories(tmp / d);
    config::AIToolsConfig s;
    s.project_path = tmp.path().string();
    auto client = NewClient(s, "", HostWith("/"));
    EXPECT_EQ(client->python_path(), c.want == "python3" ? "python3" : (tmp / c.want).string())
        << ::testing::PrintToString(c.files);
  }
  // A configured interpreter is used as written, unchecked.
  TempDir tmp;
  WriteFile(tmp / ".venv/bin/python3", "");
  config::AIToolsConfig s;
  s.project_path = tmp.path().string();
  s.python_path = "/no/such/python";
  EXPECT_EQ(NewClient(s, "", HostWith("/"))->python_path(), "/no/such/python");
  // No project folder: "python3".
  s.project_path = "";
  s.python_path = "";
  EXPECT_EQ(NewClient(s, "", HostWith(""))->python_path(), "python3");
}

TEST(IsBundledProjectPath, LastElementsOrPathPart) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/opt/tidemill/ai-tools", true},  {"tidemill/ai-tools", true},
      {"/srv/tidemill/ai-tools/", true}, {"/a/tidemill/ai-tools/../x/ai-tools", true},
      {"/opt/other/ai-tools", false},    {"/opt/tidemill/ai-tools/sub", false},
      {"/opt/tidemill/tools", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBundledProjectPath(c.path), c.want) << c.path;
}

// ---------------------------------------------------------------------------
// Availability and status

TEST(Available, ChecksInOrder) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  auto with = [&](bool enabled, std::string project, std::string python) {
    config::AIToolsConfig s;
    s.enabled = enabled;
    s.project_path = std::move(project);
    s.python_path = std::move(python);
    return NewClient(s, "", HostWith(""));
  };
  const std::string fake = FakeProject().string();
  struct Case {
    std::shared_ptr<Client> client;
    std::string want_prefix;  // "" for success
  } cases[] = {
      {nullptr, "ai-tools integration is disabled"},
      {with(false, "", "/no/python"), "ai-tools integration is disabled"},
      {with(true, "", "/no/python"), "ai-tools project path is not configured"},
      {with(true, (tmp / "empty").string(), "/no/python"), "vantyr_ai package not found at " + (tmp / "empty").string()},
      {with(true, fake, "/no/such/python3"), "python not available (/no/such/python3): cannot run /no/such/python3: "},
      {with(true, fake, "tidemill-no-such-python"),
       "python not available (tidemill-no-such-python): executable \"tidemill-no-such-python\" not found in $PATH"},
      // An interpreter that exits non-zero: the output is part of the text.
      {with(true, fake, "false"), "python not available (false): exit status 1: "},
      {with(true, fake, kSystemPython), ""},
  };
  for (const auto& c : cases) {
    auto st = Available(c.client.get());
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(st) << st.error().what();
      continue;
    }
    ASSERT_FALSE(st) << c.want_prefix;
    EXPECT_THAT(st.error().what(), StartsWith(c.want_prefix));
  }
  EXPECT_FALSE(Enabled(nullptr));
  EXPECT_TRUE(Enabled(with(true, "", "").get()));
}

TEST(Status, MissingClientPresentClientAndMissingInterpreter) {
  EXPECT_EQ(json::Dump(Status(nullptr)),
            R"({"available":false,"bundled":false,"enabled":false,"llm_model":"","llm_provider":"","project_path":"","python_path":""})");

  auto settings = FakeToolSettings();
  auto ok = NewClient(settings, "", HostWith(""));
  json::Json st = Status(ok.get());
  EXPECT_EQ(st["available"], true);
  EXPECT_FALSE(st.contains("error"));
  EXPECT_EQ(st["project_path"], FakeProject().string());
  EXPECT_EQ(st["python_path"], kSystemPython);
  EXPECT_EQ(st["llm_provider"], "ollama");
  EXPECT_EQ(st["llm_model"], "mistral:latest");
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["bundled"], false);

  settings.python_path = "/no/such/python3";
  json::Json missing = Status(NewClient(settings, "", HostWith("")).get());
  EXPECT_EQ(missing["available"], false);
  EXPECT_THAT(missing["error"].get<std::string>(), StartsWith("python not available ("));
  // The provider keys are never part of the status.
  std::string text = json::Dump(missing);
  EXPECT_THAT(text, Not(HasSubstr("sk-openai-secret-123")));
  EXPECT_THAT(text, Not(HasSubstr("sk-ant-secret-456")));
  EXPECT_THAT(json::Dump(st), Not(HasSubstr("secret")));
}

// ---------------------------------------------------------------------------
// Runs against the fake tool

TEST_F(FakeToolTest, ProcessPassesArgumentsAndEnvironmentAndReadsResults) {
  env_.Set("PYTHONPATH", "/somewhere/else");
  env_.Set("WHISPER_LANGUAGE", "xx");
  auto client = MakeClient();
  config::CaptionsConfig captions;  // whisper model "base", 4 threads, 600 ms
  client->ApplyCaptionsSettings(captions);
  ProcessOptions opts{.title_id = "title-1", .chapter_id = "track-9", .update_existing = true,
                      .captions_only = true, .stt_language = " fr "};

  auto res = client->Process(Context::Background(), media_, out_, opts);
  ASSERT_TRUE(res) << res.error().what();
  EXPECT_EQ(res->results_path, (out_ / "ch01.final_results.json").string());
  EXPECT_EQ(res->transcription, "Hello world. Second line.");
  EXPECT_EQ(res->description, "A greeting.");
  EXPECT_THAT(res->keywords, ElementsAre("hello", "world"));
  EXPECT_EQ(res->duration, 3.25);
  ASSERT_EQ(res->segments.size(), 2u);
  EXPECT_EQ(res->segments[1].start, 1.5);
  EXPECT_EQ(res->segments[1].end, 3.25);
  EXPECT_EQ(res->segments[1].text, "Second line.");

  json::Json rec = Record();
  std::vector<std::string> args = rec["args"].get<std::vector<std::string>>();
  std::vector<std::string> want = Client::ProcessArgs(media_, out_, opts);
  // The interpreter's own "-m vantyr_ai" is not in the tool's argv.
  EXPECT_EQ(args, std::vector<std::string>(want.begin() + 2, want.end()));
  EXPECT_EQ(args.back(), "--update-existing");
  EXPECT_EQ(rec["cwd"], FakeProject().string());
  EXPECT_EQ(RecordedEnv(rec, "PYTHONPATH"), (FakeProject() / "src").string());
  EXPECT_EQ(RecordedEnv(rec, "WHISPER_LANGUAGE"), "fr");
  EXPECT_EQ(RecordedEnv(rec, "VANTYR_CAPTIONS_ONLY"), "1");
  EXPECT_EQ(RecordedEnv(rec, "WHISPER_MODEL"), "base");
  EXPECT_EQ(RecordedEnv(rec, "WHISPER_THREADS"), "4");
  EXPECT_EQ(RecordedEnv(rec, "VANTYR_TRANSLATE_BATCH_DELAY_MS"), "600");
  EXPECT_EQ(RecordedEnv(rec, "API_BASE_URL"), "https://api.vantyr.test/v1");
  EXPECT_EQ(RecordedEnv(rec, "VANTYR_LLM_PROVIDER"), "ollama");
  EXPECT_EQ(RecordedEnv(rec, "VANTYR_LLM_MODEL"), "mistral:latest");
  // The service's own environment is inherited.
  EXPECT_EQ(RecordedEnv(rec, "FAKE_AI_RECORD"), record_.string());
  // Secrets only in the environment.
  EXPECT_EQ(RecordedEnv(rec, "OPENAI_API_KEY"), "sk-openai-secret-123");
  EXPECT_EQ(RecordedEnv(rec, "ANTHROPIC_API_KEY"), "sk-ant-secret-456");
  for (const auto& a : args) {
    EXPECT_THAT(a, Not(HasSubstr("secret"))) << a;
  }
}

TEST_F(FakeToolTest, ProcessWithoutIdsOrCaptionSettings) {
  env_.Set("WHISPER_THREADS", "99");  // inherited, not ours
  auto client = MakeClient();
  auto res = client->Process(Context::Background(), media_, out_, ProcessOptions{.stt_language = "   "});
  ASSERT_TRUE(res) << res.error().what();
  json::Json rec = Record();
  EXPECT_THAT(rec["args"].get<std::vector<std::string>>(),
              ElementsAre("process", "--input", media_.string(), "--output", out_.string()));
  EXPECT_EQ(RecordedEnv(rec, "WHISPER_LANGUAGE"), "<unset>");
  EXPECT_EQ(RecordedEnv(rec, "VANTYR_CAPTIONS_ONLY"), "<unset>");
  EXPECT_EQ(RecordedEnv(rec, "WHISPER_MODEL"), "<unset>");
  EXPECT_EQ(RecordedEnv(rec, "WHISPER_THREADS"), "99");
}

TEST(ResultsFileName, StemIsTheBaseNameLessItsExtension) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"/t/ch01.final.mp3", "ch01.final_results.json"},
      {"/t/ch01", "ch01_results.json"},
      {"ch.02.wav", "ch.02_results.json"},
      {"/t.d/track", "track_results.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultsFileName(c.input), c.want) << c.input;
}

TEST_F(FakeToolTest, ResultsFileForms) {
  auto client = MakeClient();
  struct Case {
    std::optional<std::string> results;  // nullopt: no file written
    std::string want_error_prefix;       // "" for success
  } cases[] = {
      {R"({"transcription":"only this"})", ""},
      {R"({"segments":[{"start":1,"end":2}],"seo":{"keywords":null}})", ""},
      {std::nullopt, "read ai-tools results: open " + (out_ / "ch01.final_results.json").string()},
      {"not json", "parse ai-tools results: unexpected character 'o' at offset 1 in the literal null"},
      {"", "parse ai-tools results: "},
      {R"({"segments":"x"})", "parse ai-tools results: field \"segments\" must be a list, got a string"},
  };
  for (const auto& c : cases) {
    fs::remove_all(out_);
    ScopedEnv env;
    if (c.results) {
      env.Set("FAKE_AI_RESULTS", *c.results);
    } else {
      env.Set("FAKE_AI_NO_RESULTS", "1");
    }
    auto res = client->Process(Context::Background(), media_, out_, {});
    if (!c.want_error_prefix.empty()) {
      ASSERT_FALSE(res) << c.want_error_prefix;
      EXPECT_THAT(res.error().what(), StartsWith(c.want_error_prefix));
      continue;
    }
    ASSERT_TRUE(res) << res.error().what();
    if (c.results->find("only this") != std::string::npos) {
      EXPECT_EQ(res->transcription, "only this");
      EXPECT_TRUE(res->segments.empty());
    } else {
      EXPECT_EQ(res->transcription, "");
      ASSERT_EQ(res->segments.size(), 1u);
      EXPECT_EQ(res->segments[0].text, "");
    }
    EXPECT_EQ(res->duration, 0);
    EXPECT_TRUE(res->keywords.empty());
    EXPECT_EQ(res->description, "");
  }
}

TEST_F(FakeToolTest, FailureTexts) {
  auto client = MakeClient();
  const std::string big(10000, 'x');
  struct Case {
    std::string stderr_text;
    std::string exit_code;
    std::string want;
  } cases[] = {
      {"", "1", "ai-tools process failed: exit status 1"},
      {"\n\n   \n", "1", "ai-tools process failed: exit status 1"},
      {"  Traceback: boom\n", "3", "ai-tools process failed: Traceback: boom"},
      {"auth failed for sk-openai-secret-123 and sk-ant-secret-456\nAuthorization: Bearer eyJ.abc-123\n", "2",
       "ai-tools process failed: auth failed for [REDACTED] and [REDACTED]\nAuthorization: Bearer [REDACTED]"},
      {"start " + big + " END", "1", "ai-tools process failed: [5914 earlier bytes cut] " + big.substr(0, 4092) + " END"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("FAKE_AI_STDERR", c.stderr_text);
    env.Set("FAKE_AI_EXIT", c.exit_code);
    auto res = client->Process(Context::Background(), media_, out_, {});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().what(), c.want);
  }

  // translate-cues words its failures with the language.
  ScopedEnv env;
  env.Set("FAKE_AI_STDERR", "no model for fr\n");
  env.Set("FAKE_AI_EXIT", "1");
  auto st = client->TranslateVTT(Context::Background(), tmp_ / "en.vtt", tmp_ / "fr.vtt", " fr ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "translate-cues fr: no model for fr");
}

TEST(SafeOutputText, CutsTheTailAndMasksAcrossTheCut) {
  config::AIToolsConfig s;
  s.openai_api_key = "sk-OPENAI";
  s.anthropic_api_key = "";
  Client client(s, "", HostWith("/"));
  const size_t max = Client::kMaxOutputText;

  EXPECT_EQ(client.SafeOutputText("  short  \n"), "short");
  EXPECT_EQ(client.SafeOutputText(std::string(max, 'a')), std::string(max, 'a'));
  EXPECT_EQ(client.SafeOutputText(std::string(max + 1, 'a')), "[1 earlier bytes cut] " + std::string(max, 'a'));

  // A key that straddles the cut is masked, not half shown.
  std::string straddle = "sk-OPENAI" + std::string(max - 4, 'b');
  std::string got = client.SafeOutputText(straddle);
  EXPECT_THAT(got, Not(HasSubstr("OPENAI")));
  EXPECT_THAT(got, Not(HasSubstr("NAI")));

  // Bearer tokens in their common spellings; a lone word is left alone.
  EXPECT_EQ(client.SafeOutputText("bearer abc; BEARER\txyz \"Bearer q\" Bearer"),
            "bearer [REDACTED]; BEARER\t[REDACTED] \"Bearer [REDACTED]\" Bearer");
  EXPECT_EQ(client.SafeOutputText("unbearer x"), "unbearer x");

  // The cut never splits a UTF-8 character.
  std::string utf8 = "é" + std::string(max - 1, 'c');
  EXPECT_EQ(client.SafeOutputText(utf8), "[2 earlier bytes cut] " + std::string(max - 1, 'c'));
}

TEST_F(FakeToolTest, TranslateRefusesEnglishBeforeAnyRun) {
  auto client = MakeClient();
  WriteFile(tmp_ / "en.vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nHello\n");
  for (std::string lang : {" en ", "en", "", "  "}) {
    auto st = client->TranslateVTT(Context::Background(), tmp_ / "en.vtt", tmp_ / "x.vtt", lang);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "translate target language must be non-English");
    EXPECT_FALSE(fs::exists(record_)) << "the tool ran for '" << lang << "'";
  }

  // The test is case-sensitive: "EN" runs.
  auto st = client->TranslateVTT(Context::Background(), tmp_ / "en.vtt", tmp_ / "EN.vtt", "EN");
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(tidemill::testing::ReadFile(tmp_ / "EN.vtt"), tidemill::testing::ReadFile(tmp_ / "en.vtt"));
  json::Json rec = Record();
  EXPECT_THAT(rec["args"].get<std::vector<std::string>>(),
              ElementsAre("translate-cues", "--input", (tmp_ / "en.vtt").string(), "--language", "EN", "--output",
                          (tmp_ / "EN.vtt").string()));
  EXPECT_EQ(RecordedEnv(rec, "WHISPER_LANGUAGE"), "<unset>");

  // A disabled client refuses with the availability error first.
  auto settings = FakeToolSettings();
  settings.enabled = false;
  auto off = NewClient(settings, "", HostWith(""))->TranslateVTT(Context::Background(), "a", "b", "en");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().what(), "ai-tools integration is disabled");
}

TEST_F(FakeToolTest, OutputFolderCreationFailure) {
  auto client = MakeClient();
  WriteFile(tmp_ / "file", "");
  auto res = client->Process(Context::Background(), media_, tmp_ / "file/sub", {});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().what(), StartsWith("create output directory: "));
  EXPECT_FALSE(fs::exists(record_));
}

// The availability probe has its own deadline: a caller's cancellation
// reaches the tool's run, not the probe.
TEST_F(FakeToolTest, CancelledCallerStillProbesThenStopsTheRun) {
  auto client = MakeClient();
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto res = client->Process(ctx, media_, out_, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().what(), "ai-tools process failed: cancelled");
  EXPECT_TRUE(res.error().IsCancelled());
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(FakeToolTest, CancelKillsTheToolAndItsChildren) {
  env_.Set("FAKE_AI_SLEEP", "300");
  auto client = MakeClient();
  Context ctx = Context::WithCancel(Context::Background());
  // Cancels once the tool has started its own child and said so.
  std::jthread canceller([&ctx, record = record_](std::stop_token stop) {
    while (!stop.stop_requested() && !fs::exists(record)) std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  auto res = client->Process(ctx, media_, out_, {});
  // Also ends the canceller when the tool never got as far as recording.
  canceller.request_stop();
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().IsCancelled()) << res.error().what();
  EXPECT_EQ(res.error().what(), "ai-tools process failed: signal: killed");

  json::Json rec = Record();
  auto pid = rec["pid"].get<pid_t>();
  auto grandchild = rec["grandchild_pid"].get<pid_t>();
  // The tool was reaped by the run; its child was killed with its group.
  EXPECT_TRUE(ProcessGoneWithin(pid, 0ms));
  EXPECT_TRUE(ProcessGoneWithin(grandchild, 10s));
}

}  // namespace
}  // namespace tidemill::aitools
