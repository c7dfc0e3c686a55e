// The journal's wall-clock time ("local ISO time": YYYY-MM-DDTHH:MM:SS, then a point and six digits
// only when the microseconds are not zero, no zone) and the UTC stamps of the error log.
// Text order of local ISO times equals time order.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

using Clock = std::chrono::system_clock;

// A wall-clock time without a zone.
struct LocalTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;

  auto operator<=>(const LocalTime&) const = default;
};

// YYYY-MM-DDTHH:MM:SS with ".ffffff" only when microsecond is not zero.
std::string to_iso(const LocalTime& time);

// Reads exactly the form that to_iso writes (the fraction, when present, has 1 to 6 digits).
// Returns nothing for any other text or an impossible date or time.
std::optional<LocalTime> parse_local_iso(std::string_view text);

// A date-time as the journal may hold it: a wall-clock time and the zone offset it carried, if any.
struct IsoDateTime {
  LocalTime wall;
  std::optional<int> offset_minutes;  // east of UTC
};

// Reads "YYYY-MM-DD", optionally followed by "T" or a space and "HH", ":MM", ":SS" and a fraction
// of 1 to 6 digits after ".", then optionally "Z" or an offset "+HH:MM" / "-HH:MM" (also "+HHMM",
// "+HH"). Missing time fields are 0. Returns nothing for any other text or an impossible value.
std::optional<IsoDateTime> parse_iso_datetime(std::string_view text);

// Seconds from `from` to `to`, both read by parse_iso_datetime. Two times with offsets are compared
// as instants, two without as wall-clock times. Throws FormatError when either cannot be read or
// only one of them carries an offset.
double seconds_between(std::string_view from, std::string_view to);

// The moment on the PC's local clock (the process's time zone) and back.
LocalTime to_local(Clock::time_point moment);
Clock::time_point from_local(const LocalTime& time);

// The moment in UTC as a calendar time.
LocalTime to_utc(Clock::time_point moment);

// Now as local ISO time.
std::string now_local_iso();

// The moment in UTC in ISO 8601 extended form with the offset: YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00.
std::string utc_iso_with_offset(Clock::time_point moment);

// YYYYMMDD-HHMMSS of a local time, as backup file names carry it.
std::string compact_stamp(const LocalTime& time);

// Microseconds from 1970-01-01T00:00:00 to the time on the same wall clock, counted in plain
// calendar days without any zone or daylight-saving shift, so that the difference of two wall-clock
// times is what the clock face shows.
std::int64_t wall_clock_micros(const LocalTime& time);

// True for a real calendar date (Gregorian, leap years included).
bool is_valid_date(int year, int month, int day);

}  // namespace kavrel
