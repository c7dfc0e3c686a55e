// The dataset export and the feature snapshot writer.
#include "analytics/dataset.h"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/json_fields.h"
#include "common/json_text.h"
#include "journal/money.h"
#include "journal/profiles.h"

namespace kavrel::analytics {
namespace {

namespace bj = boost::json;

// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of a CSV file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";

constexpr std::string_view kReviewSql = "SELECT * FROM reviews WHERE trade_id = ?1";

// The conflict clause needs a unique trade_id in feature_snapshots. Writing a trade again then
// replaces its venue, JSON texts, version and time in place instead of adding a second row.
constexpr std::string_view kUpsertSnapshotSql = R"sql(
INSERT INTO feature_snapshots (trade_id, venue, feature_json, label_json, feature_version, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT(trade_id) DO UPDATE SET
  venue = excluded.venue,
  feature_json = excluded.feature_json,
  label_json = excluded.label_json,
  feature_version = excluded.feature_version,
  updated_at = excluded.updated_at)sql";

// Text order of entry_at, and insertion order among equal times.
constexpr std::string_view kTradesSql = "SELECT * FROM trades ORDER BY entry_at, rowid";

// Where a column's value comes from.
enum class Source { Trade, Profile, Review, Layers, HoldingSeconds, Money };

// One CSV column: `name` is the header text, `key` the member looked up in the object that
// `source` selects. HoldingSeconds is a single value and ignores the key.
struct Column {
  std::string name;
  Source source;
  // The key in the source object.
  std::string key;
};

// The 76 columns in file order; the money result comes last, after the columns of older files.
std::vector<Column> dataset_columns() {
  std::vector<Column> columns;
  const auto add = [&columns](Source source, std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
      columns.push_back({std::string(name), source, std::string(name)});
    }
  };
  // The only column whose header differs from its key, so it cannot go through `add`.
  columns.push_back({"trade_id", Source::Trade, "id"});
  add(Source::Profile, {"venue", "asset_class", "currency"});
  add(Source::Trade, {"symbol", "direction", "entry_at", "exit_at"});
  add(Source::HoldingSeconds, {"holding_seconds"});
  add(Source::Trade, {"qty", "entry_price", "exit_price", "net_pnl"});
  add(Source::Review,
      {"pattern", "tags", "mistake", "setup_quality", "execution_quality", "emotion"});
  add(Source::Layers, {"coverage", "imbalance_top5", "spread_bps", "tick_rate_5s",
                       "aggressive_delta_5s", "pre_regime"});
  // Five windows by eight measures give 40 columns, window by window: pre_5m_samples to
  // pre_5m_spread_bps, then pre_samples and so on. Reordering either list moves columns in the
  // file.
  for (const std::string_view prefix : {"pre_5m", "pre", "during", "post", "post_5m"}) {
    for (const std::string_view suffix :
         {"_samples", "_volatility_bps", "_range_bps", "_return_bps", "_trade_rate", "_volume",
          "_delta", "_spread_bps"}) {
      std::string name = std::string(prefix) + std::string(suffix);
      columns.push_back({name, Source::Layers, name});
    }
  }
  add(Source::Layers, {"entry_mid_bps", "entry_quote_staleness_ms", "execution_count", "fee_bps",
                       "prior_day_pnl", "prior_day_trades", "mfe", "mae", "outcome_60s_bps"});
  add(Source::Money, {"pnl_money", "money_currency"});
  return columns;
}

// Seconds rounded to 3 decimals by a correctly rounded decimal conversion: the exact binary value
// decides (1.2345 is stored just below the half and gives 1.234), exact ties go to even.
double round_3(double seconds) {
  // The largest double has 309 digits before the point; with a sign, the point and three decimals
  // that is 314 characters, so the conversion always fits and its error code needs no check.
  std::array<char, 400> text;
  const auto written =
      std::to_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed, 3);
  double rounded = seconds;
  std::from_chars(text.data(), written.ptr, rounded);
  return rounded;
}

// Text goes out bare unless it holds a comma, a quote or a line break; then it is wrapped in
// quotes and inner quotes are doubled: a"b,c becomes "a""b,c".
void append_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Appends one field without its separator. An absent key (null pointer) and a JSON null both leave
// the field empty, so callers can pass the result of if_contains directly.
void append_value(std::string& out, const bj::value* value) {
  if (value == nullptr) return;
  switch (value->kind()) {
    case bj::kind::null:
      return;
    case bj::kind::bool_:
      out += value->get_bool() ? "True" : "False";
      return;
    case bj::kind::int64:
      out += std::to_string(value->get_int64());
      return;
    case bj::kind::uint64:
      out += std::to_string(value->get_uint64());
      return;
    case bj::kind::double_: {
      const double real = value->get_double();
      // A missing value and a non-finite one are both empty fields.
      if (std::isfinite(real)) out += json::format_double(real);
      return;
    }
    case bj::kind::string:
      append_field(out, value->get_string());
      return;
    default:
      // Arrays and objects become JSON text, which usually needs the quoting: ["a"] is written as
      // "[""a""]".
      append_field(out, json::write(*value));
      return;
  }
}

using kavrel::json::text_at;

// The trade's review row by column name, if it has one. `statement` is kReviewSql.
std::optional<bj::object> review_of(journal::Statement& statement, const bj::object& trade) {
  // The statement is reused for trade after trade, and SQLite refuses new bindings on one that has
  // been stepped and not reset.
  statement.reset();
  const bj::value* id = trade.if_contains("id");
  // A trade without an id binds null, and `trade_id = NULL` matches no row in SQL, so the result
  // is empty.
  statement.bind_json(1, id != nullptr ? *id : bj::value());
  std::optional<bj::object> review;
  if (statement.step()) review = statement.row_object();
  // Only the first row is read, so the SELECT may be unfinished here; the row has to be taken
  // before this reset gives it up.
  statement.reset();
  return review;
}

// Upserts the snapshot of already computed layers; `statement` is kUpsertSnapshotSql.
void write_snapshot(journal::Statement& upsert, const bj::object& trade, const bj::object& profile,
                    const bj::object& layers, const std::optional<bj::object>& review,
                    const std::string& updated_at) {
  const bj::value* id = trade.if_contains("id");
  const bj::value* venue = profile.if_contains("venue");
  upsert.reset();
  upsert.bind_json(1, id != nullptr ? *id : bj::value());
  upsert.bind_json(2, venue != nullptr ? *venue : bj::value());
  upsert.bind(3, json::write(layers, json::kSpaced));
  // A trade without a review stores an empty object, so label_json holds JSON text either way.
  upsert.bind(4, review ? json::write(*review, json::kSpaced) : std::string("{}"));
  upsert.bind(5, kFeatureVersion);
  upsert.bind(6, updated_at);
  upsert.run();
  upsert.reset();
}

// Rolls back the export's transaction when it ends by an exception; a transaction that the
// caller had open is left to the caller.
class ExportGuard {
 public:
  // `opened_` must be set before begin() runs: afterwards a transaction is open in any case, and
  // the guard could not tell its own from the caller's.
  explicit ExportGuard(journal::Connection& db) : db_(db), opened_(!db.in_transaction()) {
    db_.begin();
  }
  ExportGuard(const ExportGuard&) = delete;
  ExportGuard& operator=(const ExportGuard&) = delete;
  ~ExportGuard() {
    if (committed_ || !opened_) return;
    try {
      // SQLite ends a transaction by itself after some errors, and ROLLBACK would then fail, hence
      // the check. Nothing may leave this destructor, because a second exception during unwinding
      // terminates the program.
      if (db_.in_transaction()) db_.execute("ROLLBACK");
    } catch (...) {
      // Closing the connection discards what is still open.
    }
  }
  void commit() {
    db_.commit();
    // Set only after commit() returns, so a commit that throws still leads to the rollback.
    committed_ = true;
  }

 private:
  journal::Connection& db_;
  bool opened_;
  bool committed_ = false;
};

}  // namespace

// Computes the layers of one trade, reads its review and upserts the snapshot. It opens no
// transaction itself, so the write belongs to the caller's if there is one.
void persist_feature_snapshot(journal::Connection& db, const bj::object& trade,
                              Clock::time_point now) {
  market::FeatureLayer features(db);
  const bj::object layers = features.compute(trade);
  auto review_statement = db.prepare(kReviewSql);
  const std::optional<bj::object> review = review_of(review_statement, trade);
  auto upsert = db.prepare(kUpsertSnapshotSql);
  write_snapshot(upsert, trade, journal::trade_venue(db, trade), layers, review,
                 to_iso(to_local(now)));
}

// Builds the whole CSV in memory and, as a side effect, refreshes the snapshot of every exported
// trade. The text is returned only after the commit, so a failure yields neither a partial file
// nor, when the export opened the transaction, partial snapshots.
std::string dataset_csv(journal::Connection& db, Clock::time_point now) {
  // Declared first so that it is destroyed last: on an exception the statements below are gone
  // before the rollback runs.
  ExportGuard transaction(db);
  const std::string updated_at = to_iso(to_local(now));
  market::FeatureLayer features(db);
  auto review_statement = db.prepare(kReviewSql);
  auto upsert = db.prepare(kUpsertSnapshotSql);
  const journal::PointValues point_values = journal::read_point_values(db);

  const std::vector<Column> columns = dataset_columns();
  std::string out(kByteOrderMark);
  for (std::size_t index = 0; index < columns.size(); ++index) {
    if (index > 0) out += ',';
    append_field(out, columns[index].name);
  }
  out += kLineEnd;

  auto trades = db.prepare(kTradesSql);
  // The cursor stays open on trades while the loop body writes to feature_snapshots, a table this
  // SELECT does not read.
  while (trades.step()) {
    const bj::object trade = trades.row_object();
    const bj::object profile = journal::trade_venue(db, trade);
    const std::optional<bj::object> review = review_of(review_statement, trade);
    // One computation serves the row and the snapshot: nothing changes the market rows or the
    // journal's trades between the two.
    const bj::object layers = features.compute(trade);
    // Kept as a JSON value because append_value takes a pointer to one; a non-finite result passes
    // through round_3 and ends as an empty field.
    const bj::value holding =
        round_3(seconds_between(text_at(trade, "entry_at"), text_at(trade, "exit_at")));
    const auto point_value = point_values.find(std::string(text_at(trade, "symbol")));
    // A symbol with no stored point value is passed as a null pointer.
    const journal::TradeMoney money =
        journal::trade_money(trade, text_at(profile, "venue"),
                             point_value == point_values.end() ? nullptr : &point_value->second);
    const bj::object money_fields{
        {"pnl_money", money.pnl ? bj::value(*money.pnl) : bj::value(nullptr)},
        {"money_currency", money.currency ? bj::value(*money.currency) : bj::value(nullptr)},
    };
    for (std::size_t index = 0; index < columns.size(); ++index) {
      // The comma depends on the position alone, not on whether a value exists, so each row has as
      // many fields as the header.
      if (index > 0) out += ',';
      const Column& column = columns[index];
      switch (column.source) {
        case Source::Trade:
          append_value(out, trade.if_contains(column.key));
          break;
        case Source::Profile:
          append_value(out, profile.if_contains(column.key));
          break;
        case Source::Review:
          // Without a review the six review columns stay empty but keep their places.
          if (review) append_value(out, review->if_contains(column.key));
          break;
        case Source::Layers:
          append_value(out, layers.if_contains(column.key));
          break;
        case Source::HoldingSeconds:
          append_value(out, &holding);
          break;
        case Source::Money:
          append_value(out, money_fields.if_contains(column.key));
          break;
      }
    }
    out += kLineEnd;
    // Uses the same layers and review as the row just written, so the file and the stored snapshot
    // agree.
    write_snapshot(upsert, trade, profile, layers, review, updated_at);
  }
  // Ends the SELECT before the commit, since a statement still active would keep SQLite's read
  // lock beyond it.
  trades.reset();
  transaction.commit();
  return out;
}

}  // namespace kavrel::analytics
