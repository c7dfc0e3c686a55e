/*
 * Checks both kinds of 32-digit hex id: name-based ones against fixed vectors, random ones by form
 * and by distinctness over 100 draws.
 */
#include "common/hex_id.h"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace kavrel {
namespace {

TEST(Uuid5Hex, MatchesKnownUrlNamespaceVectors) {
  struct Case {
    std::string_view name;
    std::string_view id;
  };
  constexpr Case kCases[] = {
      {"", "1b4db7eb40575ddf91e036dec72071f5"},
      {"http://www.example.com", "2d32a3f1fac252a6ac52fe9e87e628ea"},
      {"SBER|2024-03-05T10:15:02|BUY", "8940cd73915558878d0b0ffdf47ee19e"},
      {"Сделка №1", "93dd8c201a775928bdac5ab6773d51ed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uuid5_hex(c.name), c.id);
  }
}

TEST(Uuid4Hex, IsRandomVersion4) {
  std::set<std::string> seen;
  for (int round = 0; round < 100; ++round) {
    const std::string id = uuid4_hex();
    // Fatal, because the checks below index positions 12 and 16.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');
    // The digit's top two bits are the variant, binary 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kavrel
