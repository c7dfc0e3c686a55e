// Fills that reach the journal by several routes, through the program: the same fills imported
// under two source labels, in the other CSV dialect and from the terminal's logs are stored once,
// and the journal's trades are those of one import; equal fills within one second stay as many as
// they are, whichever route brings them again.
#include <boost/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "journal/database.h"
#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

// A fill line of the terminal's log; MOEX logs in Moscow time.
std::string fill_line(int id, const char* direction, const char* amount, const char* price,
                      const char* time) {
  return "<tr><td>Layer (MOEX.SBER): PM: OnTrade: ID=" + std::to_string(id) +
         "; OrderID=7; Price=" + price + "; Amount=" + amount + "; Direction=" + direction +
         "; Time=" + time + "</td></tr>\n";
}

// What an import answered: executions added and fills recognised as stored already.
struct Imported {
  std::int64_t added = 0;
  std::int64_t duplicates = 0;
  bool operator==(const Imported&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Imported& imported) {
  return out << imported.added << " added, " << imported.duplicates << " duplicates";
}

class ProgramDedup : public ProgramTest {
 protected:
  fs::path log_dir() { return workspace() / "cscalp-logs"; }

  // Writes the terminal's log, old enough for the background importer to leave it alone.
  void write_log(const std::string& html) {
    const fs::path file = log_dir() / "Dispatcher_1.html";
    write_text(file, "<html><body><table>\n" + html + "</table></body></html>\n");
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(72));
    workspace().set_environment("CSCAlP_LOG_DIR", log_dir().string());
  }

  boost::json::object post(Program& program, const std::string& target, const std::string& body) {
    const HttpResponse answer =
        request(port(), "POST", target, {session_cookie(program.token())}, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body).as_object();
  }

  Imported import_csv(Program& program, const std::string& text, const std::string& source) {
    const boost::json::object result =
        post(program, "/api/import",
             boost::json::serialize(boost::json::object{{"text", text}, {"source", source}}));
    return {result.at("executions_added").as_int64(), result.at("duplicates").as_int64()};
  }

  Imported import_logs(Program& program) {
    const boost::json::object result = post(program, "/api/import-cscalp", "{}");
    return {result.at("executions_added").as_int64(), result.at("duplicates").as_int64()};
  }

  std::int64_t executions() {
    auto db = journal::Connection::open(workspace().default_data_dir() / "kavrel.sqlite3",
                                        journal::OpenMode::ReadOnly);
    auto select = db.prepare("SELECT COUNT(*) FROM executions");
    select.step();
    return select.integer(0).value_or(0);
  }

  // The trades of the state answer as the trader sees them: symbol, direction, quantity, times
  // and net result.
  std::vector<std::string> trades(Program& program) {
    const HttpResponse answer =
        request(port(), "GET", "/api/state", {session_cookie(program.token())});
    EXPECT_EQ(answer.status, 200) << answer.body;
    const boost::json::value state = boost::json::parse(answer.body);
    std::vector<std::string> out;
    for (const auto& trade : state.at("trades").as_array()) {
      boost::json::object seen;
      for (const char* key : {"symbol", "direction", "qty", "entry_at", "exit_at", "net_pnl"}) {
        seen[key] = trade.at(key);
      }
      out.push_back(boost::json::serialize(seen));
    }
    return out;
  }
};

TEST_F(ProgramDedup, TheSameFillsByEveryRouteAreStoredOnce) {
  write_log(fill_line(101, "Buy", "10", "250,5", "05.03.2024 10:15:02") +
            fill_line(102, "Sell", "10", "251", "05.03.2024 10:16:40"));
  Program& program = start_healthy();

  const std::string comma =
      "symbol,side,qty,price,time,fee\n"
      "SBER,buy,10,250.5,2024-03-05 10:15:02.250,0.1\n"
      "SBER,sell,10,251,2024-03-05 10:16:40.900,0.1\n";
  EXPECT_EQ(import_csv(program, comma, "TigerTrade"), (Imported{2, 0}));
  const std::vector<std::string> once = trades(program);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_TRUE(boost::json::parse(once[0]).at("net_pnl").is_number()) << once[0];

  const std::string semicolon =
      "Тикер;Операция;Объём;Цена;Дата;Комиссия\n"
      "sber;Покупка;10;250,5;05.03.2024 10:15:02;0,1\n"
      "sber;Продажа;10;251;05.03.2024 10:16:40;0,1\n";
  EXPECT_EQ(import_csv(program, comma, "Broker"), (Imported{0, 2}));
  EXPECT_EQ(import_csv(program, semicolon, "Broker"), (Imported{0, 2}));
  EXPECT_EQ(import_logs(program), (Imported{0, 2}));
  EXPECT_EQ(executions(), 2);
  EXPECT_EQ(trades(program), once);
}

TEST_F(ProgramDedup, EqualFillsInOneSecondStayTwoByEveryRoute) {
  write_log(fill_line(201, "Buy", "1", "250", "05.03.2024 10:15:02") +
            fill_line(202, "Buy", "1", "250", "05.03.2024 10:15:02") +
            fill_line(203, "Sell", "2", "252", "05.03.2024 10:20:00"));
  Program& program = start_healthy();

  const std::string csv =
      "symbol,side,qty,price,time\n"
      "SBER,buy,1,250,2024-03-05 10:15:02\n"
      "SBER,buy,1,250,2024-03-05 10:15:02\n"
      "SBER,sell,2,252,2024-03-05 10:20:00\n";
  EXPECT_EQ(import_csv(program, csv, "CSV"), (Imported{3, 0}));
  const std::vector<std::string> once = trades(program);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(boost::json::parse(once[0]).at("qty"), 2.0);

  for (const char* source : {"CSV", "Broker"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(import_csv(program, csv, source), (Imported{0, 3}));
  }
  EXPECT_EQ(import_logs(program), (Imported{0, 3}));
  EXPECT_EQ(executions(), 3);
  EXPECT_EQ(trades(program), once);
}

}  // namespace
}  // namespace kavrel::e2e
