// Covered: double forms, separators and indentation, non-ASCII escaping, invalid UTF-8, the reader's
// error descriptions.
#include "common/json_text.h"

#include <cmath>
#include <limits>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kavrel::json {
namespace {

// The rows fix where the notation changes: 1e15 is written out in full but 1e16 takes an exponent,
// and 0.0001 stays positional while 1e-05 does not. A whole value in positional form keeps ".0",
// so a JSON reader takes it for a double and not an integer.
TEST(FormatDouble, WritesShortestRoundTripForms) {
  struct Case {
    double value;
    std::string_view text;
  };
  constexpr Case kCases[] = {
      {10.0, "10.0"},
      {250.5, "250.5"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-42.75, "-42.75"},
      {123456789.125, "123456789.125"},
      {1.5e-07, "1.5e-07"},
      {2.5e+300, "2.5e+300"},
      {5e-324, "5e-324"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e22, "1e+22"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Comparing text tells -0.0 from 0.0, which are equal as doubles.
    EXPECT_EQ(format_double(c.value), c.text);
  }
  // JSON has no token for NaN or the infinities, so null stands in for them.
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "null");
}

TEST(WriteJson, SeparatorsIndentationAndNumbers) {
  // Members keep their insertion order, on which the expected strings depend. The value of "big"
  // is above the int64 range, so it has to be written as an unsigned number.
  const boost::json::value value = {
      {"id", 7}, {"qty", 2.0}, {"big", std::numeric_limits<std::uint64_t>::max()},
      {"none", nullptr}, {"ok", true}, {"items", {1, 2.5, "x"}}, {"empty", boost::json::object{}},
      {"nan", std::nan("")}};
  EXPECT_EQ(write(value, kSpaced),
            R"({"id": 7, "qty": 2.0, "big": 18446744073709551615, "none": null, "ok": true, )"
            R"("items": [1, 2.5, "x"], "empty": {}, "nan": null})");
  EXPECT_EQ(write(value, kCompact),
            R"({"id":7,"qty":2.0,"big":18446744073709551615,"none":null,"ok":true,)"
            R"("items":[1,2.5,"x"],"empty":{},"nan":null})");
  // Each level adds two spaces, while the empty array stays "[]" on one line.
  const boost::json::value nested = {{"a", {1, 2}}, {"b", boost::json::array{}}, {"c", {{"d", "e"}}}};
  EXPECT_EQ(write(nested, kIndented),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": [],\n  \"c\": {\n    \"d\": \"e\"\n  }\n}");
}

TEST(WriteJson, EscapesControlsAndOptionallyNonAscii) {
  const boost::json::value text = "Сбер \"q\"\\\n\t\x01 😀";
  EXPECT_EQ(write(text, kSpaced), "\"Сбер \\\"q\\\"\\\\\\n\\t\\u0001 😀\"");
  EXPECT_EQ(write(text, kCompactAscii),
            "\"\\u0421\\u0431\\u0435\\u0440 \\\"q\\\"\\\\\\n\\t\\u0001 \\ud83d\\ude00\"");
  // Undecodable bytes never make the output invalid JSON.
  const boost::json::value broken = boost::json::string(std::string_view("a\xff" "b\xc3", 4));
  // The stray 0xFF and the 0xC3 with nothing after it each become one U+FFFD, bytes EF BF BD.
  EXPECT_EQ(write(broken, kSpaced), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(WriteJson, ReadsBackWhatItWrites) {
  // 0.1 + 0.2 is 0.30000000000000004, so a writer that rounded to fewer digits would fail the
  // equality below.
  const boost::json::value value = {{"price", 0.1 + 0.2}, {"t", "2024-03-05T10:15:02"}, {"n", -3}};
  for (const auto& options : {kSpaced, kCompact, kIndented, kCompactAscii}) {
    const auto parsed = try_parse(write(value, options));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, value);
  }
}

TEST(TryParse, DescribesTheProblem) {
  struct Case {
    std::string_view text;
    std::string_view fragment;
  };
  // A lone "{" is reported at 1, just past the text, and empty input at 0. The other rows ask just
  // for some position.
  constexpr Case kCases[] = {
      {"{", "at char 1"}, {"", "at char 0"}, {"{\"a\": 1} x", "at char"}, {"[1,]", "at char"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    EXPECT_FALSE(try_parse(c.text, &problem));
    EXPECT_NE(problem.find(c.fragment), std::string::npos) << problem;
  }
  // Whitespace around the document is accepted, and the problem argument may be left out.
  EXPECT_TRUE(try_parse(" {\"a\": [1, 2]} \n"));
}

}  // namespace
}  // namespace kavrel::json
