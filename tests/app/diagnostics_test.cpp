/*
 * Builds diagnostic reports for a throwaway installation and checks their fields, the entries
 * taken over from the error log and the failure when the data folder is gone. The fixture lays out
 * the paths in a temporary folder and creates the data folder first, because the report measures
 * the disk there. Tests fill the log through ErrorLog or write the file whole, then ask for a new
 * report.
 */
#include "app/diagnostics.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/temp_folder.h"
#include "app/error_log.h"
#include "common/errors.h"

namespace kavrel::app {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_text;

class DiagnosticReport : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = make_paths(folder_ / "app", folder_ / "config", {});
    fs::create_directories(paths_.data);
  }
  TempFolder folder_;
  Paths paths_;
};

TEST_F(DiagnosticReport, DescribesTheInstallationInKeyOrder) {
  const auto report = diagnostic_report(paths_, false);
  std::vector<std::string> keys;
  for (const auto& member : report) keys.emplace_back(member.key());
  // Boost.JSON objects iterate in insertion order, so this pins the order as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "generated_at", "windows", "storage",
                                            "ffmpeg_available", "recording", "recent_errors"}));
  EXPECT_EQ(report.at("app"), "Kavrel Studio");
  EXPECT_EQ(report.at("version"), "3.2.8");
  EXPECT_EQ(report.at("windows"), "Linux");
  const auto& storage = report.at("storage").as_object();
  EXPECT_EQ(storage.at("path").as_string(), paths_.data.string());
  EXPECT_GT(storage.at("total_bytes").to_number<double>(), 0);
  // Conversion to double accepts whichever integer kind the JSON value holds.
  EXPECT_LE(storage.at("free_bytes").to_number<double>(), storage.at("total_bytes").to_number<double>());
  EXPECT_EQ(report.at("recording"), boost::json::parse(R"({"active": false})"));
  EXPECT_EQ(report.at("recent_errors"), boost::json::array{});
  EXPECT_TRUE(diagnostic_report(paths_, true).at("recording").at("active").as_bool());
}

TEST_F(DiagnosticReport, CarriesTheLast50EntriesOldestFirstSkippingDamagedLines) {
  const ErrorLog log(paths_.app_log);
  for (int index = 0; index < 30; ++index) log.log_app_error("/api/op" + std::to_string(index), Failure("e"));
  auto errors = diagnostic_report(paths_, false).at("recent_errors").as_array();
  ASSERT_EQ(errors.size(), 30u);
  EXPECT_EQ(errors.front().at("operation"), "/api/op0");
  EXPECT_EQ(errors.back().at("operation"), "/api/op29");

  std::string text;
  for (int index = 0; index < 60; ++index) text += R"({"operation": ")" + std::to_string(index) + "\"}\n";
  // In turn: broken JSON, a blank line, valid JSON that is not an object, and bytes that are not
  // UTF-8. They use up places among the last 50, so 46 entries remain.
  text += "{damaged\n   \n[1, 2]\n\xff\xfe\n";
  write_text(paths_.app_log, text);
  errors = diagnostic_report(paths_, false).at("recent_errors").as_array();
  // The last 50 lines hold entries 14 to 59 and four lines that are not entries.
  ASSERT_EQ(errors.size(), 46u);
  EXPECT_EQ(errors.front().at("operation"), "14");
  EXPECT_EQ(errors.back().at("operation"), "59");
}

TEST_F(DiagnosticReport, FailsWhenTheDataDiskCannotBeMeasured) {
  // Without the folder there is nothing to measure, and the whole report fails instead of leaving
  // storage out.
  fs::remove_all(paths_.data);
  EXPECT_THROW(diagnostic_report(paths_, false), FileError);
}

}  // namespace
}  // namespace kavrel::app
