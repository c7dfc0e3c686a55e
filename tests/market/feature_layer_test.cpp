// Covered: the layer of a trade without market rows (whole object, key order and number types);
// the depth row at entry (window, nearest, levels, spread); window statistics, entry tape and
// excursions from trade prints; the range reaching five minutes after exit; quote-only
// instruments; the entry against the nearest mid; regimes; coverage; the time of a print;
// payload forms read alike by the fast path and the full parser, malformed ones without a throw;
// the journal part (executions, fee, the day so far); the Moscow reading of trade times; reuse of
// one FeatureLayer for several trades.
#include "market/feature_layer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "../journal/journal_fixture.h"
#include "common/errors.h"
#include "common/json_text.h"

namespace kavrel::market {
namespace {

namespace bj = boost::json;

// 2024-03-05T10:00:00 on the Moscow wall clock is 07:00:00 UTC.
constexpr std::int64_t kEntryMs = 1709622000000;
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;

using Levels = std::vector<std::pair<std::string, std::string>>;

// Tests place market rows at offsets from kEntryMs and compute the layer for a trade entered at
// that instant. The add_ helpers build payloads in the stored forms; add_row takes any text, which
// lets tests store malformed ones.
class FeatureLayerTest : public journal::testing::JournalTest {
 protected:
  // Takes an absolute time, unlike the print, quote and depth helpers, which take an offset from
  // entry. The payload is bound unchanged.
  void add_row(std::string_view type, std::int64_t at_ms, std::string_view payload,
               std::string_view symbol = "BTCUSDT") {
    auto insert = db_.prepare(
        "INSERT INTO market_events (session_id, symbol, event_type, exchange_time_ms, "
        "received_at, payload) VALUES ('v1', ?1, ?2, ?3, '2024-03-05T10:00:00', ?4)");
    insert.bind(1, symbol);
    insert.bind(2, type);
    insert.bind(3, at_ms);
    insert.bind(4, payload);
    insert.run();
  }
  void add_compact(std::string_view type, std::int64_t at_ms, const bj::object& event,
                   std::string_view symbol = "BTCUSDT") {
    add_row(type, at_ms, json::write(event, json::kCompact), symbol);
  }

  // An aggregated trade as the stream collector stores it.
  void add_print(std::int64_t offset_ms, std::string_view price, std::string_view qty = "1",
                 bool seller = false, std::string_view symbol = "BTCUSDT") {
    // One instant serves as the row time and as both times in the payload. Tests that need them to
    // differ write their payload through add_row.
    const std::int64_t at = kEntryMs + offset_ms;
    add_compact("trade", at,
                {{"e", "aggTrade"},
                 {"E", at},
                 {"a", 7},
                 {"s", symbol},
                 {"p", price},
                 {"q", qty},
                 {"f", 1},
                 {"l", 2},
                 {"T", at},
                 {"m", seller}},
                symbol);
  }
  void add_book_ticker(std::int64_t offset_ms, std::string_view bid, std::string_view ask) {
    const std::int64_t at = kEntryMs + offset_ms;
    add_compact("quote", at,
                {{"e", "bookTicker"},
                 {"u", 1},
                 {"s", "BTCUSDT"},
                 {"b", bid},
                 {"B", "1.5"},
                 {"a", ask},
                 {"A", "2.5"},
                 {"T", at},
                 {"E", at}});
  }
  // The payload has no T or E, so the row time is the time of the quote. An empty bid or ask
  // stands for a missing side, and last may be null.
  void add_moex_quote(std::int64_t offset_ms, std::string_view bid, std::string_view ask,
                      bj::value last) {
    add_compact("quote", kEntryMs + offset_ms,
                {{"e", "moexMarketdata"},
                 {"s", "SBER"},
                 {"b", bid},
                 {"a", ask},
                 {"last", last},
                 {"board", "tqbr"},
                 {"systime", "2024-03-05 10:00:00"},
                 {"source", "MOEX ISS"}},
                "SBER");
  }
  // Prices and quantities stay texts, as in [["100.0","2"]], so the layer has to parse them.
  static bj::array levels(const Levels& side) {
    bj::array out;
    for (const auto& [price, qty] : side) out.push_back(bj::array{price, qty});
    return out;
  }
  void add_depth(std::int64_t offset_ms, const Levels& bids, const Levels& asks) {
    const std::int64_t at = kEntryMs + offset_ms;
    add_compact("depth", at,
                {{"e", "depthUpdate"},
                 {"E", at},
                 {"T", at},
                 {"s", "BTCUSDT"},
                 {"U", 1},
                 {"u", 2},
                 {"pu", 0},
                 {"b", levels(bids)},
                 {"a", levels(asks)}});
  }

  // By default a one-minute long from 100. The default entry time is the Moscow reading of
  // kEntryMs, so the two must be changed together or all offsets shift.
  static bj::object trade(std::string_view direction = "LONG", double entry_price = 100,
                          std::string_view symbol = "BTCUSDT",
                          std::string_view entry_at = "2024-03-05T10:00:00",
                          std::string_view exit_at = "2024-03-05T10:01:00") {
    return {{"id", "t1"},           {"symbol", symbol},   {"direction", direction},
            {"entry_at", entry_at}, {"exit_at", exit_at}, {"entry_price", entry_price},
            {"qty", 1.0},           {"fee", 0.0}};
  }

  // The exit time repeats the entry time, because the tests of the day so far depend on the entry
  // alone.
  void add_trade_row(std::string_view id, std::string_view symbol, std::string_view entry_at,
                     double net_pnl) {
    auto insert = db_.prepare(
        "INSERT INTO trades (id, symbol, direction, entry_at, exit_at, net_pnl) "
        "VALUES (?1, ?2, 'LONG', ?3, ?3, ?4)");
    insert.bind(1, id);
    insert.bind(2, symbol);
    insert.bind(3, entry_at);
    insert.bind(4, net_pnl);
    insert.run();
  }

  void clear_market() { db_.execute("DELETE FROM market_events"); }

  bj::object layers(const bj::object& of) { return feature_layer(db_, of); }
};

// A double of the layer, or nothing for null; fails the test for any other type.
std::optional<double> real(const bj::object& layers, std::string_view key) {
  // at() throws for a missing key, so a key left out of the layer is not mistaken for null.
  const bj::value& value = layers.at(key);
  if (value.is_null()) return std::nullopt;
  // An integer fails here even if its value is right: the layer must keep its number types, since
  // they show in the written JSON.
  EXPECT_TRUE(value.is_double()) << key << " = " << value;
  return value.is_double() ? std::optional<double>(value.get_double()) : std::nullopt;
}

// An integer of the layer, or nothing for null.
std::optional<std::int64_t> integer(const bj::object& layers, std::string_view key) {
  const bj::value& value = layers.at(key);
  if (value.is_null()) return std::nullopt;
  EXPECT_TRUE(value.is_int64()) << key << " = " << value;
  return value.is_int64() ? std::optional<std::int64_t>(value.get_int64()) : std::nullopt;
}

void expect_near(const std::optional<double>& actual, const std::optional<double>& expected,
                 std::string_view what, double tolerance = 1e-9) {
  // Null against a number is a failure in itself. The assertion also returns before the empty
  // optional could be dereferenced below.
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  if (expected) {
    EXPECT_NEAR(*actual, *expected, tolerance) << what;
  }
}

TEST_F(FeatureLayerTest, WithoutMarketRowsOnlyTheJournalPartIsSet) {
  add_print(0, "100", "1", false, "ETHUSDT");  // another symbol's rows do not count
  add_execution("e1", "BTCUSDT", "BUY", 2, 100, "2024-03-05T10:00:00");
  bj::object of = trade();
  // The notional is 2 * 100 = 200, so a fee of 0.5 gives 0.5 / 200 * 10000 = 25 basis points.
  of["qty"] = 2;
  of["fee"] = 0.5;
  // Built as text, because comparing JSON objects would miss a changed key order. It also pins the
  // number types: fee_bps is 25.0, while prior_day_pnl without trades is the integer 0.
  std::string expected =
      R"({"market_data_available":false,"depth_staleness_ms":null,"imbalance_top5":null,)"
      R"("spread_bps":null,"tick_rate_5s":null,"aggressive_delta_5s":null,)"
      R"("entry_mid_bps":null,"entry_quote_staleness_ms":null,"outcome_60s_bps":null,)"
      R"("mfe":null,"mae":null,"coverage":"нет данных",)";
  // Five windows with eight keys each. Without rows the sample count is 0, but the statistics are
  // null, so "nothing measured" differs from "measured zero".
  for (const std::string prefix : {"pre", "pre_5m", "during", "post", "post_5m"}) {
    expected += "\"" + prefix + "_samples\":0,";
    for (const char* suffix : {"_volatility_bps", "_range_bps", "_return_bps", "_trade_rate",
                               "_volume", "_delta", "_spread_bps"}) {
      expected += "\"" + prefix + suffix + "\":null,";
    }
  }
  expected += R"("execution_count":1,"fee_bps":25.0,"prior_day_pnl":0,"prior_day_trades":0,)"
              R"("pre_regime":"нет данных"})";
  EXPECT_EQ(json::write(layers(of), json::kCompact), expected);
}

TEST_F(FeatureLayerTest, DepthRowNearestToEntryWithinItsWindow) {
  // Both sides add up to 5, so the imbalance is 0. The spread is 0.2 over the mid of 100.1, about
  // 19.98 basis points.
  const Levels book_bids{{"100.0", "2"}, {"99.9", "3"}};
  const Levels book_asks{{"100.2", "1"}, {"100.3", "4"}};
  // (3 - 1) / (3 + 1) = 0.5. The ask-heavy book below has the same prices with the quantities
  // swapped, so the sign of the imbalance tells which row was chosen.
  const Levels bid_heavy_bids{{"100", "3"}};
  const Levels bid_heavy_asks{{"100.1", "1"}};  // imbalance 0.5
  const Levels ask_heavy_bids{{"100", "1"}};
  const Levels ask_heavy_asks{{"100.1", "3"}};  // imbalance -0.5
  struct Row {
    std::int64_t offset_ms;
    Levels bids;
    Levels asks;
    std::string raw = {};  // stored as written when not empty
  };
  struct Case {
    std::string_view name;
    std::vector<Row> rows;
    bool available;
    // Distance from entry without a sign: a row 500 ms before gives 500 and one 1 s after gives
    // 1000.
    std::optional<std::int64_t> staleness_ms;
    std::optional<double> imbalance;
    std::optional<double> spread_bps;
  };
  // In the five-level case the bids sum to 5 against 5 asked, giving 0; counting the sixth level
  // of 100 would give about 0.91. Without asks the imbalance is 3 / 3 = 1 but there is no spread.
  // An unreadable payload still counts as a row at entry, with staleness 0 and an empty book.
  const Case cases[] = {
      {"book at entry", {{0, book_bids, book_asks}}, true, 0, 0.0, 19.98001998001998},
      {"3.5 s before is not used", {{-3500, book_bids, book_asks}}, false, {}, {}, {}},
      {"3 s before and 1 s after are the edges",
       {{-3000, ask_heavy_bids, ask_heavy_asks}, {1000, bid_heavy_bids, bid_heavy_asks}},
       true,
       1000,
       0.5,
       9.995002498750626},
      {"1.5 s after is not used", {{1500, book_bids, book_asks}}, false, {}, {}, {}},
      {"the nearer of two",
       {{-2000, ask_heavy_bids, ask_heavy_asks}, {-500, bid_heavy_bids, bid_heavy_asks}},
       true,
       500,
       0.5,
       9.995002498750626},
      {"equally near: the earlier",
       {{-1000, ask_heavy_bids, ask_heavy_asks}, {1000, bid_heavy_bids, bid_heavy_asks}},
       true,
       1000,
       -0.5,
       9.995002498750626},
      {"five levels per side",
       {{0,
         {{"100", "1"}, {"99", "1"}, {"98", "1"}, {"97", "1"}, {"96", "1"}, {"95", "100"}},
         {{"101", "5"}}}},
       true,
       0,
       0.0,
       99.50248756218906},
      {"no asks", {{0, {{"100", "3"}}, {}}}, true, 0, 1.0, {}},
      {"empty book", {{0, {}, {}}}, true, 0, {}, {}},
      {"spaced payload",
       {{0,
         {},
         {},
         R"({ "b" : [ [ "100.0" , "2" ] , ["99.9","3"] ] ,)"
         R"( "a" : [["100.2","1"],["100.3","4"]] })"}},
       true,
       0,
       0.0,
       19.98001998001998},
      {"escaped text",
       {{0,
         {},
         {},
         R"({"s":"\u0042TC","b":[["100.0","2"],["99.9","3"]],)"
         R"("a":[["100.2","1"],["100.3","4"]]})"}},
       true,
       0,
       0.0,
       19.98001998001998},
      {"malformed payload", {{0, {}, {}, R"({"b":[["100.0","2"])"}}, true, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so a row left from the case before could be the nearest one.
    clear_market();
    for (const Row& row : c.rows) {
      if (row.raw.empty()) {
        add_depth(row.offset_ms, row.bids, row.asks);
      } else {
        add_row("depth", kEntryMs + row.offset_ms, row.raw);
      }
    }
    const bj::object result = layers(trade());
    // A depth row outside its window leaves this false, although the table is not empty.
    EXPECT_EQ(result.at("market_data_available"), bj::value(c.available));
    EXPECT_EQ(integer(result, "depth_staleness_ms"), c.staleness_ms);
    expect_near(real(result, "imbalance_top5"), c.imbalance, "imbalance_top5");
    expect_near(real(result, "spread_bps"), c.spread_bps, "spread_bps");
  }
}

TEST_F(FeatureLayerTest, WindowsTapeAndExcursionsFromTradePrints) {
  // Entry 10:00:00, exit 10:01:00, long from 100.
  add_print(-200 * kSecond, "99");
  add_print(-40 * kSecond, "100");
  // A sell of 2: it adds 2 to the volume and takes 2 from the delta. The minute before entry thus
  // has volume 1 + 2 + 1 = 4 and delta 1 - 2 + 1 = 0.
  add_print(-30 * kSecond, "101", "2", true);
  // Windows include both ends, so this print counts before entry and during the trade; the one at
  // exit counts during the trade and after it.
  add_print(0, "100");
  add_print(30 * kSecond, "102");
  add_print(60 * kSecond, "101");
  add_print(70 * kSecond, "103");
  add_print(200 * kSecond, "104");
  // Quotes give the spreads but not the prices while there are prints.
  add_book_ticker(-10 * kSecond, "99.9", "100.1");
  // The spreads are 20 and 10 basis points, and the windows before entry report their mean, 15.
  add_book_ticker(-5 * kSecond, "99.95", "100.05");
  const bj::object result = layers(trade());

  struct Expected {
    std::string_view prefix;
    std::int64_t samples;
    // Volatility is the root of the summed squares of the log returns. Before entry the steps 100,
    // 101, 100 give two returns of about 99.5 basis points, so 99.5 * sqrt(2) is about 140.72. A
    // single step gives its own size, as after exit.
    std::optional<double> volatility, range, ret, rate, volume, delta, spread;
  };
  // The return runs from the first to the last price: 99 to 100 is 101.01 basis points over five
  // minutes. The rate divides the prints by the length of the window, so 4 prints in 300 s. No
  // quote lies in the later windows, so their spread is missing and not 0.
  const Expected windows[] = {
      {"pre", 3, 140.718928, 100.0, 0.0, 3.0 / 60, 4.0, 0.0, 15.0},
      {"pre_5m", 4, 172.924093, 202.020202, 101.010101, 4.0 / 300, 5.0, 1.0, 15.0},
      {"during", 3, 221.181327, 200.0, 100.0, 3.0 / 60, 3.0, 3.0, {}},
      {"post", 2, 196.084714, 198.019802, 198.019802, 2.0 / 60, 2.0, 2.0, {}},
      {"post_5m", 3, 218.596586, 297.029703, 297.029703, 3.0 / 300, 3.0, 3.0, {}},
  };
  for (const Expected& w : windows) {
    SCOPED_TRACE(w.prefix);
    const std::string p(w.prefix);
    EXPECT_EQ(integer(result, p + "_samples"), w.samples);
    expect_near(real(result, p + "_volatility_bps"), w.volatility, "volatility", 1e-6);
    expect_near(real(result, p + "_range_bps"), w.range, "range", 1e-6);
    expect_near(real(result, p + "_return_bps"), w.ret, "return", 1e-6);
    expect_near(real(result, p + "_trade_rate"), w.rate, "trade rate");
    expect_near(real(result, p + "_volume"), w.volume, "volume");
    expect_near(real(result, p + "_delta"), w.delta, "delta");
    expect_near(real(result, p + "_spread_bps"), w.spread, "spread", 1e-6);
  }
  // Only the print at entry lies in the 5 seconds before it.
  expect_near(real(result, "tick_rate_5s"), 0.2, "tick rate");
  // One print in 5 seconds makes the rate 0.2, and as a buy of 1 it makes the delta +1.
  expect_near(real(result, "aggressive_delta_5s"), 1.0, "aggressive delta");
  // Excursion window 10:00:00 .. 10:02:00: 100, 102, 101, 103.
  expect_near(real(result, "mfe"), 3.0, "mfe");
  // Excursions are in price units from the entry of 100: the highest print, 103, gives 3 and the
  // lowest, 100, gives 0.
  expect_near(real(result, "mae"), 0.0, "mae");
  // The last print of that window is 103, so 103 / 100 - 1 is 300 basis points. The 104 at 200 s
  // comes too late to count.
  expect_near(real(result, "outcome_60s_bps"), 300.0, "outcome", 1e-6);
  EXPECT_EQ(result.at("coverage"), "частичное");  // no depth row
  // The price came back to 100 before entry, so the return is 0 while the volatility is about 141
  // basis points.
  EXPECT_EQ(result.at("pre_regime"), "высокая волатильность");

  // A short trade mirrors the excursions; an entry price of 0 has no outcome.
  const bj::object short_result = layers(trade("SHORT"));
  // For a short the best price is the lowest, 100, so nothing was gained; the worst is 103, which
  // gives -3.
  expect_near(real(short_result, "mfe"), 0.0, "short mfe");
  expect_near(real(short_result, "mae"), -3.0, "short mae");
  expect_near(real(short_result, "outcome_60s_bps"), -300.0, "short outcome", 1e-6);
  // The outcome is relative to the entry price, so a price of 0 must give null and not a division
  // by zero.
  EXPECT_TRUE(layers(trade("LONG", 0)).at("outcome_60s_bps").is_null());
}

TEST_F(FeatureLayerTest, RangeRunsToFiveMinutesAfterExit) {
  // A ten-minute trade: the rows read reach 10:15:00, not only 10:05:00.
  const bj::object ten_minutes =
      trade("LONG", 100, "BTCUSDT", "2024-03-05T10:00:00", "2024-03-05T10:10:00");
  add_print(10 * kMinute + 4 * kMinute, "101");
  // Exactly five minutes after exit, which still counts; the print one millisecond later does not.
  // The prints around five minutes before entry test the other edge in the same way.
  add_print(10 * kMinute + 5 * kMinute, "102");
  add_print(10 * kMinute + 5 * kMinute + 1, "103");
  add_print(-5 * kMinute, "99");
  add_print(-5 * kMinute - 1, "98");
  const bj::object result = layers(ten_minutes);
  EXPECT_EQ(integer(result, "post_5m_samples"), 2);
  // From 101 to 102. The different price of the print just outside would show here if it were
  // read.
  expect_near(real(result, "post_5m_return_bps"), (102.0 / 101 - 1) * 10000, "post_5m return");
  EXPECT_EQ(integer(result, "pre_5m_samples"), 1);
}

TEST_F(FeatureLayerTest, QuoteOnlyInstrumentUsesTheMids) {
  add_moex_quote(-30 * kSecond, "285.5", "285.7", 285.6);
  add_moex_quote(-20 * kSecond, "0", "", nullptr);  // no mid: left out
  add_moex_quote(-10 * kSecond, "", "", 285.9);     // mid from the last price, no spread
  add_moex_quote(0, "286", "286.2", 286.1);
  const bj::object result = layers(trade("LONG", 286.1, "SBER"));
  EXPECT_EQ(result.at("market_data_available"), true);
  // Four quotes lie in the window, but the one without a mid gives no sample.
  EXPECT_EQ(integer(result, "pre_samples"), 3);
  expect_near(real(result, "pre_return_bps"), (286.1 / 285.6 - 1) * 10000, "pre return", 1e-6);
  expect_near(real(result, "pre_range_bps"), (286.1 - 285.6) / 285.6 * 10000, "pre range", 1e-6);
  // The mean of two spreads. The quote that has just a last price supplies a sample for the prices
  // but none for the spread.
  expect_near(real(result, "pre_spread_bps"),
              ((285.7 - 285.5) / 285.6 * 10000 + (286.2 - 286.0) / 286.1 * 10000) / 2, "pre spread",
              1e-6);
  // Mids carry no quantity and are not trades, so what depends on prints is null, not 0.
  for (const char* key : {"pre_trade_rate", "pre_volume", "pre_delta", "during_trade_rate",
                          "tick_rate_5s", "aggressive_delta_5s"}) {
    EXPECT_TRUE(result.at(key).is_null()) << key;
  }
  // The quote at entry belongs to this window too, as a print would. It equals the entry price, so
  // the mid distance and the excursion are 0.
  EXPECT_EQ(integer(result, "during_samples"), 1);
  expect_near(real(result, "entry_mid_bps"), 0.0, "entry mid", 1e-6);
  EXPECT_EQ(integer(result, "entry_quote_staleness_ms"), 0);
  expect_near(real(result, "mfe"), 0.0, "mfe", 1e-9);
  EXPECT_EQ(result.at("coverage"), "частичное");
}

TEST_F(FeatureLayerTest, EntryAgainstTheNearestMid) {
  struct Quote {
    std::int64_t offset_ms;
    const char* bid;
    const char* ask;
  };
  struct Case {
    std::string_view name;
    std::string_view direction;
    std::vector<Quote> quotes;
    // Positive when the entry was worse than the mid: a long above it or a short below it.
    std::optional<double> entry_mid_bps;
    std::optional<std::int64_t> staleness_ms;
  };
  // The quote 100.05 / 100.15 has its mid at 100.10, so an entry at 100.05 is 0.05 below: 4.995
  // basis points against a short and in favour of a long. A quote 5 s away still counts and one 6
  // s away does not.
  const Case cases[] = {
      {"short below the mid", "SHORT", {{-2000, "100.05", "100.15"}}, 4.995004995, 2000},
      {"long below the mid", "LONG", {{-2000, "100.05", "100.15"}}, -4.995004995, 2000},
      {"6 s away is too far", "LONG", {{-6000, "100.05", "100.15"}}, {}, {}},
      {"5 s after is near enough", "LONG", {{5000, "99.95", "100.05"}}, 5.0, 5000},
      {"equally near: the earlier",
       "LONG",
       {{-1000, "99.95", "100.05"}, {1000, "100.95", "101.05"}},
       5.0,
       1000},
      {"the nearest of several",
       "LONG",
       {{-4000, "100.95", "101.05"}, {-300, "99.95", "100.05"}, {2000, "100.95", "101.05"}},
       5.0,
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_market();
    for (const Quote& quote : c.quotes) add_book_ticker(quote.offset_ms, quote.bid, quote.ask);
    // All cases enter at 100.05, so against the mid of 100 the distance is 5 basis points, and
    // against 101 it would be clearly different.
    const bj::object result = layers(trade(c.direction, 100.05));
    expect_near(real(result, "entry_mid_bps"), c.entry_mid_bps, "entry_mid_bps", 1e-6);
    EXPECT_EQ(integer(result, "entry_quote_staleness_ms"), c.staleness_ms);
  }
}

// The regime weighs the return before entry against the volatility: a move that mostly keeps its
// direction is an impulse, large swings with little net move are high volatility, and small values
// of both are calm.
TEST_F(FeatureLayerTest, RegimeBeforeEntry) {
  struct Case {
    std::string_view name;
    std::vector<const char*> prices;  // one second apart, the last at entry
    std::string_view regime;
  };
  // Up 15 and down 10 leaves a return of 5 against a volatility of about 18, so the swings decide.
  // Nine steps of 1 give a return of 9 against a volatility of about 3, an impulse. Seven such
  // steps stay below 8, however straight the move.
  const Case cases[] = {
      {"a single price has no return", {"100"}, "нет данных"},
      {"9 bps in one step", {"100", "100.09"}, "импульс"},
      {"7 bps in small steps stays below the floor of 8",
       {"100", "100.01", "100.02", "100.03", "100.04", "100.05", "100.06", "100.07"},
       "спокойный/диапазон"},
      {"9 bps in small steps",
       {"100", "100.01", "100.02", "100.03", "100.04", "100.05", "100.06", "100.07", "100.08",
        "100.09"},
       "импульс"},
      {"up 15 down 10", {"100", "100.15", "100.05"}, "высокая волатильность"},
      {"up 200", {"100", "102"}, "импульс"},
      {"there and back", {"100", "100.03", "100"}, "спокойный/диапазон"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_market();
    const auto count = static_cast<std::int64_t>(c.prices.size());
    for (std::int64_t index = 0; index < count; ++index) {
      // Counts back from entry: three prices are placed at -2 s, -1 s and 0.
      add_print((index - count + 1) * kSecond, c.prices[static_cast<std::size_t>(index)]);
    }
    EXPECT_EQ(layers(trade()).at("pre_regime"), bj::value(c.regime));
  }
}

// Full coverage takes a depth row and at least one usable price, from a print or a quote; either
// alone is partial.
TEST_F(FeatureLayerTest, CoverageNeedsDepthAndAPoint) {
  struct Case {
    std::string_view name;
    bool depth;
    const char* print_price;  // nullptr: no print
    bool quote;
    std::string_view coverage;
  };
  // A print of price 0 is a row but not a price. It therefore cannot complete the coverage, yet by
  // itself it still lifts it from none to partial.
  const Case cases[] = {
      {"depth and a print", true, "100", false, "полное"},
      {"depth and a quote", true, nullptr, true, "полное"},
      {"print only", false, "100", false, "частичное"},
      {"depth only", true, nullptr, false, "частичное"},
      {"depth and a print of price 0", true, "0", false, "частичное"},
      {"a print of price 0 only", false, "0", false, "частичное"},
      {"nothing", false, nullptr, false, "нет данных"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_market();
    if (c.depth) add_depth(0, {{"100", "1"}}, {{"100.1", "1"}});
    if (c.print_price != nullptr) add_print(-kSecond, c.print_price);
    if (c.quote) add_book_ticker(-kSecond, "99.9", "100.1");
    const bj::object result = layers(trade());
    EXPECT_EQ(result.at("coverage"), bj::value(c.coverage));
    // Follows from the coverage: any row that was found counts as market data, whether or not a
    // price could be read from it.
    EXPECT_EQ(result.at("market_data_available"), bj::value(c.coverage != "нет данных"));
  }
}

TEST_F(FeatureLayerTest, PrintTimeIsTThenEThenTheRowTime) {
  // The row time decides which rows are read and the print time decides which window they fall
  // into. Each case sets the two apart and looks at the entry tape to see which time was used.
  struct Case {
    std::string_view name;
    std::int64_t row_offset_ms;
    std::string payload_times;  // inserted into the payload
    bool in_entry_tape;
  };
  // One second before entry lies inside the 5-second tape; a minute before lies outside it but
  // still within the rows read.
  const std::int64_t near = kEntryMs - kSecond;
  const std::int64_t far = kEntryMs - kMinute;
  // A T of 0 or a T written as text is passed over for the next source. In the text case T holds
  // the far time, so the print would leave the tape if it were used.
  const Case cases[] = {
      {"T", -kMinute, ",\"E\":" + std::to_string(far) + ",\"T\":" + std::to_string(near), true},
      {"E without T", -kMinute, ",\"E\":" + std::to_string(near), true},
      {"T of 0 is absent", -kMinute, ",\"T\":0,\"E\":" + std::to_string(near), true},
      {"neither: the row time", -kSecond, "", true},
      {"T before the row time", -kSecond, ",\"T\":" + std::to_string(far), false},
      {"T as text is not a time", -kSecond, ",\"T\":\"" + std::to_string(far) + "\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_market();
    add_row("trade", kEntryMs + c.row_offset_ms, R"({"p":"100","q":"1")" + c.payload_times + "}");
    const bj::object result = layers(trade());
    // With a single print, the rate is null exactly when that print is outside the tape.
    EXPECT_EQ(result.at("tick_rate_5s").is_null(), !c.in_entry_tape);
  }
}

TEST_F(FeatureLayerTest, PayloadFormsReadAlikeAndMalformedOnesAreMissing) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    // 0 can serve as the marker because a print of price 0 is left out anyway.
    double price;  // 0: the print is left out
    double signed_quantity;
  };
  // A fault anywhere drops the whole print, even behind a readable price: the truncated text and
  // the bad literal both start with a good "p". A missing quantity is milder and counts as 0. Of
  // two equal keys the last wins, so "p" is 100.5 and not 1.
  constexpr Case kCases[] = {
      {"compact texts", R"({"e":"aggTrade","p":"100.5","q":"2","m":true})", 100.5, -2},
      {"spaced", "{ \"p\" : \"100.5\" ,\n\t\"q\" : \"2\" , \"m\" : true }", 100.5, -2},
      {"escaped key", R"({"\u0070":"100.5","q":"2","m":true})", 100.5, -2},
      {"escaped value", R"({"p":"100\u002e5","q":"2"})", 100.5, 2},
      {"non-ASCII text", R"({"s":"БТК","p":"100.5","q":"2"})", 100.5, 2},
      {"nested unread value", R"({"x":{"y":[1,{"z":null}]},"p":"100.5","q":"2"})", 100.5, 2},
      {"numbers", R"({"p":100.5,"q":2,"m":false})", 100.5, 2},
      {"decimal comma", R"({"p":"100,5","q":"2"})", 100.5, 2},
      {"duplicate key: the last", R"({"p":"1","q":"2","p":"100.5"})", 100.5, 2},
      {"m as text is not true", R"({"p":"100.5","q":"2","m":"true"})", 100.5, 2},
      {"no quantity", R"({"p":"100.5"})", 100.5, 0},
      {"exponent", R"({"p":1.005e2,"q":"2"})", 100.5, 2},
      {"tiny number", R"({"p":1e-05,"q":"2"})", 1e-05, 2},
      {"overflowing exponent", R"({"p":"100.5","E":1e99999999999999999999})", 0, 0},
      {"unreadable price", R"({"p":"abc","q":"2"})", 0, 0},
      {"no price", R"({"q":"2"})", 0, 0},
      {"truncated", R"({"p":"100.5","q":"2")", 0, 0},
      {"trailing text", R"({"p":"100.5","q":"2"}x)", 0, 0},
      {"leading zero", R"({"p":"100.5","q":01})", 0, 0},
      {"bad literal", R"({"p":"100.5","m":tru})", 0, 0},
      {"raw control character", "{\"p\":\"100.5\x01\"}", 0, 0},
      {"an array", R"(["100.5","2"])", 0, 0},
      {"null", "null", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clear_market();
    add_row("trade", kEntryMs, c.payload);
    // Declared outside the assertion, which runs its statement in a scope of its own.
    bj::object result;
    ASSERT_NO_THROW(result = layers(trade()));
    // An unreadable payload still counts as a market row.
    EXPECT_EQ(result.at("market_data_available"), true);
    EXPECT_EQ(integer(result, "pre_samples"), c.price == 0 ? 0 : 1);
    if (c.price != 0) {
      // The layer does not return the price itself, so it is read back from the excursion of a
      // long from 100: 100.5 gives 0.5. The tiny price gives nearly -100, since the best excursion
      // is not raised to 0.
      expect_near(real(result, "mfe"), c.price - 100, "price");
      // The single print at entry is the whole tape, so the delta is its quantity, negative for a
      // sell.
      expect_near(real(result, "aggressive_delta_5s"), c.signed_quantity, "signed quantity");
    }
  }
}

TEST_F(FeatureLayerTest, FullParserReadsWhatTheFastPathReads) {
  // One row of each kind and prints of both sides, so that the comparison below covers the keys of
  // prints, quotes with and without sides, and depth.
  add_depth(-200, {{"100.0", "2"}, {"99.9", "3"}}, {{"100.2", "1"}, {"100.3", "4"}});
  add_print(-3 * kSecond, "100.1", "0.5", true);
  add_print(-kSecond, "100.15", "1.25");
  add_print(20 * kSecond, "100.4", "2");
  add_book_ticker(-2 * kSecond, "100.05", "100.15");
  add_book_ticker(30 * kSecond, "100.3", "100.5");
  add_moex_quote(-kSecond, "", "", 285.5);
  add_moex_quote(0, "285.4", "285.6", 285.5);
  // Taken before the payloads are changed; these are the results the second reading must match.
  const bj::object btc = layers(trade());
  const bj::object sber = layers(trade("SHORT", 285.5, "SBER"));
  // An escaped text is left to the full parser, which must read every other key alike.
  db_.execute(R"(UPDATE market_events SET payload = substr(payload, 1, length(payload) - 1) ||)"
              R"( ',"x":"\u0041"}')");
  EXPECT_EQ(layers(trade()), btc);
  EXPECT_EQ(layers(trade("SHORT", 285.5, "SBER")), sber);
  // Guards the comparison: two layers full of nulls would be equal as well.
  EXPECT_FALSE(btc.at("imbalance_top5").is_null());
  EXPECT_FALSE(sber.at("entry_mid_bps").is_null());
}

TEST_F(FeatureLayerTest, ExecutionsAndTheDaySoFar) {
  // The first three lie between entry and exit, both ends included, and are counted. The next two
  // miss by one microsecond on either side, and the last belongs to another symbol.
  add_execution("e1", "BTCUSDT", "BUY", 1, 100, "2024-03-05T10:00:00");
  add_execution("e2", "BTCUSDT", "BUY", 1, 100, "2024-03-05T10:00:30");
  add_execution("e3", "BTCUSDT", "SELL", 2, 100, "2024-03-05T10:01:00");
  add_execution("e4", "BTCUSDT", "SELL", 2, 100, "2024-03-05T10:01:00.000001");
  add_execution("e5", "BTCUSDT", "BUY", 2, 100, "2024-03-05T09:59:59.999999");
  add_execution("e6", "ETHUSDT", "BUY", 1, 100, "2024-03-05T10:00:30");
  // The day so far covers all symbols, from midnight up to but not including the entry. d1 and d2
  // count, giving 1.5 + 2 = 3.5. The trade itself, d3 a microsecond later and the trades of other
  // days do not.
  add_trade_row("d0", "ETHUSDT", "2024-03-04T23:59:59", 100);
  add_trade_row("d1", "SBER", "2024-03-05T00:00:00", 1.5);
  add_trade_row("d2", "ETHUSDT", "2024-03-05T09:59:59.999999", 2);
  add_trade_row("t1", "BTCUSDT", "2024-03-05T10:00:00", 7);
  add_trade_row("d3", "BTCUSDT", "2024-03-05T10:00:00.000001", 50);
  add_trade_row("d4", "SBER", "2024-03-06T09:00:00", 50);

  const bj::object result = layers(trade());
  EXPECT_EQ(result.at("execution_count"), 3);
  EXPECT_EQ(result.at("prior_day_pnl"), 3.5);
  EXPECT_EQ(result.at("prior_day_trades"), 2);

  // The first trade of the day: the previous evening's trade does not count.
  const bj::object first =
      layers(trade("LONG", 100, "SBER", "2024-03-05T00:00:00", "2024-03-05T00:05:00"));
  // d1 is entered at this same instant and so is not earlier. With no earlier trades the sum is an
  // integer 0, not a double as above.
  EXPECT_EQ(first.at("prior_day_pnl"), 0);
  EXPECT_TRUE(first.at("prior_day_pnl").is_int64());
  EXPECT_EQ(first.at("prior_day_trades"), 0);
}

TEST_F(FeatureLayerTest, FeeInBasisPointsOfTheNotional) {
  struct Case {
    std::string_view name;
    double entry_price;
    // An empty optional removes the key, while nullptr stores a JSON null; both must fall back to
    // the same default.
    std::optional<bj::value> qty;  // nothing: the key is absent
    std::optional<bj::value> fee;
    double fee_bps;
  };
  // The divisor is the absolute notional, so -100 * 2 still gives 0.5 / 200, or 25 basis points. A
  // notional of 0 is replaced by 1, which gives 0.5 * 10000 = 5000 and avoids dividing by zero.
  const Case cases[] = {
      {"fee of the notional", 100, 2, 0.5, 25},
      {"zero entry price", 0, 2, 0.5, 5000},
      {"zero quantity", 100, 0.0, 0.5, 5000},
      {"negative notional", -100, 2, 0.5, 25},
      {"no quantity: 1", 100, {}, 0.5, 50},
      {"null quantity: 1", 100, nullptr, 0.5, 50},
      {"no fee: 0", 100, 2, {}, 0},
      {"null fee: 0", 100, 2, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object of = trade("LONG", c.entry_price);
    // trade() fills in both keys, so they are removed first and put back as the case asks.
    of.erase("qty");
    of.erase("fee");
    if (c.qty) of["qty"] = *c.qty;
    if (c.fee) of["fee"] = *c.fee;
    expect_near(real(layers(of), "fee_bps"), c.fee_bps, "fee_bps");
  }
}

TEST_F(FeatureLayerTest, TradeTimesAreReadOnTheMoscowWallClock) {
  struct Case {
    std::string_view entry_at;
    std::int64_t quote_offset_ms;  // the quote at the entry instant
  };
  // A zone suffix is ignored: 10:00 with Z or -05:00 is still 10:00 in Moscow. Fractions are cut
  // to whole milliseconds, so .999999 becomes 999 and does not round up to the next second.
  const Case cases[] = {
      {"2024-03-05T10:00:00", 0},           {"2024-03-05T10:00:00+00:00", 0},
      {"2024-03-05T10:00:00Z", 0},          {"2024-03-05T10:00:00-05:00", 0},
      {"2024-03-05 10:00:00", 0},           {"2024-03-05T10:00:00.999999", 999},
      {"2024-03-05T10:00:00.5+03:00", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry_at);
    clear_market();
    add_book_ticker(c.quote_offset_ms, "99.95", "100.05");
    const bj::object result =
        layers(trade("LONG", 100, "BTCUSDT", c.entry_at, "2024-03-05T10:01:00"));
    // The quote stands at the expected instant, so any other reading of the entry time, even by 1
    // ms, would show as a distance.
    EXPECT_EQ(integer(result, "entry_quote_staleness_ms"), 0);
  }
  // Both times must be readable: a day-first entry time and an empty exit time each end in
  // FormatError.
  EXPECT_THROW(layers(trade("LONG", 100, "BTCUSDT", "05.03.2024 10:00", "2024-03-05T10:01:00")),
               FormatError);
  EXPECT_THROW(layers(trade("LONG", 100, "BTCUSDT", "2024-03-05T10:00:00", "")), FormatError);
}

TEST_F(FeatureLayerTest, OneLayerObjectServesManyTrades) {
  add_depth(0, {{"100", "3"}}, {{"100.1", "1"}});
  add_print(-kSecond, "100");
  add_book_ticker(-kSecond, "99.95", "100.05");
  // The price is far from that of BTCUSDT, so a value carried over between trades would be easy to
  // see.
  add_print(-kSecond, "250", "1", false, "ETHUSDT");
  // One object computes three trades in a row, and each result must equal that of a separate
  // computation.
  FeatureLayer features(db_);
  const bj::object btc = features.compute(trade());
  const bj::object eth = features.compute(trade("LONG", 250, "ETHUSDT"));
  // SBER has no rows, so anything but an empty layer would be left over from the trades before.
  const bj::object none = features.compute(trade("LONG", 1, "SBER"));
  EXPECT_EQ(btc, layers(trade()));
  EXPECT_EQ(eth, layers(trade("LONG", 250, "ETHUSDT")));
  EXPECT_EQ(none, layers(trade("LONG", 1, "SBER")));
  EXPECT_EQ(eth.at("coverage"), "частичное");
  EXPECT_EQ(none.at("coverage"), "нет данных");
  // Back to the first trade after two others, to show that the order of the calls does not matter.
  EXPECT_EQ(features.compute(trade()), btc);
  // The statements hold no read lock between calls: another connection can write.
  journal::Connection other = journal::connect(folder_ / "kavrel.sqlite3");
  // features is still alive here, so a statement it had left open would still be holding its lock
  // during this delete.
  other.execute("DELETE FROM market_events");
}

}  // namespace
}  // namespace kavrel::market
