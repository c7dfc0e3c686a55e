// The journal's imports through the program: CSV and CScalp logs by their routes, refusals and
// failures answered and logged, re-imports, simultaneous imports, and the background importer.
#include <boost/json.hpp>

#include <future>
#include <thread>

#include "journal/database.h"
#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

// Puts input where the program reads it, lets a started program import it, then checks the HTTP
// answer against the SQLite database and the error log. CSV text travels in the request body,
// while CScalp logs lie in a folder named by an environment variable that must be set before the
// program starts. The fixture's post() adds the session cookie, count() reads the database beside
// the running program, and log_entries() turns the error log into objects in the order written.
// The last test sends no import request and polls the database until the program has found the log
// by itself.
const char* const kCsv =
    "Тикер;Операция;Объём;Цена;Дата;Комиссия\n"
    "sber;Покупка;10;250,5;05.03.2024 10:15:02;0,1\n"
    "sber;Продажа;10;251;05.03.2024 10:16:40;0,1\n";

std::string fill_line(int id, const char* direction, const char* time) {
  // The ID is what tells fills apart: the same ID in two files counts as one fill. Amount stays
  // 10, so one Buy and one Sell close into one trade.
  return "<tr><td>Layer (MOEX.SBER): PM: OnTrade: ID=" + std::to_string(id) +
         "; OrderID=7; Price=250,5; Amount=10; Direction=" + direction + "; Time=" + time +
         "</td></tr>\n";
}

// Today's date as the logs write it, so that the files count as recent.
std::string today_at(const char* clock) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%d.%m.%Y", &local);
  return std::string(buffer) + " " + clock;
}

class ProgramImports : public ProgramTest {
 protected:
  fs::path log_dir() { return workspace() / "cscalp-logs"; }

  HttpResponse post(Program& program, const std::string& target, const std::string& body) {
    return request(port(), "POST", target, {session_cookie(program.token())}, body);
  }

  // Opens a fresh read-only connection per call, so a repeated call sees what the program has
  // committed since and cannot change the journal. A NULL result counts as 0.
  std::int64_t count(const std::string& sql) {
    auto db = journal::Connection::open(workspace().default_data_dir() / "kavrel.sqlite3",
                                        journal::OpenMode::ReadOnly);
    auto select = db.prepare(sql);
    select.step();
    return select.integer(0).value_or(0);
  }

  // The log holds one JSON object per line. A line that is not JSON makes parse() throw, which
  // fails the test.
  std::vector<boost::json::object> log_entries() {
    std::vector<boost::json::object> entries;
    std::istringstream lines(read_text(workspace().error_log()));
    for (std::string line; std::getline(lines, line);) entries.push_back(boost::json::parse(line).as_object());
    return entries;
  }
};

TEST_F(ProgramImports, CsvImportsOnceAndRefusalsReachThePageUnchanged) {
  Program& program = start_healthy();
  const std::string body = boost::json::serialize(boost::json::object{{"text", kCsv}, {"source", "TigerTrade"}});
  const auto first = post(program, "/api/import", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto result = boost::json::parse(first.body).as_object();
  // The two rows of kCsv are two executions, and buying 10 then selling 10 closes one trade.
  EXPECT_EQ(result.at("executions_added"), 2);
  EXPECT_EQ(result.at("trades"), 1);
  EXPECT_EQ(result.at("columns").at("qty"), "Объём");

  // The same body adds no execution, yet "trades" is still 1: it does not count newly added
  // trades.
  const auto again = boost::json::parse(post(program, "/api/import", body).body).as_object();
  EXPECT_EQ(again.at("executions_added"), 0);
  EXPECT_EQ(again.at("trades"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), 2);

  // Comma-separated this time, with ticker, operation and price but neither quantity nor time, so
  // the message names qty and time as absent and lists the three headers it found.
  const std::string bad_columns =
      boost::json::serialize(boost::json::object{{"text", "Тикер,Операция,Цена\nSBER,buy,1\n"}});
  const auto refused = post(program, "/api/import", bad_columns);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(boost::json::parse(refused.body).at("error"),
            "Не найдены обязательные колонки: qty, time. Доступны: Тикер, Операция, Цена");

  const auto malformed = post(program, "/api/import", "{");
  EXPECT_EQ(malformed.status, 400);
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix; the parser's own words
  // after it are left open.
  EXPECT_EQ(std::string(boost::json::parse(malformed.body).at("error").as_string()).rfind("Некорректный JSON: ", 0), 0u);

  // Valid JSON without "text" is logged as a FormatError, and the page gets a general sentence
  // instead of the cause.
  const auto no_text = post(program, "/api/import", R"({"source": "CSV"})");
  EXPECT_EQ(no_text.status, 400);
  EXPECT_EQ(boost::json::parse(no_text.body).at("error"),
            "Операция не выполнена. Подробности сохранены локально.");

  const auto entries = log_entries();
  // Three entries for five requests: the two successful imports log nothing. The indexes below
  // follow the order of the failed requests.
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries) EXPECT_EQ(entry.at("operation"), "/api/import");
  EXPECT_EQ(entries[0].at("error_type"), "Refusal");
  EXPECT_EQ(entries[1].at("error_type"), "Refusal");
  EXPECT_EQ(entries[2].at("error_type"), "FormatError");
}

TEST_F(ProgramImports, CscalpImportStoresEachFillOnceEvenWhenImportsRunTogether) {
  // One log lies in a subfolder and one at the top, so the scan has to descend. Fill 102 is in
  // both: three lines, two distinct fills.
  write_text(log_dir() / "2024" / "Dispatcher_1.html",
             "<html><body><table>\n" + fill_line(101, "Buy", "05.03.2024 10:15:02") +
                 fill_line(102, "Sell", "05.03.2024 10:16:40") + "</table></body></html>\n");
  write_text(log_dir() / "Dispatcher_2.html", fill_line(102, "Sell", "05.03.2024 10:16:40"));
  // Old files, which the background importer leaves to the full import.
  for (const char* name : {"2024/Dispatcher_1.html", "Dispatcher_2.html"}) {
    // Set after writing, because writing a file renews its modification time.
    fs::last_write_time(log_dir() / name, fs::file_time_type::clock::now() - std::chrono::hours(72));
  }
  workspace().set_environment("CSCAlP_LOG_DIR", log_dir().string());
  Program& program = start_healthy();

  std::vector<std::future<HttpResponse>> answers;
  for (int index = 0; index < 4; ++index) {
    // launch::async forces a thread per request; a deferred call would run only at get(), one
    // after another. These futures also wait in their destructors, so a failed ASSERT below cannot
    // leave a thread using the captured references.
    answers.push_back(std::async(std::launch::async, [&] { return post(program, "/api/import-cscalp", "{}"); }));
  }
  std::int64_t added = 0;
  for (auto& answer : answers) {
    const HttpResponse response = answer.get();
    ASSERT_EQ(response.status, 200) << response.body;
    const auto result = boost::json::parse(response.body).as_object();
    EXPECT_EQ(result.at("files_scanned"), 2);
    EXPECT_EQ(result.at("executions_found"), 2);
    EXPECT_EQ(result.at("trades"), 1);
    EXPECT_EQ(result.at("log_dir").as_string(), log_dir().string());
    EXPECT_TRUE(result.at("risk_settings").is_object());
    // Which import stores a fill depends on timing, so only the sum over the four answers is
    // fixed: 2.
    added += result.at("executions_added").as_int64();
  }
  EXPECT_EQ(added, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), 2);

  // Frees the port, which the second program uses as well.
  program.stop();
  Workspace& other = new_workspace();
  const std::string nowhere = (other / "nowhere").string();
  other.set_environment("CSCAlP_LOG_DIR", nowhere);
  Program& second = start_healthy(&other);
  const auto refused = request(port(), "POST", "/api/import-cscalp", {session_cookie(second.token())}, "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(boost::json::parse(refused.body).at("error").as_string(),
            "Каталог журналов CScalp не найден: " + nowhere);
}

TEST_F(ProgramImports, BackgroundImporterFollowsRecentLogsOnly) {
  const fs::path log = log_dir() / "Dispatcher_today.html";
  write_text(log, fill_line(201, "Buy", today_at("10:00:00").c_str()) +
                      fill_line(202, "Sell", today_at("10:01:00").c_str()));
  workspace().set_environment("CSCAlP_LOG_DIR", log_dir().string());
  start_healthy();

  auto wait_for = [&](const std::string& sql, std::int64_t expected, Milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // Compares for equality, so a count that has passed the expected number ends in a timeout
      // and false.
      if (count(sql) == expected) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM trades", 1, 20s));

  // Every import rebuilds the trades and so rewrites their creation time: an unchanged folder
  // leaves it as it is over more than one period.
  auto created_at = [&] {
    auto db = journal::Connection::open(workspace().default_data_dir() / "kavrel.sqlite3",
                                        journal::OpenMode::ReadOnly);
    // Needs no WHERE or ORDER BY, as the journal holds a single trade whenever this is called.
    auto select = db.prepare("SELECT created_at FROM trades");
    select.step();
    return select.text(0).value_or("");
  };
  const std::string first_rebuild = created_at();
  std::this_thread::sleep_for(17s);
  EXPECT_EQ(created_at(), first_rebuild);

  // read_text() finishes before write_text() replaces the file, so the old lines are kept. Fills
  // 201 and 202 are read again but not stored twice: 203 and 204 bring the count to 2.
  write_text(log, read_text(log) + fill_line(203, "Buy", today_at("11:00:00").c_str()) +
                      fill_line(204, "Sell", today_at("11:02:00").c_str()));
  EXPECT_TRUE(wait_for("SELECT COUNT(*) FROM trades", 2, 20s));
}

}  // namespace
}  // namespace kavrel::e2e
