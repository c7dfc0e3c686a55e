// Covered: the venue groups of the performance report (every figure, profit factor and drawdown
// cases, comparability and the best venue), returns in basis points and the instrument order, the
// period filter, trading sessions, grouped lists and the whole analytics report with its curves.
#include "analytics/reports.h"

#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json_text.h"

namespace kavrel::analytics {
namespace {

namespace json = boost::json;

// The note expected whenever the report calls its groups not directly comparable; a comparable
// report has null in its place.
constexpr std::string_view kWarning =
    "MOEX учитывается в RUB, крипта — в USDT. Денежный PnL не складывается; рынки сопоставляются "
    "по средней доходности движения в базисных пунктах, WR и profit factor.";

// A trade record with every field the reports read; `fields` replace the defaults.
json::object trade(const json::object& fields) {
  // The defaults make a long MOEX trade from 100 to 101, a return of +100 bps, with a net result
  // of 0, which is neither a win nor a loss. There is no pnl_money field, so the reports fall back
  // on net_pnl.
  json::object record{
      {"symbol", "SBER"},
      {"direction", "LONG"},
      {"entry_price", 100.0},
      {"exit_price", 101.0},
      {"entry_at", "2024-03-01T10:00:00"},
      {"exit_at", "2024-03-01T10:05:00"},
      {"net_pnl", 0.0},
      {"venue", "MOEX"},
      {"currency", "RUB"},
      {"review", json::object{}},
  };
  // Assigning by key also adds fields the defaults lack, such as pnl_money, and a null replaces
  // the default value while the key stays.
  for (const auto& field : fields) record[field.key()] = field.value();
  return record;
}

// Records at fixed addresses and the references the reports take, in the order given.
struct Trades {
  Trades(std::initializer_list<json::object> records) : Trades(std::vector(records)) {}
  explicit Trades(const std::vector<json::object>& records) {
    for (const json::object& record : records) {
      store.push_back(record);
      refs.push_back(&store.back());
    }
  }

  // A deque keeps its elements in place when it grows at the end, while a vector could move them
  // and leave the pointers in refs dangling. A copied Trades would still point into the first
  // one's store, so the object whose refs are passed on has to stay alive.
  std::deque<json::object> store;
  TradeRefs refs;
};

// Comparing the compact text checks more than the values: the order of the keys and the number
// form count too, so the whole number 999 differs from 999.0.
std::string text(const json::value& value) {
  return kavrel::json::write(value, kavrel::json::kCompact);
}

std::vector<std::string> symbols_of(const TradeRefs& trades) {
  std::vector<std::string> symbols;
  for (const json::object* trade : trades) symbols.emplace_back(trade->at("symbol").as_string());
  return symbols;
}

TEST(PerformanceReport, VenueGroupsInMarketOrderWithEveryFigure) {
  // The UNKNOWN trade comes first, yet its group is last. In CRYPTO 500 / 50000 is +100 bps and
  // the short from 200 to 190 is +500, on average 300; 12.5 / 2.5 gives the factor 5.0, as 80 /
  // 100 gives 0.8 for MOEX. UNKNOWN has no loss to divide by, hence 999. MOEX counts two reviews
  // of three, because one holds just an empty text and a null.
  Trades trades{
      trade({{"venue", "UNKNOWN"}, {"currency", nullptr}, {"entry_price", 0}, {"net_pnl", 5},
             {"exit_at", "2024-03-01T09:00:00"}}),
      trade({{"net_pnl", 50}, {"exit_at", "2024-03-02T11:00:00"},
             {"review", {{"pattern", "Импульс"}}}}),
      trade({{"venue", "CRYPTO"}, {"currency", "USDT"}, {"entry_price", 50000},
             {"exit_price", 50500}, {"net_pnl", 12.5}, {"exit_at", "2024-03-02T01:00:00"}}),
      trade({{"direction", "SHORT"}, {"entry_price", 200}, {"exit_price", 202}, {"net_pnl", -100},
             {"exit_at", "2024-03-01T12:00:00"}, {"review", {{"tags", ""}, {"pattern", nullptr}}}}),
      trade({{"venue", "CRYPTO"}, {"currency", ""}, {"direction", "SHORT"}, {"entry_price", 200},
             {"exit_price", 190}, {"net_pnl", -2.5}, {"exit_at", "2024-03-02T02:00:00"}}),
      trade({{"entry_price", nullptr}, {"net_pnl", 30}, {"exit_at", "2024-03-01T10:00:00"},
             {"review", {{"mistake", "поздно"}}}}),
  };
  // MOEX in exit order: +30, -100, +50, so the peak of 30 falls to -70; 1 March sums to -70 and
  // 2 March to +50. The trade without entry price has no return: (100 - 100) / 2.
  EXPECT_EQ(
      text(performance_report(trades.refs)),
      R"({"groups":[)"
      R"({"venue":"MOEX","currency":"RUB","count":3,"net_pnl":-20.0,"avg_pnl":-6.666666666666667,)"
      R"("expectancy":-6.666666666666667,"avg_return_bps":0.0,"win_rate":66.66666666666666,)"
      R"("profit_factor":0.8,"max_drawdown":100.0,"profitable_days":1,"days":2,"reviewed":2,"points_only":0},)"
      R"({"venue":"CRYPTO","currency":"USDT","count":2,"net_pnl":10.0,"avg_pnl":5.0,)"
      R"("expectancy":5.0,"avg_return_bps":300.0,"win_rate":50.0,"profit_factor":5.0,)"
      R"("max_drawdown":2.5,"profitable_days":1,"days":1,"reviewed":0,"points_only":0},)"
      R"({"venue":"UNKNOWN","currency":"UNKNOWN","count":1,"net_pnl":5.0,"avg_pnl":5.0,)"
      R"("expectancy":5.0,"avg_return_bps":null,"win_rate":100.0,"profit_factor":999,)"
      R"("max_drawdown":0.0,"profitable_days":1,"days":1,"reviewed":0,"points_only":0}],)"
      R"("directly_comparable":false,"best":"CRYPTO","warning":")" +
          std::string(kWarning) + R"("})");
}

// The profit factor divides the wins by the losses, with fixed answers at the edges: 999 for wins
// without losses and null when there are neither. The peak starts at 0, so a first loss of 100 is
// a drawdown of 100 at once.
TEST(PerformanceReport, ProfitFactorAndDrawdown) {
  struct Outcome {
    double net_pnl;
    std::string_view exit_at;
  };
  struct Case {
    std::string_view name;
    std::vector<Outcome> outcomes;  // in the order received
    std::string_view profit_factor;
    std::string_view max_drawdown;
  };
  // In the last case the wins of 200 over the losses of 130 give 1.538, and the running result
  // goes 100, 50, 150, 70, so the deepest fall is 80.
  const Case kCases[] = {
      {"only wins", {{10, "2024-03-01T10:00:00"}, {20, "2024-03-01T11:00:00"}}, "999", "0.0"},
      {"nothing but zero results", {{0, "2024-03-01T10:00:00"}, {0, "2024-03-02T10:00:00"}},
       "null", "0.0"},
      {"only losses", {{-10, "2024-03-01T10:00:00"}}, "0.0", "10.0"},
      {"a first loss is already a drawdown",
       {{-100, "2024-03-01T10:00:00"}, {50, "2024-03-01T11:00:00"}}, "0.5", "100.0"},
      // In exit order +100, -50, +100, -80; in the order received the fall would be 130.
      {"drawdown follows the exit order",
       {{100, "2024-03-01T11:00:00"},
        {100, "2024-03-01T09:00:00"},
        {-80, "2024-03-01T12:00:00"},
        {-50, "2024-03-01T10:00:00"}},
       "1.5384615384615385", "80.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<json::object> records;
    for (const Outcome& outcome : c.outcomes) {
      records.push_back(trade({{"net_pnl", outcome.net_pnl}, {"exit_at", outcome.exit_at}}));
    }
    Trades trades(records);
    const json::object report = performance_report(trades.refs);
    // The outcomes share the default venue, so the first group holds them all. The reference
    // points into report, which is why report is a named variable and not a temporary.
    const json::object& group = report.at("groups").at(0).as_object();
    EXPECT_EQ(text(group.at("profit_factor")), c.profit_factor);
    EXPECT_EQ(text(group.at("max_drawdown")), c.max_drawdown);
  }
}

TEST(PerformanceReport, ComparabilityAndBestVenue) {
  // Exit prices against the entry price of 100: 101 is +100 bps; an entry price of 0 gives none.
  struct Case {
    std::string_view name;
    std::vector<json::object> trades;
    std::string_view venues;
    bool directly_comparable;
    std::string_view best;
  };
  // The UNKNOWN trade's +5000 bps does not make it best, and its EUR does not spoil comparability:
  // just MOEX and CRYPTO are set against each other. Equal averages, two nulls included, go to
  // MOEX, although the CRYPTO trade comes first in both of those cases. A known average beats a
  // null one, even CRYPTO's -100 bps.
  const std::vector<Case> kCases = {
      {"roubles and USDT",
       {trade({{"exit_price", 101}}),
        trade({{"venue", "CRYPTO"}, {"currency", "USDT"}, {"exit_price", 102}})},
       R"(["MOEX","CRYPTO"])", false, R"("CRYPTO")"},
      {"crypto with unknown venues",
       {trade({{"venue", "UNKNOWN"}, {"currency", "EUR"}, {"exit_price", 150}}),
        trade({{"venue", "CRYPTO"}, {"currency", "USDT"}})},
       R"(["CRYPTO","UNKNOWN"])", true, R"("CRYPTO")"},
      {"one currency on both markets, equal returns",
       {trade({{"venue", "CRYPTO"}}), trade({})}, R"(["MOEX","CRYPTO"])", true, R"("MOEX")"},
      {"a null average is the lowest",
       {trade({{"entry_price", 0}}),
        trade({{"venue", "CRYPTO"}, {"currency", "USDT"}, {"exit_price", 99}})},
       R"(["MOEX","CRYPTO"])", false, R"("CRYPTO")"},
      {"both averages null",
       {trade({{"venue", "CRYPTO"}, {"currency", "USDT"}, {"entry_price", 0}}),
        trade({{"entry_price", nullptr}})},
       R"(["MOEX","CRYPTO"])", false, R"("MOEX")"},
      {"only unknown venues", {trade({{"venue", "UNKNOWN"}})}, R"(["UNKNOWN"])", true, "null"},
      {"no trades", {}, "[]", true, "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Trades trades(c.trades);
    const json::object report = performance_report(trades.refs);
    json::array venues;
    for (const json::value& group : report.at("groups").as_array()) {
      venues.push_back(group.at("venue"));
    }
    EXPECT_EQ(text(venues), c.venues);
    EXPECT_EQ(report.at("directly_comparable").as_bool(), c.directly_comparable);
    EXPECT_EQ(text(report.at("best")), c.best);
    if (c.directly_comparable) {
      EXPECT_TRUE(report.at("warning").is_null());
    } else {
      EXPECT_EQ(text(report.at("warning")), "\"" + std::string(kWarning) + "\"");
    }
  }
}

TEST(InstrumentReport, ReturnInBasisPointsPerDirection) {
  struct Case {
    std::string_view name;
    json::object fields;
    std::string_view avg_return_bps;
  };
  // A short gains when the price falls, so its sign is turned: (100 - 99) / 100 is +100 bps. The
  // prices 200 and 201 are stored as integers, and integer division would make their return 0
  // instead of 50. An entry price of 0 or null cannot be divided by, so the average is null and
  // not 0.
  const std::vector<Case> kCases = {
      {"long up", {{"exit_price", 101}}, "100.0"},
      {"short down", {{"direction", "SHORT"}, {"exit_price", 99}}, "100.0"},
      {"short up", {{"direction", "SHORT"}, {"exit_price", 101}}, "-100.0"},
      {"whole-number prices", {{"entry_price", 200}, {"exit_price", 201}}, "50.0"},
      {"entry price 0", {{"entry_price", 0}}, "null"},
      {"no entry price", {{"entry_price", nullptr}}, "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Trades trades{trade(c.fields)};
    EXPECT_EQ(text(instrument_report(trades.refs).at(0).at("avg_return_bps")), c.avg_return_bps);
  }
}

TEST(InstrumentReport, OrderedByReturnWithNullsLastAndTiesBySymbol) {
  // CCC (100 to 100.5) and BBB (200 to 201) both return 50 bps, and ZZZ and AAA both have no
  // return; each pair is given in reverse order of symbol, so keeping the order received would
  // fail. CCC's net result is -3 + 5 = 2.0. AAA's empty venue and null currency both read UNKNOWN.
  Trades trades{
      trade({{"symbol", "ZZZ"}, {"venue", "CRYPTO"}, {"currency", "USDT"}, {"entry_price", 0},
             {"net_pnl", 1}}),
      trade({{"symbol", "CCC"}, {"exit_price", 100.5}, {"net_pnl", -3}}),
      trade({{"symbol", "AAA"}, {"venue", ""}, {"currency", nullptr}, {"entry_price", nullptr}}),
      trade({{"symbol", "BBB"}, {"entry_price", 200}, {"exit_price", 201}, {"net_pnl", 4}}),
      trade({{"symbol", "DDD"}, {"exit_price", 102}, {"net_pnl", 7}}),
      // Counts in CCC's count, net result and win rate but not in its average return; its venue
      // and currency stay those of CCC's first trade.
      trade({{"symbol", "CCC"}, {"venue", "CRYPTO"}, {"currency", "USDT"},
             {"entry_price", nullptr}, {"net_pnl", 5}}),
  };
  EXPECT_EQ(
      text(instrument_report(trades.refs)),
      R"([{"symbol":"DDD","venue":"MOEX","currency":"RUB","count":1,"net_pnl":7.0,)"
      R"("win_rate":100.0,"avg_return_bps":200.0,"points_only":0},)"
      R"({"symbol":"BBB","venue":"MOEX","currency":"RUB","count":1,"net_pnl":4.0,)"
      R"("win_rate":100.0,"avg_return_bps":50.0,"points_only":0},)"
      R"({"symbol":"CCC","venue":"MOEX","currency":"RUB","count":2,"net_pnl":2.0,)"
      R"("win_rate":50.0,"avg_return_bps":50.0,"points_only":0},)"
      R"({"symbol":"AAA","venue":"UNKNOWN","currency":"UNKNOWN","count":1,"net_pnl":0.0,)"
      R"("win_rate":0.0,"avg_return_bps":null,"points_only":0},)"
      R"({"symbol":"ZZZ","venue":"CRYPTO","currency":"USDT","count":1,"net_pnl":1.0,)"
      R"("win_rate":100.0,"avg_return_bps":null,"points_only":0}])");
  EXPECT_EQ(text(instrument_report({})), "[]");
}

// The period is counted back from the latest entry among the trades, not from the clock, so the
// results do not change with the day the test runs.
TEST(FilterTradesPeriod, KeepsEntriesWithinThePeriodBeforeTheLatestEntry) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> entries;  // symbol i is "T<i>"
    std::string_view period;
    std::vector<std::string> kept;
  };
  const std::vector<std::string_view> kDayCase = {"2024-03-02T09:00:00", "2024-03-01T10:00:00",
                                                  "2024-03-01T08:00:00"};
  // In kDayCase the latest entry is 2 March 09:00, so a day reaches back to 1 March 09:00: 10:00
  // stays, 08:00 goes. The limit itself belongs to the period, as the week and month cases show.
  // With offsets, 12:00+03:00 is 09:00 UTC, so the trade exactly 24 hours earlier at 09:00+00:00
  // is kept, while 11:59+03:00, which is 08:59 UTC, is dropped. An unknown period keeps
  // everything.
  const std::vector<Case> kCases = {
      {"day: 24 hours back from the latest entry", kDayCase, "day", {"T0", "T1"}},
      {"week", kDayCase, "week", {"T0", "T1", "T2"}},
      {"all", kDayCase, "all", {"T0", "T1", "T2"}},
      {"unknown period", kDayCase, "year", {"T0", "T1", "T2"}},
      {"week boundary to the microsecond",
       {"2024-03-03T11:59:59.999999", "2024-03-10T12:00:00", "2024-03-03T12:00:00"},
       "week",
       {"T1", "T2"}},
      {"month of 30 days",
       {"2024-03-31T10:00:00", "2024-03-01T10:00:00", "2024-03-01T09:59:59"},
       "month",
       {"T0", "T1"}},
      {"the reference is the latest entry, not the first",
       {"2024-03-01T10:00:00", "2024-03-05T10:00:00", "2024-03-04T10:00:00"},
       "day",
       {"T1", "T2"}},
      {"times with offsets compared as instants",
       {"2024-03-09T09:00:00+00:00", "2024-03-10T12:00:00+03:00", "2024-03-09T11:59:00+03:00"},
       "day",
       {"T0", "T1"}},
      {"no trades", {}, "day", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<json::object> records;
    for (std::string_view entry_at : c.entries) {
      // records.size() is read before the new record is added, so the first trade gets T0 and the
      // number matches its place in entries.
      records.push_back(trade({{"symbol", "T" + std::to_string(records.size())},
                               {"entry_at", entry_at}}));
    }
    Trades trades(records);
    EXPECT_EQ(symbols_of(filter_trades_period(trades.refs, c.period)), c.kept);
  }
}

TEST(FilterTradesPeriod, UnreadableOrMixedTimesFailOnlyWhenFiltering) {
  Trades unreadable{trade({{"entry_at", "2024-03-01T10:00:00"}}), trade({{"entry_at", "вчера"}})};
  EXPECT_THROW(filter_trades_period(unreadable.refs, "week"), FormatError);
  // "all" returns without reading a time, so the unreadable entry does no harm there.
  EXPECT_EQ(filter_trades_period(unreadable.refs, "all").size(), 2u);

  // One time has an offset and the other has none, so they cannot be put on one time line; the
  // filter throws rather than assume a zone.
  Trades mixed{trade({{"entry_at", "2024-03-01T10:00:00"}}),
               trade({{"entry_at", "2024-03-01T10:00:00+03:00"}})};
  EXPECT_THROW(filter_trades_period(mixed.refs, "day"), FormatError);
}

TEST(SessionName, ByVenueAndEntryHourOnTheWallClock) {
  struct Case {
    std::string_view venue;
    std::string_view entry_at;
    std::string_view session;
  };
  // On MOEX hours 6 to 9 are morning, 10 to 18 main, and the rest evening, the night included. The
  // other venues tested here, the empty one too, take the crypto sessions: 0 to 7 Asia, 8 to 15
  // Europe, 16 to 23 USA. Half a second before 10:00 is still morning, so fractions are not
  // rounded up. A bare date counts as midnight, hence Asia.
  constexpr Case kCases[] = {
      {"MOEX", "2024-03-01T05:59:00", "MOEX вечерняя"},
      {"MOEX", "2024-03-01T06:00:00", "MOEX утренняя"},
      {"MOEX", "2024-03-01T09:59:59.5", "MOEX утренняя"},
      {"MOEX", "2024-03-01T10:00:00", "MOEX основная"},
      {"MOEX", "2024-03-01T18:59:00", "MOEX основная"},
      {"MOEX", "2024-03-01T19:00:00", "MOEX вечерняя"},
      {"MOEX", "2024-03-01T00:00:00", "MOEX вечерняя"},
      {"MOEX", "2024-03-01T05:59:00+00:00", "MOEX вечерняя"},  // the wall clock, not the instant
      {"CRYPTO", "2024-03-01T07:59:00", "Крипта Азия"},
      {"CRYPTO", "2024-03-01T08:00:00", "Крипта Европа"},
      {"CRYPTO", "2024-03-01T15:59:00", "Крипта Европа"},
      {"CRYPTO", "2024-03-01T16:00:00", "Крипта США"},
      {"CRYPTO", "2024-03-01T23:59:00", "Крипта США"},
      {"UNKNOWN", "2024-03-01T09:00:00", "Крипта Европа"},
      {"", "2024-03-01", "Крипта Азия"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.venue) + " " + std::string(c.entry_at));
    EXPECT_EQ(session_name(trade({{"venue", c.venue}, {"entry_at", c.entry_at}})), c.session);
  }
  // A time without a date is refused, even though its hour would be enough to choose a session.
  EXPECT_THROW(session_name(trade({{"entry_at", "10:00"}})), FormatError);
}

TEST(GroupedReport, OneLinePerKeyInTextOrderWithTheFirstTradesMarket) {
  // Both BTC trades fall under one key although their markets differ; the line takes CRYPTO and
  // USDT from the first and sums -1 + 4 = 3.0. A result of 0 is no win, so ZZ has a win rate of
  // 0.0. The Cyrillic name sorts after the Latin ones, as its UTF-8 bytes are larger.
  Trades trades{
      trade({{"symbol", "ETH"}, {"venue", "CRYPTO"}, {"currency", "USDT"}, {"net_pnl", 3}}),
      trade({{"symbol", "BTC"}, {"venue", "CRYPTO"}, {"currency", "USDT"}, {"net_pnl", -1}}),
      trade({{"symbol", "Сбер"}, {"net_pnl", 2}}),
      trade({{"symbol", "BTC"}, {"net_pnl", 4}}),
      trade({{"symbol", "ZZ"}, {"venue", nullptr}, {"currency", ""}}),
  };
  const auto by_symbol = [](const json::object& record) {
    return std::string(record.at("symbol").as_string());
  };
  EXPECT_EQ(
      text(grouped_report(trades.refs, by_symbol)),
      R"([{"key":"BTC","count":2,"pnl":3.0,"win_rate":50.0,"currency":"USDT","venue":"CRYPTO","points_only":0},)"
      R"({"key":"ETH","count":1,"pnl":3.0,"win_rate":100.0,"currency":"USDT","venue":"CRYPTO","points_only":0},)"
      R"({"key":"ZZ","count":1,"pnl":0.0,"win_rate":0.0,"currency":"UNKNOWN","venue":"UNKNOWN","points_only":0},)"
      R"({"key":"Сбер","count":1,"pnl":2.0,"win_rate":100.0,"currency":"RUB","venue":"MOEX","points_only":0}])");
  EXPECT_EQ(text(grouped_report({}, by_symbol)), "[]");
}

TEST(AnalyticsReport, ListsCurvesAndTheSessionOfEveryRecord) {
  Trades trades{
      trade({{"venue", "CRYPTO"}, {"currency", "USDT"}, {"entry_at", "2024-03-01T16:00:00"},
             {"exit_at", "2024-03-01T16:30:00"}, {"net_pnl", -10},
             {"review", {{"pattern", "Импульс"}}}}),
      trade({{"direction", "SHORT"}, {"entry_at", "2024-03-02T09:15:00"},
             {"exit_at", "2024-03-02T09:20:00"}, {"net_pnl", 40},
             {"review", {{"pattern", "Импульс"}}}}),
      trade({{"entry_at", "2024-03-01T05:59:00"}, {"exit_at", "2024-03-02T09:20:00"},
             {"net_pnl", -25}, {"review", {{"pattern", ""}}}}),
      trade({{"venue", "CRYPTO"}, {"currency", "USDC"}, {"entry_at", "2024-03-01T09:00:00+00:00"},
             {"exit_at", "2024-03-01T09:30:00+00:00"}, {"net_pnl", 15}}),
      trade({{"venue", "UNKNOWN"}, {"currency", ""}, {"entry_at", "2024-03-01T00:30:00"},
             {"exit_at", "2024-03-01T01:00:00"}, {"net_pnl", 1},
             {"review", {{"pattern", "Другое"}}}}),
  };
  const json::object report = analytics_report(trades.refs);

  // Writes one expected line in the key order of the report. The result and the win rate are
  // passed as text so that a form such as 5.0 is compared as well; points_only can stay 0 because
  // no trade here has a null money result.
  const auto line = [](std::string_view key, int count, std::string_view pnl,
                       std::string_view win_rate, std::string_view currency,
                       std::string_view venue) {
    return R"({"key":")" + std::string(key) + R"(","count":)" + std::to_string(count) +
           R"(,"pnl":)" + std::string(pnl) + R"(,"win_rate":)" + std::string(win_rate) +
           R"(,"currency":")" + std::string(currency) + R"(","venue":")" + std::string(venue) +
           R"(","points_only":0})";
  };
  // The day is that of the entry: the MOEX trade with -25 entered on 1 March and left on 2 March,
  // and stands under 1 March. The performance report counts its days by exit instead. CRYPTO sums
  // -10 + 15 = 5.0 and takes USDT from the trade received first, though the other is in USDC.
  EXPECT_EQ(text(report.at("daily")),
            "[" + line("2024-03-01 · CRYPTO", 2, "5.0", "50.0", "USDT", "CRYPTO") + "," +
                line("2024-03-01 · MOEX", 1, "-25.0", "0.0", "RUB", "MOEX") + "," +
                line("2024-03-01 · UNKNOWN", 1, "1.0", "100.0", "UNKNOWN", "UNKNOWN") + "," +
                line("2024-03-02 · MOEX", 1, "40.0", "100.0", "RUB", "MOEX") + "]");
  // These keys carry no venue of their own, so the UNKNOWN trade at 00:30 lands under the crypto
  // session for Asia, with UNKNOWN kept in the line.
  EXPECT_EQ(text(report.at("sessions")),
            "[" + line("MOEX вечерняя", 1, "-25.0", "0.0", "RUB", "MOEX") + "," +
                line("MOEX утренняя", 1, "40.0", "100.0", "RUB", "MOEX") + "," +
                line("Крипта Азия", 1, "1.0", "100.0", "UNKNOWN", "UNKNOWN") + "," +
                line("Крипта Европа", 1, "15.0", "100.0", "USDC", "CRYPTO") + "," +
                line("Крипта США", 1, "-10.0", "0.0", "USDT", "CRYPTO") + "]");
  // The hour is read off the wall clock, so 09:00:00+00:00 belongs to 09:00. It shares the hour
  // but not the line with the MOEX trade at 09:15, because the venue is part of the key.
  EXPECT_EQ(text(report.at("hours")),
            "[" + line("00:00 · UNKNOWN", 1, "1.0", "100.0", "UNKNOWN", "UNKNOWN") + "," +
                line("05:00 · MOEX", 1, "-25.0", "0.0", "RUB", "MOEX") + "," +
                line("09:00 · CRYPTO", 1, "15.0", "100.0", "USDC", "CRYPTO") + "," +
                line("09:00 · MOEX", 1, "40.0", "100.0", "RUB", "MOEX") + "," +
                line("16:00 · CRYPTO", 1, "-10.0", "0.0", "USDT", "CRYPTO") + "]");
  EXPECT_EQ(text(report.at("directions")),
            "[" + line("CRYPTO · LONG", 2, "5.0", "50.0", "USDT", "CRYPTO") + "," +
                line("MOEX · LONG", 1, "-25.0", "0.0", "RUB", "MOEX") + "," +
                line("MOEX · SHORT", 1, "40.0", "100.0", "RUB", "MOEX") + "," +
                line("UNKNOWN · LONG", 1, "1.0", "100.0", "UNKNOWN", "UNKNOWN") + "]");
  // The trade with an empty pattern and the one with no pattern at all are left out, so three of
  // the five remain.
  EXPECT_EQ(text(report.at("setups")),
            "[" + line("CRYPTO · Импульс", 1, "-10.0", "0.0", "USDT", "CRYPTO") + "," +
                line("MOEX · Импульс", 1, "40.0", "100.0", "RUB", "MOEX") + "," +
                line("UNKNOWN · Другое", 1, "1.0", "100.0", "UNKNOWN", "UNKNOWN") + "]");
  // MOEX before CRYPTO whatever came first; equal exit times keep the order received; the crypto
  // curve's currency is that of its earliest exit; UNKNOWN has no curve.
  EXPECT_EQ(text(report.at("curves")),
            R"({"MOEX":{"currency":"RUB","points":[)"
            R"({"time":"2024-03-02T09:20:00","equity":40.0,"drawdown":0.0},)"
            R"({"time":"2024-03-02T09:20:00","equity":15.0,"drawdown":25.0}],"points_only":0},)"
            R"("CRYPTO":{"currency":"USDC","points":[)"
            R"({"time":"2024-03-01T09:30:00+00:00","equity":15.0,"drawdown":0.0},)"
            R"({"time":"2024-03-01T16:30:00","equity":5.0,"drawdown":10.0}],"points_only":0}})");

  // analytics_report writes the session name into the records it is given, so this has to come
  // after the call. The names stand in the order received, unlike the sorted lists above.
  std::vector<std::string> sessions;
  for (const json::object* record : trades.refs) {
    sessions.emplace_back(record->at("session").as_string());
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"Крипта США", "MOEX утренняя", "MOEX вечерняя",
                                                "Крипта Европа", "Крипта Азия"}));
}

TEST(AnalyticsReport, EmptyListsWithoutPatternsOrTrades) {
  // Neither review has a pattern: one is empty and the other holds notes only. Without a MOEX
  // trade the curves have no MOEX key at all. The second trade's result of 0 still adds a point,
  // flat at 2.0.
  Trades crypto_only{trade({{"venue", "CRYPTO"}, {"currency", "USDT"}, {"net_pnl", 2}}),
                     trade({{"venue", "CRYPTO"}, {"currency", "USDT"},
                            {"review", {{"notes", "x"}}}})};
  const json::object report = analytics_report(crypto_only.refs);
  EXPECT_EQ(text(report.at("setups")), "[]");
  EXPECT_EQ(text(report.at("curves")),
            R"({"CRYPTO":{"currency":"USDT","points":[)"
            R"({"time":"2024-03-01T10:05:00","equity":2.0,"drawdown":0.0},)"
            R"({"time":"2024-03-01T10:05:00","equity":2.0,"drawdown":0.0}],"points_only":0}})");

  EXPECT_EQ(text(analytics_report({})),
            R"({"daily":[],"sessions":[],"hours":[],"directions":[],"setups":[],"curves":{}})");
}

TEST(Reports, MoneyResultsDecideAndTradesInPointsStayOutOfTheMoney) {
  // A futures trade whose point value is unknown has no money result: it counts, wins or loses by
  // its points, and adds nothing to any money figure. The others count by their money result,
  // whatever their net_pnl in price units says.
  Trades trades{
      trade({{"symbol", "BRF5"}, {"net_pnl", 9.0}, {"pnl_money", 7500.0}, {"money_currency", "RUB"},
             {"exit_at", "2024-03-01T10:05:00"}}),
      trade({{"symbol", "BRF5"}, {"net_pnl", 2.0}, {"gross_pnl", 2.5}, {"pnl_money", nullptr},
             {"money_currency", nullptr}, {"exit_at", "2024-03-01T11:05:00"}}),
      trade({{"symbol", "BRF5"}, {"net_pnl", -1.0}, {"pnl_money", -2500.0}, {"money_currency", "RUB"},
             {"exit_at", "2024-03-01T12:05:00"}}),
  };
  // The money is 7500 - 2500 = 5000, averaged over the two trades that have a money result and not
  // over three, hence 2500. The win rate does take in all three, with the +2.0 points as a win: 2
  // of 3. The factor is 7500 / 2500 = 3.0, and the fall from 7500 to 5000 is the drawdown.
  // points_only tells how many trades the money figures leave out.
  const json::object group = performance_report(trades.refs).at("groups").at(0).as_object();
  EXPECT_EQ(group.at("count"), 3);
  EXPECT_EQ(group.at("net_pnl"), 5000.0);
  EXPECT_EQ(group.at("avg_pnl"), 2500.0);
  EXPECT_NEAR(group.at("win_rate").as_double(), 200.0 / 3, 1e-9);
  EXPECT_EQ(group.at("profit_factor"), 3.0);
  EXPECT_EQ(group.at("max_drawdown"), 2500.0);
  EXPECT_EQ(group.at("points_only"), 1);

  const json::object instrument = instrument_report(trades.refs).at(0).as_object();
  EXPECT_EQ(instrument.at("net_pnl"), 5000.0);
  EXPECT_EQ(instrument.at("points_only"), 1);

  const json::object report = analytics_report(trades.refs);
  EXPECT_EQ(text(report.at("daily")),
            R"([{"key":"2024-03-01 · MOEX","count":3,"pnl":5000.0,"win_rate":66.66666666666666,)"
            R"("currency":"RUB","venue":"MOEX","points_only":1}])");
  // The trade at 11:05 adds no point to the curve, since its points cannot be summed with roubles;
  // points_only still reports it.
  EXPECT_EQ(text(report.at("curves")),
            R"({"MOEX":{"currency":"RUB","points":[)"
            R"({"time":"2024-03-01T10:05:00","equity":7500.0,"drawdown":0.0},)"
            R"({"time":"2024-03-01T12:05:00","equity":5000.0,"drawdown":2500.0}],"points_only":1}})");
}

TEST(AnalyticsReport, UnreadableEntryTimeFails) {
  // One unreadable entry time fails the whole report: there is no partial result with the readable
  // trade alone.
  Trades trades{trade({}), trade({{"entry_at", ""}})};
  EXPECT_THROW(analytics_report(trades.refs), FormatError);
}

}  // namespace
}  // namespace kavrel::analytics
