// Covered: the venue of one execution (venue codes, labels, suffixes), the upsert that keeps the
// exchange's own columns, the newest execution deciding, the default profile.
#include "journal/profiles.h"

#include <boost/json.hpp>

#include "journal_fixture.h"

namespace kavrel::journal {
namespace {

// A known venue code wins over the label: MOEX stays MOEX although the source says Binance. An
// unknown, null or empty code, text that is not JSON, and JSON that is not an object all fall
// through to the label. A label that names no venue gives UNKNOWN, not an error.
TEST(VenueFromRaw, ReadsTheVenueCodeThenTheSourceLabel) {
  struct Case {
    const char* raw_json;
    const char* source;
    const char* venue;
  };
  constexpr Case kCases[] = {
      {R"({"venue": "CCUR_FUT"})", "", "CRYPTO"},
      {R"({"venue": "ccur_spot"})", "", "CRYPTO"},
      {R"({"venue": "MOEX"})", "Binance", "MOEX"},
      {R"({"venue": "TQBR"})", "", "MOEX"},
      {R"({"venue": "UNKNOWN"})", "FORTS", "MOEX"},
      {R"({"venue": null})", "my bybit", "CRYPTO"},
      {R"({"venue": ""})", "ммвб", "MOEX"},
      {"", "TigerTrade", "UNKNOWN"},
      {"not json", "Crypto desk", "CRYPTO"},
      {"[1]", "MOEX broker", "MOEX"},
      {"{}", "Биржа / брокер", "UNKNOWN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.raw_json) + " / " + c.source);
    EXPECT_EQ(venue_from_raw(c.raw_json, c.source), c.venue);
  }
}

class Profiles : public testing::JournalTest {
 protected:
  // Reads through trade_venue with nothing but a symbol, so a test sees either the stored row or
  // the default that stands in for it.
  boost::json::object profile(const std::string& symbol) {
    return trade_venue(db_, boost::json::object{{"symbol", symbol}});
  }
};

TEST_F(Profiles, DeriveVenueAssetClassAndCurrency) {
  // The futures code in the raw JSON is what makes this crypto_futures; the next symbol has no
  // such code and becomes plain crypto.
  add_execution("e1", "BTCUSDT", "BUY", 1, 1, "2024-03-05T10:00:00", 0, "CScalp native log",
                R"({"venue": "CCUR_FUT"})");
  // Neither the empty JSON nor this label names a venue, so the symbol's ending decides. SBER
  // below is just as bare, has no such ending and stays UNKNOWN.
  add_execution("e2", "ETHUSDC", "BUY", 1, 1, "2024-03-05T10:00:00", 0, "TigerTrade");
  add_execution("e3", "SBER", "BUY", 1, 1, "2024-03-05T10:00:00", 0, "Биржа / брокер");
  add_execution("e4", "GAZP", "BUY", 1, 1, "2024-03-05T10:00:00", 0, "MOEX export");
  ensure_profiles(db_, context_);
  struct Case {
    const char* symbol;
    const char* venue;
    const char* asset_class;
    const char* currency;
  };
  constexpr Case kCases[] = {
      {"BTCUSDT", "CRYPTO", "crypto_futures", "USDT"},
      {"ETHUSDC", "CRYPTO", "crypto", "USDT"},
      {"SBER", "UNKNOWN", "unknown", "UNKNOWN"},
      {"GAZP", "MOEX", "moex", "RUB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.symbol);
    const auto row = profile(c.symbol);
    EXPECT_EQ(row.at("venue"), c.venue);
    EXPECT_EQ(row.at("asset_class"), c.asset_class);
    EXPECT_EQ(row.at("currency"), c.currency);
    // A lot of 1 and a null board are what a new profile holds before any data from the exchange.
    EXPECT_EQ(row.at("lot_size").to_number<double>(), 1.0);
    EXPECT_TRUE(row.at("board").is_null());
  }
  // The pass must close its own transaction, or the caller's next one would start inside it.
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(Profiles, NewestExecutionDecidesAndExchangeColumnsStay) {
  add_execution("e1", "SIH4", "BUY", 1, 1, "2024-03-05T10:00:00", 0, "MOEX");
  ensure_profiles(db_, context_);
  // Stands in for data from the exchange. asset_class is set as well, because the next pass must
  // overwrite that column while it leaves the board, lot and tick columns alone.
  db_.execute("UPDATE instrument_profiles SET board = 'RFUD', lot_size = 10, tick_size = 1, "
              "tick_value = 1.5, asset_class = 'futures' WHERE symbol = 'SIH4'");
  // One hour newer than the first fill, so its label outweighs the older MOEX one and the venue
  // flips.
  add_execution("e2", "SIH4", "SELL", 1, 1, "2024-03-05T11:00:00", 0, "Binance");
  ensure_profiles(db_, context_);
  const auto row = profile("SIH4");
  EXPECT_EQ(row.at("venue"), "CRYPTO");
  EXPECT_EQ(row.at("asset_class"), "crypto");
  EXPECT_EQ(row.at("board"), "RFUD");
  EXPECT_EQ(row.at("lot_size").to_number<double>(), 10.0);
  EXPECT_EQ(row.at("tick_value").to_number<double>(), 1.5);
}

TEST_F(Profiles, APassThatChangesNothingWritesNothing) {
  add_execution("e1", "SBER", "BUY", 1, 1, "2024-03-05T10:00:00", 0, "MOEX");
  add_execution("e2", "GAZP", "BUY", 1, 1, "2024-03-05T10:00:00", 0, "MOEX");
  ensure_profiles(db_, context_);
  // The update time serves as the witness: a row that is rewritten with equal values would still
  // show a new one.
  const auto first = profile("SBER").at("updated_at");
  // The poller's "shares" is a change to undo; SBER is as the pass would write it.
  db_.execute("UPDATE instrument_profiles SET asset_class = 'shares' WHERE symbol = 'GAZP'");
  // Without this step both passes would stamp the same time, and a needless write could not be
  // told from none.
  now_ += std::chrono::hours(1);
  ensure_profiles(db_, context_);
  EXPECT_EQ(profile("SBER").at("updated_at"), first);
  EXPECT_EQ(profile("GAZP").at("asset_class"), "moex");
  EXPECT_NE(profile("GAZP").at("updated_at"), first);
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(Profiles, UnknownSymbolsGetTheDefaultProfile) {
  // The whole object is compared, so a default that gained a key such as board or updated_at would
  // fail here.
  EXPECT_EQ(profile("NOPE"), boost::json::parse(R"({"symbol": "NOPE", "venue": "UNKNOWN",
      "asset_class": "unknown", "currency": "UNKNOWN", "lot_size": 1, "tick_size": null,
      "tick_value": null})"));
}

}  // namespace
}  // namespace kavrel::journal
