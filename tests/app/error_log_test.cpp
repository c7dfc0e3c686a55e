// Covered: the line format and key order, the message cut by characters, the rotation boundary,
// concurrent writers, a log that cannot be written.
#include "app/error_log.h"

#include <regex>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/temp_folder.h"
#include "common/errors.h"

namespace kavrel::app {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Splits at line feeds and drops them; a blank line yields an empty string, so it would show up in
// the counts.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  const std::string text = read_text(file);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ErrorLogLine, HasTheKeysInOrderWithSpacedSeparators) {
  // A whole second on purpose: the expected text then has no fraction.
  const auto at = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(7);
  EXPECT_EQ(error_log_line(at, "/api/storage/select", Refusal("Сначала завершите запись"), {}),
            R"({"at": "2024-03-05T07:00:00+00:00", "version": "3.2.8", )"
            R"("operation": "/api/storage/select", "error_type": "Refusal", )"
            R"("message": "Сначала завершите запись", "details": {}})");
}

TEST(ErrorLog, WritesOneLinePerErrorWithTheMessageCutTo1000Characters) {
  TempFolder folder;
  // The logs folder does not exist yet, so the first write has to create it.
  const ErrorLog log(folder / "logs" / "app-errors.jsonl");
  log.log_app_error("/api/import", DatabaseError(std::string(5000, 'x')));
  // Cyrillic letters take two bytes each: the cut counts characters.
  std::string russian;
  // 1200 letters are 2400 bytes. Cut to 1000 characters they leave the 2000 bytes expected below;
  // a cut by bytes would leave 1000.
  for (int index = 0; index < 1200; ++index) russian += "ж";
  log.log_app_error("recording_recovery", std::runtime_error(russian));

  const auto lines = lines_of(log.file());
  ASSERT_EQ(lines.size(), 2u);
  const auto first = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(first.at("message").as_string().size(), 1000u);
  EXPECT_EQ(first.at("error_type"), "DatabaseError");
  // The six-digit fraction is optional because a time that falls on a whole second is written
  // without it.
  EXPECT_TRUE(std::regex_match(std::string(first.at("at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  const auto second = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(second.at("message").as_string().size(), 2000u);
  EXPECT_EQ(second.at("error_type"), "std::runtime_error");
  EXPECT_EQ(second.at("operation"), "recording_recovery");
}

TEST(AppendLogLine, RotatesOnlyAbove2MiBToTheLast1000Lines) {
  // Lines of 99 characters plus the line feed; the appended line brings the file to the limit or
  // one byte past it.
  const std::string filler(99, 'f');
  for (const bool one_byte_more : {false, true}) {
    SCOPED_TRACE(one_byte_more ? "2,097,153 bytes" : "2,097,152 bytes");
    TempFolder folder;
    const fs::path file = folder / "app-errors.jsonl";
    std::string content;
    // 20971 lines of 100 bytes make 2,097,100, which is 52 short of 2 MiB.
    for (int index = 0; index < 20971; ++index) content += filler + "\n";
    write_text(file, content);  // 2,097,100 bytes
    // With its line feed the appended line takes 52 or 53 bytes: the first lands exactly on
    // 2,097,152 and must leave the file whole, the second passes it by one and must rotate.
    const std::string last_line(one_byte_more ? 52 : 51, 'L');
    ASSERT_TRUE(append_log_line(file, last_line));
    if (!one_byte_more) {
      EXPECT_EQ(fs::file_size(file), 2'097'152u);
      continue;
    }
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.back(), last_line);
    EXPECT_EQ(lines.front(), filler);
    // The appended line counts among the 1000 kept: 999 fillers of 100 bytes plus 53 make 99,953.
    EXPECT_EQ(fs::file_size(file), 999u * 100u + 53u);
    EXPECT_EQ(read_text(file).back(), '\n');
  }
}

TEST(AppendLogLine, ConcurrentWritersNeitherLoseNorInterleaveLines) {
  TempFolder folder;
  const ErrorLog log(folder / "logs" / "app-errors.jsonl");
  constexpr int kThreads = 8;
  // 1600 lines of roughly 450 bytes stay well below 2 MiB. Larger numbers could set off the
  // rotation, which drops lines, and the count below would no longer hold.
  constexpr int kLinesEach = 200;
  std::vector<std::thread> writers;
  for (int thread = 0; thread < kThreads; ++thread) {
    writers.emplace_back([&log, thread] {
      for (int line = 0; line < kLinesEach; ++line) {
        // Each writer repeats its own letter 300 times, making lines long enough for a mix-up to
        // matter.
        log.log_app_error("/api/t" + std::to_string(thread), Failure(std::string(300, 'a' + thread)));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const auto lines = lines_of(log.file());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  for (const auto& line : lines) {
    // Two lines written into each other would no longer parse as JSON; the count above catches
    // lost ones.
    ASSERT_NO_THROW(boost::json::parse(line)) << line.substr(0, 80);
  }
}

TEST(ErrorLog, SwallowsEveryFailureToWrite) {
  TempFolder folder;
  // A plain file takes the folder's name, so neither the folder nor the log inside it can be
  // created.
  write_text(folder / "logs", "a file where the folder should be");
  const ErrorLog log(folder / "logs" / "app-errors.jsonl");
  EXPECT_NO_THROW(log.log_app_error("/api/import", Failure("x")));
  // The lower-level function reports the same failure as false, while log_app_error hides it from
  // its caller.
  EXPECT_FALSE(append_log_line(log.file(), "line"));
}

}  // namespace
}  // namespace kavrel::app
