/*
 * Tests the preset manager against real folders: what it loads at start, how create, update and
 * delete change both its table and the files, and how a preset is merged into a transcode request.
 * Tests that need files write them into a temporary folder first and then build a manager, because
 * the folder is read when the manager is made. To prove that a change reached the disk, a test
 * loads a second manager from the same folder and compares. When loading finds no preset files,
 * the manager starts with the built-in presets; a single file is enough to replace them all. The
 * last test runs readers against a writer to check that a preset is seen whole.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "presets/preset_manager.h"
#include "sample_presets.h"
#include "support/test_paths.h"

namespace tidemill::presets {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Nine lines, with "format" on the last. The duplicate-key case appends a tenth line and relies on
// these numbers in its expected error.
constexpr const char* kStudioYaml =
    "name: studio\n"
    "description: Studio masters\n"
    "quality:\n"
    "  - name: 720p\n"
    "    width: 1280\n"
    "    height: 720\n"
    "    VideoBitrate: 2500k\n"
    "    AudioBitrate: 128k\n"
    "format: mp4\n";

// The level name is put in quotes so that names like "../../etc" or "720 p" arrive as text. The
// other arguments go in bare and unescaped, so they must be words that plain YAML reads as text.
std::string PresetYaml(const std::string& name, const std::string& description, const std::string& level = "720p",
                       const std::string& format = "mp4") {
  return "name: " + name + "\ndescription: " + description + "\nformat: " + format +
         "\nquality:\n  - name: \"" + level +
         "\"\n    width: 1280\n    height: 720\n    VideoBitrate: 2500k\n    AudioBitrate: 128k\n";
}

// ADD_FAILURE is used because ASSERT macros need a void function. It marks the test as failed
// without stopping it, and the caller then gets a null pointer.
std::shared_ptr<PresetManager> MustLoad(const fs::path& dir) {
  auto pm = NewPresetManager(dir.string(), logger::Discard());
  if (!pm) ADD_FAILURE() << pm.error().what();
  return pm ? *pm : nullptr;
}

mode_t ModeOf(const fs::path& p) {
  // Zeroed first, so that a failed stat yields mode 0 rather than leftover memory.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits and drops the file type, so that the result compares directly with
  // values such as 0644.
  return st.st_mode & 0777;
}

// --- Loading -------------------------------------------------------------

struct LoadCase {
  // Becomes part of the test's name, so it may hold letters, digits and underscores but no spaces
  // or hyphens.
  const char* label;
  std::map<std::string, std::string> files;  // file name -> text
  // In the order ListPresets returns them, which is sorted by name. Not looked at when an error is
  // expected.
  std::vector<std::string> want_names;
  // May contain {dir}, which the test replaces with the real folder path.
  std::string want_error_prefix;  // empty: the load succeeds
  std::string want_warning;       // text the log must hold
  std::map<std::string, std::string> want_descriptions = {};
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, Case) {
  const auto& c = GetParam();
  TempDir tmp;
  // Not created here. It comes into being with the first file written, so a case without files
  // tests a folder that does not exist.
  const fs::path dir = tmp / "presets";
  for (const auto& [name, text] : c.files) testing::WriteFile(dir / name, text);
  // Replaces the first {dir} in the text, five characters, with the path that is known only at run
  // time. Text without the mark comes back unchanged.
  auto with_dir = [&](std::string text) {
    if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.string());
    return text;
  };
  // Shared with the logger, so the test can read what was logged once loading is over.
  auto sink = std::make_shared<std::ostringstream>();
  auto pm = NewPresetManager(dir.string(), logger::ToStream(sink));
  // A single bad file fails the whole load, even next to good ones, so in these cases there is no
  // manager to look at.
  if (!c.want_error_prefix.empty()) {
    ASSERT_FALSE(pm.has_value());
    EXPECT_TRUE(pm.error().what().starts_with(with_dir(c.want_error_prefix))) << pm.error().what();
    return;
  }
  ASSERT_TRUE(pm.has_value()) << pm.error().what();
  EXPECT_EQ((*pm)->ListPresets(), c.want_names);
  for (const auto& [name, description] : c.want_descriptions) {
    auto p = (*pm)->GetPreset(name);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->description, description);
  }
  // No expected warning means the log must be completely empty, so an unexpected message fails the
  // case.
  if (c.want_warning.empty()) {
    EXPECT_EQ(sink->str(), "");
  } else {
    EXPECT_NE(sink->str().find(with_dir(c.want_warning)), std::string::npos) << sink->str();
    EXPECT_NE(sink->str().find("level=warning"), std::string::npos) << sink->str();
  }
}

// Files are found by the .yaml ending, which is why old.yml counts for nothing and the built-ins
// appear. Presets are keyed by the name inside the file, not by the file name. When two files hold
// the same name, a.yaml is read before b.yaml and the later one wins, whatever order the case
// lists them in.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadTest,
    ::testing::Values(
        LoadCase{"missing_folder", {}, {"basic", "best", "default"}, "", ""},
        LoadCase{"folder_without_presets", {{"notes.txt", "x"}, {"old.yml", kStudioYaml}},
                 {"basic", "best", "default"}, "", ""},
        LoadCase{"one_preset_only", {{"studio.yaml", kStudioYaml}}, {"studio"}, "", ""},
        LoadCase{"keyed_by_name_inside", {{"whatever.yaml", kStudioYaml}}, {"studio"}, "", ""},
        LoadCase{"bad_yaml_fails",
                 {{"a.yaml", kStudioYaml}, {"b.yaml", "name: [oops\n"}},
                 {},
                 "failed to load presets from directory: failed to load preset from {dir}/b.yaml: "
                 "failed to unmarshal preset: YAML line",
                 ""},
        LoadCase{"duplicate_key_fails",
                 {{"a.yaml", std::string(kStudioYaml) + "format: hls\n"}},
                 {},
                 "failed to load presets from directory: failed to load preset from {dir}/a.yaml: "
                 "failed to unmarshal preset: YAML line 10: key \"format\" given twice (first at line 9)",
                 ""},
        LoadCase{"later_file_wins",
                 {{"b.yaml", PresetYaml("dup", "second")}, {"a.yaml", PresetYaml("dup", "first")}},
                 {"dup"},
                 "",
                 "",
                 {{"dup", "second"}}},
        // Loaded presets are not validated: an unsafe level name is refused
        // where it would become a path, not here.
        LoadCase{"unsafe_level_name_loads_as_written",
                 {{"a.yaml", PresetYaml("evil", "x", "../../etc")}, {"b.yaml", kStudioYaml}},
                 {"evil", "studio"},
                 "",
                 ""},
        LoadCase{"only_unsafe_file_is_no_empty_folder",
                 {{"a.yaml", PresetYaml("evil", "x", "720 p")}},
                 {"evil"},
                 "",
                 ""},
        LoadCase{"invalid_utf8_fails",
                 {{"a.yaml", kStudioYaml}, {"b.yaml", "name: caf\xff\n"}},
                 {},
                 "failed to load presets from directory: failed to load preset from {dir}/b.yaml: "
                 "failed to unmarshal preset: YAML text is not UTF-8: at offset 9, byte 0xFF starts no character",
                 ""},
        LoadCase{"truncated_utf8_fails",
                 {{"a.yaml", "name: caf\xc3"}},
                 {},
                 "failed to load presets from directory: failed to load preset from {dir}/a.yaml: "
                 "failed to unmarshal preset: YAML text is not UTF-8: at offset 9, the text ends inside the character",
                 ""},
        LoadCase{"encoded_surrogate_fails",
                 {{"a.yaml", "name: \xed\xa0\x80\n"}},
                 {},
                 "failed to load presets from directory: failed to load preset from {dir}/a.yaml: "
                 "failed to unmarshal preset: YAML text holds U+D800 at offset 6, which is no Unicode character",
                 ""},
        LoadCase{"not_normalised_on_load",
                 {{"loud.yaml", PresetYaml("loud", "x", "720p", "HLS")}},
                 {"loud"},
                 "",
                 ""}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.label); });

// A preset file with an unsafe level name stays what it is: its file is
// never shadowed or overwritten, and a request it completes carries the name
// to where it is refused.
TEST(LoadTest, UnsafeLevelNameIsRefusedWhereItBecomesAPath) {
  TempDir tmp;
  const fs::path dir = tmp / "presets";
  const std::string text = PresetYaml("evil", "x", "../../etc");
  testing::WriteFile(dir / "evil.yaml", text);
  auto pm = MustLoad(dir);
  ASSERT_TRUE(pm->GetPreset("evil").has_value());

  models::TranscodeRequest req;
  // Applying the preset succeeds and copies the bad name into the empty request. It is
  // ValidateQualityNames, run on the request afterwards, that turns it down.
  ASSERT_TRUE(pm->ApplyPreset("evil", req).has_value());
  ASSERT_EQ(req.quality.size(), 1u);
  auto st = ValidateQualityNames(req.quality);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), R"(quality name "../../etc" must be 1 to 64 letters, numbers, hyphens, or underscores)");

  // This preset has a valid ladder, so the name already in the table is the one thing that can
  // block it. Had loading skipped the bad file, the create would have gone through and replaced
  // it.
  Preset again = WebHd();
  again.name = "evil";
  auto created = pm->CreatePreset(again);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().what(), "preset 'evil' already exists");
  EXPECT_EQ(testing::ReadFile(dir / "evil.yaml"), text) << "the stored file is kept";
}

// A leftover is recognised by its shape: a dot, the preset's file name, then ".tmp-" and a suffix.
// The one for notes.txt has the same shape but no .yaml name inside, so it must stay.
TEST(LoadTest, TemporaryFilesOfKilledSavesAreRemoved) {
  TempDir tmp;
  const fs::path dir = tmp / "presets";
  testing::WriteFile(dir / "studio.yaml", kStudioYaml);
  // Left by saves that died: one of an existing preset, one of a new one.
  testing::WriteFile(dir / ".studio.yaml.tmp-0a1b2c3d", "name: stu");
  testing::WriteFile(dir / ".fresh.yaml.tmp-99999999", "");
  testing::WriteFile(dir / ".notes.txt.tmp-99999999", "not a preset's");
  auto pm = MustLoad(dir);
  EXPECT_EQ(pm->ListPresets(), std::vector<std::string>{"studio"});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".notes.txt.tmp-99999999", "studio.yaml"}));
}

TEST(LoadTest, BuiltInsAreTheDocumentedLadders) {
  TempDir tmp;
  // The folder does not exist, which is what brings in the built-ins.
  auto pm = MustLoad(tmp / "none");
  auto def = pm->GetPreset("default");
  ASSERT_TRUE(def.has_value());
  // The JSON form spells the bitrate keys in lower case, unlike the YAML files. Fields that are
  // zero and the absent streaming section do not appear.
  EXPECT_EQ(json::ToText(*def),
            R"({"name":"default","description":"Multi-tier quality preset with 540p, 720p, 1080p, and 4K","quality":[)"
            R"({"name":"540p","width":960,"height":540,"video_bitrate":"1200k","audio_bitrate":"96k"},)"
            R"({"name":"720p","width":1280,"height":720,"video_bitrate":"2500k","audio_bitrate":"128k"},)"
            R"({"name":"1080p","width":1920,"height":1080,"video_bitrate":"5000k","audio_bitrate":"192k"},)"
            R"({"name":"4K","width":3840,"height":2160,"video_bitrate":"15000k","audio_bitrate":"256k"}],)"
            R"("format":"mp4","metadata":{"adaptive":"true","optimized_for":"comprehensive","preset":"default"}})");
  auto rows = pm->ListPresetSummaries();
  // Has to stop the test on failure, because the rows are indexed below. They come sorted by name.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(json::ToText(rows[0]),
            R"({"name":"basic","description":"Low bandwidth, mobile-optimized quality","format":"mp4",)"
            R"("built_in":true,"quality_count":2})");
  EXPECT_EQ(rows[1].name, "best");
  EXPECT_EQ(rows[1].quality_count, 3);
  EXPECT_EQ(rows[2].name, "default");
  EXPECT_FALSE(rows[2].built_in);  // built in, yet not protected

  std::string read_name;
  bool read_built_in = false;
  // ReadPreset hands the preset to a callback. The values are copied out here so that they can be
  // checked after the call.
  auto read = [&](const Preset& p, bool built_in) {
    read_name = p.name;
    read_built_in = built_in;
  };
  ASSERT_TRUE(pm->ReadPreset("basic", read).has_value());
  EXPECT_EQ(read_name, "basic");
  EXPECT_TRUE(read_built_in);
  // Cleared so that a callback run for a missing preset would be noticed: the name must still be
  // empty afterwards.
  read_name.clear();
  auto missing = pm->ReadPreset("good", read);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(read_name, "");
  EXPECT_EQ(missing.error().what(), "preset 'good' not found");
  EXPECT_TRUE(missing.error().IsNotFound());
  // IsBuiltIn goes by name alone. "audio-streaming" is not among the loaded presets and still
  // counts, whereas "default" is loaded and does not.
  EXPECT_TRUE(PresetManager::IsBuiltIn("audio-streaming"));
  EXPECT_FALSE(PresetManager::IsBuiltIn("default"));
}

TEST(LoadTest, NoFolderConfigured) {
  // An empty path means there is nowhere to store presets. Reading still works from the built-ins,
  // and a null logger is accepted.
  auto pm = NewPresetManager("", nullptr);
  ASSERT_TRUE(pm.has_value());
  EXPECT_EQ((*pm)->ListPresets(), (std::vector<std::string>{"basic", "best", "default"}));
  const std::string want = "preset storage directory is not configured";
  EXPECT_EQ((*pm)->CreatePreset(WebHd()).error().what(), want);
  // The missing folder is reported before anything else is checked: this call also tries to change
  // the name, which would give a different error.
  EXPECT_EQ((*pm)->UpdatePreset("basic", WebHd()).error().what(), want);
  EXPECT_EQ((*pm)->DeletePreset("default").error().what(), want);
}

// --- Create, update, delete ------------------------------------------------

TEST(PresetStoreTest, CreateUpdateDeleteRoundTrip) {
  TempDir tmp;
  const fs::path dir = tmp / "nested" / "presets";  // created on first save
  auto pm = MustLoad(dir);

  auto created = pm->CreatePreset(WebHd());
  ASSERT_TRUE(created.has_value()) << created.error().what();
  EXPECT_EQ(created->metadata.at("preset"), "web-hd");
  const fs::path file = dir / "web-hd.yaml";
  EXPECT_EQ(ModeOf(file), 0644u);
  // The file must use the capital spelling, since the reader ignores video_bitrate and the
  // bitrates would be lost on the next load.
  std::string text = testing::ReadFile(file);
  EXPECT_NE(text.find("VideoBitrate: 2500k"), std::string::npos) << text;
  EXPECT_NE(text.find("AudioBitrate: 128k"), std::string::npos) << text;
  EXPECT_EQ(text.find("video_bitrate"), std::string::npos) << text;
  // The running manager keeps its built-ins beside the new preset. The reload further down finds a
  // file in the folder and therefore lists web-hd alone.
  EXPECT_EQ(pm->ListPresets(), (std::vector<std::string>{"basic", "best", "default", "web-hd"}));

  EXPECT_EQ(pm->CreatePreset(WebHd()).error().what(), "preset 'web-hd' already exists");

  // A preset is stored under its name, so an update must carry the name it is addressed by.
  Preset renamed = WebHd();
  renamed.name = "web-sd";
  EXPECT_EQ(pm->UpdatePreset("web-hd", renamed).error().what(), "preset name cannot be changed");
  EXPECT_EQ(pm->UpdatePreset("nope", WebHd()).error().what(), "preset 'nope' not found");
  Preset invalid = WebHd();
  invalid.format = "mkv";
  EXPECT_EQ(pm->UpdatePreset("web-hd", invalid).error().what(), "format must be mp4, hls, or dash");

  auto updated = pm->UpdatePreset("web-hd", WebHd("Web HD v2"));
  ASSERT_TRUE(updated.has_value()) << updated.error().what();
  // The three refused updates above left nothing behind, and this one is visible at once in the
  // same manager.
  EXPECT_EQ(pm->GetPreset("web-hd")->description, "Web HD v2");

  // A second manager on the same folder sees exactly what was stored.
  auto reloaded = MustLoad(dir);
  EXPECT_EQ(reloaded->ListPresets(), (std::vector<std::string>{"web-hd"}));
  // Compared with what UpdatePreset returned, so the returned value, the stored file and the
  // reloaded preset must all agree.
  EXPECT_EQ(*reloaded->GetPreset("web-hd"), *updated);

  ASSERT_TRUE(pm->DeletePreset("web-hd").has_value());
  EXPECT_FALSE(fs::exists(file));
  // After the first delete the preset is gone from table and disk, so a second one is an ordinary
  // not-found error.
  EXPECT_EQ(pm->DeletePreset("web-hd").error().what(), "preset 'web-hd' not found");
  EXPECT_TRUE(pm->DeletePreset("web-hd").error().IsNotFound());
}

TEST(PresetStoreTest, ProtectedNamesCannotBeDeleted) {
  TempDir tmp;
  auto pm = MustLoad(tmp.path());
  EXPECT_EQ(pm->DeletePreset("basic").error().what(), "cannot delete built-in preset 'basic'");
  // "good" is not in the table, yet the answer is "cannot delete" and not "not found". The
  // protected names are checked before the lookup.
  EXPECT_EQ(pm->DeletePreset("good").error().what(), "cannot delete built-in preset 'good'");
  EXPECT_TRUE(pm->GetPreset("basic").has_value());
  // "default" is built in but not protected.
  ASSERT_TRUE(pm->DeletePreset("default").has_value());
  EXPECT_FALSE(pm->GetPreset("default").has_value());
}

// Protection covers deletion, not change. A built-in has no file until it is updated, and the
// update creates basic.yaml.
TEST(PresetStoreTest, UpdatingABuiltInWritesItsFile) {
  TempDir tmp;
  auto pm = MustLoad(tmp.path());
  Preset basic = *pm->GetPreset("basic");
  basic.description = "Mine now";
  ASSERT_TRUE(pm->UpdatePreset("basic", basic).has_value());
  EXPECT_TRUE(fs::exists(tmp / "basic.yaml"));
  // The folder now yields a preset, so the other built-ins are gone.
  auto reloaded = MustLoad(tmp.path());
  EXPECT_EQ(reloaded->ListPresets(), (std::vector<std::string>{"basic"}));
  EXPECT_EQ(reloaded->GetPreset("basic")->description, "Mine now");
}

TEST(PresetStoreTest, UnsafeLevelNameRefusedOnCreateAndUpdate) {
  TempDir tmp;
  auto pm = MustLoad(tmp.path());
  ASSERT_TRUE(pm->CreatePreset(WebHd()).has_value());
  Preset bad = WebHd();
  bad.name = "other";
  bad.quality[0].name = "../720p";
  const std::string want = R"(quality name "../720p" must be 1 to 64 letters, numbers, hyphens, or underscores)";
  EXPECT_EQ(pm->CreatePreset(bad).error().what(), want);
  // The check comes before anything is written, so a refused create leaves no file.
  EXPECT_FALSE(fs::exists(tmp / "other.yaml"));
  bad.name = "web-hd";
  EXPECT_EQ(pm->UpdatePreset("web-hd", bad).error().what(), want);
  // The refused update must not touch the stored preset either.
  EXPECT_EQ(pm->GetPreset("web-hd")->quality[0].name, "720p");
}

// The manager remembers which file a preset came from. Writing to studio.yaml instead would leave
// two files that both claim the name, and the old text in house-style.yaml could return at a later
// load.
TEST(PresetStoreTest, PresetLoadedFromOtherFileNameIsChangedInThatFile) {
  TempDir tmp;
  const fs::path source = tmp / "house-style.yaml";
  testing::WriteFile(source, kStudioYaml);
  auto pm = MustLoad(tmp.path());

  Preset studio = *pm->GetPreset("studio");
  studio.description = "Studio masters v2";
  ASSERT_TRUE(pm->UpdatePreset("studio", studio).has_value());
  EXPECT_FALSE(fs::exists(tmp / "studio.yaml"));
  EXPECT_NE(testing::ReadFile(source).find("Studio masters v2"), std::string::npos);
  EXPECT_EQ(ModeOf(source), 0644u);
  EXPECT_EQ(MustLoad(tmp.path())->GetPreset("studio")->description, "Studio masters v2");

  ASSERT_TRUE(pm->DeletePreset("studio").has_value());
  EXPECT_FALSE(fs::exists(source));
  // With its last file gone the folder yields nothing, so the new manager falls back to the
  // built-ins, and studio is not one of them.
  EXPECT_FALSE(MustLoad(tmp.path())->GetPreset("studio").has_value());
}

TEST(PresetStoreTest, DeleteRemovesShadowedFilesToo) {
  TempDir tmp;
  testing::WriteFile(tmp / "a.yaml", PresetYaml("dup", "first"));
  testing::WriteFile(tmp / "b.yaml", PresetYaml("dup", "second"));
  // Keeps the folder from becoming empty once dup is deleted. The last check can then expect
  // exactly studio rather than the built-ins.
  testing::WriteFile(tmp / "c.yaml", kStudioYaml);
  auto pm = MustLoad(tmp.path());

  Preset dup = *pm->GetPreset("dup");
  dup.description = "third";
  ASSERT_TRUE(pm->UpdatePreset("dup", dup).has_value());
  // b.yaml is read last and wins, so the update has to reach that file. Written to a.yaml, "third"
  // would be hidden by "second" on reload.
  EXPECT_EQ(MustLoad(tmp.path())->GetPreset("dup")->description, "third");

  // Both files must go. If the winning b.yaml alone were removed, the next load would bring dup
  // back from a.yaml with the text "first".
  ASSERT_TRUE(pm->DeletePreset("dup").has_value());
  EXPECT_FALSE(fs::exists(tmp / "a.yaml"));
  EXPECT_FALSE(fs::exists(tmp / "b.yaml"));
  EXPECT_EQ(MustLoad(tmp.path())->ListPresets(), (std::vector<std::string>{"studio"}));
}

// A new preset is stored as its name plus .yaml. Here that file exists but belongs to studio, so
// the table has no web-hd and a check of names alone would not notice the clash.
TEST(PresetStoreTest, CreateNeverOverwritesAnotherPresetsFile) {
  TempDir tmp;
  testing::WriteFile(tmp / "web-hd.yaml", kStudioYaml);  // holds "studio"
  auto pm = MustLoad(tmp.path());
  auto created = pm->CreatePreset(WebHd());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().what(),
            "preset file " + (tmp / "web-hd.yaml").string() + " already holds preset 'studio'");
  EXPECT_EQ(testing::ReadFile(tmp / "web-hd.yaml"), kStudioYaml);
  // The refused preset must not be left in the table without a file behind it.
  EXPECT_FALSE(pm->GetPreset("web-hd").has_value());
}

TEST(PresetStoreTest, FailedSaveLeavesTableUnchanged) {
  TempDir tmp;
  // A regular file stands where a parent folder would be needed, so creating the folder fails
  // whatever rights the test runs with.
  const fs::path blocker = tmp / "file";
  testing::WriteFile(blocker, "not a folder");
  // Loading from such a path still succeeds and gives the built-ins; the trouble appears at the
  // first save.
  auto pm = MustLoad(blocker / "presets");
  auto created = pm->CreatePreset(WebHd());
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().what().starts_with("failed to create presets directory: ")) << created.error().what();
  EXPECT_FALSE(pm->GetPreset("web-hd").has_value());

  Preset basic = *pm->GetPreset("basic");
  basic.description = "changed";
  EXPECT_FALSE(pm->UpdatePreset("basic", basic).has_value());
  // A failed save must leave the old description in place, so memory does not run ahead of the
  // disk.
  EXPECT_EQ(pm->GetPreset("basic")->description, "Low bandwidth, mobile-optimized quality");
}

// --- ApplyPreset -----------------------------------------------------------

struct ApplyCase {
  const char* label;
  const char* preset;
  // The request as it arrives, and below it the same request after the preset has been merged in.
  models::TranscodeRequest in;
  models::TranscodeRequest want;
};

// Table shorthand: a 720p level.
models::QualityProfile Q(std::string name) { return Level(std::move(name)); }

// Arguments left out stay empty, which stands for a field the request did not give and the preset
// may fill.
models::TranscodeRequest Req(std::string format = "", std::vector<models::QualityProfile> quality = {},
                             std::optional<models::StreamingConfig> streaming = std::nullopt,
                             std::map<std::string, std::string> metadata = {}) {
  models::TranscodeRequest r;
  r.format = std::move(format);
  r.quality = std::move(quality);
  r.streaming = std::move(streaming);
  r.metadata = std::move(metadata);
  return r;
}

// Zero and the empty string stand for a setting that was not given. The merge treats them that
// way, so they do not replace a value from the other side.
models::StreamingConfig S(bool hls, bool dash, int64_t segment = 0, std::string playlist = "", int64_t version = 0) {
  return models::StreamingConfig{.enable_hls = hls,
                                 .enable_dash = dash,
                                 .segment_time = segment,
                                 .playlist_type = std::move(playlist),
                                 .hls_version = version};
}

// Mirrors the metadata in the hls-web file. It is the expected result whenever the request brings
// no metadata of its own.
const std::map<std::string, std::string> kHlsMeta = {{"optimized_for", "web"}, {"preset", "hls-web"}};

// The folder and manager are built once and shared by the cases, which apply presets to their own
// requests and leave the table as it is.
class ApplyTest : public ::testing::TestWithParam<ApplyCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    // Writes a preset with the one level that Q("p720") describes. The extra text follows the
    // level, so it must start with a top-level key.
    auto file = [](const std::string& name, const std::string& body) {
      testing::WriteFile(dir_->path() / (name + ".yaml"),
                         "name: " + name + "\nquality:\n  - name: p720\n    width: 1280\n    height: 720\n"
                         "    VideoBitrate: 2500k\n    AudioBitrate: 128k\n" + body);
    };
    file("hls-web", "format: hls\nmetadata:\n  preset: hls-web\n  optimized_for: web\n");
    file("dash-web", "format: dash\n");
    // Has its own streaming section although the format is mp4. It turns DASH off and leaves the
    // HLS version at 0, to show that neither of these overrides a request.
    file("tuned", "format: mp4\nstreaming:\n  enable_hls: true\n  enable_dash: false\n  segment_time: 6\n"
                  "  playlist_type: vod\n  hls_version: 0\n");
    file("loud", "format: HLS\n");
    // Gives media_type twice with different values, at the top level and inside metadata. The
    // expected result is "audio", so the top-level one counts.
    file("speech", "format: mp4\nmedia_type: audio\nmetadata:\n  media_type: video\n");
    // Comes after the files are written, since the folder is read while the manager is made.
    pm_ = MustLoad(dir_->path());
  }
  static void TearDownTestSuite() {
    // The manager is released before the folder it works on is removed.
    pm_.reset();
    dir_.reset();
  }
  // Static because the test framework makes a new fixture object for each case; ordinary members
  // would be lost between them.
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::shared_ptr<PresetManager> pm_;
};

TEST_P(ApplyTest, Case) {
  const auto& c = GetParam();
  // The parameter is const and ApplyPreset changes the request in place, so it works on a copy.
  models::TranscodeRequest r = c.in;
  auto st = pm_->ApplyPreset(c.preset, r);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_EQ(r.format, c.want.format);
  EXPECT_EQ(r.quality, c.want.quality);
  EXPECT_EQ(r.streaming, c.want.streaming);
  EXPECT_EQ(r.metadata, c.want.metadata);
}

// With a preset streaming section, switches combine and non-empty values win: request (off, on, 2,
// event, 5) and tuned (on, off, 6, vod, 0) give (on, on, 6, vod, 5). Without one, the preset's
// format turns on its own switch, but not if HLS or DASH is already on, and a missing segment time
// becomes 10. This follows the preset's format even when the request asked for mp4. The match is
// exact, so "HLS" in capitals adds no streaming. Metadata keys from the request win, except
// media_type.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyTest,
    ::testing::Values(
        ApplyCase{"empty_request_takes_everything", "hls-web", Req(),
                  Req("hls", {Q("p720")}, S(true, false, 10), kHlsMeta)},
        ApplyCase{"given_ladder_and_format_win", "hls-web", Req("mp4", {Q("mine")}),
                  Req("mp4", {Q("mine")}, S(true, false, 10), kHlsMeta)},
        ApplyCase{"dash_already_on_keeps_hls_off", "hls-web", Req("", {}, S(false, true, 4)),
                  Req("hls", {Q("p720")}, S(false, true, 4), kHlsMeta)},
        ApplyCase{"neither_switch_on", "hls-web", Req("", {}, S(false, false)),
                  Req("hls", {Q("p720")}, S(true, false, 10), kHlsMeta)},
        ApplyCase{"neither_switch_on_keeps_segment_time", "hls-web", Req("", {}, S(false, false, 4)),
                  Req("hls", {Q("p720")}, S(true, false, 4), kHlsMeta)},
        ApplyCase{"request_metadata_wins", "hls-web", Req("", {}, std::nullopt, {{"preset", "mine"}}),
                  Req("hls", {Q("p720")}, S(true, false, 10), {{"optimized_for", "web"}, {"preset", "mine"}})},
        ApplyCase{"dash_preset", "dash-web", Req(), Req("dash", {Q("p720")}, S(false, true, 10))},
        ApplyCase{"preset_streaming_wins_but_never_switches_off", "tuned",
                  Req("", {}, S(false, true, 2, "event", 5)), Req("mp4", {Q("p720")}, S(true, true, 6, "vod", 5))},
        ApplyCase{"preset_streaming_created_when_absent", "tuned", Req(),
                  Req("mp4", {Q("p720")}, S(true, false, 6, "vod", 0))},
        ApplyCase{"format_spelled_upper_adds_nothing", "loud", Req(), Req("HLS", {Q("p720")})},
        ApplyCase{"media_type_from_preset_wins", "speech",
                  Req("", {}, std::nullopt, {{"media_type", "other"}, {"title", "t"}}),
                  Req("mp4", {Q("p720")}, std::nullopt, {{"media_type", "audio"}, {"title", "t"}})}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.label); });

TEST_F(ApplyTest, MissingPresetLeavesRequestUnchanged) {
  models::TranscodeRequest r = Req("", {}, std::nullopt, {{"title", "t"}});
  // Nothing may be filled in before the lookup succeeds, so the checks below go through the
  // request field by field.
  auto st = pm_->ApplyPreset("good", r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), "preset 'good' not found");
  EXPECT_TRUE(st.error().IsNotFound());
  EXPECT_EQ(r.format, "");
  EXPECT_TRUE(r.quality.empty());
  EXPECT_FALSE(r.streaming.has_value());
  EXPECT_EQ(r.metadata.size(), 1u);
}

// --- Concurrency -----------------------------------------------------------

TEST(PresetConcurrencyTest, ReadersSeeWholePresetsWhileAWriterChangesThem) {
  TempDir tmp;
  auto pm = MustLoad(tmp.path());
  // Sets up the rule before any reader starts: description "1" and a ladder of one level.
  ASSERT_TRUE(pm->CreatePreset(WebHd("1")).has_value());

  // Both are atomic because the readers and the main thread use them at the same time. Mismatches
  // are counted here and judged once, after the readers have ended.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (auto p = pm->GetPreset("web-hd")) {
          // Every write keeps the ladder size equal to the description.
          if (std::to_string(p->quality.size()) != p->description) torn++;
        }
        // A new request on each pass, so that the preset's ladder is copied in again while the
        // writer is busy.
        models::TranscodeRequest r;
        (void)pm->ApplyPreset("web-hd", r);
        (void)pm->ListPresetSummaries();
      }
    });
  }
  // n % 3 + 1 runs through 2, 3, 1 and so on, so consecutive writes differ in ladder size. A
  // reader that mixed two versions would see a count that does not match the description.
  for (int n = 1; n <= 10; ++n) {
    Preset p = WebHd(std::to_string(n % 3 + 1));
    // WebHd has one level, so this adds copies of it up to the wanted size; for n = 2 there are
    // three. The copies share a name until the next line numbers them q0, q1, q2.
    p.quality.resize(n % 3 + 1, p.quality[0]);
    for (size_t k = 0; k < p.quality.size(); ++k) p.quality[k].name = "q" + std::to_string(k);
    ASSERT_TRUE(pm->UpdatePreset("web-hd", p).has_value());
    // Adding and removing another preset changes the table itself while readers look things up in
    // it, not just the contents of one entry.
    Preset extra = WebHd();
    extra.name = "extra";
    ASSERT_TRUE(pm->CreatePreset(extra).has_value());
    ASSERT_TRUE(pm->DeletePreset("extra").has_value());
  }
  stop = true;
  // Destroying the threads joins them. The flag has to be set first, because the reader loops
  // watch nothing else and the join would wait forever.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tidemill::presets
