/*
 * Checks how ffmpeg's output lines become percentages. ProgressReader takes one line at a time,
 * remembers the total duration, and divides later positions by it before calling the callback; a
 * position seen before any duration is dropped. parseProgress feeds it from a whole stream split
 * at CR or LF. The clock is passed in, so the limit on how often values are reported can be tested
 * without waiting.
 */
#include "ffmpeg/progress.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tidemill::ffmpeg {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// With a total of 60 s, 0.6 s of position is one percent, which keeps the expected values easy to
// work out.
constexpr const char* kMinute = "  Duration: 00:01:00.00, start: 0.000000, bitrate: 128 kb/s";

// Only the position varies; the frame count, fps and bitrate are fixed because the log test looks
// for them.
std::string Stats(const std::string& time) {
  return "frame=  750 fps=250 q=28.0 size=     256kB time=" + time + " bitrate=  69.9kbits/s speed=10x";
}

// One line at a time, each at its own clock reading (milliseconds).
struct Step {
  std::string line;
  int64_t at_ms;
};

struct ProgressCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<double> want;
};

TEST(ProgressReader, Table) {
  const int64_t t0 = 1'700'000'000'000;
  // After a reported value, the next passes if more than 200 ms have gone by, if it differs
  // enough, or if it is 100. From 50%, 30.12 s is 50.2% and is held back at 100 ms, while 30.18 s
  // is 50.3% and passes. A change of 0.1 passes at 201 ms but not at 200. The first usable
  // duration is kept: a zero one switches progress off for good, whereas N/A leaves room for a
  // later one.
  ProgressCase cases[] = {
      {"time= position", {{kMinute, t0}, {Stats("00:00:30.00"), t0}}, {50}},
      {"out_time_us position", {{kMinute, t0}, {"out_time_us=30000000", t0}}, {50}},
      {"position past the end", {{kMinute, t0}, {Stats("00:02:00.00"), t0}}, {100}},
      {"negative position", {{kMinute, t0}, {Stats("-00:00:00.02"), t0}}, {}},
      {"N/A position", {{kMinute, t0}, {Stats("N/A"), t0}}, {}},
      {"zero duration disables progress",
       {{"  Duration: 00:00:00.00, start: 0.000000", t0}, {"  Duration: 00:01:00.00", t0}, {Stats("00:00:30.00"), t0}},
       {}},
      {"no duration", {{Stats("00:00:30.00"), t0}}, {}},
      {"N/A duration, later duration counts",
       {{"  Duration: N/A, bitrate: N/A", t0}, {kMinute, t0}, {Stats("00:00:15.00"), t0}},
       {25}},
      {"first duration wins", {{kMinute, t0}, {"  Duration: 00:02:00.00", t0}, {Stats("00:00:30.00"), t0}}, {50}},
      {"hours and fractions",
       {{"Duration: 02:00:00.5", t0}, {Stats("01:00:00.25"), t0}},
       {(3600.25 / 7200.5) * 100}},
      {"within 200 ms: 0.2 apart is held back",
       {{kMinute, t0}, {Stats("00:00:30.00"), t0}, {Stats("00:00:30.12"), t0 + 100}},
       {50}},
      {"within 200 ms: 0.3 apart passes",
       {{kMinute, t0}, {Stats("00:00:30.00"), t0}, {Stats("00:00:30.18"), t0 + 100}},
       {50, 50.3}},
      {"after 200 ms any change passes",
       {{kMinute, t0}, {Stats("00:00:30.00"), t0}, {Stats("00:00:30.06"), t0 + 201}},
       {50, 50.1}},
      {"exactly 200 ms is not enough",
       {{kMinute, t0}, {Stats("00:00:30.00"), t0}, {Stats("00:00:30.06"), t0 + 200}},
       {50}},
      {"100 always passes",
       {{kMinute, t0}, {Stats("00:00:59.95"), t0}, {Stats("00:01:00.00"), t0 + 1}, {Stats("00:01:00.00"), t0 + 2}},
       {99.91666666666667, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> got;
    int64_t now = 0;
    // Both lambdas capture by reference, so the clock must be set before each line is fed in.
    ProgressReader reader([&](double p) { got.push_back(p); }, logger::Discard(), [&] { return now; });
    for (const auto& s : c.steps) {
      now = s.at_ms;
      reader.Line(s.line);
    }
    // The sizes must match before the loop below indexes the expected values.
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], DoubleNear(c.want[i], 1e-9));
  }
}

TEST(ProgressReader, CarriageReturnLinesEveryHalfSecond) {
  // ffmpeg ends its statistics lines with a bare CR, one every 0.5 s.
  std::string stream = std::string("Input #0, mov\n") + kMinute + "\n";
  // Ten positions 6 s apart give steps of 10%. The last is written as 00:01:00 because the seconds
  // field stops at 59.
  for (int s = 6; s <= 60; s += 6) {
    stream += Stats(s < 60 ? fmt::format("00:00:{:02d}.00", s) : "00:01:00.00") + "\r";
  }
  std::vector<double> got;
  int64_t now = 1'000'000;
  parseProgress(
      stream, [&](double p) { got.push_back(p); }, logger::Discard(), [&] { return now += 500; });
  EXPECT_THAT(got, ElementsAre(10, 20, 30, 40, 50, 60, 70, 80, 90, 100));
}

// A null callback is allowed and logging still works. The out_time_us line is at 50% yet logs no
// update; the statistics line does, with 45 / 60 = 75%.
TEST(ProgressReader, LogLines) {
  auto sink = std::make_shared<std::ostringstream>();
  ProgressReader reader(nullptr, logger::ToStream(sink), [] { return int64_t{1'000'000}; });
  reader.Line(kMinute);
  reader.Line("out_time_us=30000000");
  EXPECT_THAT(sink->str(), HasSubstr("Video duration: 60.00 seconds"));
  EXPECT_THAT(sink->str(), Not(HasSubstr("Progress update")));
  reader.Line(Stats("00:00:45.00"));
  EXPECT_THAT(sink->str(), HasSubstr("Progress update: 75.00% (45.00s/60.00s)"));
  EXPECT_THAT(sink->str(), HasSubstr("Processed frames: 750"));
  EXPECT_THAT(sink->str(), HasSubstr("Current FPS: 250"));
  EXPECT_THAT(sink->str(), HasSubstr("Current bitrate: 69.9 kbits/s"));
}

// The position before the 70 KiB line is reported and the one after it is not. The jump from 50%
// to 75% is large enough to pass the rate limit at once, so its absence can only come from reading
// having stopped.
TEST(ProgressReader, OverlongLineEndsTheReading) {
  std::string stream = std::string(kMinute) + "\n" + Stats("00:00:30.00") + "\r" + std::string(70 * 1024, 'x') +
                       "\r" + Stats("00:00:45.00") + "\r";
  std::vector<double> got;
  parseProgress(stream, [&](double p) { got.push_back(p); }, logger::Discard());
  EXPECT_THAT(got, ElementsAre(50));
}

// A part that is not a number counts as zero: "x", "01", "02" is 60 + 2 = 62.
TEST(ParseTime, Table) {
  EXPECT_DOUBLE_EQ(parseTime("01", "02", "03.50"), 3723.5);
  EXPECT_DOUBLE_EQ(parseTime("0", "00", "30"), 30);
  EXPECT_DOUBLE_EQ(parseTime("x", "01", "02"), 62);
  EXPECT_DOUBLE_EQ(parseTime("1", "y", "z"), 3600);
}

}  // namespace
}  // namespace tidemill::ffmpeg
