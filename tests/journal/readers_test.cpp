// Tests of the lenient readers: word normalisation, numbers, date-times in every accepted form,
// conversion of offset times to the local clock (the tests run with TZ=Europe/Moscow) and side
// words.
#include "journal/readers.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace kavrel::journal {
namespace {

// The Refusal's text; fails the test when `read` returns instead.
template <typename Read>
std::string refusal_of(Read&& read) {
  // Only a Refusal is caught. Any other exception goes on to GoogleTest, which fails the test with
  // it.
  try {
    read();
  } catch (const Refusal& refusal) {
    return refusal.what();
  }
  ADD_FAILURE() << "no Refusal";
  // ADD_FAILURE does not leave the function, so an empty text is returned and the caller's loop
  // goes on to its remaining cases.
  return {};
}

// The letter ё is dropped along with the punctuation, since it lies outside the Unicode range а to
// я: "Объём" becomes "объм". Words compared with a normalised text must therefore be spelled
// without it.
TEST(Norm, KeepsLowerCaseLettersAndDigitsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"Buy/Sell", "buysell"},
      {"fill_price", "fillprice"},
      {"Объём", "объм"},
      {"  Ticker \t", "ticker"},
      {"ЁЛКА ёлка", "лкалка"},
      {"Дата/Время (МСК)", "датавремямск"},
      {"Qty-2", "qty2"},
      {"\xFF\x41\xD0", "a"},  // undecodable bytes are dropped
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(norm(c.in), c.out);
  }
}

TEST(Number, ReadsLenientTextOrGivesTheFallback) {
  // No row has -7 as its true reading, so a fallback can't be mistaken for a parsed number.
  constexpr double kFallback = -7.0;
  // The input is an owning string because some rows are built at run time; a view of those
  // temporaries would dangle once the table is set up.
  struct Case {
    std::string in;
    double out;
  };
  // A comma and a point are both decimal signs, so a text with both is refused, not guessed at.
  // Spaces, no-break ones included, may group digits, and a currency word may stand on either
  // side. Zero gives the fallback here, even when it is written out; read_number is the one that
  // keeps it.
  const Case kCases[] = {
      {"1 234,50", 1234.5},
      {"$12.5", 12.5},
      {"-0,75", -0.75},
      {"+5", 5},
      {"5.", 5},
      {".5", 0.5},
      {"1 000 000", 1e6},
      {"1\u00A0234,5", 1234.5},
      {"1\u202F234", 1234},
      {"12 руб.", 12},
      {"12,5 ₽", 12.5},
      {"100 USDT", 100},
      {"USDT 100", 100},
      {"100EUR", 100},
      {"5eur", 5},  // an e that begins a word is no exponent
      {"0.000001", 1e-6},
      // Decimal exponents, directly after the digits.
      {"1e5", 1e5},
      {"2E3", 2000},
      {"1.5E-7", 1.5e-7},
      {"1e-5", 1e-5},
      {"-2.5e+3", -2500},
      {"1E5 USDT", 1e5},
      {"1,5e3", 1500},
      {"5.e2", 500},
      {"1e400", kFallback},
      {"1e5.5", kFallback},
      {"1e5-3", kFallback},
      {"1e5e3", kFallback},
      {"1 e5", kFallback},
      {"1e 5", kFallback},
      {"1e", kFallback},
      {"1e+", kFallback},
      {"1e USDT", kFallback},
      {"e5", kFallback},
      {"E-5", kFallback},
      // A letter between digits: no number, not the digits run together.
      {"0x10", kFallback},
      {"0b101", kFallback},
      {"12abc34", kFallback},
      {"12 шт 5", kFallback},
      {"1,234.56", kFallback},
      {"1.234,50", kFallback},
      {"0", kFallback},
      {"-0", kFallback},
      {"0,0", kFallback},
      {"abc", kFallback},
      {"", kFallback},
      {"-", kFallback},
      {".", kFallback},
      {"--1", kFallback},
      {"+-1", kFallback},
      {"1-5", kFallback},
      {"1.2.3", kFallback},
      {"1" + std::string(400, '0'), kFallback},         // beyond double: no infinity
      {"0." + std::string(400, '0') + "1", kFallback},  // rounds to zero
      {std::string(1 << 20, '7'), kFallback},
  };
  for (const Case& c : kCases) {
    // One row is a megabyte of digits, so the trace shows just the start of each input.
    SCOPED_TRACE(c.in.substr(0, 40));
    // Compared exactly, not within a tolerance: "1.5E-7" has to give the same double as the
    // literal 1.5e-7.
    EXPECT_EQ(number(c.in, kFallback), c.out);
  }
  // Without a second argument the fallback is 0. The explicit view picks the text overload, since
  // a literal could become a JSON value as well.
  EXPECT_EQ(number(std::string_view("abc")), 0.0);
}

TEST(ReadNumber, TellsZeroFromNothing) {
  struct Case {
    std::string_view in;
    std::optional<double> out;
  };
  // A written zero is a value, while blank text, a lone currency sign and a number beyond the
  // range of double are nothing. These are the cases that number() folds into its fallback.
  const Case kCases[] = {
      {"0", 0.0},
      {"0,00", 0.0},
      {"-0", 0.0},
      {"0e5", 0.0},
      {"-1 234,50 ₽", -1234.5},
      {"1e5", 1e5},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"₽", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const std::optional<double> read = read_number(c.in);
    EXPECT_EQ(read, c.out);
    // -0.0 equals 0.0, so the comparison above can't see the sign of "-0"; the sign bit has to be
    // asked for separately.
    if (read && *read == 0) {
      EXPECT_FALSE(std::signbit(*read)) << "negative zero";
    }
  }
}

TEST(Number, ReadsJsonValuesByTheirShortestText) {
  constexpr double kFallback = -7.0;
  struct Case {
    std::string_view name;
    boost::json::value in;
    double out;
  };
  // Very small and very large doubles print with an exponent, so 1e-05 and 1e16 pass only if the
  // text reader takes that form. The largest unsigned integer has no exact double, and both sides
  // round to 2^64. A bool is not read as 1.
  const Case kCases[] = {
      {"null", nullptr, kFallback},
      {"integer zero", 0, kFallback},
      {"double zero", 0.0, kFallback},
      {"integer", 10, 10},
      {"negative double", -3.5, -3.5},
      {"double", 12.5, 12.5},
      {"exponent form below 1e-4", 1e-05, 0.00001},
      {"exponent form from 1e16", 1e16, 1e16},
      {"tiny", -1.5e-300, -1.5e-300},
      {"large unsigned", std::uint64_t{18446744073709551615u}, 18446744073709551615.0},
      {"string", "1 234,5", 1234.5},
      {"bool", true, kFallback},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(number(c.in, kFallback), c.out);
  }
}

TEST(Timestamp, ReadsEveryAcceptedForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The result has one form: date, T, seconds, then six fraction digits if the fraction is not
  // zero. An offset is kept and not applied, Z becomes +00:00, and a time without one stays
  // without. Worked cases: an hour of 10.0001 adds 0.0001 * 3600 = 0.36 s. Week 1 of 2024 starts
  // on 1 January, so W10-2 is 63 + 1 days later, 5 March. 4 January 2019 is a Friday, so that
  // year's first week starts on 31 December 2018.
  const Case kCases[] = {
      // ISO calendar dates, extended and basic, alone or with a time after any one character.
      {"2024-03-05", "2024-03-05T00:00:00"},
      {"20240305", "2024-03-05T00:00:00"},
      {"2024-03-05T10:15:02Z", "2024-03-05T10:15:02+00:00"},
      {"  2024-03-05T10:15:02  ", "2024-03-05T10:15:02"},
      {"20240305T101502", "2024-03-05T10:15:02"},
      {"20240305 10:15:02", "2024-03-05T10:15:02"},
      {"2024-03-05_10:15:02", "2024-03-05T10:15:02"},
      {"2024-03-05 10:15", "2024-03-05T10:15:00"},
      {"2024-03-05T1015", "2024-03-05T10:15:00"},
      {"2024-03-05T10", "2024-03-05T10:00:00"},
      {"2024-02-29T23:59:59", "2024-02-29T23:59:59"},
      // Fractions: after "." or ",", zero left out, digits past the sixth dropped unrounded; after
      // an hour or a minute they are a share of that unit.
      {"2024-03-05T10:15:02,123456789+03:00", "2024-03-05T10:15:02.123456+03:00"},
      {"2024-03-05T10:15:02.9999999", "2024-03-05T10:15:02.999999"},
      {"2024-03-05T10:15:02.000", "2024-03-05T10:15:02"},
      {"2024-03-05T10:15:02.5Z", "2024-03-05T10:15:02.500000+00:00"},
      {"2024-03-05T10.5", "2024-03-05T10:30:00"},
      {"2024-03-05T10:15,25", "2024-03-05T10:15:15"},
      {"2024-03-05T10.0001", "2024-03-05T10:00:00.360000"},
      // Offsets.
      {"2024-03-05T10:15:02+03", "2024-03-05T10:15:02+03:00"},
      {"2024-03-05T10:15:02+0300", "2024-03-05T10:15:02+03:00"},
      {"2024-03-05T101502-0530", "2024-03-05T10:15:02-05:30"},
      {"2024-03-05T10:15:02-05:30", "2024-03-05T10:15:02-05:30"},
      {"2024-03-05T10:15:02-00:00", "2024-03-05T10:15:02+00:00"},
      {"2024-03-05 10:15:02Z", "2024-03-05T10:15:02+00:00"},
      // ISO week dates: week 1 holds 4 January, day 1 is Monday.
      {"2024-W10-2", "2024-03-05T00:00:00"},
      {"2024W102", "2024-03-05T00:00:00"},
      {"2024-W10", "2024-03-04T00:00:00"},
      {"2024W10", "2024-03-04T00:00:00"},
      {"2024-W10-2T10:15:02", "2024-03-05T10:15:02"},
      {"2019-W01-1", "2018-12-31T00:00:00"},
      {"2020-W53-5", "2021-01-01T00:00:00"},  // a leap year starting on Wednesday has 53 weeks
      {"2026-W53-4", "2026-12-31T00:00:00"},  // so does a year starting on Thursday
      // Day first and year first with a space: one- or two-digit parts, fractions of 1 to 6 digits.
      {"05.03.2024 10:15:02.5", "2024-03-05T10:15:02.500000"},
      {"05.03.2024 10:15:02", "2024-03-05T10:15:02"},
      {"5.3.2024 7:15:02", "2024-03-05T07:15:02"},
      {"5.3.2024 7:15:02.123456", "2024-03-05T07:15:02.123456"},
      {"2024-3-5 7:15:02", "2024-03-05T07:15:02"},
      {"2024-3-5 7:15:02.25", "2024-03-05T07:15:02.250000"},
      {"29.02.2024 0:0:0", "2024-02-29T00:00:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(timestamp(c.in), c.out);
  }
}

TEST(Timestamp, RefusesEverythingElseNamingTheValueAsGiven) {
  // Mostly near misses of accepted forms. One-digit parts need the form with a space and full
  // seconds, so "2024-3-05" fails. Colons must be used throughout or not at all, which rules out
  // "10:1502". Hour 24 and second 60 are refused, not rolled over. The day-first form takes
  // neither an offset nor more than six fraction digits, although the ISO form takes both.
  const std::string_view kCases[] = {
      "",
      "   ",
      "2023-02-29",
      "2024-13-01",
      "2024-00-10",
      "2024-03-32",
      "0000-01-01",
      "2024-3-05",
      "2024-03-05T",
      "2024-03-05T24:00:00",
      "2024-03-05T10:60",
      "2024-03-05T10:15:60",
      "2024-03-05T10:1",
      "2024-03-05T10:1502",
      "2024-03-05T10:15:02.",
      "2024-03-05T10:15:02.5x",
      "2024-03-05T10:15:02 garbage",
      "2024-03-05T10:15:02+24:00",
      "2024-03-05T10:15:02+03:60",
      "2024-03-05T10:15:02+3",
      "2024-03-05T10:15:02+03:0",
      "2024-03-05T10:15:02ZZ",
      "2024-W54-1",
      "2021-W53-1",  // 2021 has 52 weeks
      "2024-W00-1",
      "2024-W10-8",
      "9999-W52-7",  // would be in year 10000
      "05.03.2024",
      "05.03.2024 10:15",
      "05.03.24 10:15:02",
      "05.03.2024  10:15:02",
      "05.03.2024T10:15:02",
      "05.03.2024 10:15:02.1234567",
      "31.04.2024 10:15:02",
      "05.03.2024 24:00:00",
      "05.03.2024 10:15:02+03:00",
      "10:15:02",
      "yesterday",
  };
  for (const std::string_view value : kCases) {
    SCOPED_TRACE(value);
    // The message repeats the input untrimmed: the row of three blanks must come back with its
    // blanks.
    EXPECT_EQ(refusal_of([&] { timestamp(value); }),
              "Не удалось распознать время: " + std::string(value));
  }
}

TEST(TimestampToLocal, ConvertsOffsetTimesToTheLocalClock) {
  // The tests run with TZ=Europe/Moscow, UTC+3 all year round since 2014.
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Conversion goes through UTC and may change the date: 23:30 at -03:00 is 02:30 UTC the next
  // day, 05:30 local. 01:00 on 1 March at +05:00 is 20:00 UTC on 29 February, 23:00 local. A time
  // without an offset is taken as local already and passes unchanged. The result never carries an
  // offset.
  const Case kCases[] = {
      {"2024-03-05T10:15:02Z", "2024-03-05T13:15:02"},
      {"2024-03-05T10:15:02.25-05:00", "2024-03-05T18:15:02.250000"},
      {"2024-03-05T23:30:00-03:00", "2024-03-06T05:30:00"},
      {"2024-03-01T01:00:00+05:00", "2024-02-29T23:00:00"},
      {"2024-03-05T10:15:02+03:00", "2024-03-05T10:15:02"},
      {"05.03.2024 10:15:02", "2024-03-05T10:15:02"},
      {"2024-03-05", "2024-03-05T00:00:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(local_timestamp(c.in), c.out);
  }
  // The year 2500 is a well-formed date, yet converting it must end in the same Refusal as a
  // malformed text, with the original value in the message.
  for (const std::string_view value : {"", "2024-02-30T10:00:00Z", "2500-01-01T00:00:00Z"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(refusal_of([&] { local_timestamp(value); }),
              "Не удалось распознать время: " + std::string(value));
  }
}

TEST(SignedSide, KnowsTheBuyAndSellWords) {
  struct Case {
    std::string_view word;
    int sign;
  };
  // Case, blanks and punctuation do not matter, so "S-E-L-L" is read as sell. English and Russian
  // words are accepted side by side.
  const Case kCases[] = {
      {"BUY", 1},    {" Buy ", 1},    {"b", 1},        {"Long", 1},     {"лонг", 1},
      {"Купить", 1}, {"ПОКУПКА", 1},  {"sell", -1},    {"S", -1},       {"Short", -1},
      {"шорт", -1},  {"Продажа", -1}, {"продать", -1}, {"S-E-L-L", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(signed_side(c.word), c.sign);
  }
  // The whole word has to match: "Buy to open" and "buy1" begin with buy and still fail, and so
  // does the cut-off "покупк". An unclear side is an error, never a default direction.
  for (const std::string_view word : {"Buy to open", "", "B/S", "покупк", "buy1"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(refusal_of([&] { signed_side(word); }),
              "Неизвестное направление: " + std::string(word));
  }
}

}  // namespace
}  // namespace kavrel::journal
