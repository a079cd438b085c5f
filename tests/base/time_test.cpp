/*
 * Checks the Time type, an instant with nanoseconds plus the UTC offset it is shown in, from
 * construction through formatting, parsing and arithmetic to the local zone. Comparison and
 * subtraction look at the instant alone, while the offset affects the text. Most tests fix the
 * offset through In, UTC or a parsed text; those that need a local zone use a fixture that changes
 * the TZ variable. That variable belongs to the whole process, so those tests must not run beside
 * other threads that read the environment or local time.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tidemill {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr int64_t kNov2023 = 1700000000;  // 2023-11-14T22:13:20Z
// A summer instant to set against the November one, so that a zone with daylight saving time gives
// two different offsets.
constexpr int64_t kJul2023 = 1689000000;  // 2023-07-10T14:40:00Z

// Sets the process's zone for one test and restores it after. POSIX zone
// rules keep the tests independent of the machine's zone database.
class ZoneTest : public ::testing::Test {
 protected:
  // The C library may keep the zone it read earlier, so tzset has to follow the change of TZ for
  // it to take effect.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    // The text is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // A variable that was unset before the test is removed again rather than set to an empty
    // string, which the C library treats as a zone setting of its own.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Holds no value when TZ was unset, which differs from TZ being set to an empty string.
  std::optional<std::string> saved_;
};

// One instant, the offset in seconds east of UTC, and the text wanted at nanosecond, millisecond
// and whole-second precision.
struct FormatCase {
  int64_t sec;
  int64_t nsec;
  int32_t offset;
  const char* nano;
  const char* millis;
  const char* seconds;
};

// The nanosecond form drops trailing zeros and, with no fraction, the point as well. The
// millisecond form has three digits and cuts instead of rounding, so .999999999 gives .999 and the
// second does not move on. Offset 19800 is 5 times 3600 plus 1800, shown as +05:30.
TEST(TimeFormat, Table) {
  const FormatCase cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {kNov2023, 500000000, 0, "2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20.500Z", "2023-11-14T22:13:20Z"},
      {kNov2023, 123456789, 0, "2023-11-14T22:13:20.123456789Z", "2023-11-14T22:13:20.123Z", "2023-11-14T22:13:20Z"},
      {kNov2023, 1000, 0, "2023-11-14T22:13:20.000001Z", "2023-11-14T22:13:20.000Z", "2023-11-14T22:13:20Z"},
      {kNov2023, 999999999, 0, "2023-11-14T22:13:20.999999999Z", "2023-11-14T22:13:20.999Z", "2023-11-14T22:13:20Z"},
      {kNov2023, 120000000, 19800, "2023-11-15T03:43:20.12+05:30", "2023-11-15T03:43:20.120+05:30",
       "2023-11-15T03:43:20+05:30"},
      {kNov2023, 0, -28800, "2023-11-14T14:13:20-08:00", "2023-11-14T14:13:20.000-08:00", "2023-11-14T14:13:20-08:00"},
      {kNov2023, 0, -12600, "2023-11-14T18:43:20-03:30", "2023-11-14T18:43:20.000-03:30", "2023-11-14T18:43:20-03:30"},
      {-1, 0, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000Z", "1969-12-31T23:59:59Z"},
      {1709164800, 0, 0, "2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z", "2024-02-29T00:00:00Z"},
      {-62167219200, 0, 0, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00Z"},
      {253402300799, 100, 0, "9999-12-31T23:59:59.0000001Z", "9999-12-31T23:59:59.000Z", "9999-12-31T23:59:59Z"},
      // Past four-digit years the year is written wider.
      {253402300800, 5000, 3600, "10000-01-01T01:00:00.000005+01:00", "10000-01-01T01:00:00.000+01:00",
       "10000-01-01T01:00:00+01:00"},
  };
  for (const auto& c : cases) {
    // In changes only how the instant is shown, so Unix and Nanosecond must still return the
    // numbers passed in, whatever the offset.
    Time t = Time::FromUnix(c.sec, c.nsec).In(c.offset);
    EXPECT_EQ(t.Format(), c.nano);
    EXPECT_EQ(t.FormatMillis(), c.millis);
    EXPECT_EQ(t.FormatSeconds(), c.seconds);
    EXPECT_EQ(t.Unix(), c.sec);
    EXPECT_EQ(t.Nanosecond(), c.nsec);
  }
}

// A default Time is the start of year 1 in UTC, not the Unix epoch, and it is still recognised as
// zero after being formatted and parsed.
TEST(TimeFormat, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatMillis(), "0001-01-01T00:00:00.000Z");
  auto back = Time::Parse(zero.Format());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// Nanoseconds outside 0 to 999999999 carry into the seconds: 10 s and -1 ns become 9 s and
// 999999999 ns, and 2500000000 ns add two seconds and leave half a second.
TEST(TimeFormat, NormalisesNanosecondsOutOfRange) {
  EXPECT_EQ(Time::FromUnix(10, -1).UTC().Format(), "1970-01-01T00:00:09.999999999Z");
  EXPECT_EQ(Time::FromUnix(10, 2500000000).UTC().Format(), "1970-01-01T00:00:12.5Z");
}

TEST(TimeParse, RoundTripKeepsTextAndOffset) {
  const char* texts[] = {
      "2024-05-01T10:00:00.5+02:00", "2024-05-01T10:00:00Z", "2023-11-15T03:43:20.123456789+05:30",
      "2023-11-14T14:13:20-08:00",   "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
      "2000-02-29T12:00:00-23:59",
  };
  for (const char* text : texts) {
    auto t = Time::Parse(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->Format(), text);
  }
  auto t = Time::Parse("2024-05-01T10:00:00.5+02:00");
  EXPECT_EQ(t->OffsetSeconds(), 7200);
  // 10:00 at +02:00 is 08:00 in UTC, so the 7200 seconds of offset have been taken off the stored
  // instant.
  EXPECT_EQ(t->Unix(), 1714550400);
  EXPECT_EQ(t->Nanosecond(), 500000000);
  EXPECT_EQ(*t, *Time::Parse("2024-05-01T08:00:00.5Z"));
}

// These texts are accepted but do not come back as written: both signs of a zero offset turn into
// Z, and a fraction of zeros disappears.
TEST(TimeParse, AcceptedVariants) {
  struct Case {
    const char* in;
    const char* formatted;
  } cases[] = {
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},  // digits past the ninth are cut
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->Format(), c.formatted) << c.in;
  }
}

// Parsing is strict about field widths, letter case, separators, calendar days and the end of the
// text. An hour of 24 and a leap second are refused too.
TEST(TimeParse, RejectsInvalidTexts) {
  const char* texts[] = {
      "",
      "2024-05-01",
      "2024-05-01T10:00:00",        // no zone
      "2024-05-01 10:00:00Z",
      "2024-05-01t10:00:00Z",
      "2024-05-01T10:00:00z",
      "2024-05-01T10:00:00,5Z",
      "2024-13-01T10:00:00Z",
      "2024-00-01T10:00:00Z",
      "2024-04-31T10:00:00Z",
      "2024-05-00T10:00:00Z",
      "2023-02-29T10:00:00Z",       // not a leap year
      "1900-02-29T10:00:00Z",       // nor is a century
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:60Z",
      "2024-5-01T10:00:00Z",
      "2024-05-01T10:00:00.Z",
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+02",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+02:60",
      "2024-05-01T10:00:00Zjunk",
      "2024-05-01T10:00:00+02:00 ",
      "x024-05-01T10:00:00Z",
  };
  for (const char* text : texts) {
    auto t = Time::Parse(text);
    // The assertion ends the test if a text parses, because error() may be read only when no value
    // is present. The streamed message, which does need the value, is evaluated only on that
    // failure.
    ASSERT_FALSE(t.has_value()) << text << " parsed as " << t->Format();
    EXPECT_EQ(t.error().what(), std::string("parsing time \"") + text + "\": invalid RFC 3339 time");
  }
}

TEST(TimeArithmetic, AddAndSub) {
  Time base = Time::FromUnix(kNov2023, 900000000).UTC();
  // Fractions carry and borrow across the second: .9 plus .2 gives 21.1, and taking 900000001 ns
  // from 20.9 leaves 19.999999999.
  EXPECT_EQ(base.Add(200ms).Format(), "2023-11-14T22:13:21.1Z");
  EXPECT_EQ(base.Add(-900000001ns).Format(), "2023-11-14T22:13:19.999999999Z");
  EXPECT_EQ(base.Add(-48h).Format(), "2023-11-12T22:13:20.9Z");
  EXPECT_EQ(base.Add(1500ms).Sub(base), 1500ms);
  EXPECT_EQ(base.Sub(base.Add(1500ms)), -1500ms);
  EXPECT_EQ(base.Add(0ns), base);
  // Adding keeps the zone it is shown in.
  EXPECT_EQ(base.In(3600).Add(1h).Format(), "2023-11-15T00:13:20.9+01:00");
}

// A 64-bit count of nanoseconds spans about 292 years either way, and year 1 is some 2,000 years
// before 2023. Such differences stop at the nearest limit instead of overflowing, and ToSys does
// the same with the zero time.
TEST(TimeArithmetic, SubSaturates) {
  Time now = Time::FromUnix(kNov2023);
  EXPECT_EQ(now.Sub(Time{}), nanoseconds::max());
  EXPECT_EQ(Time{}.Sub(now), nanoseconds::min());
  EXPECT_EQ(Time{}.ToSys(), std::chrono::system_clock::time_point::min());
  // The 5 ns survive only where system_clock counts in nanoseconds; a coarser clock would lose
  // them.
  EXPECT_EQ(Time::FromUnix(kNov2023, 5).ToSys().time_since_epoch(), std::chrono::seconds(kNov2023) + 5ns);
}

// The first two values are the same instant in different zones, so neither is before the other.
// The third is one nanosecond later, enough to order them.
TEST(TimeOrdering, ComparesInstantsNotZones) {
  Time a = *Time::Parse("2024-05-01T10:00:00+02:00");
  Time b = *Time::Parse("2024-05-01T08:00:00Z");
  Time c = *Time::Parse("2024-05-01T08:00:00.000000001Z");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.Before(c));
  EXPECT_TRUE(c.After(a));
  EXPECT_FALSE(a.Before(b));
  EXPECT_FALSE(a.After(b));
  EXPECT_TRUE(Time{} < a);
  EXPECT_EQ(a.UTC().Format(), "2024-05-01T08:00:00Z");
  EXPECT_EQ(b.In(-28800).Format(), "2024-05-01T00:00:00-08:00");
}

TEST_F(ZoneTest, LocalOffsetFollowsTheZone) {
  // POSIX zone strings count hours west of Greenwich as positive, so -5:30 means east and gives
  // +05:30, or 19800 seconds.
  SetZone("IST-5:30");
  EXPECT_EQ(LocalOffsetAt(kNov2023), 19800);
  EXPECT_EQ(Time::FromUnix(kNov2023).Format(), "2023-11-15T03:43:20+05:30");
  EXPECT_EQ(Time::FromUnix(kNov2023).UTC().Local().Format(), "2023-11-15T03:43:20+05:30");

  // Daylight saving time runs from the second Sunday in March to the first Sunday in November. The
  // offset therefore has to be looked up for the instant in question, not for today: -08:00 in
  // November, -07:00 in July.
  SetZone("PST8PDT,M3.2.0,M11.1.0");
  EXPECT_EQ(Time::FromUnix(kNov2023).Format(), "2023-11-14T14:13:20-08:00");
  EXPECT_EQ(Time::FromUnix(kJul2023).Format(), "2023-07-10T07:40:00-07:00");

  SetZone("UTC0");
  EXPECT_EQ(Time::FromUnix(kNov2023, 5000).Format(), "2023-11-14T22:13:20.000005Z");
}

TEST_F(ZoneTest, NowIsInTheLocalZone) {
  SetZone("IST-5:30");
  Time before = Time::FromSys(std::chrono::system_clock::now());
  Time now = Time::Now();
  EXPECT_EQ(now.OffsetSeconds(), 19800);
  EXPECT_TRUE(now.Format().ends_with("+05:30")) << now.Format();
  // The clock is read before and after, so the order holds as long as the system clock is not set
  // back in between. The five seconds leave room for a slow machine.
  EXPECT_FALSE(now.Before(before));
  EXPECT_LT(now.Sub(before), 5s);
  auto diff = now.ToSys() - std::chrono::system_clock::now();
  // The second clock reading is normally the later one, which makes the difference negative, so
  // its size is compared.
  EXPECT_LT(std::chrono::abs(diff), 5s);
}

TEST_F(ZoneTest, ParsedTimeKeepsItsOwnOffset) {
  SetZone("IST-5:30");
  auto t = Time::Parse("2024-05-01T10:00:00-08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Format(), "2024-05-01T10:00:00-08:00");
  // 10:00 at -08:00 is 18:00 in UTC, and 5:30 more gives 23:30 on the same day.
  EXPECT_EQ(t->Local().Format(), "2024-05-01T23:30:00+05:30");
  // The zero time stays in UTC whatever the zone.
  EXPECT_EQ(Time{}.Local().Format(), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tidemill
