// Covered: which symbols are futures codes, the money result of a trade on each venue (broker's
// figure, point value from the exchange or the trader, none), the stored point values and the
// symbols still to be asked for, the broker's result summed per trade by the rebuild, and the day so
// far of a trade kept per currency.
#include "journal/money.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "journal/rebuild.h"
#include "journal_fixture.h"

namespace kavrel::journal {
namespace {

namespace bj = boost::json;

// The short form is two letters, a futures month letter and one year digit: SIH5 passes, SIA5
// fails because A is no month letter, and SIH fails for want of a year. The long form needs a
// name, a month of one or two digits and a two-digit year, so SI-3.2, -3.25 and SI-123.25 all
// fail. Lower case is refused too.
TEST(FuturesCode, ShortAndLongFormsOfContractsButNoShares) {
  const std::pair<const char*, bool> cases[] = {
      {"SIH5", true},  {"BRF5", true},   {"RIM4", true},     {"NGG5", true},    {"GDZ4", true},
      {"SI-3.25", true}, {"RTS-12.24", true}, {"SBER", false},  {"GAZP", false},   {"SBERP", false},
      {"SIA5", false}, {"SIH", false},   {"SI-3.2", false},  {"-3.25", false},  {"SI-123.25", false},
      {"BTCUSDT", false}, {"", false},  {"sih5", false},
  };
  for (const auto& [symbol, futures] : cases) EXPECT_EQ(is_futures_code(symbol), futures) << symbol;
  // The shape of the code is not enough: BRF5 counts as a futures contract of the exchange only
  // together with the venue MOEX.
  EXPECT_TRUE(is_moex_futures("MOEX", "BRF5"));
  EXPECT_FALSE(is_moex_futures("UNKNOWN", "BRF5"));
  EXPECT_FALSE(is_moex_futures("CRYPTO", "BRF5"));
}

TEST(TradeMoney, EachVenueInItsOwnMoneyAndFuturesOnlyWithAPointValue) {
  // Gross is in points while the fee is in money, so the stored net of -3.5 mixes units and can't
  // be shown as a result. The null broker_pnl makes trade_money go on to the point value.
  const bj::object futures{{"symbol", "BRF5"}, {"gross_pnl", 0.5}, {"fee", 4.0}, {"net_pnl", -3.5},
                           {"broker_pnl", nullptr}};
  PointValue from_exchange;
  from_exchange.iss_value = 750.0;
  // A copy, so the exchange's 750 stays beside the trader's 700. That proves precedence: 0.5 * 700
  // - 4 = 346, where the exchange's value would give 371.
  PointValue overridden = from_exchange;
  overridden.trader_value = 700.0;
  struct Case {
    const char* name;
    bj::object trade;
    const char* venue;
    const PointValue* point_value;
    // Empty means that no money figure can be given, which is not the same as a result of zero.
    // The currency is tested apart from it, since an unknown venue has a figure but no currency.
    std::optional<double> pnl;
    std::optional<std::string_view> currency;
  };
  const Case cases[] = {
      {"share", {{"symbol", "SBER"}, {"gross_pnl", 10.0}, {"fee", 1.0}, {"net_pnl", 9.0}}, "MOEX", nullptr, 9.0, "RUB"},
      {"crypto", {{"symbol", "BTCUSDT"}, {"net_pnl", 0.25}}, "CRYPTO", nullptr, 0.25, "USDT"},
      {"unknown venue", {{"symbol", "XYZ"}, {"net_pnl", 2.0}}, "UNKNOWN", nullptr, 2.0, std::nullopt},
      {"futures without a point value", futures, "MOEX", nullptr, std::nullopt, std::nullopt},
      {"futures point value from the exchange", futures, "MOEX", &from_exchange, 0.5 * 750 - 4, "RUB"},
      {"the trader's point value wins", futures, "MOEX", &overridden, 0.5 * 700 - 4, "RUB"},
      {"the broker's figure less the fees", {{"symbol", "BRF5"}, {"gross_pnl", 0.5}, {"fee", 4.0}, {"broker_pnl", 380.0}},
       "MOEX", nullptr, 376.0, "RUB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TradeMoney money = trade_money(c.trade, c.venue, c.point_value);
    EXPECT_EQ(money.pnl, c.pnl);
    EXPECT_EQ(money.currency, c.currency);
  }
  // The trader's value is reported as the one in force, and the exchange's figure stays visible
  // under iss_value. read_at is null because this object was never given a reading time.
  EXPECT_EQ(point_value_json(&overridden),
            (bj::value{{"value", 700.0}, {"source", "trader"}, {"read_at", nullptr}, {"iss_value", 750.0}}));
  EXPECT_TRUE(point_value_json(nullptr).is_null());
  EXPECT_TRUE(point_value_json(&from_exchange).at("source") == "iss");
}

class MoneyJournalTest : public testing::JournalTest {
 protected:
  // Asset class and currency are the same for each row, whatever the venue, so the tests that use
  // this helper vary just the symbol and the venue.
  void add_profile(const std::string& symbol, const std::string& venue) {
    auto insert = db_.prepare(
        "INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at) "
        "VALUES (?1, ?2, 'moex', 'RUB', '2024-03-05T10:00:00')");
    insert.bind(1, symbol);
    insert.bind(2, venue);
    insert.run();
  }
};

TEST_F(MoneyJournalTest, PointValuesAreStoredWithTheirDateAndTheTradersValueStays) {
  for (const char* symbol : {"BRF5", "SIH5", "RIM5", "SBER", "OTHERF5"}) {
    add_execution(std::string("e-") + symbol, symbol, "BUY", 1, 100, "2024-03-05T10:00:00");
  }
  add_profile("BRF5", "MOEX");
  add_profile("SIH5", "MOEX");
  add_profile("RIM5", "MOEX");
  add_profile("SBER", "MOEX");
  add_profile("OTHERF5", "UNKNOWN");
  // A valid contract on the right venue, there to show that a profile alone does not put a symbol
  // on the list.
  add_profile("NGG5", "MOEX");  // no executions

  // SBER drops out as a share, OTHERF5 by its unknown venue and NGG5 because it was never traded.
  // The rest come back in symbol order, not in the order of insertion.
  EXPECT_EQ(futures_symbols_to_price(db_, "2024-03-05"), (std::vector<std::string>{"BRF5", "RIM5", "SIH5"}));
  // The two numbers are the price step and the money value of that step, so a full point is worth
  // 7.5 / 0.01 = 750.
  store_iss_point_value(db_, "BRF5", 0.01, 7.5, "2024-03-05T10:00:01");
  // Records that the exchange was asked and gave no value. The date of this check keeps SIH5 off
  // the list until the day changes.
  note_point_value_checked(db_, "SIH5", "2024-03-05T10:00:02");
  // A value set by hand settles the symbol as well: RIM5 leaves the list without any answer from
  // the exchange.
  set_trader_point_value(db_, "RIM5", 2.0, "2024-03-05T10:00:03");
  // Only the symbol the exchange had nothing for is asked again, and only the next day.
  EXPECT_TRUE(futures_symbols_to_price(db_, "2024-03-05").empty());
  EXPECT_EQ(futures_symbols_to_price(db_, "2024-03-06"), (std::vector<std::string>{"SIH5"}));

  // The exchange's 15 / 10 = 1.5 is stored although the trader's 2.0 is in force, and must not
  // replace it.
  store_iss_point_value(db_, "RIM5", 10, 15, "2024-03-06T10:00:00");
  const PointValues values = read_point_values(db_);
  EXPECT_DOUBLE_EQ(*values.at("BRF5").value(), 750);
  EXPECT_EQ(values.at("BRF5").read_at, "2024-03-05T10:00:01");
  // at() would throw without an entry, so this also shows that a checked symbol has a row, just
  // one with no value in it.
  EXPECT_FALSE(values.at("SIH5").value());
  EXPECT_EQ(values.at("RIM5").value(), 2.0);
  EXPECT_EQ(values.at("RIM5").iss_value, 1.5);
  // An empty value withdraws the trader's figure, and the 1.5 stored underneath takes effect again
  // without a new request.
  set_trader_point_value(db_, "RIM5", std::nullopt, "2024-03-06T11:00:00");
  EXPECT_EQ(read_point_values(db_).at("RIM5").value(), 1.5);
}

TEST_F(MoneyJournalTest, RebuildSumsTheBrokersResultOfEachTradesFills) {
  // add_execution has no parameter for the broker's result, so it is written by a second
  // statement. An empty optional leaves the column null, as for fills that open a position here.
  const auto add = [this](const char* id, const char* side, double qty, const char* at, std::optional<double> pnl) {
    add_execution(id, "SIH5", side, qty, 100, at);
    auto update = db_.prepare("UPDATE executions SET pnl_money = ?1 WHERE id = ?2");
    update.bind(1, pnl);
    update.bind(2, std::string_view(id));
    update.run();
  };
  // The first trade buys 2 and sells 1 twice: 150 - 50 = 100. The null of the opening fill is
  // skipped and does not turn the sum into null.
  add("a1", "BUY", 2, "2024-03-05T10:00:00", std::nullopt);
  add("a2", "SELL", 1, "2024-03-05T10:01:00", 150.0);
  add("a3", "SELL", 1, "2024-03-05T10:02:00", -50.0);
  add("b1", "BUY", 1, "2024-03-05T11:00:00", std::nullopt);
  // Of the 3 sold, 1 closes the long and 2 open a short, which c1 buys back. The whole 20 belongs
  // to the trade being closed and is not split by quantity.
  add("b2", "SELL", 3, "2024-03-05T11:01:00", 20.0);  // closes, then opens a short
  add("c1", "BUY", 2, "2024-03-05T11:05:00", std::nullopt);
  rebuild_trades(db_, context_);
  const auto trades = rows("SELECT entry_at, broker_pnl FROM trades ORDER BY entry_at");
  ASSERT_EQ(trades.size(), 3u);
  EXPECT_EQ(trades[0].at("broker_pnl"), 100.0);
  EXPECT_EQ(trades[1].at("broker_pnl"), 20.0);
  // The short opened by the reversal starts without the reversing fill's figure.
  EXPECT_TRUE(trades[2].at("broker_pnl").is_null());
}

TEST_F(MoneyJournalTest, TheDaySoFarAddsOnlyTheTradesOwnMoney) {
  add_profile("SBER", "MOEX");
  add_profile("BRF5", "MOEX");
  auto crypto = db_.prepare(
      "INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at) "
      "VALUES ('BTCUSDT', 'CRYPTO', 'crypto_futures', 'USDT', '2024-03-05T10:00:00')");
  crypto.run();
  // Entry and exit share one time, and the fee is derived as gross less net, so t1 carries a fee
  // of 120 - 100 = 20.
  const auto add_trade = [this](const char* id, const char* symbol, const char* entry_at, double gross, double net) {
    auto insert = db_.prepare(
        "INSERT INTO trades (id, symbol, direction, entry_at, exit_at, gross_pnl, fee, net_pnl) "
        "VALUES (?1, ?2, 'LONG', ?3, ?3, ?4, ?5, ?6)");
    insert.bind(1, std::string_view(id));
    insert.bind(2, std::string_view(symbol));
    insert.bind(3, std::string_view(entry_at));
    insert.bind(4, gross);
    insert.bind(5, gross - net);
    insert.bind(6, net);
    insert.run();
  };
  add_trade("t1", "SBER", "2024-03-05T10:00:00", 120, 100);
  add_trade("t2", "BTCUSDT", "2024-03-05T10:30:00", 3, 2.5);
  add_trade("t3", "BRF5", "2024-03-05T11:00:00", 1, 1);  // in points: no money yet
  add_trade("t4", "SBER", "2024-03-04T10:00:00", 50, 50);  // the day before
  // Prepared once and shared by the calls below, so prior_day_money has to bind and run it afresh
  // each time.
  Statement day = db_.prepare(kPriorDaySql);
  const auto prior = [&day](const char* symbol, const char* entry_at) {
    return prior_day_money(day, bj::object{{"symbol", symbol}, {"entry_at", entry_at}});
  };
  // The sum holds t1 alone: t2 is in another currency, t3 has no point value yet and t4 belongs to
  // the day before. The count is wider than the sum and takes in t1, t2 and t3.
  const PriorDayMoney moex = prior("SBER", "2024-03-05T12:00:00");
  EXPECT_EQ(moex.pnl, 100.0);
  EXPECT_EQ(moex.trades, 3);
  const PriorDayMoney usdt = prior("BTCUSDT", "2024-03-05T12:00:00");
  EXPECT_EQ(usdt.pnl, 2.5);
  // At 10:00 the day's USDT trade has not begun yet, and an empty sum is 0.
  EXPECT_EQ(prior("BTCUSDT", "2024-03-05T10:00:00").pnl, 0);
  // A futures trade's day so far is in roubles too, with the point value once it is known.
  store_iss_point_value(db_, "BRF5", 0.01, 7.5, "2024-03-05T10:00:00");
  // t3 now counts as 1 point * 750 with no fee, which joins the 100 of t1. The trades table was
  // not touched in between, so the money is worked out on reading.
  EXPECT_EQ(prior("BRF5", "2024-03-05T12:00:00").pnl, 850.0);
}

}  // namespace
}  // namespace kavrel::journal
