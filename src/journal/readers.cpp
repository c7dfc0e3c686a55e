// Readers of loosely formatted outside text. Each one scans by hand, in one pass over its input and
// without regular expressions, so that cells of any size and content cost time in proportion to
// their length and never end in anything but a value, the fallback or a Refusal.
#include "journal/readers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/local_time.h"
#include "common/text.h"
#include "common/utf8.h"

namespace kavrel::journal {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
}

// ISO weekday: 1 for Monday to 7 for Sunday.
int iso_weekday(std::int64_t days) {
  const std::int64_t from_thursday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int>((from_thursday + 3) % 7) + 1;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The calendar date of an ISO week date. Week 1 is the week that holds 4 January; a year has a
// week 53 only when it starts on a Thursday, or on a Wednesday in a leap year.
bool week_date(int year, int week, int weekday, LocalTime& date) {
  if (year < 1 || week < 1 || weekday < 1 || weekday > 7) return false;
  const std::int64_t january_4 = days_from_civil(year, 1, 4);
  const int january_1_weekday = iso_weekday(january_4 - 3);
  const int weeks = january_1_weekday == 4 || (january_1_weekday == 3 && is_leap(year)) ? 53 : 52;
  if (week > weeks) return false;
  const std::int64_t monday = january_4 - (iso_weekday(january_4) - 1);
  // The first or last days of a week-numbering year may lie in the calendar year before or after;
  // those of year 9999's last week in year 10000.
  civil_from_days(monday + (week - 1) * 7 + (weekday - 1), date.year, date.month, date.day);
  return date.year <= 9999;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return at_ == text_.size(); }
  std::size_t position() const { return at_; }
  bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool next_is_digit() const { return at_ < text_.size() && is_digit(text_[at_]); }
  bool next_is_digits(std::size_t count) const {
    if (text_.size() - at_ < count) return false;
    for (std::size_t index = at_; index < at_ + count; ++index) {
      if (!is_digit(text_[index])) return false;
    }
    return true;
  }

  bool eat(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }

  // Exactly `count` digits.
  bool digits(std::size_t count, int& value) { return digits(count, count, value); }

  // Between `fewest` and `most` digits, as many as there are.
  bool digits(std::size_t fewest, std::size_t most, int& value) {
    std::size_t taken = 0;
    value = 0;
    while (taken < most && next_is_digit()) {
      value = value * 10 + (text_[at_] - '0');
      ++at_;
      ++taken;
    }
    return taken >= fewest;
  }

  // A fraction's digits (at least one), all consumed; the first nine are kept, zero-padded, as
  // billionths. Later digits are dropped rather than rounded.
  bool fraction(std::int64_t& billionths) {
    std::size_t taken = 0;
    billionths = 0;
    while (next_is_digit()) {
      if (taken < 9) billionths = billionths * 10 + (text_[at_] - '0');
      ++at_;
      ++taken;
    }
    for (std::size_t pad = taken; pad < 9; ++pad) billionths *= 10;
    return taken > 0;
  }

  // Skips one character (a whole UTF-8 sequence when it decodes).
  void skip_character() {
    if (!done()) utf8::decode_at(text_, at_);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

struct Stamp {
  LocalTime time;
  bool has_offset = false;
  int offset_minutes = 0;
};

bool valid_clock(const LocalTime& time) {
  return time.hour <= 23 && time.minute <= 59 && time.second <= 59;
}

struct DateForm {
  std::size_t length;
  bool week;
  bool weekday;
};

// Fills in the date forms the text may start with, longest first, and returns how many there are.
// Only week dates are ambiguous: "2024W102" may be a day of week 10 or week 10 and a separator.
int date_forms(std::string_view text, std::array<DateForm, 2>& forms) {
  if (text.size() < 5) return 0;
  if (text[4] == '-') {
    if (text.size() > 5 && text[5] == 'W') {
      forms = {DateForm{10, true, true}, DateForm{8, true, false}};  // YYYY-Www-D, YYYY-Www
      return 2;
    }
    forms[0] = {10, false, false};  // YYYY-MM-DD
    return 1;
  }
  if (text[4] == 'W') {
    forms = {DateForm{8, true, true}, DateForm{7, true, false}};  // YYYYWwwD, YYYYWww
    return 2;
  }
  forms[0] = {8, false, false};  // YYYYMMDD
  return 1;
}

bool read_date(std::string_view text, const DateForm& form, LocalTime& time) {
  if (text.size() < form.length) return false;
  Scanner scan(text.substr(0, form.length));
  const bool extended = text[4] == '-';
  if (!scan.digits(4, time.year) || (extended && !scan.eat('-'))) return false;
  if (form.week) {
    int week = 0;
    int weekday = 1;
    if (!scan.eat('W') || !scan.digits(2, week)) return false;
    if (form.weekday && ((extended && !scan.eat('-')) || !scan.digits(1, weekday))) return false;
    return scan.done() && week_date(time.year, week, weekday, time);
  }
  if (!scan.digits(2, time.month) || (extended && !scan.eat('-')) || !scan.digits(2, time.day)) {
    return false;
  }
  return scan.done() && is_valid_date(time.year, time.month, time.day);
}

// HH, HH:MM, HHMM, HH:MM:SS or HHMMSS, a fraction of the last unit after "." or ",", then an
// optional offset +HH, +HHMM or +HH:MM (or "-"), and nothing more.
bool read_iso_time(Scanner& scan, Stamp& stamp) {
  LocalTime& time = stamp.time;
  if (!scan.digits(2, time.hour)) return false;
  int units = 1;  // hours, minutes, seconds read so far
  if (scan.eat(':')) {
    if (!scan.digits(2, time.minute)) return false;
    ++units;
    if (scan.eat(':')) {
      if (!scan.digits(2, time.second)) return false;
      ++units;
    }
  } else if (scan.next_is_digits(2)) {
    scan.digits(2, time.minute);
    ++units;
    if (scan.next_is_digits(2)) {
      scan.digits(2, time.second);
      ++units;
    }
  }
  if (!valid_clock(time)) return false;
  if (scan.eat('.') || scan.eat(',')) {
    std::int64_t billionths = 0;
    if (!scan.fraction(billionths)) return false;
    // A fraction of an hour or a minute spreads over the smaller units, truncated to microseconds.
    constexpr std::int64_t kUnitMicros[] = {3'600'000'000, 60'000'000, 1'000'000};
    const std::int64_t micros = billionths * kUnitMicros[units - 1] / 1'000'000'000;
    const std::int64_t seconds = micros / 1'000'000;
    time.minute += static_cast<int>(seconds / 60);
    time.second += static_cast<int>(seconds % 60);
    time.microsecond = static_cast<int>(micros % 1'000'000);
  }
  if (scan.next_is('+') || scan.next_is('-')) {
    const int sign = scan.next_is('-') ? -1 : 1;
    scan.skip_character();
    int hours = 0;
    int minutes = 0;
    if (!scan.digits(2, hours)) return false;
    if (scan.eat(':')) {
      if (!scan.digits(2, minutes)) return false;
    } else if (scan.next_is_digit() && !scan.digits(2, minutes)) {
      return false;
    }
    if (hours > 23 || minutes > 59) return false;
    stamp.has_offset = true;
    stamp.offset_minutes = sign * (hours * 60 + minutes);
  }
  return scan.done();
}

// A calendar or week date, alone or followed by one separator character and a time.
bool read_iso(std::string_view text, Stamp& stamp) {
  std::array<DateForm, 2> forms{};
  const int count = date_forms(text, forms);
  for (int index = 0; index < count; ++index) {
    stamp = Stamp{};
    if (!read_date(text, forms[index], stamp.time)) continue;
    if (text.size() == forms[index].length) return true;
    Scanner scan(text.substr(forms[index].length));
    scan.skip_character();
    if (read_iso_time(scan, stamp)) return true;
  }
  return false;
}

// D.M.YYYY or YYYY-M-D, one space, H:M:S and an optional fraction of 1 to 6 digits. Day, month,
// hour, minute and second take one or two digits.
bool read_spaced(std::string_view text, bool day_first, Stamp& stamp) {
  Scanner scan(text);
  LocalTime& time = stamp.time;
  if (day_first) {
    if (!scan.digits(1, 2, time.day) || !scan.eat('.') || !scan.digits(1, 2, time.month) ||
        !scan.eat('.') || !scan.digits(4, time.year)) {
      return false;
    }
  } else if (!scan.digits(4, time.year) || !scan.eat('-') || !scan.digits(1, 2, time.month) ||
             !scan.eat('-') || !scan.digits(1, 2, time.day)) {
    return false;
  }
  if (!scan.eat(' ') || !scan.digits(1, 2, time.hour) || !scan.eat(':') ||
      !scan.digits(1, 2, time.minute) || !scan.eat(':') || !scan.digits(1, 2, time.second)) {
    return false;
  }
  if (scan.eat('.')) {
    const std::size_t start = scan.position();
    int fraction = 0;
    if (!scan.digits(1, 6, fraction)) return false;
    for (std::size_t pad = scan.position() - start; pad < 6; ++pad) fraction *= 10;
    time.microsecond = fraction;
  }
  return scan.done() && is_valid_date(time.year, time.month, time.day) && valid_clock(time);
}

Stamp read_stamp(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  std::string text;
  text.reserve(trimmed.size() + 8);
  for (const char c : trimmed) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  Stamp stamp;
  if (read_iso(text, stamp)) return stamp;
  for (const bool day_first : {true, false}) {
    stamp = Stamp{};
    if (read_spaced(text, day_first, stamp)) return stamp;
  }
  throw Refusal("Не удалось распознать время: " + std::string(value));
}

// The letters whose place decides whether a text is a number with words around it: the Latin,
// Greek and Cyrillic ones.
bool is_letter(std::uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= 0x00C0 && c <= 0x024F && c != 0x00D7 && c != 0x00F7) ||
         (c >= 0x0370 && c <= 0x052F);
}

// The code point that starts at `index`; 0 at the end of the text.
std::uint32_t code_point_at(std::string_view text, std::size_t index) {
  return index < text.size() ? utf8::decode_at(text, index) : 0;
}

// True when a number starts at `index`: a digit, perhaps after a sign and a point.
bool starts_number(std::string_view text, std::size_t index) {
  if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
  if (index < text.size() && (text[index] == '.' || text[index] == ',')) ++index;
  return index < text.size() && Scanner::is_digit(text[index]);
}

bool any_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (const std::string_view candidate : words) {
    if (word == candidate) return true;
  }
  return false;
}

}  // namespace

std::string norm(std::string_view value) {
  const std::string_view text = text::trim(value);
  std::string out;
  out.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    std::uint32_t code_point = utf8::decode_at(text, index);
    if (code_point >= 'A' && code_point <= 'Z') code_point += 'a' - 'A';
    if (code_point >= 0x0410 && code_point <= 0x042F) code_point += 0x20;  // А-Я → а-я
    if ((code_point >= 'a' && code_point <= 'z') || (code_point >= '0' && code_point <= '9') ||
        (code_point >= 0x0430 && code_point <= 0x044F)) {
      utf8::append(out, code_point);
    }
  }
  return out;
}

std::optional<double> read_number(std::string_view value) {
  // Where the scan stands: before the first digit, in the digits (and point) of the mantissa, in
  // the digits of the exponent, or after the number, once a letter or the end of the exponent
  // closed it. Signs and points are taken only where a number can hold them; after the number
  // they belong to the words ("12 руб."), and a digit there means the text is no number.
  enum class Phase { Before, Mantissa, Exponent, After };
  Phase phase = Phase::Before;
  std::string kept;  // the number as from_chars reads it
  bool point = false;
  bool after_letter = false;  // the previous character was a letter
  bool after_kept = false;    // the previous character was a digit or the point of the mantissa
  std::size_t index = 0;
  while (index < value.size()) {
    const std::uint32_t c = utf8::decode_at(value, index);
    const bool touches_letter = after_letter;
    const bool touches_mantissa = after_kept;
    after_letter = false;
    after_kept = false;
    if (c >= '0' && c <= '9') {
      if (phase == Phase::After) return std::nullopt;
      if (phase == Phase::Before) phase = Phase::Mantissa;
      kept += static_cast<char>(c);
      after_kept = phase == Phase::Mantissa;
      continue;
    }
    if (c == '.' || c == ',') {
      if (phase == Phase::After) continue;
      if (phase == Phase::Exponent || point) return std::nullopt;
      point = true;
      kept += '.';
      after_kept = true;
      continue;
    }
    if (c == '+' || c == '-') {
      if (phase == Phase::After) continue;
      // Only in front: "--1", "1-5" and "1e5-3" are no numbers.
      if (!kept.empty()) return std::nullopt;
      kept += static_cast<char>(c);
      continue;
    }
    if (c == 'e' || c == 'E') {
      if (phase == Phase::Mantissa && touches_mantissa) {
        std::size_t digits = index;
        if (digits < value.size() && (value[digits] == '+' || value[digits] == '-')) ++digits;
        if (digits < value.size() && Scanner::is_digit(value[digits])) {
          kept += 'e';
          kept.append(value, index, digits - index);
          index = digits;
          phase = Phase::Exponent;
          continue;
        }
        // "1e", "1e+": an exponent without digits, unless the e begins a word ("5eur").
        if (!is_letter(code_point_at(value, index))) return std::nullopt;
      } else if (phase == Phase::Before && !touches_letter && starts_number(value, index)) {
        return std::nullopt;  // "e5": an exponent without a mantissa
      }
    }
    if (is_letter(c)) {
      if (phase != Phase::Before) phase = Phase::After;
      after_letter = true;
      continue;
    }
    // A space, a currency sign or another mark: dropped, but it ends the exponent.
    if (phase == Phase::Exponent) phase = Phase::After;
  }
  if (phase == Phase::Before) return std::nullopt;
  // from_chars takes "-" but not "+".
  const char* first = kept.data() + (kept[0] == '+' ? 1 : 0);
  const char* last = kept.data() + kept.size();
  double result = 0;
  const auto [end, error] = std::from_chars(first, last, result);
  if (error != std::errc{} || end != last || !std::isfinite(result)) return std::nullopt;
  return result == 0 ? 0.0 : result;  // no negative zero
}

double number(std::string_view value, double fallback) {
  const std::optional<double> read = read_number(value);
  return read && *read != 0 ? *read : fallback;
}

double number(const boost::json::value& value, double fallback) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return fallback;
    case boost::json::kind::int64:
      return number(std::to_string(value.get_int64()), fallback);
    case boost::json::kind::uint64:
      return number(std::to_string(value.get_uint64()), fallback);
    case boost::json::kind::double_:
      return number(json::format_double(value.get_double()), fallback);
    case boost::json::kind::string:
      return number(std::string_view(value.get_string()), fallback);
    default:
      return number(json::write(value), fallback);
  }
}

std::string timestamp(std::string_view value) {
  const Stamp stamp = read_stamp(value);
  std::string out = to_iso(stamp.time);
  if (stamp.has_offset) {
    // Offsets are below 24 hours, so each part has two digits.
    const int minutes = std::abs(stamp.offset_minutes);
    const auto two_digits = [&out](int value) {
      out += static_cast<char>('0' + value / 10);
      out += static_cast<char>('0' + value % 10);
    };
    out += stamp.offset_minutes < 0 ? '-' : '+';
    two_digits(minutes / 60);
    out += ':';
    two_digits(minutes % 60);
  }
  return out;
}

std::string local_timestamp(std::string_view value) {
  const Stamp stamp = read_stamp(value);
  if (!stamp.has_offset) return to_iso(stamp.time);
  const LocalTime& time = stamp.time;
  const std::int64_t utc_seconds = days_from_civil(time.year, time.month, time.day) * 86400 +
                                   time.hour * 3600 + time.minute * 60 + time.second -
                                   stamp.offset_minutes * 60;
  // The system clock counts nanoseconds in 64 bits and so spans only the years 1678 to 2261;
  // no trade happens outside them.
  constexpr std::int64_t kClockSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (utc_seconds <= -kClockSeconds || utc_seconds >= kClockSeconds) {
    throw Refusal("Не удалось распознать время: " + std::string(value));
  }
  const LocalTime local = to_local(Clock::time_point(std::chrono::seconds(utc_seconds)) +
                                   std::chrono::microseconds(time.microsecond));
  return to_iso(local);
}

int signed_side(std::string_view value) {
  const std::string word = norm(value);
  if (any_of(word, {"b", "buy", "long", "лонг", "купить", "покупка"})) return 1;
  if (any_of(word, {"s", "sell", "short", "шорт", "продажа", "продать"})) return -1;
  throw Refusal("Неизвестное направление: " + std::string(value));
}

}  // namespace kavrel::journal
