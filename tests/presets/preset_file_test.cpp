/*
 * Pins the YAML form of a preset in both directions: the exact text PresetToYaml produces, and
 * what PresetFromYaml accepts, fills in or refuses. Writing tests mostly compare whole documents,
 * so key order, indentation and quoting count as part of the format, and several read the text
 * back to show that nothing was lost. Reading tests feed hand-written text and check the resulting
 * fields or the start of the error message. Both functions return either a value or an error, and
 * the wording of what() is tested too. Everything passes through strings; no test here touches the
 * disk.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "presets/preset_file.h"
#include "sample_presets.h"

namespace tidemill::presets {
namespace {

// WebHd with an audio-only level, metadata and streaming settings.
Preset Sample() {
  Preset p = WebHd();
  models::QualityProfile audio;
  audio.name = "audio";
  audio.video_bitrate = "0k";
  audio.audio_bitrate = "64k";
  // Sample rate and channel count are set on this level alone. The expected text therefore shows
  // both outcomes: the 720p level, where they are zero, has no such keys, while this level has
  // them.
  audio.sample_rate = 22050;
  audio.channels = 1;
  p.quality.push_back(audio);
  // Metadata values are text, so "true" has to be written in quotes or it would read as a flag.
  // "web-hd" has no other reading and stays plain.
  p.metadata = {{"adaptive", "true"}, {"preset", "web-hd"}};
  // The members not named here stay zero or empty, yet the expected text lists them, because a
  // streaming section is written whole once it is present.
  p.streaming = models::StreamingConfig{.enable_hls = true, .segment_time = 6};
  return p;
}

TEST(PresetFileTest, WritesFileForm) {
  auto text = PresetToYaml(Sample());
  ASSERT_TRUE(text.has_value()) << text.error().what();
  // Width and height are written even when zero, unlike sample_rate and channels. The bitrate keys
  // are spelled with capitals, which is the spelling the reader looks for.
  EXPECT_EQ(*text,
            "name: web-hd\n"
            "description: Web HD\n"
            "quality:\n"
            "    - name: 720p\n"
            "      width: 1280\n"
            "      height: 720\n"
            "      VideoBitrate: 2500k\n"
            "      AudioBitrate: 128k\n"
            "    - name: audio\n"
            "      width: 0\n"
            "      height: 0\n"
            "      VideoBitrate: 0k\n"
            "      AudioBitrate: 64k\n"
            "      sample_rate: 22050\n"
            "      channels: 1\n"
            "format: hls\n"
            "metadata:\n"
            "    adaptive: \"true\"\n"
            "    preset: web-hd\n"
            "streaming:\n"
            "    enable_hls: true\n"
            "    enable_dash: false\n"
            "    segment_time: 6\n"
            "    playlist_type: \"\"\n"
            "    hls_version: 0\n");
  auto back = PresetFromYaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().what();
  // Compares with a fresh Sample() rather than with the text, so a field that the writer dropped
  // and the reader left at zero would show up here.
  EXPECT_EQ(*back, Sample());
}

TEST(PresetFileTest, EmptyFieldsOfTheFileForm) {
  Preset p;
  p.name = "bare";
  auto text = PresetToYaml(p);
  ASSERT_TRUE(text.has_value());
  // Description, quality and format appear even when empty, the list as [] and the texts as "".
  // Metadata and streaming are left out altogether when there is nothing in them.
  EXPECT_EQ(*text, "name: bare\ndescription: \"\"\nquality: []\nformat: \"\"\n");

  p.streaming = models::StreamingConfig{};  // present but all zero: still written whole
  EXPECT_EQ(*PresetToYaml(p),
            "name: bare\ndescription: \"\"\nquality: []\nformat: \"\"\nstreaming:\n    enable_hls: false\n"
            "    enable_dash: false\n    segment_time: 0\n    playlist_type: \"\"\n    hls_version: 0\n");
}

// How a text value is written, and that it reads back unchanged.
struct ScalarCase {
  // The value as held in memory, and what must come back after reading.
  std::string text;
  std::string written;  // everything after "description: "
};

class ScalarFormTest : public ::testing::TestWithParam<ScalarCase> {};

// Only the description varies from case to case. A known line follows it, so a value that
// swallowed or lost a line break would shift "quality: []" and fail the whole-text comparison.
TEST_P(ScalarFormTest, WritesAndReadsBack) {
  const ScalarCase& c = GetParam();
  Preset p;
  p.name = "x";
  p.description = c.text;
  p.format = "mp4";
  auto text = PresetToYaml(p);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "name: x\ndescription: " + c.written + "\nquality: []\nformat: mp4\n");
  auto back = PresetFromYaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().what() << "\n" << *text;
  EXPECT_EQ(back->description, c.text) << *text;
}

// In a literal block the chomping sign tells how many final breaks belong to the text: "-" none,
// no sign one, "+" all of them. For "one\n\n" the table holds "|+\n    one\n" and the test adds
// the break before "quality:", which makes the two. A digit as in "|4-" states the indentation,
// needed when the text starts with a space or a break and the reader could not measure it. In
// single quotes a quote is doubled, so 'q' becomes '''q'''.
INSTANTIATE_TEST_SUITE_P(
    PresetFile, ScalarFormTest,
    ::testing::Values(
        // Plain when it reads back as the same text.
        ScalarCase{"good", "good"}, ScalarCase{"720p", "720p"}, ScalarCase{"v1.2.3", "v1.2.3"},
        ScalarCase{"-x", "-x"}, ScalarCase{"a#b", "a#b"}, ScalarCase{"a:b", "a:b"}, ScalarCase{"?x", "?x"},
        ScalarCase{"it's", "it's"}, ScalarCase{"a\\b", "a\\b"}, ScalarCase{"é", "é"},
        ScalarCase{"a\u00A0b", "a\u00A0b"},
        ScalarCase{"2001-02-30", "2001-02-30"},  // no such day
        ScalarCase{"1e400", "1e400"},            // too large for a number
        // Double-quoted when plain it would read as a null, flag, number or time.
        ScalarCase{"", "\"\""}, ScalarCase{"true", "\"true\""}, ScalarCase{"False", "\"False\""},
        ScalarCase{"yes", "\"yes\""}, ScalarCase{"No", "\"No\""}, ScalarCase{"on", "\"on\""},
        ScalarCase{"OFF", "\"OFF\""}, ScalarCase{"y", "\"y\""}, ScalarCase{"n", "\"n\""},
        ScalarCase{"null", "\"null\""}, ScalarCase{"~", "\"~\""}, ScalarCase{"123", "\"123\""},
        ScalarCase{"-5", "\"-5\""}, ScalarCase{"+7", "\"+7\""}, ScalarCase{"1.5", "\"1.5\""},
        ScalarCase{"0x1F", "\"0x1F\""}, ScalarCase{"1e3", "\"1e3\""}, ScalarCase{"0o17", "\"0o17\""},
        ScalarCase{"0b101", "\"0b101\""}, ScalarCase{"1_000", "\"1_000\""}, ScalarCase{".5", "\".5\""},
        ScalarCase{".inf", "\".inf\""}, ScalarCase{"1:20", "\"1:20\""}, ScalarCase{"2001-01-01", "\"2001-01-01\""},
        ScalarCase{"2001-01-01T10:00:00Z", "\"2001-01-01T10:00:00Z\""},
        // Single-quoted when it starts with an indicator, holds ": " or " #",
        // or has a space at either end.
        ScalarCase{" lead", "' lead'"}, ScalarCase{"trail ", "'trail '"}, ScalarCase{"- x", "'- x'"},
        ScalarCase{"? x", "'? x'"}, ScalarCase{"#x", "'#x'"}, ScalarCase{"a #b", "'a #b'"},
        ScalarCase{"a: b", "'a: b'"}, ScalarCase{"key:", "'key:'"}, ScalarCase{"@x", "'@x'"},
        ScalarCase{"`x", "'`x'"}, ScalarCase{"%x", "'%x'"}, ScalarCase{"&x", "'&x'"}, ScalarCase{"*x", "'*x'"},
        ScalarCase{"!x", "'!x'"}, ScalarCase{"|x", "'|x'"}, ScalarCase{">x", "'>x'"}, ScalarCase{"[x]", "'[x]'"},
        ScalarCase{"{x}", "'{x}'"}, ScalarCase{",x", "',x'"}, ScalarCase{"'q'", "'''q'''"},
        ScalarCase{"\"q\"", "'\"q\"'"}, ScalarCase{"---", "'---'"}, ScalarCase{"...", "'...'"},
        // Double-quoted with escapes for control and non-BMP characters.
        ScalarCase{"a\tb", "\"a\\tb\""}, ScalarCase{"\x1B", "\"\\e\""}, ScalarCase{std::string(1, '\0'), "\"\\0\""},
        ScalarCase{"\x7F", "\"\\x7F\""}, ScalarCase{"😀", "\"\\U0001F600\""}, ScalarCase{"a\u0085b", "\"a\\Nb\""},
        ScalarCase{"\u00A0\t", "\"\u00A0\\t\""}, ScalarCase{"\uFEFFab", "\"\\uFEFF\\x61\\x62\""},
        ScalarCase{"trailing space \nx", "\"trailing space \\nx\""},
        // Line breaks: a literal block whose chomping marks the final breaks.
        ScalarCase{"one\ntwo", "|-\n    one\n    two"}, ScalarCase{"one\n", "|\n    one"},
        ScalarCase{"one\n\n", "|+\n    one\n"}, ScalarCase{" indented\nx", "|4-\n     indented\n    x"},
        ScalarCase{"tab\there\nx", "|-\n    tab\there\n    x"},
        // A leading line break gets a line of its own so that it survives.
        ScalarCase{"\nlead", "|4-\n\n    lead"}, ScalarCase{"\n", "|4+\n"},
        // U+2028 is escaped rather than followed by indentation.
        ScalarCase{"a\u2028b", "\"a\\Lb\""}));

TEST(PresetFileTest, InvalidUtf8IsReplaced) {
  Preset p;
  p.name = "x";
  // The literal is split because a hex escape takes in all hex digits that follow; unsplit, the
  // "b" would become part of the escape.
  p.description = "a\xFF" "b";
  p.format = "mp4";
  // The one bad byte turns into U+FFFD and the write still succeeds. Such a text does not read
  // back as the original bytes, so there is no round trip here.
  EXPECT_EQ(*PresetToYaml(p), "name: x\ndescription: a\uFFFDb\nquality: []\nformat: mp4\n");
}

TEST(PresetFileTest, MetadataKeysOrderAndForms) {
  Preset p;
  p.name = "keys";
  p.format = "mp4";
  // 129 characters is long enough for the writer to switch to the explicit "? key" form, which the
  // expected text below shows.
  const std::string long_key(129, 'k');
  // The keys are chosen so that plain byte order would fail. By bytes "a10" comes before "a9", but
  // the file has a9 first because 9 is less than 10. "a1b" and "a01" both hold the number 1, and
  // "ab" follows all of them because a digit sorts before a letter.
  p.metadata = {{"b", "1"},   {"a10", "2"}, {"a9", "3"},   {"A", "4"},         {"_x", "5"},        {"a_b", "6"},
                {"ab", "7"},  {"a1b", "8"}, {"a01", "9"},  {"", "e"},          {"a: b", "c"},      {long_key, "long"},
                {"two\nlines", "x"}};
  auto text = PresetToYaml(p);
  ASSERT_TRUE(text.has_value());
  // Digit runs compare as numbers and a non-letter sorts before a letter;
  // long and multi-line keys are written as explicit keys.
  EXPECT_EQ(*text,
            "name: keys\n"
            "description: \"\"\n"
            "quality: []\n"
            "format: mp4\n"
            "metadata:\n"
            "    \"\": e\n"
            "    _x: \"5\"\n"
            "    A: \"4\"\n"
            "    'a: b': c\n"
            "    a_b: \"6\"\n"
            "    a1b: \"8\"\n"
            "    a01: \"9\"\n"
            "    a9: \"3\"\n"
            "    a10: \"2\"\n"
            "    ab: \"7\"\n"
            "    b: \"1\"\n"
            "    ? " +
                long_key +
                "\n"
                "    : long\n"
                "    ? |-\n"
                "        two\n"
                "        lines\n"
                "    : x\n");
  // Reading back shows that quoted, explicit and multi-line keys return to the same text, and that
  // values such as "5" stay text.
  auto back = PresetFromYaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(back->metadata, p.metadata);
}

TEST(PresetFileTest, BlockTextInsideALevelReadsBack) {
  Preset p = Sample();
  // The leading space forces a stated indentation and the break forces a block. The level's keys
  // stand at column 6 and the header says 2, so block text starts at column 8; " 128k" brings its
  // own space and ends up behind nine spaces.
  p.quality[0].audio_bitrate = " 128k\nnote";
  auto text = PresetToYaml(p);
  ASSERT_TRUE(text.has_value());
  // The indentation stated in the header counts from the level's keys.
  EXPECT_NE(text->find("      AudioBitrate: |2-\n         128k\n        note\n    - name: audio\n"), std::string::npos)
      << *text;
  auto back = PresetFromYaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().what() << "\n" << *text;
  EXPECT_EQ(*back, p);
}

TEST(PresetFileTest, ReadsOnlyCapitalBitrateKeys) {
  // The lower-case spellings are treated like the key "unknown": they are skipped without an error
  // and the fields stay empty.
  auto p = PresetFromYaml(
      "name: a\n"
      "quality:\n"
      "  - name: 720p\n"
      "    video_bitrate: 2500k\n"
      "    audio_bitrate: 128k\n"
      "  - name: 1080p\n"
      "    VideoBitrate: 5000k\n"
      "    AudioBitrate: 192k\n"
      "unknown: {x: 1}\n");
  ASSERT_TRUE(p.has_value()) << p.error().what();
  ASSERT_EQ(p->quality.size(), 2u);
  EXPECT_EQ(p->quality[0].video_bitrate, "");
  EXPECT_EQ(p->quality[0].audio_bitrate, "");
  EXPECT_EQ(p->quality[1].video_bitrate, "5000k");
  EXPECT_EQ(p->quality[1].audio_bitrate, "192k");
  // A section that is missing stays unset, which differs from one that is present with all values
  // zero.
  EXPECT_FALSE(p->streaming.has_value());
}

TEST(PresetFileTest, EmptyAndNullGiveZeroValues) {
  // Four ways to say nothing: no text at all, a comment alone, a null document, and null values
  // under known keys. A null streaming section counts as absent, not as an empty one.
  for (const char* text : {"", "# nothing\n", "~\n", "name: ~\nquality:\nstreaming: null\n"}) {
    auto p = PresetFromYaml(text);
    ASSERT_TRUE(p.has_value()) << text << ": " << p.error().what();
    EXPECT_EQ(*p, Preset{}) << text;
  }
}

TEST(PresetFileTest, RefusesBadInput) {
  struct Case {
    const char* text;
    // The start of the expected message. The first case stops after "YAML line " so that the rest
    // of the syntax error is not pinned.
    const char* error;
  };
  // Lines count from 1 and byte offsets from 0. "name: " is six bytes long, so a bad byte straight
  // after it is at offset 6, and the control character after "name: a" is at offset 7.
  const Case cases[] = {
      {"name: [a\n", "YAML line "},
      {"- a\n- b\n", "YAML line 1: expected a Preset mapping, got a list"},
      {"name: a\nquality:\n  - name: x\n    width: wide\n", "YAML line 4: expected an integer, got `wide`"},
      {"quality: 3\n", "YAML line 1: expected a list, got `3`"},
      {"streaming:\n  enable_hls: maybe\n", "YAML line 2: expected true or false, got `maybe`"},
      {"metadata: [a]\n", "YAML line 1: expected a mapping, got a list"},
      // A key twice in one mapping makes the document invalid.
      {"name: a\nformat: mp4\nname: b\n", "YAML line 3: key \"name\" given twice (first at line 1)"},
      {"name: a\nquality:\n  - name: x\n    width: 1\n    width: 2\n",
       "YAML line 5: key \"width\" given twice (first at line 4)"},
      {"metadata:\n  k: a\n  'k': b\n", "YAML line 3: key \"k\" given twice (first at line 2)"},
      {"streaming: {enable_hls: true, enable_hls: false}\n",
       "YAML line 1: key \"enable_hls\" given twice (first at line 1)"},
      {"name: a\nextra: 1\nextra: 2\n", "YAML line 3: key \"extra\" given twice (first at line 2)"},
      // Text that is no YAML at all is named by its first bad byte.
      {"name: \x80", "YAML text is not UTF-8: at offset 6, byte 0x80 starts no character"},
      {"name: \xc3(", "YAML text is not UTF-8: at offset 6, the character is malformed"},
      {"name: \xc0\xaf", "YAML text is not UTF-8: at offset 6, the character is written in an overlong form"},
      {"name: a\x01", "YAML text holds the control character U+0001 at offset 7"},
  };
  for (const auto& c : cases) {
    auto p = PresetFromYaml(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_TRUE(p.error().what().starts_with(c.error)) << c.text << " -> " << p.error().what();
  }
}

// Contrast with the case above where "extra" itself is given twice: that is refused although
// nobody reads the key, since it stands in a mapping that is read.
TEST(PresetFileTest, KeysOfUnreadValuesAreNotChecked) {
  // Keys inside a value that is not read are not looked at.
  auto p = PresetFromYaml("name: a\nextra: {x: 1, x: 2}\n");
  ASSERT_TRUE(p.has_value()) << p.error().what();
  EXPECT_EQ(p->name, "a");
}

// Reads `yaml` and checks `field` of the result against `want`; without a
// `want` the read must fail.
template <class T, class Field>
void ExpectRead(const std::string& yaml, const std::optional<T>& want, Field field) {
  auto p = PresetFromYaml(yaml);
  if (!want) {
    EXPECT_FALSE(p.has_value()) << yaml;
    return;
  }
  // A failed ASSERT leaves this helper and not the calling test, so the remaining rows of the
  // table still run.
  ASSERT_TRUE(p.has_value()) << yaml << ": " << p.error().what();
  EXPECT_EQ(field(*p), *want) << yaml;
}

// How a plain or quoted scalar reads into a number or a flag.
TEST(PresetFileTest, NumberAndFlagForms) {
  // Several spellings give 1280: 0x500 is 5 * 256, and 02400 is octal for 1024 + 256. "08" cannot
  // be octal and reads as decimal 8. Fractions are cut toward zero, so 1280.9 gives 1280 and -1.5
  // gives -1. One past either the largest value or a finite number is an error, not a wrapped
  // result, and quoted digits are text.
  const std::pair<const char*, std::optional<int64_t>> ints[] = {
      {"1280", 1280},      {"+1280", 1280},       {"-1", -1},           {"1_280", 1280},
      {"0x500", 1280},     {"0X500", 1280},       {"0o2400", 1280},     {"02400", 1280},
      {"0b10100000000", 1280}, {"1280.0", 1280},  {"1280.9", 1280},     {"1.28e3", 1280},
      {"-1.5", -1},        {".5", 0},             {"08", 8},            {"~", 0},
      {"9223372036854775807", INT64_MAX},         {"-9223372036854775808", INT64_MIN},
      {"\"1280\"", std::nullopt}, {"'1280'", std::nullopt}, {"!!str 1280", std::nullopt},
      {"9223372036854775808", std::nullopt},      {"1e400", std::nullopt}, {".inf", std::nullopt},
      {"0x", std::nullopt}, {"wide", std::nullopt}, {"true", std::nullopt}, {"2024-05-01", std::nullopt},
  };
  for (const auto& [written, want] : ints) {
    ExpectRead(std::string("quality:\n  - width: ") + written + "\n", want,
               [](const Preset& p) { return p.quality.at(0).width; });
  }

  // The yes/no/on/off words count even in quotes, while a quoted "true" is refused. Letter case
  // matters: "TRUE" is a flag, "tRUE" is not.
  const std::pair<const char*, std::optional<bool>> flags[] = {
      {"true", true},  {"True", true},   {"TRUE", true}, {"false", false}, {"FALSE", false},
      {"yes", true},   {"Y", true},      {"on", true},   {"\"yes\"", true}, {"Off", false},
      {"n", false},    {"'no'", false},  {"~", false},
      {"\"true\"", std::nullopt},        {"tRUE", std::nullopt}, {"1", std::nullopt}, {"maybe", std::nullopt},
  };
  for (const auto& [written, want] : flags) {
    ExpectRead(std::string("streaming:\n  enable_dash: ") + written + "\n", want,
               [](const Preset& p) { return p.streaming.value().enable_dash; });
  }
}

TEST(PresetFileTest, DeepNestingFailsCleanly) {
  // 20000 open brackets would take a parser that recurses without limit very deep. The call has to
  // come back with an error instead of ending the process.
  std::string text = "name: " + std::string(20000, '[');
  EXPECT_FALSE(PresetFromYaml(text).has_value());
}

}  // namespace
}  // namespace tidemill::presets
