/*
 * Converts between clock moments, calendar fields and ISO text, and measures the time between two
 * such texts. LocalTime is the common form: the parsers fill it digit by digit and check it as a
 * whole at the end, while to_local and to_utc fill it from the C library's calendar.
 * parse_local_iso accepts only the fixed layout, whereas parse_iso_datetime moves a cursor through
 * optional parts and keeps the zone offset apart from the wall time. seconds_between builds on the
 * latter and on wall_clock_micros, which counts days arithmetically and never consults the
 * process's time zone.
 */
#include "common/local_time.h"

#include "common/errors.h"

#include <cstdio>
#include <ctime>

namespace kavrel {
namespace {

// Reads exactly `count` digits, with no sign or blanks. On a bad character `value` is left partly
// filled, so callers must drop it when this returns false. Callers ask for at most six digits,
// which an int holds.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t index = at; index < at + count; ++index) {
    const char c = text[index];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

LocalTime from_tm(const std::tm& calendar, Clock::time_point moment) {
  const auto since_epoch = moment.time_since_epoch();
  // The remainder is negative before 1970. A quarter second before the epoch gives -250000, which
  // becomes 750000 and pairs with second -1 from whole_seconds.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  if (micros < 0) micros += 1000000;
  return LocalTime{calendar.tm_year + 1900, calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour,
                   calendar.tm_min,         calendar.tm_sec,     static_cast<int>(micros)};
}

// Rounds down rather than toward zero, so that the microseconds added to the second are never
// negative, even before 1970.
std::time_t whole_seconds(Clock::time_point moment) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count());
}

}  // namespace

std::int64_t wall_clock_micros(const LocalTime& time) {
  // Days from the civil date (proleptic Gregorian), as in H. Hinnant's days_from_civil.
  const int year = time.year - (time.month <= 2 ? 1 : 0);
  // Eras are blocks of 400 years, after which the Gregorian calendar repeats. Subtracting 399
  // makes the division round down for negative years.
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int year_of_era = year - era * 400;
  // Months are counted from March, with January and February belonging to the year before, so a
  // leap day comes last and shifts no other month. January is month 10, so January 1 gives (1530 +
  // 2) / 5 = 306.
  const int day_of_year = (153 * (time.month + (time.month > 2 ? -3 : 9)) + 2) / 5 + time.day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // itself, era 4 and day 135080 add up to 719468, so the result is 0.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
  const std::int64_t seconds = days * 86400 + time.hour * 3600 + time.minute * 60 + time.second;
  return seconds * 1'000'000 + time.microsecond;
}

bool is_valid_date(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month was checked above, so the index stays within the table. 2000 is a leap year by the
  // 400 rule, 1900 is not.
  const int last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

std::string to_iso(const LocalTime& time) {
  char buffer[40];
  int written = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", time.year,
                              time.month, time.day, time.hour, time.minute, time.second);
  // The fraction has all six digits or is left out: 500000 microseconds give ".500000". The zero
  // padding is what keeps text order equal to time order.
  if (time.microsecond != 0) {
    written += std::snprintf(buffer + written, sizeof buffer - static_cast<std::size_t>(written),
                             ".%06d", time.microsecond);
  }
  return std::string(buffer, static_cast<std::size_t>(written));
}

std::optional<LocalTime> parse_local_iso(std::string_view text) {
  LocalTime time;
  // The length test comes first because the separator tests index up to position 16.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  if (!read_digits(text, 0, 4, time.year) || !read_digits(text, 5, 2, time.month) ||
      !read_digits(text, 8, 2, time.day) || !read_digits(text, 11, 2, time.hour) ||
      !read_digits(text, 14, 2, time.minute) || !read_digits(text, 17, 2, time.second)) {
    return std::nullopt;
  }
  if (text.size() > 19) {
    // A text of 20 characters ends in the point itself, which leaves zero digits and is refused.
    const std::size_t fraction_digits = text.size() - 20;
    if (text[19] != '.' || fraction_digits < 1 || fraction_digits > 6) return std::nullopt;
    int fraction = 0;
    if (!read_digits(text, 20, fraction_digits, fraction)) return std::nullopt;
    // Scales the digits to microseconds: ".5" reads as 5 and five padding steps make it 500000.
    for (std::size_t pad = fraction_digits; pad < 6; ++pad) fraction *= 10;
    time.microsecond = fraction;
  }
  if (!is_valid_date(time.year, time.month, time.day) || time.hour > 23 || time.minute > 59 ||
      time.second > 59) {
    return std::nullopt;
  }
  return time;
}

std::optional<IsoDateTime> parse_iso_datetime(std::string_view text) {
  IsoDateTime result;
  LocalTime& time = result.wall;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !read_digits(text, 0, 4, time.year) ||
      !read_digits(text, 5, 2, time.month) || !read_digits(text, 8, 2, time.day)) {
    return std::nullopt;
  }
  // `at` is the next unread character. `field` reads without moving it, so each successful read is
  // followed by its own step of two.
  std::size_t at = 10;
  // Fixed two-digit field at `at`, after an optional separator.
  const auto field = [&](int& out) { return at + 2 <= text.size() && read_digits(text, at, 2, out); };
  // Each part is looked for only inside the one before it, so there are no seconds without minutes
  // and no zone without an hour.
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    if (!field(time.hour)) return std::nullopt;
    at += 2;
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!field(time.minute)) return std::nullopt;
      at += 2;
      if (at < text.size() && text[at] == ':') {
        ++at;
        if (!field(time.second)) return std::nullopt;
        at += 2;
        if (at < text.size() && text[at] == '.') {
          ++at;
          std::size_t digits = 0;
          // Counts the full run of digits first, so that seven or more are refused instead of
          // being cut to six.
          while (at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '9') {
            ++digits;
          }
          if (digits < 1 || digits > 6) return std::nullopt;
          int fraction = 0;
          read_digits(text, at, digits, fraction);
          for (std::size_t pad = digits; pad < 6; ++pad) fraction *= 10;
          time.microsecond = fraction;
          at += digits;
        }
      }
    }
    if (at < text.size()) {
      const char sign = text[at];
      if (sign == 'Z' && at + 1 == text.size()) {
        // "Z" stores an offset of zero, which differs from no offset at all; seconds_between
        // depends on that difference.
        result.offset_minutes = 0;
        at = text.size();
      } else if (sign == '+' || sign == '-') {
        ++at;
        int hours = 0;
        int minutes = 0;
        if (!field(hours)) return std::nullopt;
        at += 2;
        if (at < text.size() && text[at] == ':') ++at;
        if (at < text.size()) {
          if (!field(minutes)) return std::nullopt;
          at += 2;
        }
        if (hours > 23 || minutes > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-03:30" gives -210.
        result.offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
      }
    }
  }
  // Whatever no branch consumed, such as text after "Z" or a zone straight after the date, leaves
  // the cursor short of the end and is refused here.
  if (at != text.size()) return std::nullopt;
  if (!is_valid_date(time.year, time.month, time.day) || time.hour > 23 || time.minute > 59 ||
      time.second > 59) {
    return std::nullopt;
  }
  return result;
}

double seconds_between(std::string_view from, std::string_view to) {
  const auto a = parse_iso_datetime(from);
  const auto b = parse_iso_datetime(to);
  if (!a || !b) {
    // Names the first text that could not be read: `from` if it failed, otherwise `to`.
    throw FormatError("not an ISO date-time: " + std::string(a ? to : from));
  }
  if (a->offset_minutes.has_value() != b->offset_minutes.has_value()) {
    throw FormatError("cannot compare a time with a zone offset and one without: " +
                      std::string(from) + ", " + std::string(to));
  }
  std::int64_t micros = wall_clock_micros(b->wall) - wall_clock_micros(a->wall);
  // An instant is the wall time minus its offset, so the difference of the offsets is taken off.
  // From 12:00+02:00 to 12:00Z the clock faces agree, and 0 - (0 - 120) minutes gives 7200
  // seconds.
  if (a->offset_minutes) micros -= std::int64_t{*b->offset_minutes - *a->offset_minutes} * 60'000'000;
  return static_cast<double>(micros) / 1e6;
}

LocalTime to_local(Clock::time_point moment) {
  const std::time_t seconds = whole_seconds(moment);
  std::tm calendar{};
  // The _r form fills the caller's own struct, so threads converting at the same time do not
  // overwrite each other's result.
  localtime_r(&seconds, &calendar);
  return from_tm(calendar, moment);
}

LocalTime to_utc(Clock::time_point moment) {
  const std::time_t seconds = whole_seconds(moment);
  std::tm calendar{};
  gmtime_r(&seconds, &calendar);
  return from_tm(calendar, moment);
}

Clock::time_point from_local(const LocalTime& time) {
  std::tm calendar{};
  calendar.tm_year = time.year - 1900;
  calendar.tm_mon = time.month - 1;
  calendar.tm_mday = time.day;
  calendar.tm_hour = time.hour;
  calendar.tm_min = time.minute;
  calendar.tm_sec = time.second;
  // A negative value leaves it to mktime to work out whether daylight saving applies at that time;
  // 0 would claim standard time and could shift summer times.
  calendar.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&calendar);
  return Clock::time_point(std::chrono::seconds(seconds)) +
         std::chrono::microseconds(time.microsecond);
}

std::string now_local_iso() { return to_iso(to_local(Clock::now())); }

std::string utc_iso_with_offset(Clock::time_point moment) { return to_iso(to_utc(moment)) + "+00:00"; }

// Microseconds are dropped, so two times within the same second give the same stamp. 2024-03-05
// 07:08:09 becomes 20240305-070809.
std::string compact_stamp(const LocalTime& time) {
  char buffer[24];
  const int written = std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", time.year,
                                    time.month, time.day, time.hour, time.minute, time.second);
  return std::string(buffer, static_cast<std::size_t>(written));
}

}  // namespace kavrel
