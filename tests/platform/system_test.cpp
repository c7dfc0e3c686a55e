/*
 * Checks is_utf8_locale() against a table of locale names.
 */
#include <gtest/gtest.h>

#include "platform/system.h"

namespace kavrel::platform {
namespace {

// The character set must follow a dot: "C.utf8" passes, a bare "utf8" does not. Case, hyphen and
// an @ suffix make no difference.
TEST(Utf8Locale, NamesOfTheUtf8CharacterSetInAnyCommonSpelling) {
  const struct {
    const char* name;
    bool utf8;
  } cases[] = {
      {"ru_RU.UTF-8", true}, {"C.utf8", true},  {"en_US.Utf-8@euro", true}, {"C.UTF-8", true},
      {"C", false},          {"POSIX", false},  {"ru_RU.KOI8-R", false},    {"ru_RU", false},
      {"", false},           {"utf8", false},
  };
  for (const auto& entry : cases) EXPECT_EQ(is_utf8_locale(entry.name), entry.utf8) << entry.name;
}

}  // namespace
}  // namespace kavrel::platform
