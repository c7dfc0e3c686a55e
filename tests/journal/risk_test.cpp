// Tests of reading the trader's risk settings out of CScalp logs into risk_settings: the setting
// forms on tiny log texts, the newest-log-first rule with file times set by the test, the 300-log
// window, and the status that the risk view shows.
#include "journal/risk.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_folder.h"
#include "common/local_time.h"
#include "journal_fixture.h"

namespace kavrel::journal {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kavrel::testing::write_text;
using namespace std::chrono_literals;

// Each test writes small logs into the temporary folder, extracts them into db_ and reads the rows
// back through cscalp_risk_status, so storing and showing are checked together.
class RiskTest : public testing::JournalTest {
 protected:
  // The fixed noon makes observed_at exact text that the tests can compare: 2024-03-05T12:00:00.
  RiskTest() { now_ = from_local(LocalTime{2024, 3, 5, 12, 0, 0}); }

  // Writes a log modified `age` ago.
  fs::path write_log(const std::string& name, std::string_view text,
                     std::chrono::seconds age = 1h) {
    const fs::path file = folder_ / "Log" / name;
    write_text(file, text);
    // Set after the write, which would otherwise stamp the file with the present time. The age
    // counts back from the real clock, not from now_; what the tests rely on is the order of the
    // logs.
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    return file;
  }

  json::object extract(const std::vector<fs::path>& files) {
    return extract_cscalp_risk_settings(db_, files, context_);
  }

  json::object settings() { return cscalp_risk_status(db_).at("settings").as_object(); }
};

// Every case holds one log, so what is tested is the matching inside a text: which names count,
// which mention wins and how the number is read.
TEST_F(RiskTest, ReadsEachSettingForm) {
  struct Expected {
    double value;
    std::string unit;
    // For the step and percent settings this is just the number as written, "1,5" for 1.5. For the
    // daily limit it is the whole match, name and separator included.
    std::string raw;
  };
  // Within one log the last mention of a step setting wins: 10 and then 12 gives 12. The daily
  // limit takes the first match instead, 100 before 200, but an English name beats a Russian one
  // even when it comes later, so 300 and then 400 gives 400.
  const struct {
    // A step name must not follow a letter or underscore and needs "=", so MyStopLossSteps=9 and
    // StopLossSteps: 9 give nothing. The daily limit also takes ":" and may follow a letter, as in
    // xMAXDAILYDRAWDOWN=1.
    std::string text;
    std::map<std::string, Expected> settings;
  } cases[] = {
      {"StopLossSteps=10<br>StopLossSteps = 12", {{"stop_loss_steps", {12, "steps", "12"}}}},
      {"<td>stoplosspercent=1,5</td>", {{"stop_loss_percent", {1.5, "percent", "1,5"}}}},
      {"StopLossTrailingSteps=3", {{"trailing_stop_steps", {3, "steps", "3"}}}},
      {"StopLossTrailingPercent=0.7", {{"trailing_stop_percent", {0.7, "percent", "0.7"}}}},
      {"TakeProfitSteps =20; TAKEPROFITPERCENT=\n2",
       {{"take_profit_steps", {20, "steps", "20"}}, {"take_profit_percent", {2, "percent", "2"}}}},
      {"MyStopLossSteps=9 _StopLossSteps=9 StopLossSteps: 9", {}},
      // The undecodable byte is dropped, not replaced.
      {"StopLoss\xffSteps=4", {{"stop_loss_steps", {4, "steps", "4"}}}},
      {"MaxDailyLoss: 5000,5",
       {{"daily_drawdown_limit", {5000.5, "currency", "MaxDailyLoss: 5000,5"}}}},
      {"DailyLossLimit=100; MaxDailyDrawdown=200",
       {{"daily_drawdown_limit", {100, "currency", "DailyLossLimit=100"}}}},
      {"xMAXDAILYDRAWDOWN=1", {{"daily_drawdown_limit", {1, "currency", "MAXDAILYDRAWDOWN=1"}}}},
      {"ДневнойЛимитУбытка=300 DailyDrawdownLimit:400",
       {{"daily_drawdown_limit", {400, "currency", "DailyDrawdownLimit:400"}}}},
      {"максимальнаядневнаяпросадка : 7,5 ДНЕВНОЙЛИМИТУБЫТКА=8",
       {{"daily_drawdown_limit", {7.5, "currency", "максимальнаядневнаяпросадка : 7,5"}}}},
      {"MaxDailyLoss = none", {}},
  };
  for (const auto& c : cases) {
    // Rows outlive an extraction, so without this the settings of earlier cases would still be in
    // the table and spoil the size check.
    db_.execute("DELETE FROM risk_settings");
    const json::object result = extract({write_log("Trader_1.html", c.text)});

    const json::object stored = settings();
    // The loop below looks up just the expected keys; this size check is what catches a setting
    // that should not have matched.
    EXPECT_EQ(stored.size(), c.settings.size()) << c.text;
    for (const auto& [key, expected] : c.settings) {
      ASSERT_TRUE(stored.contains(key)) << c.text << " " << key;
      const json::object& row = stored.at(key).as_object();
      // as_double refuses a JSON integer, so a whole number such as 12 must also come back as a
      // double.
      EXPECT_DOUBLE_EQ(row.at("value").as_double(), expected.value) << c.text;
      EXPECT_EQ(row.at("unit"), json::value(expected.unit)) << c.text;
      EXPECT_EQ(row.at("raw"), json::value(expected.raw)) << c.text;
      EXPECT_EQ(row.at("source"), "Trader_1.html") << c.text;
      // The time is that of the extraction, taken from now_, not the modification time of the log.
      EXPECT_EQ(row.at("observed_at"), "2024-03-05T12:00:00") << c.text;
    }
    EXPECT_EQ(result.at("found").as_int64(), static_cast<std::int64_t>(c.settings.size())) << c.text;
    EXPECT_EQ(result.at("files_scanned"), 1) << c.text;
    EXPECT_EQ(result.at("daily_drawdown_found"), c.settings.contains("daily_drawdown_limit"))
        << c.text;
  }
}

TEST_F(RiskTest, TheNewestLogThatMentionsASettingWins) {
  // The older log names three settings and the newer one just the stop loss, so the winner has to
  // be chosen per setting and not per log.
  const fs::path older =
      write_log("Trader_old.html", "StopLossSteps=5 TakeProfitSteps=8 MaxDailyLoss=100", 2h);
  const fs::path newer = write_log("Dispatcher_new.html", "StopLossSteps=6", 1h);

  // The middle path does not exist: it is skipped without an error and left out of files_scanned,
  // which is 2 for three paths. The newest log stands last, so list order cannot explain the
  // result.
  const json::object result = extract({older, folder_ / "Log" / "Trader_gone.html", newer});

  EXPECT_EQ(result.at("files_scanned"), 2);
  // The stop loss appears in both logs but counts once.
  EXPECT_EQ(result.at("found"), 3);
  const json::object stored = settings();
  EXPECT_EQ(stored.at("stop_loss_steps").at("value"), 6.0);
  EXPECT_EQ(stored.at("stop_loss_steps").at("source"), "Dispatcher_new.html");
  EXPECT_EQ(stored.at("take_profit_steps").at("source"), "Trader_old.html");
  EXPECT_EQ(stored.at("daily_drawdown_limit").at("source"), "Trader_old.html");
}

TEST_F(RiskTest, ASettingNotFoundKeepsItsRow) {
  extract({write_log("Trader_1.html", "StopLossSteps=5 TakeProfitSteps=8")});
  // A day later, so that a row written by the second extraction can be told from one left by the
  // first.
  now_ += 24h;
  const json::object result = extract({write_log("Trader_2.html", "TakeProfitSteps=9")});

  // Counts what this extraction found, although two rows are stored by now.
  EXPECT_EQ(result.at("found"), 1);
  const json::object stored = settings();
  EXPECT_EQ(stored.at("stop_loss_steps").at("value"), 5.0);
  // The untouched row keeps its old time along with its value, which shows how long ago the
  // setting was last seen.
  EXPECT_EQ(stored.at("stop_loss_steps").at("observed_at"), "2024-03-05T12:00:00");
  EXPECT_EQ(stored.at("take_profit_steps").at("value"), 9.0);
  EXPECT_EQ(stored.at("take_profit_steps").at("source"), "Trader_2.html");
  EXPECT_EQ(stored.at("take_profit_steps").at("observed_at"), "2024-03-06T12:00:00");
}

TEST_F(RiskTest, ReadsOnlyThe300NewestLogs) {
  // Log i was modified i minutes ago. The two oldest name the stop loss; the 300th newest names
  // the take profit. The oldest come first in the list, so list order cannot be what counts.
  std::vector<fs::path> files;
  // Ages 301 down to 0 make 302 logs, two more than the window holds. The newest 300 are those
  // aged 0 to 299 minutes.
  for (int age = 301; age >= 0; --age) {
    const std::string text = age >= 300 ? "StopLossSteps=1" : age == 299 ? "TakeProfitSteps=2" : "";
    files.push_back(
        write_log("Trader_" + std::to_string(age) + ".html", text, std::chrono::minutes(age)));
  }

  const json::object result = extract(files);

  EXPECT_EQ(result.at("files_scanned"), 300);
  // A window one log too wide would find the stop loss as well and give 2; one log too narrow
  // would miss the take profit and give 0.
  EXPECT_EQ(result.at("found"), 1);
}

TEST_F(RiskTest, ACacheGivesWhatReadingEachLogWholeGives) {
  // Two logs grow a few bytes at a time, cutting every setting form somewhere (a value that gains
  // digits, a name split by an undecodable byte, a daily limit in either language), and one is
  // then rewritten with other text of the same size. After each step a scan with the cache finds
  // what a scan without it finds.
  const std::string trader =
      "<p>StopLossSteps=1</p><p>StopLoss\xffSteps = 12</p><td>MaxDailyLoss: 5000,5</td>"
      "<b>TakeProfitPercent=\n2,5</b> ДневнойЛимитУбытка=300 <i>StopLossTrailingSteps=7";
  const std::string dispatcher =
      "<tr>TakeProfitSteps=3</tr><tr>максимальнаядневнаяпросадка : 7,5</tr> StopLossSteps=40";
  const fs::path trader_file = write_log("Trader_1.html", "", 2h);
  const fs::path dispatcher_file = write_log("Dispatcher_1.html", "", 1h);
  RiskLogCache cache;
  // Compares the cached scan with a fresh one over the same two files. The assertion leaves just
  // the lambda, so the steps after a failure still run.
  const auto check = [&](const std::string& when) {
    const RiskScan cached = scan_cscalp_risk_settings({trader_file, dispatcher_file}, &cache);
    ASSERT_EQ(cached, scan_cscalp_risk_settings({trader_file, dispatcher_file})) << when;
  };
  // Steps of 3 bytes also cut through the two-byte Cyrillic letters, so a scan can meet half a
  // character at the end of a log.
  for (std::size_t at = 0; at < std::max(trader.size(), dispatcher.size()); at += 3) {
    for (const auto& [file, text] : {std::pair{trader_file, trader}, std::pair{dispatcher_file, dispatcher}}) {
      // The texts differ in length. Once the shorter is written out it stays unchanged while the
      // other grows, and substr past its end would throw.
      if (at >= text.size()) continue;
      // The temporary stream closes at the end of the statement, so the bytes are in the file
      // before the check reads it.
      std::ofstream(file, std::ios::binary | std::ios::app) << text.substr(at, 3);
    }
    check("after " + std::to_string(at + 3) + " bytes");
  }
  const RiskScan whole = scan_cscalp_risk_settings({trader_file, dispatcher_file}, &cache);
  // Stop loss steps, trailing stop steps, take profit percent and the daily limit come from the
  // trader log, take profit steps from the dispatcher log.
  EXPECT_EQ(whole.found.size(), 5u);
  EXPECT_TRUE(whole.daily_drawdown_found);

  std::this_thread::sleep_for(150ms);  // past the file system's clock step
  check("settled");
  std::string rewritten = trader;
  // The first "12" is the value of the second stop loss mention. Two digits replace two digits, so
  // the size of the file gives no hint of the change.
  rewritten.replace(rewritten.find("12"), 2, "34");
  write_text(trader_file, rewritten);
  check("rewritten");
  // A stale cache entry would still answer "12" here. The scan holds the value as text, not yet as
  // a number.
  EXPECT_EQ(scan_cscalp_risk_settings({trader_file}, &cache).found.at(0).value, "34");
}

TEST_F(RiskTest, StatusShowsTheSettingsAndTheDailyLimit) {
  const json::object empty = cscalp_risk_status(db_);
  // Before any extraction the status already has its full set of keys, with null for the limit and
  // a text saying that none was found.
  EXPECT_EQ(empty,
            (json::object{{"settings", json::object()},
                          {"daily_drawdown_limit", nullptr},
                          {"daily_drawdown_status", "дневной лимит в журнале CScalp не найден"},
                          {"calculated_drawdown_is_not_limit", true}}));

  extract({write_log("Trader_1.html", "TakeProfitSteps=3 StopLossSteps=2")});
  // Other settings in the table do not stand in for a daily limit; it stays null until a log names
  // one.
  EXPECT_EQ(cscalp_risk_status(db_).at("daily_drawdown_limit"), nullptr);

  extract({write_log("Trader_2.html", "MaxDailyLoss=1500")});
  const json::object status = cscalp_risk_status(db_);
  // The same row is expected in two places, on its own and under settings, so it carries its key
  // inside as well.
  const json::object daily{{"key", "daily_drawdown_limit"},
                           {"value", 1500.0},
                           {"unit", "currency"},
                           {"source", "Trader_2.html"},
                           {"observed_at", "2024-03-05T12:00:00"},
                           {"raw", "MaxDailyLoss=1500"}};
  EXPECT_EQ(status.at("daily_drawdown_limit"), daily);
  EXPECT_EQ(status.at("daily_drawdown_status"), "найден в журнале CScalp");
  // Comparing JSON objects ignores key order, so the keys are collected into a vector. They come
  // out alphabetically, although take profit was written first in the log and the daily limit was
  // found last.
  std::vector<std::string> keys;
  for (const auto& item : status.at("settings").as_object()) keys.emplace_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"daily_drawdown_limit", "stop_loss_steps",
                                            "take_profit_steps"}));
  EXPECT_EQ(status.at("settings").at("daily_drawdown_limit"), daily);
}

}  // namespace
}  // namespace kavrel::journal
