/*
 * Checks how presets and their quality levels are validated, parsed and filtered, through tables
 * of inputs and expected results. The main table starts each row from the same accepted preset,
 * applies the row's change, lets ValidatePreset work on it in place, then compares the exact error
 * text or looks at the normalised preset. Error texts are compared in full, so rewording a message
 * means changing its rows here. The remaining tests call the helpers for level names directly,
 * with levels built by Level() from sample_presets.h.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets/preset.h"
#include "sample_presets.h"

namespace tidemill::presets {
namespace {

using models::QualityProfile;

// The accepted starting point for the table. It has two levels so that rows can spoil the second
// one or make it collide with the first, and it leaves metadata unset so that a row can see what
// validation fills in. Level() supplies the audio bitrate that validation asks for.
Preset Valid() {
  Preset p;
  p.name = "web-hd";
  p.format = "hls";
  p.quality = {Level("720p", 1280, 720), Level("1080p", 1920, 1080)};
  return p;
}

// One row of the table. The label becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct ValidateCase {
  const char* label;
  std::function<void(Preset&)> change;
  std::string error;  // empty: accepted
  // Runs whichever way validation went, after the error has been compared. Rows without a closer
  // look leave it null, which the test body treats as nothing to run.
  std::function<void(const Preset&)> check = nullptr;
};

class ValidatePresetTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidatePresetTest, Case) {
  const auto& c = GetParam();
  Preset p = Valid();
  c.change(p);
  // Takes a pointer because validation also normalises: it trims names, lowercases the format and
  // fills metadata. The checks that follow therefore see the changed preset, not the row's input.
  auto st = ValidatePreset(&p);
  if (c.error.empty()) {
    ASSERT_TRUE(st.has_value()) << st.error().what();
  } else {
    // Must stop the test here, because error() may only be read when there is no value.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().what(), c.error);
  }
  if (c.check) c.check(p);
}

// Boundary rows fix the limits: "9" plus 63 hyphens makes 64 characters and passes, so a digit may
// lead and hyphens may end a name, while 65 letters fail. The duplicate row reports the later
// level's spelling, 720P. In the line break row the expected text is a raw string, so the message
// must show the break as a backslash and an n, not as a real new line.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidatePresetTest,
    ::testing::Values(
        ValidateCase{"valid_fills_metadata_preset", [](Preset&) {}, "",
                     [](const Preset& p) {
                       // Comparing the whole map also proves that no media_type key is written
                       // when the preset names no media type.
                       EXPECT_EQ(p.metadata, (std::map<std::string, std::string>{{"preset", "web-hd"}}));
                     }},
        ValidateCase{"empty_name", [](Preset& p) { p.name = ""; }, "preset name is required"},
        ValidateCase{"blank_name", [](Preset& p) { p.name = " \t "; }, "preset name is required"},
        ValidateCase{"name_with_capitals_and_blank", [](Preset& p) { p.name = "Web HD"; },
                     "preset name must be lowercase letters, numbers, and hyphens"},
        ValidateCase{"name_starting_with_hyphen", [](Preset& p) { p.name = "-web"; },
                     "preset name must be lowercase letters, numbers, and hyphens"},
        ValidateCase{"name_65_chars", [](Preset& p) { p.name = std::string(65, 'a'); },
                     "preset name must be lowercase letters, numbers, and hyphens"},
        ValidateCase{"name_64_chars", [](Preset& p) { p.name = "9" + std::string(63, '-'); }, ""},
        ValidateCase{"name_trimmed", [](Preset& p) { p.name = " web-hd "; }, "",
                     [](const Preset& p) {
                       // Trimming has to come before the character check, since the outer blanks
                       // would otherwise be refused, and before metadata is filled, since that
                       // copies the trimmed name.
                       EXPECT_EQ(p.name, "web-hd");
                       EXPECT_EQ(p.metadata.at("preset"), "web-hd");
                     }},
        ValidateCase{"name_checked_before_format", [](Preset& p) { p.name = "Web HD"; p.format = "mkv"; },
                     "preset name must be lowercase letters, numbers, and hyphens"},
        ValidateCase{"format_normalised", [](Preset& p) { p.format = " HLS "; }, "",
                     [](const Preset& p) { EXPECT_EQ(p.format, "hls"); }},
        ValidateCase{"format_mkv", [](Preset& p) { p.format = "mkv"; }, "format must be mp4, hls, or dash"},
        ValidateCase{"format_empty", [](Preset& p) { p.format = ""; }, "format must be mp4, hls, or dash"},
        ValidateCase{"no_levels", [](Preset& p) { p.quality.clear(); }, "at least one quality level is required"},
        ValidateCase{"level_name_blank", [](Preset& p) { p.quality[1].name = "  "; },
                     "quality level 2 name is required"},
        ValidateCase{"level_name_trimmed", [](Preset& p) { p.quality[0].name = " 720p\t"; }, "",
                     [](const Preset& p) { EXPECT_EQ(p.quality[0].name, "720p"); }},
        ValidateCase{"duplicate_level_ignoring_case", [](Preset& p) { p.quality[1].name = "720P"; },
                     "duplicate quality name: 720P"},
        ValidateCase{"level_without_width", [](Preset& p) { p.quality[0].width = 0; },
                     "quality 720p requires width and height"},
        ValidateCase{"level_with_negative_height", [](Preset& p) { p.quality[1].height = -1; },
                     "quality 1080p requires width and height"},
        ValidateCase{"level_blank_audio_bitrate", [](Preset& p) { p.quality[0].audio_bitrate = "  "; },
                     "quality 720p requires an audio bitrate"},
        ValidateCase{"video_bitrate_not_checked", [](Preset& p) { p.quality[0].video_bitrate = ""; }, ""},
        ValidateCase{"audio_preset_without_picture",
                     [](Preset& p) {
                       // The capital A matters: levels of 0 by 0 pass only for audio, so this row
                       // shows that the media type is compared without regard to case.
                       p.media_type = "Audio";
                       p.quality = {Level("high", 0, 0), Level("low", 0, 0, "64k")};
                     },
                     "",
                     [](const Preset& p) {
                       // The media type is copied as given, still with its capital, although the
                       // comparison ignores case.
                       EXPECT_EQ(p.metadata, (std::map<std::string, std::string>{{"media_type", "Audio"},
                                                                                 {"preset", "web-hd"}}));
                     }},
        ValidateCase{"given_metadata_preset_kept", [](Preset& p) { p.metadata = {{"preset", "mine"}}; }, "",
                     [](const Preset& p) { EXPECT_EQ(p.metadata.at("preset"), "mine"); }},
        ValidateCase{"empty_metadata_preset_replaced", [](Preset& p) { p.metadata = {{"preset", ""}}; }, "",
                     [](const Preset& p) { EXPECT_EQ(p.metadata.at("preset"), "web-hd"); }},
        ValidateCase{"media_type_replaces_metadata", [](Preset& p) {
                       // The preset's own media type wins over the one in metadata. The "preset"
                       // key works the other way round: a non-empty value already there is kept.
                       p.media_type = "video";
                       p.metadata = {{"media_type", "audio"}};
                     },
                     "", [](const Preset& p) { EXPECT_EQ(p.metadata.at("media_type"), "video"); }},
        // Level names become folder and file names: anything beyond letters,
        // digits, '-' and '_' is refused.
        ValidateCase{"level_name_path", [](Preset& p) { p.quality[0].name = "../x"; },
                     R"(quality name "../x" must be 1 to 64 letters, numbers, hyphens, or underscores)"},
        ValidateCase{"level_name_inner_blank", [](Preset& p) { p.quality[0].name = "7 20p"; },
                     R"(quality name "7 20p" must be 1 to 64 letters, numbers, hyphens, or underscores)"},
        ValidateCase{"level_name_line_break", [](Preset& p) { p.quality[1].name = "a\nb"; },
                     R"(quality name "a\nb" must be 1 to 64 letters, numbers, hyphens, or underscores)"},
        ValidateCase{"level_name_65_chars", [](Preset& p) { p.quality[1].name = std::string(65, 'x'); },
                     "quality name \"" + std::string(65, 'x') +
                         "\" must be 1 to 64 letters, numbers, hyphens, or underscores"},
        ValidateCase{"level_name_underscore", [](Preset& p) { p.quality[1].name = "hd_1080-b"; }, ""}),
    [](const ::testing::TestParamInfo<ValidateCase>& info) { return std::string(info.param.label); });

// A plain TEST can share the suite name because the instantiated rows are registered under
// "Table/ValidatePresetTest", so the two fixture classes don't mix in one suite.
TEST(ValidatePresetTest, NullPreset) {
  auto st = ValidatePreset(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), "preset is required");
}

TEST(ValidateQualityNamesTest, ChecksEveryLevel) {
  // No levels at all is fine here; it is ValidatePreset that insists on at least one.
  EXPECT_TRUE(ValidateQualityNames({}).has_value());
  EXPECT_TRUE(ValidateQualityNames({Level("720p", 1, 1), Level("4K", 1, 1)}).has_value());
  // The bad name comes second, so a check that stopped after the first level would be caught. An
  // empty name gets the general naming message here, whereas ValidatePreset reports a blank one by
  // its position.
  auto st = ValidateQualityNames({Level("720p", 1, 1), Level("", 1, 1)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), R"(quality name "" must be 1 to 64 letters, numbers, hyphens, or underscores)");
  EXPECT_FALSE(ValidateQualityNames({Level("x/y", 1, 1)}).has_value());
}

// Names are split at commas and trimmed, and empty pieces are dropped. Case and order stay as
// typed: " 720P , 4k,,1080p " gives 720P, 4k, 1080p, and lowercase matching is left to
// FilterQualities.
TEST(ParseQualityNamesTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {",, ,", {}},
      {"720p", {"720p"}},
      {" 720P , 4k,,1080p ", {"720P", "4k", "1080p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQualityNames(c.text), c.want) << "text: " << c.text;
}

TEST(FilterQualitiesTest, Table) {
  const std::vector<QualityProfile> ladder = {Level("540p", 960, 540), Level("720p", 1280, 720),
                                              Level("1080p", 1920, 1080), Level("4K", 3840, 2160)};
  // Reduces levels to their names, so that results can be compared and printed as plain strings.
  auto names_of = [](const std::vector<QualityProfile>& l) {
    std::vector<std::string> out;
    for (const auto& q : l) out.push_back(q.name);
    return out;
  };
  struct Case {
    std::vector<QualityProfile> ladder;
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  // Matching ignores case but returns the ladder's spelling, so "4k" yields "4K". Unknown names
  // are skipped: "8k" with "540P" leaves 540p, and "8k" alone leaves nothing rather than
  // everything. Only an empty list of names selects the full ladder.
  const Case cases[] = {
      {ladder, {"720P", "4k"}, {"720p", "4K"}},
      {ladder, {"4k", "720p"}, {"720p", "4K"}},  // ladder order, not the names' order
      {ladder, {"8k"}, {}},
      {ladder, {"8k", "540P"}, {"540p"}},
      {ladder, {}, {"540p", "720p", "1080p", "4K"}},
      {{}, {"720p"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(FilterQualities(c.ladder, c.names)), c.want)
        << "names: " << ::testing::PrintToString(c.names);
  }
}

}  // namespace
}  // namespace tidemill::presets
