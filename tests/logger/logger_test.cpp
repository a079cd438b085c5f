/*
 * Checks what the service, process and line loggers write and at which level they work. The format
 * tests point a logger at a shared string stream and compare the text it leaves there. The level
 * tests go through Init, which sets the level of the one process-wide logger, so each of them
 * calls Init before looking at that level.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

namespace tidemill::logger {
namespace {

TEST(ServiceLoggerTest, WritesKeyValueLinesQuotingOnlyWhenNeeded) {
  auto sink = std::make_shared<std::ostringstream>();
  auto log = ToStream(sink);
  log->info("Starting Tidemill server on port {}", "8080");
  log->warn("ok");
  // The quotes and the line break must come out escaped, so that one entry stays on one line.
  log->error("bad \"x\"\nnext");
  std::string out = sink->str();
  EXPECT_NE(out.find(" level=info msg=\"Starting Tidemill server on port 8080\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" level=warning msg=ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" level=error msg=\"bad \\\"x\\\"\\nnext\"\n"), std::string::npos) << out;
  // Searching backwards from position 0 can match only at the very start.
  EXPECT_EQ(out.rfind("time=\"", 0), 0u) << out;
}

TEST(ServiceLoggerTest, StaysAtInfoWhateverTheProcessLevel) {
  Init("debug");
  EXPECT_EQ(ProcessLogger()->level(), spdlog::level::debug);
  auto log = NewServiceLogger();
  EXPECT_FALSE(log->should_log(spdlog::level::debug));
  EXPECT_TRUE(log->should_log(spdlog::level::info));
}

TEST(ProcessLoggerTest, ParsesTheLevelWithoutRegardToCase) {
  struct Case {
    const char* text;
    spdlog::level::level_enum level;
  };
  // Unknown text falls back to info. Blanks are not trimmed, so " debug" counts as unknown.
  const Case cases[] = {
      {"PANIC", spdlog::level::critical}, {"fatal", spdlog::level::critical}, {"Error", spdlog::level::err},
      {"warn", spdlog::level::warn},      {"WARNING", spdlog::level::warn},   {"info", spdlog::level::info},
      {"Debug", spdlog::level::debug},    {"trace", spdlog::level::trace},    {"verbose", spdlog::level::info},
      {"", spdlog::level::info},         {" debug", spdlog::level::info},
  };
  for (const auto& tc : cases) {
    Init(tc.text);
    EXPECT_EQ(ProcessLogger()->level(), tc.level) << tc.text;
  }
}

TEST(LineLoggerTest, PrefixesTheLocalDateAndTime) {
  auto sink = std::make_shared<std::ostringstream>();
  auto log = LineLoggerToStream(sink);
  log->info("storage: {}", "x is not reachable");
  std::string out = sink->str();
  ASSERT_GT(out.size(), 19u) << out;
  // These are the digit positions of a 19-character stamp; the gaps at 4, 7, 10, 13 and 16 hold
  // the separators checked below.
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    EXPECT_TRUE(out[i] >= '0' && out[i] <= '9') << out;
  }
  EXPECT_EQ(out.substr(4, 1) + out.substr(7, 1) + out.substr(10, 1) + out.substr(13, 1) + out.substr(16, 1), "// ::");
  EXPECT_EQ(out.substr(19), " storage: x is not reachable\n");
}

}  // namespace
}  // namespace tidemill::logger
