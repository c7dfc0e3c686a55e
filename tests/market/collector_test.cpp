// The default watch lists and the collectors' status record.
#include "market/collector.h"

#include <gtest/gtest.h>

#include "../journal/journal_fixture.h"

namespace kavrel::market {
namespace {

class DefaultSymbols : public journal::testing::JournalTest {};

TEST_F(DefaultSymbols, CryptoListHoldsRecentFuturesSymbolsOnceInOrderOfTheirLastFill) {
  const std::string futures = R"({"venue": "CCUR_FUT"})";
  int id = 0;
  const auto fill = [&](const std::string& symbol, const std::string& at, const std::string& raw,
                        const std::string& source = "CScalp native log") {
    add_execution("e" + std::to_string(++id), symbol, "buy", 1, 1, at, 0, source, raw);
  };
  fill("btcusdt", "2024-03-05T10:00:00", futures);
  fill("ETHUSDT", "2024-03-05T10:01:00", futures);
  fill("BTCUSDT", "2024-03-05T10:02:00", futures);
  fill("SOLUSDT", "2024-03-05T10:03:00", R"({"venue": "CCUR_SPOT"})");
  fill("BTCUSD", "2024-03-05T10:04:00", futures);
  fill("XRPUSDT", "2024-03-05T10:05:00", "not json");
  fill("ADAUSDT", "2024-03-05T10:06:00", futures, "CSV");
  EXPECT_EQ(default_crypto_symbols(db_), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));

  for (int n = 0; n < 25; ++n) fill("S" + std::to_string(n) + "USDT", "2024-03-06T10:00:00", futures);
  EXPECT_EQ(default_crypto_symbols(db_).size(), 20u);
}

TEST_F(DefaultSymbols, MoexListComesFromTheProfilesNewestFirst) {
  db_.execute(
      "INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at) VALUES "
      "('SBER', 'MOEX', 'moex_shares', 'RUB', '2024-03-01T00:00:00'), "
      "('GAZP', 'MOEX', 'moex_shares', 'RUB', '2024-03-02T00:00:00'), "
      "('BTCUSDT', 'CRYPTO', 'crypto_futures', 'USDT', '2024-03-03T00:00:00')");
  EXPECT_EQ(default_moex_symbols(db_, context_), (std::vector<std::string>{"GAZP", "SBER"}));
}

TEST(MarketStatus, InitialRecordIsIdleWithEveryKeyInOrder) {
  const auto status = to_json(MarketCollector().status());
  std::vector<std::string> keys;
  for (const auto& field : status) keys.emplace_back(field.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "symbols", "moex_symbols", "connected", "moex_connected",
                                            "events", "moex_events", "error", "moex_error"}));
  EXPECT_EQ(status.at("active"), false);
  EXPECT_TRUE(status.at("error").is_null());
}

}  // namespace
}  // namespace kavrel::market
