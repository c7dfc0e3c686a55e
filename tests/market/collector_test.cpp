// The default watch lists and the collectors' status record.
#include "market/collector.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../journal/journal_fixture.h"
#include "../support/eventually.h"
#include "../support/local_servers.h"
#include "common/errors.h"

namespace kavrel::market {
namespace {

// Gives these tests their own suite name. They fill the journal tables directly and need no
// server.
class DefaultSymbols : public journal::testing::JournalTest {};

TEST_F(DefaultSymbols, CryptoListHoldsRecentFuturesSymbolsOnceInOrderOfTheirLastFill) {
  const std::string futures = R"({"venue": "CCUR_FUT"})";
  int id = 0;
  // Numbers the executions e1, e2 and so on, so that ids do not collide. Side, quantity and price
  // are the same for all fills because the list does not depend on them here.
  const auto fill = [&](const std::string& symbol, const std::string& at, const std::string& raw,
                        const std::string& source = "CScalp native log") {
    add_execution("e" + std::to_string(++id), symbol, "buy", 1, 1, at, 0, source, raw);
  };
  // Lower case on purpose: it must merge with the BTCUSDT fill two lines down. That one, at 10:02,
  // puts BTCUSDT ahead of ETHUSDT at 10:01; ordered by first fill, ETHUSDT would lead.
  fill("btcusdt", "2024-03-05T10:00:00", futures);
  fill("ETHUSDT", "2024-03-05T10:01:00", futures);
  fill("BTCUSDT", "2024-03-05T10:02:00", futures);
  // This fill and the three after it are newer than the rest, and each fails one condition: a spot
  // venue, a symbol not ending in USDT, a raw text that is not JSON, and a source other than the
  // native log.
  fill("SOLUSDT", "2024-03-05T10:03:00", R"({"venue": "CCUR_SPOT"})");
  fill("BTCUSD", "2024-03-05T10:04:00", futures);
  fill("XRPUSDT", "2024-03-05T10:05:00", "not json");
  fill("ADAUSDT", "2024-03-05T10:06:00", futures, "CSV");
  EXPECT_EQ(default_crypto_symbols(db_), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));

  // Twenty-five further symbols pass all conditions, so the result shows the cut at 20.
  for (int n = 0; n < 25; ++n) fill("S" + std::to_string(n) + "USDT", "2024-03-06T10:00:00", futures);
  EXPECT_EQ(default_crypto_symbols(db_).size(), 20u);
}

TEST_F(DefaultSymbols, MoexListComesFromTheProfilesNewestFirst) {
  // The crypto profile has the latest updated_at, so it would come first if the asset class were
  // not checked.
  db_.execute(
      "INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at) VALUES "
      "('SBER', 'MOEX', 'moex_shares', 'RUB', '2024-03-01T00:00:00'), "
      "('GAZP', 'MOEX', 'moex_shares', 'RUB', '2024-03-02T00:00:00'), "
      "('BTCUSDT', 'CRYPTO', 'crypto_futures', 'USDT', '2024-03-03T00:00:00')");
  EXPECT_EQ(default_moex_symbols(db_, context_), (std::vector<std::string>{"GAZP", "SBER"}));
}

TEST(MarketStatus, InitialRecordIsIdleWithEveryKeyInOrder) {
  // A collector without options that was never started must still give a complete record.
  const auto status = to_json(MarketCollector().status());
  std::vector<std::string> keys;
  for (const auto& field : status) keys.emplace_back(field.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "symbols", "moex_symbols", "connected", "moex_connected",
                                            "events", "moex_events", "error", "moex_error"}));
  EXPECT_EQ(status.at("active"), false);
  EXPECT_TRUE(status.at("error").is_null());
}

TEST(SessionLists, SymbolsAreCleanedKeptOnceInOrderAndCut) {
  // Cleaning comes before the duplicate check, so btc-usdt and BTCUSDT are one symbol. SBER and
  // BTCUSD go because they do not end in USDT; the bare "usdt" passes that test and stays.
  EXPECT_EQ(session_crypto_symbols({"btc-usdt", "BTCUSDT", "ethusdt", "SBER", "", "usdt", "BTCUSD"}),
            (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "USDT"}));
  // No ending is required here. Punctuation is removed, so Si-6.24 becomes SI624, and "-" cleans
  // to an empty text and is dropped.
  EXPECT_EQ(session_moex_symbols({"sber", "SBER", "  gazp ", "", "Si-6.24", "-"}),
            (std::vector<std::string>{"SBER", "GAZP", "SI624"}));
  // The first letter is Cyrillic and is dropped like the slash and the underscore, leaving
  // TCUSDT1.
  EXPECT_EQ(clean_symbol("бtc/usdt_1"), "TCUSDT1");

  std::vector<std::string> many;
  for (int n = 0; n < 35; ++n) many.push_back("S" + std::to_string(n) + "USDT");
  const auto crypto = session_crypto_symbols(many);
  ASSERT_EQ(crypto.size(), 30u);
  // The cut keeps the front of the list: S0 to S29 are 30 symbols.
  EXPECT_EQ(crypto.back(), "S29USDT");
  EXPECT_EQ(session_moex_symbols(many).size(), 12u);
}

using kavrel::testing::HttpAnswer;
using kavrel::testing::HttpRequestSeen;
using kavrel::testing::LocalHttpServer;
using kavrel::testing::LocalWebSocketServer;
using kavrel::testing::Transport;
using namespace std::chrono_literals;
using kavrel::testing::eventually;

// BTCUSDT has all its fields. ETHBUSD has an empty quote asset, a tick size of 0 and no lot
// filter, to exercise the fallbacks. XRPUSDT is not requested by the test and must not be stored.
constexpr std::string_view kExchangeInfo = R"({"timezone": "UTC", "symbols": [
  {"symbol": "BTCUSDT", "quoteAsset": "USDT", "filters": [
     {"filterType": "PRICE_FILTER", "tickSize": "0.10", "minPrice": "1"},
     {"filterType": "LOT_SIZE", "stepSize": "0.001"}]},
  {"symbol": "ETHBUSD", "quoteAsset": "", "filters": [{"filterType": "PRICE_FILTER", "tickSize": "0"}]},
  {"symbol": "XRPUSDT", "quoteAsset": "USDT", "filters": [{"filterType": "LOT_SIZE", "stepSize": "0.1"}]}]})";

// Runs the collector against three local TLS servers for the exchange REST interface, the MOEX ISS
// interface and the stream, so no test leaves the machine.
class CollectorTest : public journal::testing::JournalTest {
 protected:
  CollectorTest()
      : rest_(Transport::tls, [](const HttpRequestSeen&) { return HttpAnswer{200, std::string(kExchangeInfo)}; }),
        iss_(Transport::tls, [](const HttpRequestSeen&) { return HttpAnswer{200, "{}"}; }),
        stream_(Transport::tls, [](kavrel::testing::WebSocketPeer&) {}) {
    // The same database file that db_ has open, so rows written by one side are visible to the
    // other.
    options_.db = folder_ / "kavrel.sqlite3";
    options_.binance_rest_url = rest_.url();
    options_.moex_iss_url = iss_.url();
    options_.binance_ws_url = stream_.url();
    // Reads now_ at each call, so setting it on the next line, after the lambda is made, still
    // takes effect.
    options_.now = [this] { return now_; };
    now_ = from_local(LocalTime{2024, 3, 5, 9, 30, 0, 0});
  }

  // Declared before the servers, so it is constructed ahead of them and destroyed after them.
  kavrel::testing::TrustTestAuthority trust_;
  LocalHttpServer rest_, iss_;
  LocalWebSocketServer stream_;
  CollectorOptions options_;
};

TEST_F(CollectorTest, ProfilesOfTheWantedSymbolsComeFromTheExchangeInformation) {
  // An older row with a board, a column the exchange answer does not supply. The refresh must
  // update this row in place and leave the board alone.
  db_.execute("INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, board, updated_at) "
              "VALUES ('BTCUSDT', 'CRYPTO', 'crypto_futures', 'USDT', 'kept', '2024-01-01T00:00:00')");
  refresh_crypto_profiles({"BTCUSDT", "ETHBUSD", "SOLUSDT"}, options_);
  const auto requests = rest_.requests();
  // One request serves the whole list. SOLUSDT is missing from the answer and gets no row, which
  // leaves two.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/fapi/v1/exchangeInfo");
  const auto profiles = rows("SELECT symbol, venue, asset_class, currency, board, lot_size, tick_size, tick_value, "
                             "updated_at FROM instrument_profiles ORDER BY symbol");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].at("symbol"), "BTCUSDT");
  EXPECT_EQ(profiles[0].at("board"), "kept");
  EXPECT_EQ(profiles[0].at("lot_size"), 0.001);
  EXPECT_EQ(profiles[0].at("tick_size"), 0.1);
  // The tick value is set equal to the tick size.
  EXPECT_EQ(profiles[0].at("tick_value"), 0.1);
  EXPECT_EQ(profiles[0].at("updated_at"), "2024-03-05T09:30:00");
  EXPECT_EQ(profiles[1].at("symbol"), "ETHBUSD");
  // An empty quote asset falls back to USDT, a missing lot filter to a lot of 1, while a tick size
  // of 0 is stored as null.
  EXPECT_EQ(profiles[1].at("currency"), "USDT");
  EXPECT_EQ(profiles[1].at("lot_size"), 1.0);
  EXPECT_TRUE(profiles[1].at("tick_size").is_null());
  EXPECT_TRUE(profiles[1].at("board").is_null());

  refresh_crypto_profiles({}, options_);
  EXPECT_EQ(rest_.requests().size(), 1u) << "an empty list asks nothing";
  // Valid JSON of the wrong shape: "symbols" is a number, which must end in FormatError and not
  // pass as an empty list.
  rest_.set_handler([](const HttpRequestSeen&) { return HttpAnswer{200, R"({"symbols": 5})"}; });
  EXPECT_THROW(refresh_crypto_profiles({"BTCUSDT"}, options_), FormatError);
}

TEST_F(CollectorTest, ASessionStreamsAndPollsItsListsAndTheStopEndsBoth) {
  options_.binance_rest_url = kavrel::testing::unreachable_url("https");  // the session starts anyway
  int logged = 0;
  // Adds 1 for a failed profile refresh and 0 for any other logged operation.
  options_.log_error = [&](std::string_view operation, const std::exception&) { logged += operation == "market_profiles"; };
  MarketCollector collector(options_);
  std::vector<std::string> crypto, moex;
  for (int n = 0; n < 35; ++n) crypto.push_back("s" + std::to_string(n) + "usdt");
  for (int n = 0; n < 15; ++n) moex.push_back("M" + std::to_string(n));
  collector.start_market_collector("video-1", crypto, moex);
  // Checked right after the start returns, so the failed refresh has to be logged during the call.
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(collector.status().active);
  EXPECT_EQ(collector.status().symbols.size(), 30u);
  EXPECT_EQ(collector.status().moex_symbols.size(), 12u);
  // Connection and polling run in the background, hence the wait. 24 requests are twice the 12
  // symbols kept, so polling has gone beyond one request per symbol.
  ASSERT_TRUE(eventually([&] { return collector.status().connected && iss_.requests().size() >= 24; }));
  // All 30 symbols share one connection, so its target must name the last one kept, s29, and not
  // s30.
  ASSERT_EQ(stream_.targets().size(), 1u);
  EXPECT_NE(stream_.targets()[0].find("s29usdt@aggTrade"), std::string::npos);
  EXPECT_EQ(stream_.targets()[0].find("s30usdt"), std::string::npos);
  // M0 to M11 fill the 12 places, so M12 is the first symbol cut.
  for (const auto& request : iss_.requests()) {
    EXPECT_EQ(request.target.find("/m12.json"), std::string::npos) << request.target;
  }

  collector.stop_market_collector();
  // Read without waiting: by the time the stop returns, the session and both connections must be
  // reported as ended.
  EXPECT_FALSE(collector.status().active);
  EXPECT_FALSE(collector.status().connected);
  EXPECT_FALSE(collector.status().moex_connected);
}

TEST_F(CollectorTest, AMoexOnlySessionAsksNoExchangeInformationAndAnEmptyOneStartsNothing) {
  MarketCollector collector(options_);
  // SBER does not end in USDT, so the crypto list is empty after filtering and just the MOEX side
  // has work.
  collector.start_market_collector("video-1", {"SBER"}, {"SBER"});
  EXPECT_EQ(collector.status().symbols, std::vector<std::string>{});
  EXPECT_TRUE(collector.status().active);
  // Waits for a first request, so that the stop meets a poller that is really running.
  ASSERT_TRUE(eventually([&] { return !iss_.requests().empty(); }));
  collector.stop_market_collector();
  EXPECT_FALSE(collector.status().active);
  EXPECT_TRUE(rest_.requests().empty());
  EXPECT_TRUE(stream_.accepted().empty());

  // BTC has no USDT ending, and "" and "-" clean to nothing, so both lists end up empty.
  collector.start_market_collector("video-2", {"BTC"}, {"", "-"});
  EXPECT_FALSE(collector.status().active);
  // That nothing happens cannot be waited for, so a fixed pause gives an unwanted connection time
  // to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(stream_.accepted().empty());
  // No session is running here; the call still has to return normally.
  collector.stop_market_collector();
}

}  // namespace
}  // namespace kavrel::market
