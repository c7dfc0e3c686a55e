// Covered: the worked example (scaling in and out, a reversal), re-averaging after a partial
// reduction, the flat rule for floating-point remainders, open positions, two sources netted
// together, stable identifiers, unknown sides, zero-quantity fills, an empty journal.
#include "journal/rebuild.h"

#include <boost/json.hpp>

#include "common/errors.h"
#include "common/hex_id.h"
#include "journal_fixture.h"

namespace kavrel::journal {
namespace {

// Each call of trades() rebuilds first, so tests can add fills between calls and see the table
// follow. Sorting by symbol before time fixes the indexes the tests use.
class RebuildTrades : public testing::JournalTest {
 protected:
  std::vector<boost::json::object> trades() {
    rebuild_trades(db_, context_);
    return rows("SELECT * FROM trades ORDER BY symbol, entry_at, exit_at");
  }
};

// to_number converts a stored integer or double alike and throws on null, so a missing figure
// fails the test instead of reading as 0.
double number_of(const boost::json::object& row, const char* key) {
  return row.at(key).to_number<double>();
}

TEST_F(RebuildTrades, ScalesInAndOutThenReverses) {
  // The two buys average to (2 * 100 + 103) / 3 = 101. Selling 1 at 104 earns 3 and selling 2 at
  // 99 loses 4, hence the gross of -1.
  add_execution("e1", "SBER", "BUY", 2, 100, "2024-03-05T10:00:00", 0.1);
  add_execution("e2", "SBER", "BUY", 1, 103, "2024-03-05T10:01:00", 0.2);
  add_execution("e3", "SBER", "SELL", 1, 104, "2024-03-05T10:02:00", 0.3);
  // Sells 3 while 2 are held: 2 close the long and 1 opens a short at 99. The whole fee of 0.4
  // stays with the long, which makes its total 1.0.
  add_execution("e4", "SBER", "SELL", 3, 99, "2024-03-05T10:03:00", 0.4);
  add_execution("e5", "SBER", "BUY", 1, 97, "2024-03-05T10:04:00", 0.5);

  const auto all = trades();
  ASSERT_EQ(all.size(), 2u);
  const auto& long_trade = all[0];
  // The id is derived from the symbol, both times and the direction, so a change to any of them
  // gives the trade a new identity.
  EXPECT_EQ(long_trade.at("id").as_string(), uuid5_hex("SBER|2024-03-05T10:00:00|2024-03-05T10:03:00|LONG"));
  EXPECT_EQ(long_trade.at("direction"), "LONG");
  EXPECT_DOUBLE_EQ(number_of(long_trade, "qty"), 3);
  EXPECT_DOUBLE_EQ(number_of(long_trade, "entry_price"), 101);
  EXPECT_NEAR(number_of(long_trade, "exit_price"), (104 + 2 * 99) / 3.0, 1e-12);
  EXPECT_DOUBLE_EQ(number_of(long_trade, "gross_pnl"), -1);
  EXPECT_NEAR(number_of(long_trade, "fee"), 1.0, 1e-12);
  EXPECT_NEAR(number_of(long_trade, "net_pnl"), -2.0, 1e-12);
  EXPECT_EQ(long_trade.at("entry_at"), "2024-03-05T10:00:00");
  EXPECT_EQ(long_trade.at("exit_at"), "2024-03-05T10:03:00");
  EXPECT_TRUE(long_trade.at("video_id").is_null());

  // The short of 1 opened by the reversal at 99 with no fee, closed by the last buy.
  const auto& short_trade = all[1];
  EXPECT_EQ(short_trade.at("direction"), "SHORT");
  EXPECT_EQ(short_trade.at("entry_at"), "2024-03-05T10:03:00");
  EXPECT_DOUBLE_EQ(number_of(short_trade, "entry_price"), 99);
  EXPECT_DOUBLE_EQ(number_of(short_trade, "gross_pnl"), 2);
  EXPECT_DOUBLE_EQ(number_of(short_trade, "fee"), 0.5);
  EXPECT_DOUBLE_EQ(number_of(short_trade, "qty"), 1);
}

TEST_F(RebuildTrades, AddingAfterAPartialReductionReaveragesTheRemainder) {
  add_execution("e1", "GAZP", "BUY", 2, 100, "2024-03-05T10:00:00");
  add_execution("e2", "GAZP", "SELL", 1, 105, "2024-03-05T10:01:00");
  add_execution("e3", "GAZP", "BUY", 1, 110, "2024-03-05T10:02:00");
  // After the first sale 1 is left at 100, and the buy at 110 makes the average (100 + 110) / 2 =
  // 105. The sales earn 105 - 100 = 5 and 2 * (110 - 105) = 10.
  add_execution("e4", "GAZP", "SELL", 2, 110, "2024-03-05T10:03:00");
  const auto all = trades();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_DOUBLE_EQ(number_of(all[0], "entry_price"), 105);
  // The largest position held at one time, not the 3 bought in total.
  EXPECT_DOUBLE_EQ(number_of(all[0], "qty"), 2);
  EXPECT_DOUBLE_EQ(number_of(all[0], "gross_pnl"), 5 + 10);
  EXPECT_DOUBLE_EQ(number_of(all[0], "exit_price"), (105 + 2 * 110) / 3.0);
}

TEST_F(RebuildTrades, RemaindersBelowTheFlatLimitClose) {
  add_execution("e1", "ETHUSDT", "BUY", 0.1, 3000, "2024-03-05T10:00:00");
  add_execution("e2", "ETHUSDT", "BUY", 0.2, 3000, "2024-03-05T10:01:00");
  // In doubles 0.1 + 0.2 - 0.3 leaves about 5.6e-17. If that were not taken as flat, the next buy
  // would join the old position and no second trade would start at 10:03.
  add_execution("e3", "ETHUSDT", "SELL", 0.3, 3010, "2024-03-05T10:02:00");
  add_execution("e4", "ETHUSDT", "BUY", 0.5, 3020, "2024-03-05T10:03:00");
  add_execution("e5", "ETHUSDT", "SELL", 0.5, 3030, "2024-03-05T10:04:00");
  const auto all = trades();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].at("entry_at"), "2024-03-05T10:03:00");
}

TEST_F(RebuildTrades, OpenPositionsWriteNothingUntilClosed) {
  add_execution("e1", "SBER", "BUY", 10, 250, "2024-03-05T10:00:00");
  EXPECT_TRUE(trades().empty());
  add_execution("e2", "SBER", "SELL", 10, 251, "2024-03-05T10:05:00");
  const auto first = trades();
  ASSERT_EQ(first.size(), 1u);
  // A rebuild gives the same trade the same id.
  const auto again = trades();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(first[0].at("id"), again[0].at("id"));
  // The repeated rebuilds replaced the row; they did not add copies of it.
  EXPECT_EQ(trade_count(db_), 1);
}

TEST_F(RebuildTrades, NetsSourcesTogetherAndKeepsTheOpeningSource) {
  add_execution("a1", "SIH4", "SELL", 1, 90000, "2024-03-05T10:00:00", 0, "CScalp native log");
  // Buys 3 against a short of 1 from the other source: the short closes and a long of 2 opens.
  // Netted by source, the short would have stayed open.
  add_execution("b1", "SIH4", "BUY", 3, 89900, "2024-03-05T10:01:00", 0, "QScalp");
  add_execution("b2", "SIH4", "SELL", 2, 90100, "2024-03-05T10:02:00", 0, "QScalp");
  const auto all = trades();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("source"), "CScalp native log");
  // The long opened by the reversal keeps the source of the short it reversed.
  EXPECT_EQ(all[1].at("direction"), "LONG");
  EXPECT_EQ(all[1].at("source"), "CScalp native log");
}

TEST_F(RebuildTrades, SymbolsAreNettedApartAndFillsOfOneTimeGoByIdOrder) {
  // Inserted first but sorted last by id. In insertion order the sale would open the position and
  // the direction would be SHORT.
  add_execution("z", "SBER", "SELL", 1, 101, "2024-03-05T10:00:00");
  add_execution("a", "SBER", "BUY", 1, 100, "2024-03-05T10:00:00");
  // This buy is never closed, so it yields no trade, and it must not be netted against the sale of
  // SBER.
  add_execution("c", "GAZP", "BUY", 1, 150, "2024-03-05T09:00:00");
  const auto all = trades();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("symbol"), "SBER");
  EXPECT_EQ(all[0].at("direction"), "LONG");
}

TEST_F(RebuildTrades, UnknownSideFailsAndZeroFillsAtFlatAreLeftOut) {
  // If this fill opened a position, a trade of no size would begin a minute too early; with
  // nothing held it is passed over.
  add_execution("e0", "SBER", "BUY", 0, 100, "2024-03-05T09:59:00");
  // The side column may hold any word that the side reader knows, not just BUY and SELL.
  add_execution("e1", "SBER", "Покупка", 1, 100, "2024-03-05T10:00:00");
  add_execution("e2", "SBER", "SELL", 1, 102, "2024-03-05T10:01:00");
  ASSERT_EQ(trades().size(), 1u);
  // A single unreadable side stops the whole rebuild, even though the trade before it is complete.
  add_execution("e3", "SBER", "HOLD", 1, 100, "2024-03-05T10:02:00");
  try {
    rebuild_trades(db_, context_);
    FAIL() << "no error";
  } catch (const Refusal& refusal) {
    EXPECT_STREQ(refusal.what(), "Неизвестное направление: HOLD");
  }
}

TEST_F(RebuildTrades, AnEmptyJournalGivesNoTrades) {
  // Seeds a row that no execution supports, to show that a rebuild clears the table even when
  // there is nothing to put in its place.
  db_.execute("INSERT INTO trades (id, symbol) VALUES ('stale', 'X')");
  EXPECT_TRUE(trades().empty());
}

}  // namespace
}  // namespace kavrel::journal
