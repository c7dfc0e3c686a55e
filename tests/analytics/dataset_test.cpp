// Covered: the file frame (byte-order mark, header, CR LF); a whole row without review and its
// number forms; review fields, quoting and the label; row order and the day so far across rows;
// snapshots refreshed by the export and by persist_feature_snapshot; a failed export keeping the
// stored snapshots.
#include "analytics/dataset.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "../journal/journal_fixture.h"
#include "common/errors.h"
#include "common/json_text.h"

namespace kavrel::analytics {
namespace {

namespace bj = boost::json;

// The column order of the exported file, with the closing CR LF. The rows expected below are
// written out in this order, so a column added or moved here shifts their commas too: the windows
// pre_5m, pre, during, post and post_5m take eight columns each.
constexpr std::string_view kHeader =
    "trade_id,venue,asset_class,currency,symbol,direction,entry_at,exit_at,holding_seconds,qty,"
    "entry_price,exit_price,net_pnl,pattern,tags,mistake,setup_quality,execution_quality,emotion,"
    "coverage,imbalance_top5,spread_bps,tick_rate_5s,aggressive_delta_5s,pre_regime,"
    "pre_5m_samples,pre_5m_volatility_bps,pre_5m_range_bps,pre_5m_return_bps,pre_5m_trade_rate,"
    "pre_5m_volume,pre_5m_delta,pre_5m_spread_bps,"
    "pre_samples,pre_volatility_bps,pre_range_bps,pre_return_bps,pre_trade_rate,"
    "pre_volume,pre_delta,pre_spread_bps,"
    "during_samples,during_volatility_bps,during_range_bps,during_return_bps,during_trade_rate,"
    "during_volume,during_delta,during_spread_bps,"
    "post_samples,post_volatility_bps,post_range_bps,post_return_bps,post_trade_rate,"
    "post_volume,post_delta,post_spread_bps,"
    "post_5m_samples,post_5m_volatility_bps,post_5m_range_bps,post_5m_return_bps,"
    "post_5m_trade_rate,post_5m_volume,post_5m_delta,post_5m_spread_bps,"
    "entry_mid_bps,entry_quote_staleness_ms,execution_count,fee_bps,prior_day_pnl,"
    "prior_day_trades,mfe,mae,outcome_60s_bps,pnl_money,money_currency\r\n";

class DatasetTest : public journal::testing::JournalTest {
 protected:
  void add_trade(std::string_view id, std::string_view entry_at, std::string_view exit_at,
                 double net_pnl = 1.5) {
    // The result is bound to both gross_pnl and net_pnl, which agree because the fee is 0.0. The
    // prices stay fixed, so tests tell trades apart by id, times and result.
    auto insert = db_.prepare(
        "INSERT INTO trades (id, symbol, direction, qty, entry_price, exit_price, entry_at, "
        "exit_at, gross_pnl, fee, net_pnl, source, created_at) VALUES (?1, 'BTCUSDT', 'LONG', "
        "10.0, 250.5, 251.0, ?2, ?3, ?4, 0.0, ?4, 'CSV', '2024-03-05T12:00:00')");
    insert.bind(1, id);
    insert.bind(2, entry_at);
    insert.bind(3, exit_at);
    insert.bind(4, net_pnl);
    insert.run();
  }
  // With this row a BTCUSDT trade gets a venue, an asset class and a currency; without it the
  // export writes UNKNOWN, unknown, UNKNOWN and leaves money_currency empty.
  void add_profile() {
    db_.execute(
        "INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at) "
        "VALUES ('BTCUSDT', 'CRYPTO', 'crypto_futures', 'USDT', '2024-03-05T09:00:00')");
  }
  // A print at 2024-03-05T10:00:00 Moscow time, as the stream collector stores it.
  void add_print_at_entry() {
    // 1709622000000 ms is 07:00 UTC, which is 10:00 in Moscow (UTC+3), the entry time the tests
    // give t1. With m false the buyer was the aggressor, so quantity 1 shows up as a delta of
    // +1.0.
    db_.execute(
        "INSERT INTO market_events (session_id, symbol, event_type, exchange_time_ms, "
        "received_at, payload) VALUES ('v1', 'BTCUSDT', 'trade', 1709622000000, "
        "'2024-03-05T10:00:00', "
        "'{\"e\":\"aggTrade\",\"E\":1709622000000,\"s\":\"BTCUSDT\",\"p\":\"250.5\","
        "\"q\":\"1\",\"T\":1709622000000,\"m\":false}')");
  }
  void add_snapshot(std::string_view trade_id, std::string_view updated_at) {
    // The statement names no columns, so its six values rely on the table's column order. Venue
    // OLD, empty JSON objects and an early time make a snapshot that was not refreshed easy to
    // tell from a new one.
    auto insert =
        db_.prepare("INSERT INTO feature_snapshots VALUES (?1, 'OLD', '{}', '{}', 1, ?2)");
    insert.bind(1, trade_id);
    insert.bind(2, updated_at);
    insert.run();
  }
  std::string snapshot(std::string_view trade_id, std::string_view column) {
    // A column name cannot be a bound parameter, so it is joined into the text. "(none)" marks a
    // missing row, and a number comes back as its JSON text, version 1 as "1".
    auto select = db_.prepare("SELECT " + std::string(column) +
                              " FROM feature_snapshots WHERE trade_id = ?1");
    select.bind(1, trade_id);
    if (!select.step()) return "(none)";
    const bj::value value = select.value(0);
    return value.is_string() ? std::string(value.get_string()) : json::write(value);
  }
  bj::object trade_row(std::string_view id) {
    auto select = db_.prepare("SELECT * FROM trades WHERE id = ?1");
    select.bind(1, id);
    EXPECT_TRUE(select.step());
    return select.row_object();
  }
  static Clock::time_point at(int day, int hour) {
    return from_local(LocalTime{2024, 3, day, hour, 0, 0, 0});
  }
};

// The lines of the file without the byte-order mark, each without its CR LF.
std::vector<std::string> lines(std::string_view file) {
  EXPECT_TRUE(file.starts_with("\xEF\xBB\xBF"));
  file.remove_prefix(3);
  std::vector<std::string> out;
  while (!file.empty()) {
    // Lines are cut at any CR LF, one inside a quoted field too, so the test with such a field
    // searches the raw file instead.
    const std::size_t end = file.find("\r\n");
    EXPECT_NE(end, std::string_view::npos) << "unterminated line";
    // npos + 2 wraps round to 1, so without this break an unterminated tail would be added again
    // and again, one character shorter each time.
    if (end == std::string_view::npos) break;
    out.emplace_back(file.substr(0, end));
    file.remove_prefix(end + 2);
  }
  return out;
}

TEST_F(DatasetTest, EmptyJournalExportsTheHeaderAlone) {
  EXPECT_EQ(dataset_csv(db_, at(6, 12)), "\xEF\xBB\xBF" + std::string(kHeader));
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(DatasetTest, RowOfATradeWithoutReview) {
  add_profile();
  add_trade("t1", "2024-03-05T10:00:00", "2024-03-05T10:01:02.500000", 1e-05);
  add_print_at_entry();
  const std::string file = dataset_csv(db_, at(6, 12));
  ASSERT_EQ(lines(file).size(), 2u);
  // One print at the entry moment gives 1 / 5 s = 0.2 prints per second on the entry tape, and 1 /
  // 300, 1 / 60 and 1 / 62.5 in the windows pre_5m, pre and during, which thus all include that
  // moment. A single price has no volatility, range or return, so those fields stay empty.
  EXPECT_EQ(lines(file)[1],
            // trade, profile, holding seconds, trade columns, six empty review fields
            "t1,CRYPTO,crypto_futures,USDT,BTCUSDT,LONG,2024-03-05T10:00:00,"
            "2024-03-05T10:01:02.500000,62.5,10.0,250.5,251.0,1e-05,,,,,,,"
            // coverage, depth, entry tape, regime
            "частичное,,,0.2,1.0,нет данных,"
            // pre_5m, pre, during, post, post_5m
            "1,,,,0.0033333333333333335,1.0,1.0,,"
            "1,,,,0.016666666666666666,1.0,1.0,,"
            "1,,,,0.016,1.0,1.0,,"
            "0,,,,,,,,"
            "0,,,,,,,,"
            // entry mid, executions, fee, day so far, excursions, the money result
            ",,0,0.0,0,0,0.0,0.0,0.0,1e-05,USDT");

  // The export has a second result, the trade's snapshot. It must hold the same text as the layer
  // computed afresh from the same tables, in the spaced JSON form and with Cyrillic letters kept
  // as they are.
  const bj::object layers = market::feature_layer(db_, trade_row("t1"));
  EXPECT_EQ(snapshot("t1", "feature_json"), json::write(layers, json::kSpaced));
  EXPECT_NE(snapshot("t1", "feature_json").find(R"("coverage": "частичное")"), std::string::npos);
  EXPECT_EQ(snapshot("t1", "label_json"), "{}");
  EXPECT_EQ(snapshot("t1", "venue"), "CRYPTO");
  EXPECT_EQ(snapshot("t1", "feature_version"), "1");
  EXPECT_EQ(snapshot("t1", "updated_at"), "2024-03-06T12:00:00");
}

TEST_F(DatasetTest, ReviewFieldsAreQuotedWhenTheyMustBe) {
  add_trade("t1", "2024-03-05T10:00:00", "2024-03-05T10:01:00");
  db_.execute(
      "INSERT INTO reviews (trade_id, pattern, setup_quality, execution_quality, emotion, "
      "mistake, tags, updated_at) VALUES ('t1', 'Пробой', 4, 5, 'calm', 'late' || char(13, 10) "
      "|| 'entry', 'breakout, \"news\"', '2024-03-05T11:00:00')");
  const std::string file = dataset_csv(db_, at(6, 12));
  // The tags are quoted for their comma and have their own quotes doubled, the mistake is quoted
  // for the CR LF that char(13, 10) put into it, and the plain fields stay bare.
  EXPECT_NE(file.find(",1.5,Пробой,\"breakout, \"\"news\"\"\",\"late\r\nentry\",4,5,calm,"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("\r\nt1,UNKNOWN,unknown,UNKNOWN,BTCUSDT,"), std::string::npos);
  // Review columns the insert left out stand in the label as null rather than being dropped.
  EXPECT_EQ(snapshot("t1", "label_json"),
            R"({"trade_id": "t1", "pattern": "Пробой", "setup_quality": 4, )"
            R"("execution_quality": 5, "emotion": "calm", "mistake": "late\r\nentry", )"
            R"("notes": null, "tags": "breakout, \"news\"", "ai_pattern": null, )"
            R"("ai_confidence": null, "ai_comment": null, "updated_at": "2024-03-05T11:00:00"})");
  EXPECT_EQ(snapshot("t1", "venue"), "UNKNOWN");
}

TEST_F(DatasetTest, RowsFollowEntryTimeAndCountTheDaySoFar) {
  // The rows go in out of time order. Before c the day has 10 - 1 + 3 = 12.0 from three trades; b1
  // counts a alone, since b2 entered at the same moment and had not closed yet; d starts a new day
  // at 0.
  add_trade("c", "2024-03-05T12:00:00", "2024-03-05T12:01:00", 2.5);
  add_trade("a", "2024-03-05T09:00:00", "2024-03-05T09:01:00", 10);
  add_trade("b2", "2024-03-05T10:00:00", "2024-03-05T10:00:00.0004", -1);
  add_trade("b1", "2024-03-05T10:00:00", "2024-03-05T10:00:01.2345", 3);
  add_trade("d", "2024-03-06T09:00:00", "2024-03-06T09:00:00", 1);
  const std::vector<std::string> rows = lines(dataset_csv(db_, at(6, 12)));
  ASSERT_EQ(rows.size(), 6u);
  struct Expected {
    std::string_view start;  // the trade id
    std::string_view end;    // prior day pnl and trades, the excursions, the money (no currency)
  };
  // Equal entry times keep the table's order.
  constexpr Expected kRows[] = {
      {"a,", ",0,0,,,,10.0,"},    {"b2,", ",10.0,1,,,,-1.0,"}, {"b1,", ",10.0,1,,,,3.0,"},
      {"c,", ",12.0,3,,,,2.5,"}, {"d,", ",0,0,,,,1.0,"},
  };
  for (std::size_t index = 0; index < std::size(kRows); ++index) {
    SCOPED_TRACE(kRows[index].start);
    const std::string& row = rows[index + 1];
    EXPECT_TRUE(row.starts_with(kRows[index].start)) << row;
    EXPECT_TRUE(row.ends_with(kRows[index].end)) << row;
  }
  // Holding seconds rounded to three decimals (1.2345 lies just below the half in binary).
  EXPECT_NE(rows[2].find(",2024-03-05T10:00:00.0004,0.0,"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find(",2024-03-05T10:00:01.2345,1.234,"), std::string::npos) << rows[3];
}

TEST_F(DatasetTest, ExportAndSavedReviewsRefreshTheSnapshots) {
  add_trade("t1", "2024-03-05T10:00:00", "2024-03-05T10:01:00");
  add_trade("t2", "2024-03-05T11:00:00", "2024-03-05T11:01:00");
  // t1 starts with an outdated snapshot and t2 with none, so the export has to replace one and
  // insert the other.
  add_snapshot("t1", "2024-01-01T00:00:00");
  dataset_csv(db_, at(6, 12));
  EXPECT_FALSE(db_.in_transaction());
  {
    // Committed: another connection sees both snapshots.
    journal::Connection other = journal::connect(folder_ / "kavrel.sqlite3");
    auto select = other.prepare(
        "SELECT group_concat(trade_id || ' ' || venue || ' ' || updated_at, '; ') FROM "
        "(SELECT * FROM feature_snapshots ORDER BY trade_id)");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.text(0), "t1 UNKNOWN 2024-03-06T12:00:00; t2 UNKNOWN 2024-03-06T12:00:00");
  }
  EXPECT_NE(snapshot("t1", "feature_json"), "{}");

  // persist_feature_snapshot runs here inside a transaction that its caller opens and commits. It
  // touches the given trade alone: t1 moves on to 7 March while t2 keeps the time of the export.
  db_.begin();
  persist_feature_snapshot(db_, trade_row("t1"), at(7, 9));
  db_.commit();
  EXPECT_EQ(snapshot("t1", "updated_at"), "2024-03-07T09:00:00");
  EXPECT_EQ(snapshot("t2", "updated_at"), "2024-03-06T12:00:00");
  EXPECT_EQ(snapshot("t1", "feature_json"),
            json::write(market::feature_layer(db_, trade_row("t1")), json::kSpaced));
}

TEST_F(DatasetTest, FailedExportKeepsTheStoredSnapshots) {
  add_trade("t1", "2024-03-05T10:00:00", "2024-03-05T10:01:00");
  // t2 fails on its exit time. Since t1 can be read, its kept old time shows that the snapshots of
  // an export are stored together or not at all.
  add_trade("t2", "2024-03-05T11:00:00", "not a time");
  add_snapshot("t1", "2024-01-01T00:00:00");
  EXPECT_THROW(dataset_csv(db_, at(6, 12)), FormatError);
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(snapshot("t1", "updated_at"), "2024-01-01T00:00:00");
  EXPECT_EQ(snapshot("t2", "updated_at"), "(none)");
}

}  // namespace
}  // namespace kavrel::analytics
