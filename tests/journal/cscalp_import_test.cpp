// Tests of the CScalp log import: the tag stripping and the fill and fee line readers on text, then
// whole imports of tiny HTML logs written to a fresh temporary folder into a fresh journal, and the
// background importer driven round by round through run_once().
#include "journal/cscalp_import.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/temp_folder.h"
#include "common/errors.h"
#include "common/hex_id.h"
#include "journal/csv_import.h"
#include "journal/database.h"
#include "journal/rebuild.h"
#include "journal_fixture.h"

namespace kavrel::journal {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kavrel::testing::write_text;
using namespace std::chrono_literals;

// The variable parts of a fill line, kept as text so that a test can put malformed values in them.
// The defaults form one valid line, and a case names only what it changes. Designated initializers
// must follow the declaration order, so a case that sets several fields lists them as layer, id,
// amount, time, price, direction, order.
struct FillLine {
  std::string layer = "CCUR_FUT.BTCUSDT";
  std::string id = "1";
  std::string amount = "1";
  // Day first, with a two-digit day and month and a four-digit year; the hour may have one digit.
  // The default layer belongs to a venue that logs in UTC, so an import stores this moment three
  // hours later, as 2024-03-05T10:15:02.
  std::string time = "05.03.2024 7:15:02";
  std::string price = "100";
  std::string direction = "Buy";
  std::string order = "7";
};

// The order in the text is not the struct's: id, order, price, amount, direction, time. The time
// comes last, so cutting one character off the line leaves a one-digit second, which the last case
// of the fill line test relies on.
std::string fill_line(const FillLine& fill) {
  return "Layer (" + fill.layer + "): PM: OnTrade: ID=" + fill.id + "; OrderID=" + fill.order +
         "; Price=" + fill.price + "; Amount=" + fill.amount + "; Direction=" + fill.direction +
         "; Time=" + fill.time;
}

// A fill line as the terminal's log table holds it.
std::string html_row(std::string_view line) {
  // After the tags are stripped, the newline at the end is what keeps neighbouring rows on
  // separate lines, and the fee tests depend on that. The text goes in unescaped, so an angle
  // bracket inside it acts as the start of a tag.
  return "<tr><td class=\"msg\">" + std::string(line) + "</td></tr>\n";
}

// Joins the fields in the order layer, trade id, order id, price, amount, direction, time, so that
// a mismatch prints as one readable string. Price and amount stay as the log wrote them, decimal
// comma included.
std::string describe(const CscalpFill& fill) {
  return fill.layer + "|" + fill.trade_id + "|" + fill.order_id + "|" + fill.price + "|" +
         fill.amount + "|" + fill.direction + "|" + fill.time;
}

// ---- text readers ----

TEST(CscalpLinesTest, StripTagsReplacesEachTagByOneSpace) {
  // In the first case two tags stand before the letter and two after it, which gives two spaces on
  // each side. A line break survives only outside a tag, and that decides later whether a trade id
  // and its fee are still on one line.
  const struct {
    std::string html;
    std::string text;
  } cases[] = {
      {"<tr><td>a</td></tr>", "  a  "},
      {"one\ntwo<br>\nthree", "one\ntwo \nthree"},
      {"a<span\nclass=\"x\">b", "a b"},  // a tag across a line break leaves no line break
      {"<<b>c", " c"},                   // a tag ends at the first ">"
      {"1 > 0", "1 > 0"},
      {"text<cut off", "text "},  // a tag that never closes swallows the rest
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tags(c.html), c.text) << c.html;
}

// The pattern is strict about letter case, digits and separators, but it may start anywhere in the
// text. Only the form is checked here: a well-formed but impossible date passes the reader and is
// refused later by the import.
TEST(CscalpLinesTest, FillLinesMatchTheExactForm) {
  const std::string good = fill_line({});
  const std::string good_fill = "CCUR_FUT.BTCUSDT|1|7|100|1|Buy|05.03.2024 7:15:02";
  // The longest layer accepted is 200 characters; the cases below add one more and expect no fill.
  const std::string layer_200(200, 'x');
  std::string cyrillic_200;
  // This letter takes two bytes in UTF-8, so the string has 200 characters but 400 bytes. It must
  // still be accepted, and one letter more must not, which shows that the limit counts characters
  // and not bytes.
  for (int index = 0; index < 200; ++index) cyrillic_200 += "ж";
  const struct {
    std::string text;
    std::vector<std::string> fills;
  } cases[] = {
      {good, {good_fill}},
      {"12:00 noise " + good + " tail", {good_fill}},
      {fill_line({.layer = "MOEX.SiH4",
                  .id = "22",
                  .amount = "0,5",
                  .time = "15.01.2024 17:05:09",
                  .price = "1.234,5",
                  .direction = "Sell",
                  .order = "99"}),
       {"MOEX.SiH4|22|99|1.234,5|0,5|Sell|15.01.2024 17:05:09"}},
      {good + " " + fill_line({.id = "2"}) + "\n" + fill_line({.id = "3"}),
       {good_fill, "CCUR_FUT.BTCUSDT|2|7|100|1|Buy|05.03.2024 7:15:02",
        "CCUR_FUT.BTCUSDT|3|7|100|1|Buy|05.03.2024 7:15:02"}},
      {fill_line({.layer = "A\nB.C"}), {"A\nB.C|1|7|100|1|Buy|05.03.2024 7:15:02"}},
      {fill_line({.layer = layer_200}), {layer_200 + "|1|7|100|1|Buy|05.03.2024 7:15:02"}},
      {fill_line({.layer = cyrillic_200}), {cyrillic_200 + "|1|7|100|1|Buy|05.03.2024 7:15:02"}},
      {fill_line({.layer = layer_200 + "x"}), {}},
      {fill_line({.layer = cyrillic_200 + "ж"}), {}},
      // A start that fails gives way to the next "Layer (", even inside its would-be layer.
      {"Layer (" + std::string(300, 'x') + " " + good, {good_fill}},
      {"Layer (A.B): PM: OnTrade: ID=1; broken " + good, {good_fill}},
      // The leftmost start wins when its layer is acceptable.
      {"Layer (junk " + good, {"junk Layer (CCUR_FUT.BTCUSDT|1|7|100|1|Buy|05.03.2024 7:15:02"}},
      {"layer (CCUR_FUT.BTCUSDT): PM: OnTrade: ID=1; OrderID=7; Price=100; Amount=1; "
       "Direction=Buy; Time=05.03.2024 7:15:02",
       {}},
      {fill_line({.layer = ""}), {}},
      {fill_line({.layer = "A)B"}), {}},
      {fill_line({.id = "1a"}), {}},
      {fill_line({.order = ""}), {}},
      {fill_line({.price = ""}), {}},
      {fill_line({.amount = "-1"}), {}},
      {fill_line({.direction = "buy"}), {}},
      {fill_line({.direction = "Hold"}), {}},
      {fill_line({.time = "5.03.2024 7:15:02"}), {}},
      {fill_line({.time = "05.03.24 7:15:02"}), {}},
      {fill_line({.time = "05.03.2024 107:15:02"}), {}},
      {fill_line({.time = "05.03.2024 7:15"}), {}},
      {fill_line({.time = "05.03.2024T7:15:02"}), {}},
      {good.substr(0, good.size() - 1), {}},
  };
  // Fills are compared in the order in which they stand in the text, so a case with three lines
  // also checks that none is skipped, repeated or moved.
  for (const auto& c : cases) {
    std::vector<std::string> fills;
    for (const CscalpFill& fill : parse_fill_lines(c.text)) fills.push_back(describe(fill));
    EXPECT_EQ(fills, c.fills) << c.text;
  }
}

// The key names match in either letter case and may have spaces around the equals sign, but the
// fee must stand on the same line as the trade id. When a trade id comes up twice, the later line
// wins: fees 1 and then 2 for trade 1 leave 2.
TEST(CscalpLinesTest, FeeLinesTakeTheFirstFeeOnTheTradeLine) {
  using Fees = std::map<std::string, std::string>;
  // One line may hold several pairs: trade 1 with fee 1 followed by trade 2 with fee 2 gives two
  // entries. A fee without a number gives no entry at all rather than an empty one, and bytes that
  // are not valid UTF-8 between id and fee do no harm.
  const struct {
    std::string text;
    Fees fees;
  } cases[] = {
      {"tradeid = 101 side=Sell DealFee=0,35", {{"101", "0,35"}}},
      {"TRADEID=5 x dealfee = 1.5 dealFee=2", {{"5", "1.5"}}},
      // The first "dealFee" followed by "=" and a number.
      {"tradeId=8 dealFee: 3 dealFee=4", {{"8", "4"}}},
      {"tradeId=7 commission follows\ndealFee=3", {}},
      {"tradeId=1 dealFee=1\ntradeId=1 dealFee=2", {{"1", "2"}}},
      {"tradeId=1 dealFee=1 tradeId=2 dealFee=2", {{"1", "1"}, {"2", "2"}}},
      {"tradeId=x1 dealFee=1", {}},
      {"tradeId=1 dealFee=", {}},
      {"tradeId=3 \xff\xfe dealFee=0.1", {{"3", "0.1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fee_lines(c.text), c.fees) << c.text;
}

// ---- the log folder ----

// Sets or unsets environment variables for one scope, restoring them afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable, which is not the same as setting it to an empty string; the
  // cases below need both.
  void set(const char* name, const char* value) {
    // Only the first call for a name records the old value. A second call would otherwise save
    // what this scope itself had set, and the destructor would restore that instead of the value
    // from outside.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The text is copied at once because the pointer from getenv may stop being valid when the
      // variable is changed.
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  // Variables that did not exist before are removed again, not left behind as empty strings, so
  // later tests in the same process see the environment they would have had.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The value each changed variable had before this scope; nullopt means that it was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// An empty variable counts as unset at the first two steps: an empty log folder falls through to
// the Wine prefix, and an empty prefix falls through to the home folder. The folder name .wine is
// added only under the home folder, because a prefix already is such a folder.
TEST(CscalpLogDirTest, PrefersTheVariableThenTheWinePrefixThenHome) {
  const fs::path terminal =
      fs::path("drive_c") / "Program Files (x86)" / "FSR Launcher" / "SubApps" / "CS" / "Log";
  const struct {
    const char* variable;
    const char* wine_prefix;
    const char* home;
    fs::path expected;
  } cases[] = {
      {"logs/cscalp", "prefix", "home", "logs/cscalp"},
      {"", "prefix", "home", fs::path("prefix") / terminal},
      {nullptr, "prefix", "home", fs::path("prefix") / terminal},
      {nullptr, "", "home", fs::path("home") / ".wine" / terminal},
      {nullptr, nullptr, "home", fs::path("home") / ".wine" / terminal},
  };
  for (const auto& c : cases) {
    // A new scope for each case, so that its variables are restored before the next case begins
    // and none of them leaks into it.
    ScopedEnv env;
    env.set("CSCAlP_LOG_DIR", c.variable);
    env.set("WINEPREFIX", c.wine_prefix);
    env.set("HOME", c.home);
    EXPECT_EQ(cscalp_log_dir(), c.expected) << (c.variable ? c.variable : "(unset)");
  }
}

// ---- imports ----

class CscalpImportTest : public testing::JournalTest {
 protected:
  // Takes a path relative to the log folder. Calling it again with the same path replaces the log,
  // which several tests use to change a file between two imports.
  void write_log(const fs::path& relative, std::string_view text) {
    write_text(log_dir_ / relative, text);
  }

  // Sets a file's modification time to `age` before now.
  static void age_file(const fs::path& file, std::chrono::seconds age) {
    // Uses the file system's own clock and not the fixture's, because modification times are
    // measured on it.
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  }

  // Counts through the fixture's own connection, so it sees what is committed to the journal
  // whichever importer wrote it.
  std::int64_t count() {
    return rows("SELECT COUNT(*) AS n FROM executions").at(0).at("n").as_int64();
  }

  // The stored execution of a venue's trade id, or an empty object.
  json::object execution(std::string_view venue, std::string_view trade_id) {
    // The id is derived from venue and trade id together, so looking a row up this way also checks
    // how the importer builds its ids. The same trade id at another venue gives another row.
    Statement statement = db_.prepare("SELECT * FROM executions WHERE id = ?1");
    statement.bind(1, uuid5_hex("cscalp:" + std::string(venue) + ":" + std::string(trade_id)));
    return statement.step() ? statement.row_object() : json::object();
  }

  // The context's clock stands still at the fixture's start, just before the logs are written.
  fs::path log_dir_ = folder_ / "Log";
  // Must stay declared after the log folder: members are initialized in declaration order, and
  // this one reads the folder's path. The folder itself does not exist until a test writes its
  // first log.
  CscalpImporter importer_{context_, log_dir_};
};

// Follows one fill from the page to its row: the decimal commas become 64250.5 and 0.002, the side
// is upper case, and 7:15:02 in UTC is stored as 10:15:02. The bare start of a layer in the last
// table row must not produce a second fill.
TEST_F(CscalpImportTest, StoresTheFillOfAnHtmlLog) {
  const std::string line =
      "Layer (CCUR_FUT.BTCUSDT): PM: OnTrade: ID=101; OrderID=55; Price=64250,5; Amount=0,002; "
      "Direction=Sell; Time=05.03.2024 7:15:02";
  write_log("Dispatcher_1.html",
            "<html><body><table>\n<tr><td>07:15:01</td><td>Connected</td></tr>\n" + html_row(line) +
                "<tr><td class=\"note\"\n>Layer (</td></tr>\n</table>");

  const json::object result = importer_.import_cscalp_logs();

  const json::object row = execution("CCUR_FUT", "101");
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(row.at("id"), json::value(uuid5_hex("cscalp:CCUR_FUT:101")));
  EXPECT_EQ(row.at("source"), "CScalp native log");
  EXPECT_EQ(row.at("symbol"), "BTCUSDT");
  EXPECT_EQ(row.at("side"), "SELL");
  EXPECT_DOUBLE_EQ(row.at("qty").as_double(), 0.002);
  EXPECT_DOUBLE_EQ(row.at("price").as_double(), 64250.5);
  EXPECT_EQ(row.at("executed_at"), "2024-03-05T10:15:02");
  EXPECT_DOUBLE_EQ(row.at("fee").as_double(), 0.0);
  // Compared as exact text, so the key order and the space after each colon and comma are part of
  // what is checked. The source file is given by name, without its folder.
  EXPECT_EQ(row.at("raw_json"), R"({"venue": "CCUR_FUT", "trade_id": "101", "order_id": "55", )"
                                R"("source_file": "Dispatcher_1.html"})");

  // The keys of a JSON object are walked in insertion order here, so this fixes the order in which
  // the result lists them as well as their names.
  std::vector<std::string> keys;
  for (const auto& item : result) keys.emplace_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"files_scanned", "executions_found", "executions_added",
                                            "trades", "log_dir", "risk_settings", "duplicates"}));
  EXPECT_EQ(result.at("files_scanned"), 1);
  EXPECT_EQ(result.at("executions_found"), 1);
  EXPECT_EQ(result.at("executions_added"), 1);
  EXPECT_EQ(result.at("trades"), trade_count(db_));
  EXPECT_EQ(result.at("log_dir"), json::value(log_dir_.string()));
  EXPECT_TRUE(result.at("risk_settings").as_object().contains("found"));
  EXPECT_EQ(result.at("duplicates"), 0);
}

// The layer is split at its last dot, so BINANCE.FUT.btcusdt gives venue BINANCE.FUT and symbol
// BTCUSDT; without a dot the venue is UNKNOWN. Only CCUR_FUT and CCUR_SPOT are moved by three
// hours, and the name must match in full: CCUR_FUTURES keeps its time. The shift carries over the
// day, month and year, as in 31.12.2024 22:30 becoming 2025-01-01 01:30.
TEST_F(CscalpImportTest, SplitsTheLayerAndShiftsTheUtcVenues) {
  const struct {
    std::string layer;
    std::string time;
    std::string venue;
    std::string symbol;
    std::string executed_at;
  } cases[] = {
      {"CCUR_FUT.btcusdt", "05.03.2024 7:15:02", "CCUR_FUT", "BTCUSDT", "2024-03-05T10:15:02"},
      {"CCUR_SPOT.ETHUSDT", "31.12.2024 22:30:00", "CCUR_SPOT", "ETHUSDT", "2025-01-01T01:30:00"},
      {"CCUR_FUT.A", "28.02.2023 21:00:00", "CCUR_FUT", "A", "2023-03-01T00:00:00"},
      {"CCUR_FUT.B", "29.02.2024 23:59:59", "CCUR_FUT", "B", "2024-03-01T02:59:59"},
      {"MOEX.SiH4", "05.03.2024 17:15:02", "MOEX", "SIH4", "2024-03-05T17:15:02"},
      {"CCUR_FUTURES.C", "05.03.2024 7:15:02", "CCUR_FUTURES", "C", "2024-03-05T07:15:02"},
      {"SiH4", "05.03.2024 7:15:02", "UNKNOWN", "SIH4", "2024-03-05T07:15:02"},
      {"BINANCE.FUT.btcusdt", "05.03.2024 7:15:02", "BINANCE.FUT", "BTCUSDT",
       "2024-03-05T07:15:02"},
  };
  // Each case its own trade id: the venues repeat.
  std::string log;
  int trade_id = 0;
  for (const auto& c : cases) {
    log +=
        html_row(fill_line({.layer = c.layer, .id = std::to_string(++trade_id), .time = c.time}));
  }
  write_log("Dispatcher_1.html", log);

  importer_.import_cscalp_logs();

  // Counting starts again from zero so that each case gets the number it had when the log was
  // built.
  trade_id = 0;
  for (const auto& c : cases) {
    const json::object row = execution(c.venue, std::to_string(++trade_id));
    ASSERT_FALSE(row.empty()) << c.layer;
    EXPECT_EQ(row.at("symbol"), json::value(c.symbol)) << c.layer;
    EXPECT_EQ(row.at("executed_at"), json::value(c.executed_at)) << c.layer;
    const auto raw = json::parse(row.at("raw_json").as_string()).as_object();
    EXPECT_EQ(raw.at("venue"), json::value(c.venue)) << c.layer;
  }
}

// Trade 101 ends with 0.4, the later of its two fees in its own file, and the 7 from the other
// file is ignored. For trade 102 the fee of 9 stands in the next row, hence on another line, so
// its fee stays 0. Trade 301 has its fill in one file and its fee in the other, and also stays at
// 0.
TEST_F(CscalpImportTest, FeesComeFromTheTradeLineOfTheSameFile) {
  write_log("Dispatcher_a.html",
            html_row(fill_line({.id = "101"})) + html_row(fill_line({.id = "102"})) +
                html_row("tradeid = 101 side=Sell DealFee=0,35") +
                html_row("tradeId=101 dealFee=0,4") +  // a later line for the trade replaces
                html_row("tradeId=102 commission") + html_row("dealFee=9") +
                html_row("tradeId=301 dealFee=5"));
  write_log("Dispatcher_b.html",
            html_row("tradeId=101 dealFee=7") + html_row(fill_line({.id = "301"})));

  importer_.import_cscalp_logs();

  EXPECT_DOUBLE_EQ(execution("CCUR_FUT", "101").at("fee").as_double(), 0.4);
  EXPECT_DOUBLE_EQ(execution("CCUR_FUT", "102").at("fee").as_double(), 0.0);
  EXPECT_DOUBLE_EQ(execution("CCUR_FUT", "301").at("fee").as_double(), 0.0);
}

// Four fill lines hold three different trades, because trade 1 of CCUR_FUT is in both files while
// trade 1 of MOEX is a trade of its own. The found count is taken after this merging, so it is 3
// and not 4.
TEST_F(CscalpImportTest, FindsLogsRecursivelyAndStoresEachTradeOnce) {
  // "a/…" sorts before "b/…", so the version in b is the one kept.
  write_log("a/Dispatcher_9.html", html_row(fill_line({.id = "1", .price = "10"})) +
                                       html_row(fill_line({.layer = "MOEX.SiH4", .id = "1"})));
  write_log("b/deeper/Dispatcher_0.html",
            html_row(fill_line({.id = "1", .price = "20"})) + html_row(fill_line({.id = "2"})));
  // The name must begin with the capitalized word and end in exactly .html. These files hold a
  // valid fill with id 3, so reading one of them by mistake would show up as an extra row.
  for (const char* ignored : {"dispatcher_3.html", "Dispatcher_3.htm", "Trader_3.html",
                              "Dispatcher_3.html.bak", "x_Dispatcher_3.html"}) {
    write_log(ignored, html_row(fill_line({.id = "3"})));
  }
  // A folder whose name fits the pattern must be neither opened as a log nor counted as a scanned
  // file.
  fs::create_directories(log_dir_ / "Dispatcher_dir.html");

  const json::object first = importer_.import_cscalp_logs();
  EXPECT_EQ(first.at("files_scanned"), 2);
  EXPECT_EQ(first.at("executions_found"), 3);
  EXPECT_EQ(first.at("executions_added"), 3);
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(execution("CCUR_FUT", "3").empty());
  const json::object kept = execution("CCUR_FUT", "1");
  EXPECT_DOUBLE_EQ(kept.at("price").as_double(), 20.0);
  EXPECT_EQ(json::parse(kept.at("raw_json").as_string()).at("source_file"), "Dispatcher_0.html");

  // The second import finds the same three trades but adds none, since their ids are already in
  // the journal.
  const json::object again = importer_.import_cscalp_logs();
  EXPECT_EQ(again.at("files_scanned"), 2);
  EXPECT_EQ(again.at("executions_found"), 3);
  EXPECT_EQ(again.at("executions_added"), 0);
  EXPECT_EQ(count(), 3);
}

// The two ages lie one hour on either side of the limit. The margin keeps the result independent
// of the seconds a slow run may take between setting the time and importing.
TEST_F(CscalpImportTest, RecentOnlyReadsTheLast48Hours) {
  write_log("Dispatcher_new.html", html_row(fill_line({.id = "1"})));
  write_log("Dispatcher_old.html", html_row(fill_line({.id = "2"})));
  age_file(log_dir_ / "Dispatcher_new.html", 47h);
  age_file(log_dir_ / "Dispatcher_old.html", 49h);

  const json::object recent = importer_.import_cscalp_logs(true);
  EXPECT_EQ(recent.at("files_scanned"), 1);
  EXPECT_FALSE(execution("CCUR_FUT", "1").empty());
  EXPECT_TRUE(execution("CCUR_FUT", "2").empty());

  // Without the limit both files are read, but only the older fill is new, so one execution is
  // added.
  EXPECT_EQ(importer_.import_cscalp_logs(false).at("executions_added"), 1);
  EXPECT_FALSE(execution("CCUR_FUT", "2").empty());
}

// These times have the right form, so the line reader accepts them and the failure comes from
// converting them. The last one is a real moment, but three hours more would carry it into year
// 10000. The valid fill in the first file must not be stored either: the import is all or nothing.
TEST_F(CscalpImportTest, AnImpossibleTimeRefusesTheWholeImport) {
  for (const char* time :
       {"31.02.2024 7:15:02", "29.02.2023 7:15:02", "05.03.2024 25:00:00", "05.03.2024 24:00:00",
        "05.03.2024 7:60:00", "05.03.2024 7:15:60", "00.03.2024 7:15:02", "05.13.2024 7:15:02",
        "05.03.0000 7:15:02", "31.12.9999 22:00:00"}) {
    write_log("Dispatcher_1.html", html_row(fill_line({.id = "1"})));
    write_log("Dispatcher_2.html", html_row(fill_line({.id = "2", .time = time})));
    try {
      importer_.import_cscalp_logs();
      // Reports the case when nothing is thrown; the check of the message below runs only after a
      // refusal.
      ADD_FAILURE() << time << " was accepted";
    } catch (const Refusal& refusal) {
      // The message must quote the time exactly as the log has it, so that the user can search for
      // it in the file.
      EXPECT_EQ(refusal.what(), "Не удалось распознать время: " + std::string(time));
    }
    EXPECT_EQ(count(), 0) << time;
  }
}

// A direct import refuses a missing folder, whereas the background importer treats it as nothing
// to do yet.
TEST_F(CscalpImportTest, AMissingFolderIsRefused) {
  CscalpImporter importer(context_, folder_ / "absent");
  try {
    importer.import_cscalp_logs();
    ADD_FAILURE() << "a missing folder was accepted";
  } catch (const Refusal& refusal) {
    EXPECT_EQ(refusal.what(),
              "Каталог журналов CScalp не найден: " + (folder_ / "absent").string());
  }
}

// Both ways of writing zero are dropped before counting, so the found count is 1 although the log
// has three fill lines.
TEST_F(CscalpImportTest, SkipsZeroFills) {
  write_log("Dispatcher_1.html", html_row(fill_line({.id = "1", .amount = "0"})) +
                                     html_row(fill_line({.id = "2", .amount = "0,0"})) +
                                     html_row(fill_line({.id = "3", .amount = "0,002"})));

  const json::object result = importer_.import_cscalp_logs();

  EXPECT_EQ(result.at("executions_found"), 1);
  EXPECT_EQ(result.at("executions_added"), 1);
  EXPECT_FALSE(execution("CCUR_FUT", "3").empty());
  EXPECT_EQ(count(), 1);
}

TEST_F(CscalpImportTest, GarbageAroundValidLinesDoesNotStopTheImport) {
  // The length is given because the third byte is a zero: without it the string would end after
  // two bytes and the rest of the garbage would be lost. Change the number whenever the literal
  // changes.
  const std::string garbage(
      "\xff\xfe\x00\x80 Layer (\xc3 \xe2\x82) tradeId=\xf0\x9f dealFee=\x01>><<", 42);
  // The garbage ends in two opening brackets, which run into the first tag of the next row and
  // vanish with it, so that row's fill stays intact. The final piece is a tag that never closes
  // and must not hold the reader up.
  write_log("Dispatcher_1.html", garbage + html_row(fill_line({.id = "1"})) + garbage + "\n" +
                                     html_row(fill_line({.layer = "CCUR_FUT.B\xffx", .id = "2"})) +
                                     "<unterminated \xff Layer (");

  const json::object result = importer_.import_cscalp_logs();

  EXPECT_EQ(result.at("executions_found"), 2);
  EXPECT_FALSE(execution("CCUR_FUT", "1").empty());
  EXPECT_EQ(execution("CCUR_FUT", "2").at("symbol"), "B\xef\xbf\xbdX");  // U+FFFD for the byte
}

// Two threads import at once, first through one shared importer and then through two importers on
// the same journal. Both files hold the same 40 fills, so a fill could be doubled by the files as
// well as by the threads.
TEST_F(CscalpImportTest, SimultaneousImportsStoreEachFillOnce) {
  std::string log;
  for (int id = 1; id <= 40; ++id) log += html_row(fill_line({.id = std::to_string(id)}));
  write_log("Dispatcher_1.html", log);
  write_log("sub/Dispatcher_2.html", log);
  CscalpImporter second(context_, log_dir_);

  for (CscalpImporter* other : {&importer_, &second}) {
    // Empties the journal so that the second round again has 40 fills to add. The first importer
    // has already stored them once and must notice that they are gone.
    if (other == &second) db_.execute("DELETE FROM executions");
    json::object results[2];
    std::string errors[2];
    // An exception that leaves a thread's function ends the whole program, so it is turned into
    // text here. Each thread writes only to the slot of its own index, so the arrays need no lock.
    const auto import = [&](CscalpImporter& importer, int index) {
      try {
        results[index] = importer.import_cscalp_logs();
      } catch (const std::exception& error) {
        errors[index] = error.what();
      }
    };
    std::thread first_thread(import, std::ref(importer_), 0);
    std::thread second_thread(import, std::ref(*other), 1);
    first_thread.join();
    second_thread.join();
    // Checked before the results are read: after a failure the result object is empty and looking
    // up a key in it would throw.
    ASSERT_EQ(errors[0] + errors[1], "");
    // How the 40 fills are divided between the threads depends on timing, so only the sum is
    // certain.
    EXPECT_EQ(
        results[0].at("executions_added").as_int64() + results[1].at("executions_added").as_int64(),
        40);
    EXPECT_EQ(count(), 40);
  }
}

// Trader logs are read for risk settings only, while dispatcher logs are read for fills and
// settings, so the settings count two files. The second argument turns the settings off, and the
// result then says they were skipped.
TEST_F(CscalpImportTest, ReadsRiskSettingsFromTraderAndDispatcherLogs) {
  write_log("Trader_1.html", "<p>StopLossSteps=10</p>");
  write_log("x/Dispatcher_1.html", html_row(fill_line({})) + "TakeProfitSteps=20");

  const json::object with_risk = importer_.import_cscalp_logs();
  const json::object& risk = with_risk.at("risk_settings").as_object();
  EXPECT_EQ(risk.at("files_scanned"), 2);
  EXPECT_EQ(risk.at("found"), 2);

  EXPECT_EQ(importer_.import_cscalp_logs(false, false).at("risk_settings"),
            (json::object{{"skipped", true}}));
}

// ---- repeated imports ----

// Appends to a file, as the terminal appends to its log.
void append_text(const fs::path& file, std::string_view text) {
  // Binary mode writes the bytes unchanged, which matters because the test logs are cut inside
  // characters. The stream is closed on return, so the next import sees everything that was
  // appended.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

// Every row of the tables an import writes, in a fixed order.
std::vector<json::object> stored_rows(Connection& db) {
  // Each query is sorted by its key, so two snapshots can be compared as whole vectors. All
  // columns are taken, so a row rewritten with only a new time stamp also counts as a change.
  std::vector<json::object> out;
  for (const char* sql : {"SELECT * FROM executions ORDER BY id", "SELECT * FROM trades ORDER BY id",
                          "SELECT * FROM risk_settings ORDER BY key"}) {
    Statement select = db.prepare(sql);
    while (select.step()) out.push_back(select.row_object());
  }
  return out;
}

// A log whose stamp is older than the file system's clock steps, so the importer may trust it.
void let_settle() { std::this_thread::sleep_for(150ms); }

TEST_F(CscalpImportTest, RepeatedImportsGiveTheSameResultAndRows) {
  write_log("Trader_1.html", "<p>StopLossSteps=10</p><p>MaxDailyLoss: 500</p>");
  write_log("a/Dispatcher_1.html", html_row(fill_line({.id = "1"})) +
                                       html_row(fill_line({.id = "2", .direction = "Sell"})) +
                                       html_row("tradeId=2 dealFee=0,5") + "TakeProfitSteps=20");
  write_log("b/Dispatcher_2.html", html_row(fill_line({.layer = "MOEX.SiH4", .id = "1"})));
  // Waits until the logs are older than a clock step, so that the imports after it may rely on
  // unchanged stamps instead of reading the files again.
  let_settle();

  const json::object first = importer_.import_cscalp_logs();
  const std::vector<json::object> rows = stored_rows(db_);
  EXPECT_EQ(first.at("executions_added"), 3);
  // Several rounds, because the second import is the first that can use remembered state, and a
  // later one could still spoil it.
  for (int round = 0; round < 3; ++round) {
    json::object again = importer_.import_cscalp_logs();
    EXPECT_EQ(again.at("executions_added"), 0) << round;
    EXPECT_EQ(again.at("duplicates"), 3) << round;
    // The two counters that differ by design are set to the first round's values, so that one
    // comparison covers the rest of the result.
    again["executions_added"] = first.at("executions_added");
    again["duplicates"] = first.at("duplicates");
    EXPECT_EQ(again, first) << round;
    EXPECT_EQ(stored_rows(db_), rows) << round;
  }
}

// Compares an importer that lives through the whole growth with a new one at each length. The
// traps in the log are a fee hidden inside a tag's attribute, which must not count, and a fee that
// stands long before the fill it belongs to, which must.
TEST_F(CscalpImportTest, AGrowingLogGivesWhatReadingItWholeGives) {
  // The log grows a few bytes at a time, so that every kind of line is cut somewhere: inside a
  // fill line, a tag (also one that holds ")" and line breaks), a fee line, a multi-byte
  // character, an undecodable byte and a risk setting. After each step the journal of the importer
  // that keeps its memory must hold what a new importer (reading every log whole) stores. The
  // executions are removed before each step, so that each step stores the fees as read then.
  const std::string log =
      "<html><table>\n" + html_row(fill_line({.id = "1"})) + "<tr><td>Layer (x): noise)</td>\n" +
      "<td class=\"a)b\nc\">" + fill_line({.layer = "CCUR_FUT.A\nB", .id = "2"}) + "</td>\n" +
      "<span title=\"x)\ntradeId=2 dealFee=9\">tradeId=4 dealFee=0,5</span>\n" +
      html_row("Цена ж \xff\xfe " + fill_line({.layer = "MOEX.Si\xd0\xb6", .id = "3", .price = "1.234,5"})) +
      "x): PM: OnTrade: ID=9; broken)" + html_row("tradeId=1 dealFee=0,25 tradeId=3 dealFee=1") +
      html_row("tradeId=1 dealFee=0,75") + "StopLossSteps=1" + "5<br>MaxDailyLoss: 7" + "00" +
      html_row(fill_line({.id = "4", .time = "05.03.2024 17:15:02", .direction = "Sell"})) +
      "<unterminated Layer (";
  const fs::path file = log_dir_ / "Dispatcher_1.html";
  write_log("Trader_1.html", "TakeProfitSteps=3");
  write_log("Dispatcher_1.html", "");

  // The second journal differs only in its database file, so both importers see the same clock and
  // settings and their rows can be compared directly.
  JournalContext reference_context = context_;
  reference_context.db = folder_ / "reference.sqlite3";
  Connection reference_db = connect(reference_context.db);
  for (std::size_t at = 0; at < log.size();) {
    // The step depends on the position and runs 1, 2, 4, 1, 2, 4: from 0 to 1, to 3, to 7, where
    // the remainder is 0 again. The cuts are thus the same in every run, and a failure can be
    // repeated. The minimum keeps the last step inside the log.
    const std::size_t step = std::min<std::size_t>(log.size() - at, 1 + at % 7);
    append_text(file, log.substr(at, step));
    at += step;
    db_.execute("DELETE FROM executions");
    reference_db.execute("DELETE FROM executions");
    json::object kept = importer_.import_cscalp_logs();
    json::object whole = CscalpImporter(reference_context, log_dir_).import_cscalp_logs();
    kept.erase("log_dir");
    whole.erase("log_dir");
    // Stops at the first length that differs, and the message names it, because later steps would
    // mostly repeat the same failure.
    ASSERT_EQ(kept, whole) << "after " << at << " bytes";
    ASSERT_EQ(stored_rows(db_), stored_rows(reference_db)) << "after " << at << " bytes";
  }
  EXPECT_EQ(count(), 4);
  // The row with 0,75 comes after the one with 0,25 and replaces it.
  EXPECT_DOUBLE_EQ(execution("CCUR_FUT", "1").at("fee").as_double(), 0.75);
  // The fee of 9 for this trade stands only inside a title attribute, so it disappears together
  // with the tag.
  EXPECT_DOUBLE_EQ(execution("CCUR_FUT", "2").at("fee").as_double(), 0.0);
  // This fee comes before the fill in the log, so it must still be known when the fill arrives
  // many steps later.
  EXPECT_DOUBLE_EQ(execution("CCUR_FUT", "4").at("fee").as_double(), 0.5);
}

// Both versions of the log have the same length, so the change can't be noticed by file size. The
// stored value must become 25 while the number of settings stays at one, as the key is updated and
// not added again.
TEST_F(CscalpImportTest, AChangedTraderLogRefreshesTheRiskSettings) {
  write_log("Trader_1.html", "<p>StopLossSteps=10</p>");
  write_log("Dispatcher_1.html", html_row(fill_line({})));
  let_settle();
  EXPECT_EQ(importer_.import_cscalp_logs().at("risk_settings").at("found"), 1);

  // The same size, another value; and a new setting in a file of its own.
  write_log("Trader_1.html", "<p>StopLossSteps=25</p>");
  const json::object changed = importer_.import_cscalp_logs();
  EXPECT_EQ(rows("SELECT value FROM risk_settings WHERE key = 'stop_loss_steps'").at(0).at("value"),
            25.0);
  EXPECT_EQ(changed.at("risk_settings").at("found"), 1);

  write_log("Trader_2.html", "MaxDailyLoss=900");
  const json::object added = importer_.import_cscalp_logs();
  // The dispatcher log counts as a scanned file too, which makes three files for two settings.
  EXPECT_EQ(added.at("risk_settings"), (json::object{{"found", 2}, {"files_scanned", 3},
                                                     {"daily_drawdown_found", true}}));
  EXPECT_EQ(rows("SELECT source FROM risk_settings WHERE key = 'daily_drawdown_limit'").at(0).at("source"),
            "Trader_2.html");
}

// The two fills are a buy and a sell of the same amount, so they close into one trade.
TEST_F(CscalpImportTest, ARoundWithNothingNewWritesNothingAndCountsTheTrades) {
  write_log("Trader_1.html", "StopLossSteps=10");
  write_log("Dispatcher_1.html", html_row(fill_line({.id = "1"})) +
                                     html_row(fill_line({.id = "2", .direction = "Sell"})));
  let_settle();
  const json::object first = importer_.import_cscalp_logs();
  EXPECT_EQ(first.at("trades"), 1);
  const std::vector<json::object> rows_before = stored_rows(db_);

  // Nothing new: the rows (their rebuild and observed times too) stay as they are.
  now_ += 1h;
  // The clock has moved on by an hour, so an unneeded rewrite would leave a later time in some row
  // and show up in the snapshot below.
  json::object skipped = importer_.import_cscalp_logs();
  EXPECT_EQ(skipped.at("executions_added"), 0);
  EXPECT_EQ(skipped.at("trades"), 1);
  EXPECT_EQ(skipped.at("risk_settings"), first.at("risk_settings"));
  EXPECT_EQ(stored_rows(db_), rows_before);

  // Another writer adds and rebuilds trades: the skipped round reports the journal's count.
  add_execution("csv-1", "GAZP", "BUY", 1, 100, "2024-03-06T10:00:00");
  add_execution("csv-2", "GAZP", "SELL", 1, 110, "2024-03-06T11:00:00");
  // The import leaves the trades alone when it has nothing new, so the test has to build the
  // second trade itself after adding its executions.
  rebuild_trades(db_, context_);
  const std::vector<json::object> rows_after_csv = stored_rows(db_);
  skipped = importer_.import_cscalp_logs();
  EXPECT_EQ(skipped.at("executions_added"), 0);
  EXPECT_EQ(skipped.at("trades"), 2);
  EXPECT_EQ(stored_rows(db_), rows_after_csv);

  // A new fill is stored and the trades rebuilt.
  append_text(log_dir_ / "Dispatcher_1.html", html_row(fill_line({.id = "3", .time = "06.03.2024 9:00:00"})));
  // The found count covers the whole log and is 3, while only the appended fill is added.
  const json::object grown = importer_.import_cscalp_logs();
  EXPECT_EQ(grown.at("executions_found"), 3);
  EXPECT_EQ(grown.at("executions_added"), 1);
  EXPECT_EQ(grown.at("trades"), trade_count(db_));
}

// What an importer remembers about the files must not replace a look at the journal: rows may be
// deleted, or the database file may be a different one by the next round.
TEST_F(CscalpImportTest, WhatAnImporterStoredDoesNotCountForAnotherJournal) {
  write_log("Trader_1.html", "StopLossSteps=10");
  write_log("Dispatcher_1.html", html_row(fill_line({.id = "1"})) + html_row(fill_line({.id = "2"})));
  let_settle();
  ASSERT_EQ(importer_.import_cscalp_logs().at("executions_added"), 2);
  ASSERT_EQ(importer_.import_cscalp_logs().at("executions_added"), 0);

  // Another importer into another journal, over the same logs.
  JournalContext other = context_;
  other.db = folder_ / "other.sqlite3";
  CscalpImporter second(other, log_dir_);
  EXPECT_EQ(second.import_cscalp_logs().at("executions_added"), 2);

  // Rows removed behind the importer's back, then the journal file replaced by a new one.
  db_.execute("DELETE FROM executions WHERE id = '" + uuid5_hex("cscalp:CCUR_FUT:2") + "'");
  db_.execute("DELETE FROM risk_settings");
  // Only the deleted fill comes back, and the single risk setting is written again, although the
  // logs themselves have not changed.
  EXPECT_EQ(importer_.import_cscalp_logs().at("executions_added"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM risk_settings").at(0).at("n"), 1);
  // The fixture's connection still holds the removed file open, so the rows of the new one have to
  // be read through a fresh connection.
  fs::remove(context_.db);
  const json::object fresh = importer_.import_cscalp_logs();
  EXPECT_EQ(fresh.at("executions_added"), 2);
  Connection replaced = connect(context_.db);
  Statement risk = replaced.prepare("SELECT COUNT(*) FROM risk_settings");
  ASSERT_TRUE(risk.step());
  EXPECT_EQ(risk.integer(0), 1);
}

// Fills from both sources are matched by content at whole-second precision: the CSV times
// 10:15:02.125 and 10:15:02.750 both fit the log's 7:15:02 in UTC. The two equal fills must be
// paired one to one; treating the second as a repeat of the first would leave two rows instead of
// three.
TEST_F(CscalpImportTest, AFillFromTheLogsAndFromACsvIsStoredOnceInEitherOrder) {
  // Two equal fills in one second and a third; the crypto venue logs in UTC.
  write_log("Dispatcher_1.html",
            html_row(fill_line({.id = "1", .amount = "0,002", .price = "64250,5"})) +
                html_row(fill_line({.id = "2", .amount = "0,002", .price = "64250,5"})) +
                html_row(fill_line({.id = "3",
                                    .amount = "0,004",
                                    .time = "05.03.2024 7:16:40",
                                    .price = "64250,5",
                                    .direction = "Sell"})));
  const std::string csv =
      "symbol,side,qty,price,time\n"
      "BTCUSDT,buy,0.002,64250.5,2024-03-05 10:15:02.125\n"
      "BTCUSDT,buy,0.002,64250.5,2024-03-05 10:15:02.750\n"
      "BTCUSDT,sell,0.004,64250.5,2024-03-05T07:16:40Z\n";
  let_settle();
  // Counts how often the journal reports an import. One signal per pass is expected, because the
  // second source adds nothing.
  int signals = 0;
  context_.imported = [&] { ++signals; };

  for (const bool logs_first : {true, false}) {
    SCOPED_TRACE(logs_first ? "logs first" : "CSV first");
    db_.execute("DELETE FROM executions");
    signals = 0;
    // A new importer for each pass, so that nothing remembered from the first order can influence
    // the second.
    CscalpImporter importer(context_, log_dir_);
    if (logs_first) {
      EXPECT_EQ(importer.import_cscalp_logs().at("executions_added"), 3);
      const json::object from_csv = import_csv(context_, csv, "Broker");
      EXPECT_EQ(from_csv.at("executions_added"), 0);
      EXPECT_EQ(from_csv.at("duplicates"), 3);
    } else {
      EXPECT_EQ(import_csv(context_, csv, "Broker").at("executions_added"), 3);
      const json::object from_logs = importer.import_cscalp_logs();
      EXPECT_EQ(from_logs.at("executions_found"), 3);
      EXPECT_EQ(from_logs.at("executions_added"), 0);
      EXPECT_EQ(from_logs.at("duplicates"), 3);
    }
    EXPECT_EQ(count(), 3);
    // Two buys of 0.002 and one sell of 0.004 cancel out, so they make one trade.
    EXPECT_EQ(trade_count(db_), 1);
    EXPECT_EQ(signals, 1);

    // Known by their key, the fills of the logs leave the journal as it is (no trade rebuild
    // either), also for an importer that remembers nothing of earlier rounds.
    const std::vector<json::object> rows_before = stored_rows(db_);
    // Moves the clock so that a rebuild, if one happened, would be visible in the stored times.
    now_ += 1h;
    const json::object again = CscalpImporter(context_, log_dir_).import_cscalp_logs();
    EXPECT_EQ(again.at("executions_added"), 0);
    EXPECT_EQ(again.at("duplicates"), 3);
    EXPECT_EQ(stored_rows(db_), rows_before);
    EXPECT_EQ(signals, 1);
  }
}

// ---- the background importer ----

TEST_F(CscalpImportTest, AutoImporterImportsWhenTheRecentLogsChange) {
  CscalpAutoImporter auto_importer(importer_);
  // A missing folder leaves the state empty and is not recorded as an error, so the importer can
  // be started before the terminal has written a log.
  auto_importer.run_once();  // no folder yet
  EXPECT_EQ(auto_importer.state().signature, "");
  EXPECT_TRUE(auto_importer.state().last_result.is_null());
  EXPECT_FALSE(auto_importer.state().last_error.has_value());

  const fs::path log = log_dir_ / "Dispatcher_1.html";
  write_log("Dispatcher_1.html", html_row(fill_line({.id = "1"})));
  auto_importer.run_once();
  const CscalpAutoState first = auto_importer.state();
  EXPECT_NE(first.signature, "");
  EXPECT_EQ(first.last_result.at("executions_added"), 1);
  // The background importer leaves the risk settings out.
  EXPECT_EQ(first.last_result.at("risk_settings"), (json::object{{"skipped", true}}));

  // Unchanged: no import (a second one would report 0 added).
  auto_importer.run_once();
  // The same signature means that no import ran. The kept result still says one fill was added,
  // which a second import would have overwritten with 0.
  EXPECT_EQ(auto_importer.state().signature, first.signature);
  EXPECT_EQ(auto_importer.state().last_result, first.last_result);

  // A log of three days ago is not among the recent ones and changes nothing.
  write_log("Dispatcher_0.html", html_row(fill_line({.id = "2"})));
  age_file(log_dir_ / "Dispatcher_0.html", 72h);
  auto_importer.run_once();
  EXPECT_EQ(auto_importer.state().signature, first.signature);
  EXPECT_TRUE(execution("CCUR_FUT", "2").empty());

  // Only the modification time changes here, not the content, and that alone must alter the
  // signature and cause an import. It adds nothing and scans one file, as the three-day-old log
  // stays outside the window.
  age_file(log, 1h);
  auto_importer.run_once();
  EXPECT_NE(auto_importer.state().signature, first.signature);
  EXPECT_EQ(auto_importer.state().last_result.at("executions_added"), 0);
  EXPECT_EQ(auto_importer.state().last_result.at("files_scanned"), 1);
}

// After a failure the signature stays empty, so the same unchanged file is tried again in the next
// round. If the signature were kept, the error would never be retried.
TEST_F(CscalpImportTest, AutoImporterKeepsAFailureAndRetries) {
  CscalpAutoImporter auto_importer(importer_);
  write_log("Dispatcher_1.html", html_row(fill_line({.time = "31.02.2024 7:15:02"})));
  for (int round = 0; round < 2; ++round) {
    auto_importer.run_once();
    const CscalpAutoState state = auto_importer.state();
    EXPECT_EQ(state.last_error, "Не удалось распознать время: 31.02.2024 7:15:02");
    EXPECT_EQ(state.signature, "");
    EXPECT_TRUE(state.last_result.is_null());
  }

  // A corrected log is imported in the next round, and success clears the earlier error.
  write_log("Dispatcher_1.html", html_row(fill_line({})));
  auto_importer.run_once();
  EXPECT_FALSE(auto_importer.state().last_error.has_value());
  EXPECT_EQ(auto_importer.state().last_result.at("executions_added"), 1);
}

TEST_F(CscalpImportTest, AutoImporterStopEndsTheWait) {
  write_log("Dispatcher_1.html", html_row(fill_line({})));
  // With an hour between rounds, a stop that waited for the next round would hang the test, so
  // finishing quickly is the check itself.
  CscalpAutoImporter auto_importer(importer_, std::chrono::hours(1));
  auto_importer.start();
  auto_importer.start();  // already running
  auto_importer.stop();   // returns without waiting out the hour
  // The thread runs a round before its first wait.
  EXPECT_EQ(auto_importer.state().last_result.at("executions_added"), 1);
  // Stopping twice must be accepted, since the destructor may also meet an importer that is
  // already stopped.
  auto_importer.stop();
  // Starting after a stop must work as well. The local object is destroyed before the fixture's
  // members, so its thread has ended before the importer it uses goes away.
  auto_importer.start();  // and the destructor stops it again
}

}  // namespace
}  // namespace kavrel::journal
