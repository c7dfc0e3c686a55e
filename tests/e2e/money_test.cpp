// Money through the whole program: futures trades in roubles by the point value a local ISS server
// gives, in points while it cannot be reached, by the trader's own value, and by the broker's
// result column of a CSV; the summary and the day so far of a trade kept per currency.
#include <boost/json.hpp>

#include <map>
#include <mutex>

#include "../support/eventually.h"
#include "../support/local_servers.h"
#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

using boost::json::object;
using kavrel::testing::eventually;
using kavrel::testing::HttpAnswer;
using kavrel::testing::HttpRequestSeen;
using kavrel::testing::LocalHttpServer;
using kavrel::testing::Transport;

// BRF5: a point (1.00 of price) is 7.5 RUB per 0.01 step, 750 RUB. SIH5: 1 RUB per 1 point.
std::string iss_answer(const HttpRequestSeen& request) {
  // Wraps bare data rows in the answer's table. The columns give the price step and the money per
  // step, so BRF5's 7.5 over 0.01 makes 750 a point.
  const auto rows = [](std::string_view data) {
    return R"({"securities": {"columns": ["SECID", "MINSTEP", "STEPPRICE"], "data": )" + std::string(data) + "}}";
  };
  // The prefix ends in "?", so only a request with a lower-case symbol and a query string gets a
  // row.
  if (request.target.starts_with("/iss/engines/futures/markets/forts/securities/brf5.json?")) {
    return rows(R"([["BRF5", 0.01, 7.5]])");
  }
  // The answer spells the code SiH5 while the trades say SIH5; the results expected below need the
  // two to be matched regardless of case.
  if (request.target.starts_with("/iss/engines/futures/markets/forts/securities/sih5.json?")) {
    return rows(R"([["SiH5", 1, 1]])");
  }
  // Other targets get a well-formed table without rows, still with status 200.
  return rows("[]");
}

// Two futures round trips and one share trade, each fill with a fee of 1.
constexpr std::string_view kFutures =
    "symbol,side,qty,price,time,fee,venue\n"
    "BRF5,BUY,1,75.00,2024-03-05T10:00:00,1,MOEX\n"
    "BRF5,SELL,1,75.50,2024-03-05T10:05:00,1,MOEX\n"
    "SIH5,SELL,2,90010,2024-03-05T11:00:00,1,MOEX\n"
    "SIH5,BUY,2,90000,2024-03-05T11:01:00,1,MOEX\n"
    "SBER,BUY,10,250,2024-03-05T12:00:00,1,MOEX\n"
    "SBER,SELL,10,251,2024-03-05T12:30:00,1,MOEX\n";

class ProgramMoney : public ProgramTest {
 protected:
  // Returns the answer unchecked, because the refusal cases need to see a 400; callers check the
  // status themselves.
  HttpResponse send(Program& program, std::string_view method, const std::string& target, const std::string& body) {
    return request(port(), method, target, {session_cookie(program.token())}, body);
  }

  void import_csv(Program& program, std::string_view text) {
    const HttpResponse answer =
        send(program, "POST", "/api/import", boost::json::serialize(object{{"text", text}, {"source", "CSV"}}));
    // A failed ASSERT leaves only this helper: the calling test is marked failed but runs on.
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // A function that returns a value cannot use ASSERT, so after a wrong status the body is still
  // parsed, and one that is not JSON throws.
  object state(Program& program) {
    const HttpResponse answer = request(port(), "GET", "/api/state", {session_cookie(program.token())});
    EXPECT_EQ(answer.status, 200);
    return boost::json::parse(answer.body).as_object();
  }

  // The trade record of the symbol (one trade each here).
  static object trade_of(const object& state, std::string_view symbol) {
    // The trade is returned as a copy, so a caller may pass a temporary state.
    for (const auto& trade : state.at("trades").as_array()) {
      if (trade.at("symbol").as_string() == symbol) return trade.as_object();
    }
    // After this failure the empty object makes the caller's next at() throw, which ends the test.
    ADD_FAILURE() << "no trade of " << symbol;
    return {};
  }

  // Takes the first group without checking its name, so it suits imports with MOEX trades only.
  // The result refers into the given state, which must outlive it; do not pass a temporary.
  static const object& moex_group(const object& state) {
    return state.at("performance").at("groups").at(0).as_object();
  }
};

TEST_F(ProgramMoney, FuturesResultsAreRoublesByTheirPointValueAndTheTradersValueWins) {
  LocalHttpServer iss(Transport::plain, [](const HttpRequestSeen& request) { return HttpAnswer{200, iss_answer(request)}; });
  // Set before the start, since a process takes its environment when it is launched.
  workspace().set_environment("KVR_MOEX_ISS_URL", iss.url());
  Program& program = start_healthy();
  import_csv(program, kFutures);
  // Point values may arrive after the import has answered, so the state is polled until the money
  // of SIH5 is a number.
  ASSERT_TRUE(eventually([&] { return trade_of(state(program), "SIH5").at("pnl_money").is_number(); }, 10s));

  object now = state(program);
  const object br = trade_of(now, "BRF5");
  EXPECT_EQ(br.at("gross_pnl"), 0.5);
  EXPECT_EQ(br.at("net_pnl"), -1.5);  // price units less fees, as before
  // 0.5 of price at 750 RUB a point is 375, less two fees of 1 in roubles: 373.
  EXPECT_EQ(br.at("pnl_money"), 0.5 * 750 - 2);
  EXPECT_EQ(br.at("money_currency"), "RUB");
  EXPECT_EQ(br.at("moex_futures"), true);
  EXPECT_EQ(br.at("point_value").at("value"), 750.0);
  EXPECT_EQ(br.at("point_value").at("source"), "iss");
  // The fee against the contract's notional in roubles.
  EXPECT_NEAR(br.at("layers").at("fee_bps").to_number<double>(), 2.0 / (75.0 * 750) * 10000, 1e-9);
  // A short trade: sold at 90010 and bought back at 90000, 10 points on 2 contracts at 1 RUB is
  // 20, less 2 in fees.
  EXPECT_EQ(trade_of(now, "SIH5").at("pnl_money"), 18.0);
  const object sber = trade_of(now, "SBER");
  // A share needs no point value: 10 shares gain 1 each, less 2 in fees.
  EXPECT_EQ(sber.at("pnl_money"), 8.0);
  EXPECT_EQ(sber.at("moex_futures"), false);
  EXPECT_TRUE(sber.at("point_value").is_null());
  // 373 + 18 + 8 = 399. USDT is listed with zero although no trade is in it.
  EXPECT_EQ(now.at("summary").at("pnl_by_currency"), (boost::json::value{{"RUB", 399.0}, {"USDT", 0.0}}));
  EXPECT_EQ(now.at("summary").at("points_only"), 0);
  EXPECT_EQ(moex_group(now).at("net_pnl"), 399.0);

  // The share is never asked for; each contract once.
  EXPECT_EQ(iss.requests().size(), 2u);

  // The trader's value replaces the exchange's until it is removed.
  HttpResponse put = send(program, "PUT", "/api/point-values/BRF5", R"({"point_value": 700})");
  ASSERT_EQ(put.status, 200) << put.body;
  now = state(program);
  // 350 less 2 gives 348; the fees are not scaled by the point value.
  EXPECT_EQ(trade_of(now, "BRF5").at("pnl_money"), 0.5 * 700 - 2);
  EXPECT_EQ(trade_of(now, "BRF5").at("point_value").at("source"), "trader");
  // The exchange's value stays visible beside the trader's.
  EXPECT_EQ(trade_of(now, "BRF5").at("point_value").at("iss_value"), 750.0);
  // An explicit null removes the trader's value, and the lower-case symbol reaches the entry
  // stored under BRF5.
  put = send(program, "PUT", "/api/point-values/brf5", R"({"point_value": null})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(trade_of(state(program), "BRF5").at("pnl_money"), 0.5 * 750 - 2);

  // A negative number, a string, a missing key (unlike null, it removes nothing) and a symbol that
  // is a share, not a future.
  const std::pair<std::string, std::string> refusals[] = {
      {"/api/point-values/BRF5", R"({"point_value": -5})"},
      {"/api/point-values/BRF5", R"({"point_value": "много"})"},
      {"/api/point-values/BRF5", R"({})"},
      {"/api/point-values/SBER", R"({"point_value": 5})"},
  };
  for (const auto& [target, body] : refusals) {
    const HttpResponse refused = send(program, "PUT", target, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_NE(refused.body.find("Стоимость пункта"), std::string::npos) << refused.body;
  }
}

TEST_F(ProgramMoney, OfflineFuturesStayInPointsOutsideTheMoneyUntilTheTraderGivesAValue) {
  // The harness points ISS at a closed loopback port.
  Program& program = start_healthy();
  import_csv(program, kFutures);
  object now = state(program);
  const object br = trade_of(now, "BRF5");
  EXPECT_TRUE(br.at("pnl_money").is_null());
  EXPECT_TRUE(br.at("money_currency").is_null());
  EXPECT_TRUE(br.at("point_value").is_null());
  // The fee in basis points needs the notional in roubles, which is unknown without a point value.
  EXPECT_TRUE(br.at("layers").at("fee_bps").is_null());
  EXPECT_EQ(br.at("gross_pnl"), 0.5);
  EXPECT_EQ(now.at("summary").at("points_only"), 2);
  // Only the share's 8 counts; the two futures appear in points_only instead of being added as if
  // points were roubles.
  EXPECT_EQ(now.at("summary").at("pnl_by_currency").at("RUB"), 8.0);
  // The count includes the trades held in points, while net_pnl leaves them out.
  EXPECT_EQ(moex_group(now).at("count"), 3);
  EXPECT_EQ(moex_group(now).at("net_pnl"), 8.0);
  EXPECT_EQ(moex_group(now).at("points_only"), 2);

  ASSERT_EQ(send(program, "PUT", "/api/point-values/SIH5", R"({"point_value": 1})").status, 200);
  now = state(program);
  EXPECT_EQ(trade_of(now, "SIH5").at("pnl_money"), 18.0);
  EXPECT_EQ(now.at("summary").at("points_only"), 1);
  // The share's 8 plus 18 from SIH5; BRF5 is still in points.
  EXPECT_EQ(moex_group(now).at("net_pnl"), 26.0);
}

TEST_F(ProgramMoney, TheBrokersResultColumnIsTheTradesMoneyWithoutAPointValue) {
  Program& program = start_healthy();
  // This export uses semicolons, decimal commas and day-first dates. The result cell is empty on
  // the opening fill and filled on the closing one.
  import_csv(program,
             "symbol;side;qty;price;time;fee;venue;Прибыль\n"
             "BRF5;BUY;1;75,00;05.03.2024 10:00:00;1;MOEX;\n"
             "BRF5;SELL;1;75,50;05.03.2024 10:05:00;1;MOEX;380,25\n");
  const object br = trade_of(state(program), "BRF5");
  EXPECT_EQ(br.at("broker_pnl"), 380.25);
  // The broker's 380.25 is taken before fees, so both fees of 1 come off it.
  EXPECT_EQ(br.at("pnl_money"), 378.25);
  EXPECT_EQ(br.at("money_currency"), "RUB");
}

TEST_F(ProgramMoney, TheDaySoFarOfATradeAddsOnlyItsOwnCurrency) {
  Program& program = start_healthy();
  // The currencies alternate through one day and there is no fee column, so the results are plain
  // price differences: 100 RUB, 2.5 USDT, 10 RUB and 1 USDT.
  import_csv(program,
             "symbol,side,qty,price,time,venue\n"
             "SBER,BUY,10,250,2024-03-05T10:00:00,MOEX\n"
             "SBER,SELL,10,260,2024-03-05T10:10:00,MOEX\n"
             "BTCUSDT,BUY,1,60000,2024-03-05T11:00:00,CCUR_FUT\n"
             "BTCUSDT,SELL,1,60002.5,2024-03-05T11:10:00,CCUR_FUT\n"
             "GAZP,BUY,10,150,2024-03-05T12:00:00,MOEX\n"
             "GAZP,SELL,10,151,2024-03-05T12:10:00,MOEX\n"
             "ETHUSDT,BUY,1,3000,2024-03-05T13:00:00,CCUR_FUT\n"
             "ETHUSDT,SELL,1,3001,2024-03-05T13:10:00,CCUR_FUT\n");
  const object now = state(program);
  // GAZP sees SBER's 100 but not the 2.5 USDT between them; ETHUSDT sees that 2.5 but not the 110
  // RUB.
  const std::map<std::string, double> expected = {{"SBER", 0}, {"BTCUSDT", 0}, {"GAZP", 100}, {"ETHUSDT", 2.5}};
  for (const auto& [symbol, before] : expected) {
    const object trade = trade_of(now, symbol);
    EXPECT_EQ(trade.at("layers").at("prior_day_pnl").to_number<double>(), before) << symbol;
  }
  // Unlike the money, the number of earlier trades spans both currencies.
  EXPECT_EQ(trade_of(now, "ETHUSDT").at("layers").at("prior_day_trades"), 3);
  EXPECT_EQ(now.at("summary").at("pnl_by_currency"), (boost::json::value{{"RUB", 110.0}, {"USDT", 3.5}}));
  // The one day has separate lines by venue, told apart by the end of the key, so roubles (100 +
  // 10) and USDT (2.5 + 1) are not summed together.
  for (const auto& line : now.at("analytics").at("daily").as_array()) {
    const std::string_view key = line.at("key").as_string();
    EXPECT_EQ(line.at("pnl"), key.ends_with("MOEX") ? 110.0 : 3.5) << key;
  }
}

}  // namespace
}  // namespace kavrel::e2e
