/*
 * Checks the conversions between wall-clock fields, ISO text and clock instants. LocalTime holds
 * year to microsecond without a zone; to_iso and parse_local_iso carry it to text and back, while
 * to_local and from_local cross the process's time zone. parse_iso_datetime accepts more spellings
 * and keeps any UTC offset apart from the wall time. That offset matters to seconds_between, which
 * throws when one text has it and the other does not. The round trip through the clock needs the
 * process to run in Moscow time.
 */
#include "common/local_time.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace kavrel {
namespace {

using namespace std::chrono;

TEST(LocalIsoTime, WritesMicrosecondsOnlyWhenNotZero) {
  // The fraction is either absent or six digits wide, so 1 microsecond is written ".000001".
  EXPECT_EQ(to_iso({2024, 3, 5, 10, 15, 2, 120000}), "2024-03-05T10:15:02.120000");
  EXPECT_EQ(to_iso({2024, 3, 5, 10, 15, 2, 0}), "2024-03-05T10:15:02");
  EXPECT_EQ(to_iso({2024, 12, 31, 23, 59, 59, 1}), "2024-12-31T23:59:59.000001");
}

TEST(LocalIsoTime, ParsesItsOwnFormsOnly) {
  for (std::string_view text : {"2024-03-05T10:15:02", "2024-03-05T10:15:02.120000",
                                "2024-02-29T00:00:00", "1999-12-31T23:59:59.999999"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_local_iso(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(to_iso(*parsed), text);
  }
  // A short fraction is scaled, not read as a count: ".5" is 500000 microseconds. It would come
  // back from to_iso as ".500000", so it cannot join the round-trip list.
  EXPECT_EQ(parse_local_iso("2024-03-05T10:15:02.5")->microsecond, 500000);
  // Refused here are a space for the T, missing seconds, dates and hours that do not exist, an
  // empty or seven-digit fraction, an offset and a non-digit.
  for (std::string_view text :
       {"2024-03-05 10:15:02", "2024-03-05T10:15", "2023-02-29T00:00:00", "2024-13-01T00:00:00",
        "2024-03-05T24:00:00", "2024-03-05T10:15:02.", "2024-03-05T10:15:02.1234567",
        "2024-03-05T10:15:02+03:00", "2024-03-05T10:15:0x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_local_iso(text));
  }
}

TEST(IsoDateTime, ReadsTheStoredFormsWithOrWithoutAnOffset) {
  struct Case {
    std::string_view text;
    LocalTime wall;
    // Minutes east of UTC. nullopt means the text gave no offset, which is distinct from the 0 of
    // "Z" or "+00:00". The sign covers both parts: -05:30 is -(5 * 60 + 30) = -330.
    std::optional<int> offset;
  };
  const Case cases[] = {
      {"2024-03-05T10:15:02", {2024, 3, 5, 10, 15, 2, 0}, std::nullopt},
      {"2024-03-05 10:15:02.25", {2024, 3, 5, 10, 15, 2, 250000}, std::nullopt},
      {"2024-03-05", {2024, 3, 5, 0, 0, 0, 0}, std::nullopt},
      {"2024-03-05T10:15", {2024, 3, 5, 10, 15, 0, 0}, std::nullopt},
      {"2024-03-05T10:15:02+00:00", {2024, 3, 5, 10, 15, 2, 0}, 0},
      {"2024-03-05T10:15:02.000001-05:30", {2024, 3, 5, 10, 15, 2, 1}, -330},
      {"2024-03-05T10:15:02Z", {2024, 3, 5, 10, 15, 2, 0}, 0},
      {"2024-03-05T10:15:02+0300", {2024, 3, 5, 10, 15, 2, 0}, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_iso_datetime(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->wall, c.wall);
    EXPECT_EQ(parsed->offset_minutes, c.offset);
  }
  for (std::string_view text : {"", "2024-3-05", "2024-03-05T", "2024-03-05T10:15:02.", "2024-02-30",
                                "2024-03-05T10:15:02+25:00", "2024-03-05T10:15:02 ", "05.03.2024"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_iso_datetime(text));
  }
}

TEST(IsoDateTime, SecondsBetweenComparesLikeWithLike) {
  EXPECT_DOUBLE_EQ(seconds_between("2024-03-05T10:00:00", "2024-03-05T10:01:30.5"), 90.5);
  // European clocks go forward on this date, yet texts without an offset are compared as plain
  // wall time: three hours, 10800 seconds.
  EXPECT_DOUBLE_EQ(seconds_between("2024-03-31T01:00:00", "2024-03-31T04:00:00"), 10800);
  // 10:00:00+03:00 is 07:00:00 UTC, 30 seconds before the second text.
  EXPECT_DOUBLE_EQ(seconds_between("2024-03-05T10:00:00+03:00", "2024-03-05T07:00:30+00:00"), 30);
  // With an offset on one side there is no common reference, so the call throws instead of
  // assuming a zone.
  EXPECT_THROW(seconds_between("2024-03-05T10:00:00", "2024-03-05T10:00:00+03:00"), FormatError);
  EXPECT_THROW(seconds_between("yesterday", "2024-03-05T10:00:00"), FormatError);
}

TEST(LocalIsoTime, RoundTripsThroughTheClockInMoscow) {
  // The tests run with TZ=Europe/Moscow: UTC+3 without daylight saving.
  const auto moment = sys_days(year(2024) / 3 / 5) + hours(7) + minutes(15) + seconds(2) +
                      microseconds(120000);
  const LocalTime local = to_local(moment);
  EXPECT_EQ(to_iso(local), "2024-03-05T10:15:02.120000");
  // The way back must give the same instant, microseconds included.
  EXPECT_EQ(from_local(local), moment);
  EXPECT_EQ(utc_iso_with_offset(moment), "2024-03-05T07:15:02.120000+00:00");
  EXPECT_EQ(utc_iso_with_offset(sys_days(year(2024) / 1 / 1)), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(compact_stamp(local), "20240305-101502");
  // Before the epoch the microseconds still count forwards within the second.
  EXPECT_EQ(to_iso(to_utc(sys_days(year(1969) / 12 / 31) + microseconds(-1))),
            "1969-12-30T23:59:59.999999");
}

TEST(LocalIsoTime, WallClockDifferencesIgnoreZones) {
  EXPECT_EQ(wall_clock_micros({1970, 1, 1, 0, 0, 0, 0}), 0);
  // One day and one second are 86,401 seconds, plus 5 microseconds. The next check spans 29
  // February, hence two days.
  EXPECT_EQ(wall_clock_micros({1970, 1, 2, 0, 0, 1, 5}), 86'401'000'005);
  EXPECT_EQ(wall_clock_micros({2024, 3, 1, 0, 0, 0, 0}) - wall_clock_micros({2024, 2, 28, 0, 0, 0, 0}),
            2ll * 86'400'000'000);
  const auto moment = sys_days(year(2024) / 3 / 5) + hours(7);
  EXPECT_EQ(wall_clock_micros(to_utc(moment)),
            duration_cast<microseconds>(moment.time_since_epoch()).count());
}

TEST(LocalIsoTime, TextOrderIsTimeOrder) {
  const std::string a = to_iso({2024, 3, 5, 10, 15, 2, 0});
  const std::string b = to_iso({2024, 3, 5, 10, 15, 2, 1});
  const std::string c = to_iso({2024, 3, 5, 10, 15, 3, 0});
  // The text of a is a prefix of b and so sorts first; b and c already differ in the seconds
  // digit, before the fraction matters.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

}  // namespace
}  // namespace kavrel
