/*
 * Turns exceptions into a type name and a text for the trader, where a Refusal's own text is shown
 * and the others give way to one generic sentence.
 */
#include "common/errors.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace kavrel {
namespace {

TEST(ErrorKinds, NameTheKindAndWhatTheTraderSees) {
  const Refusal refusal("Сначала завершите запись");
  const DatabaseError database("disk I/O error");
  const std::runtime_error plain("boom");
  const std::filesystem::filesystem_error file("copy", std::make_error_code(std::errc::io_error));

  EXPECT_EQ(error_type_name(refusal), "Refusal");
  EXPECT_EQ(error_type_name(database), "DatabaseError");
  EXPECT_EQ(error_type_name(plain), "std::runtime_error");
  // Only part of the name is checked, because standard libraries may put an inline namespace into
  // it.
  EXPECT_NE(error_type_name(file).find("filesystem_error"), std::string::npos);

  EXPECT_EQ(trader_message(refusal), "Сначала завершите запись");
  EXPECT_EQ(trader_message(database), "Операция не выполнена. Подробности сохранены локально.");
  EXPECT_EQ(trader_message(plain), "Операция не выполнена. Подробности сохранены локально.");
}

}  // namespace
}  // namespace kavrel
