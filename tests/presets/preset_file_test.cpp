#include <string>

#include <gtest/gtest.h>

#include "presets/preset_file.h"

namespace tidemill::presets {
namespace {

Preset Sample() {
  Preset p;
  p.name = "web-hd";
  p.description = "Web HD";
  models::QualityProfile hd;
  hd.name = "720p";
  hd.width = 1280;
  hd.height = 720;
  hd.video_bitrate = "2500k";
  hd.audio_bitrate = "128k";
  models::QualityProfile audio;
  audio.name = "audio";
  audio.video_bitrate = "0k";
  audio.audio_bitrate = "64k";
  audio.sample_rate = 22050;
  audio.channels = 1;
  p.quality = {hd, audio};
  p.format = "hls";
  p.metadata = {{"adaptive", "true"}, {"preset", "web-hd"}};
  p.streaming = models::StreamingConfig{.enable_hls = true, .segment_time = 6};
  return p;
}

TEST(PresetFileTest, WritesFileForm) {
  auto text = MarshalPresetYaml(Sample());
  ASSERT_TRUE(text.has_value()) << text.error().what();
  EXPECT_EQ(*text,
            "name: web-hd\n"
            "description: Web HD\n"
            "quality:\n"
            "    -   name: 720p\n"
            "        width: 1280\n"
            "        height: 720\n"
            "        VideoBitrate: 2500k\n"
            "        AudioBitrate: 128k\n"
            "    -   name: audio\n"
            "        width: 0\n"
            "        height: 0\n"
            "        VideoBitrate: 0k\n"
            "        AudioBitrate: 64k\n"
            "        sample_rate: 22050\n"
            "        channels: 1\n"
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
}

TEST(PresetFileTest, EmptyFieldsOfTheFileForm) {
  Preset p;
  p.name = "bare";
  auto text = MarshalPresetYaml(p);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "name: bare\ndescription: \"\"\nquality: []\nformat: \"\"\n");
}

TEST(PresetFileTest, RoundTripKeepsTextThatLooksLikeOtherTypes) {
  Preset p = Sample();
  p.description = "true";
  p.metadata = {{"count", "123"}, {"empty", ""}, {"null", "null"}, {"colon", "a: b"}, {"hash", "#x"},
                {"quote", "\"q\" 'r'"}, {"lines", "one\ntwo"}, {"float", "1e3"}, {"yes", "yes"}};
  auto text = MarshalPresetYaml(p);
  ASSERT_TRUE(text.has_value());
  auto back = UnmarshalPresetYaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().what() << "\n" << *text;
  EXPECT_EQ(*back, p) << *text;
}

TEST(PresetFileTest, ReadsOnlyCapitalBitrateKeys) {
  auto p = UnmarshalPresetYaml(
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
  EXPECT_FALSE(p->streaming.has_value());
}

TEST(PresetFileTest, EmptyAndNullGiveZeroValues) {
  for (const char* text : {"", "# nothing\n", "~\n", "name: ~\nquality:\nstreaming: null\n"}) {
    auto p = UnmarshalPresetYaml(text);
    ASSERT_TRUE(p.has_value()) << text << ": " << p.error().what();
    EXPECT_EQ(*p, Preset{}) << text;
  }
}

TEST(PresetFileTest, RefusesBadInput) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"name: [a\n", "yaml: line "},
      {"- a\n- b\n", "yaml: line 1: cannot unmarshal !!seq into Preset"},
      {"name: a\nquality:\n  - name: x\n    width: wide\n", "yaml: line 4: cannot unmarshal `wide` into int64"},
      {"quality: 3\n", "yaml: line 1: cannot unmarshal `3` into []QualityProfile"},
      {"streaming:\n  enable_hls: maybe\n", "yaml: line 2: cannot unmarshal `maybe` into bool"},
      {"metadata: [a]\n", "yaml: line 1: cannot unmarshal !!seq into map[string]string"},
  };
  for (const auto& c : cases) {
    auto p = UnmarshalPresetYaml(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_TRUE(p.error().what().starts_with(c.error)) << c.text << " -> " << p.error().what();
  }
}

TEST(PresetFileTest, DeepNestingFailsCleanly) {
  std::string text = "name: " + std::string(20000, '[');
  EXPECT_FALSE(UnmarshalPresetYaml(text).has_value());
}

}  // namespace
}  // namespace tidemill::presets
