/*
 * Checks text helpers that work on raw UTF-8 bytes: counting and cutting by character,
 * upper-casing, replacing undecodable bytes, and a caseless search. Lengths and prefixes count
 * characters, whereas find_folded takes and returns byte offsets and expects a needle already
 * passed through fold.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace kavrel::utf8 {
namespace {

TEST(Utf8, CountsAndCutsByCharacters) {
  EXPECT_EQ(length("Сбер😀"), 5u);
  EXPECT_EQ(prefix("Сбер😀x", 5), "Сбер😀");
  EXPECT_EQ(prefix("Сбер", 2), "Сб");
  EXPECT_EQ(prefix("abc", 10), "abc");
}

TEST(Utf8, UpperCasesLatinAndCyrillic) {
  EXPECT_EQ(to_upper("sber siH4"), "SBER SIH4");
  EXPECT_EQ(to_upper("ммвб ёлка"), "ММВБ ЁЛКА");
  // The division sign sits among the lower-case Latin-1 letters, so a blanket shift of that range
  // would turn it into a multiplication sign.
  EXPECT_EQ(to_upper("éß÷ 😀"), "Éß÷ 😀");
}

TEST(Utf8, ReplacesWhatDoesNotDecode) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string_view clean;
  };
  // Each undecodable byte in these rows gives its own U+FFFD, so the three-byte surrogate becomes
  // three.
  const Case cases[] = {
      {"stray continuation", "a\x80" "b", "a\uFFFD" "b"},
      {"truncated at end", "a\xD0", "a\uFFFD"},
      {"overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"valid replacement kept", "\uFFFD", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize(c.bytes), c.clean);
    // Validity means sanitize changes nothing; a genuine U+FFFD in the input is still valid.
    EXPECT_EQ(is_valid(c.bytes), c.bytes == c.clean);
  }
}

}  // namespace
}  // namespace kavrel::utf8

#include "common/text.h"

namespace kavrel::text {
namespace {

TEST(FindFolded, FindsEitherCaseAtEveryAlignment) {
  const std::string needle = fold("dealFee");
  EXPECT_EQ(needle, "dealfee");
  // Hits at every offset across the 16-byte blocks, and the tail handled byte by byte.
  for (std::size_t offset = 0; offset < 40; ++offset) {
    SCOPED_TRACE(offset);
    const std::string text = std::string(offset, 'x') + "DeAlFeE=1" + std::string(offset % 7, 'y');
    EXPECT_EQ(find_folded(text, needle), offset);
    EXPECT_EQ(find_folded(text, needle, offset + 1), std::string_view::npos);
  }
  EXPECT_EQ(find_folded("dealfe", needle), std::string_view::npos);
  // The twelve Cyrillic letters before the match take two bytes each, hence 24.
  EXPECT_EQ(find_folded("МаксимальнаяДневнаяПросадка", fold("дневн")), 24u);
  EXPECT_EQ(find_folded("ДНЕВН", fold("дневн")), 0u);
}

}  // namespace
}  // namespace kavrel::text
