#include "journal/schema.h"

#include <optional>
#include <string>
#include <string_view>

namespace kavrel::journal {
namespace {

// Tables refer to each other by id without foreign keys; keeping those references consistent is
// the job of the code that writes the rows.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS executions (
  id TEXT PRIMARY KEY,
  source TEXT,
  symbol TEXT,
  side TEXT,
  qty REAL,
  price REAL,
  executed_at TEXT,
  fee REAL DEFAULT 0,
  raw_json TEXT,
  pnl_money REAL
);
CREATE INDEX IF NOT EXISTS idx_executions_symbol_time ON executions(symbol, executed_at);
CREATE INDEX IF NOT EXISTS idx_executions_source_time ON executions(source, executed_at);
CREATE TABLE IF NOT EXISTS trades (
  id TEXT PRIMARY KEY,
  symbol TEXT,
  direction TEXT,
  qty REAL,
  entry_price REAL,
  exit_price REAL,
  entry_at TEXT,
  exit_at TEXT,
  gross_pnl REAL,
  fee REAL,
  net_pnl REAL,
  source TEXT,
  video_id TEXT,
  video_entry_sec REAL,
  video_exit_sec REAL,
  created_at TEXT,
  broker_pnl REAL
);
CREATE INDEX IF NOT EXISTS idx_trades_entry_at ON trades(entry_at);
CREATE TABLE IF NOT EXISTS videos (
  id TEXT PRIMARY KEY,
  filename TEXT,
  stored_name TEXT,
  started_at TEXT,
  duration REAL,
  size INTEGER,
  created_at TEXT
);
CREATE TABLE IF NOT EXISTS reviews (
  trade_id TEXT PRIMARY KEY,
  pattern TEXT,
  setup_quality INTEGER,
  execution_quality INTEGER,
  emotion TEXT,
  mistake TEXT,
  notes TEXT,
  tags TEXT,
  ai_pattern TEXT,
  ai_confidence REAL,
  ai_comment TEXT,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS market_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT,
  symbol TEXT,
  event_type TEXT,
  exchange_time_ms INTEGER,
  received_at TEXT,
  payload TEXT
);
CREATE INDEX IF NOT EXISTS idx_market_symbol_time ON market_events(symbol, exchange_time_ms);
CREATE TABLE IF NOT EXISTS instrument_profiles (
  symbol TEXT PRIMARY KEY,
  venue TEXT NOT NULL,
  asset_class TEXT NOT NULL,
  currency TEXT NOT NULL,
  board TEXT,
  lot_size REAL DEFAULT 1,
  tick_size REAL,
  tick_value REAL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS feature_snapshots (
  trade_id TEXT PRIMARY KEY,
  venue TEXT,
  feature_json TEXT NOT NULL,
  label_json TEXT NOT NULL,
  feature_version INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS model_runs (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  feature_version INTEGER NOT NULL,
  train_count INTEGER NOT NULL,
  test_count INTEGER NOT NULL,
  metrics_json TEXT NOT NULL,
  model_json TEXT NOT NULL,
  status TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trade_artifacts (
  id TEXT PRIMARY KEY,
  trade_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  offset_sec REAL NOT NULL,
  stored_name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(trade_id, kind)
);
CREATE INDEX IF NOT EXISTS idx_artifacts_trade ON trade_artifacts(trade_id);
CREATE TABLE IF NOT EXISTS video_settings (
  video_id TEXT PRIMARY KEY,
  context_after_sec INTEGER NOT NULL DEFAULT 60,
  monitor_layout_json TEXT
);
CREATE TABLE IF NOT EXISTS point_values (
  symbol TEXT PRIMARY KEY,
  min_step REAL,
  step_price REAL,
  point_value REAL,
  read_at TEXT,
  checked_at TEXT,
  trader_value REAL,
  trader_set_at TEXT
);
CREATE TABLE IF NOT EXISTS risk_settings (
  key TEXT PRIMARY KEY,
  value REAL,
  unit TEXT,
  source TEXT NOT NULL,
  observed_at TEXT NOT NULL,
  raw TEXT
);
)sql";

// The file's schema level (PRAGMA user_version): raised with every change of kSchema or of the
// migrations below, so that opening a journal that is up to date only reads. Opening must not
// write, or every reader would queue behind the writers.
constexpr int kSchemaVersion = 1;

int schema_version(Connection& connection) {
  Statement version = connection.prepare("PRAGMA user_version");
  return version.step() ? static_cast<int>(version.integer(0).value_or(0)) : 0;
}

bool has_column(Connection& connection, std::string_view table, std::string_view column) {
  Statement info = connection.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  info.bind(1, table);
  info.bind(2, column);
  return info.step();
}

}  // namespace

void apply_schema(Connection& connection) {
  if (schema_version(connection) >= kSchemaVersion) return;
  std::optional<Transaction> transaction;
  if (!connection.in_transaction()) transaction.emplace(connection, TransactionKind::Immediate);
  connection.execute(kSchema);
  // CREATE TABLE IF NOT EXISTS leaves a video_settings from before the monitor layout as it was.
  if (!has_column(connection, "video_settings", "monitor_layout_json")) {
    connection.execute("ALTER TABLE video_settings ADD COLUMN monitor_layout_json TEXT");
  }
  // Columns added since: the broker's own money result of a fill, and its sum over a trade.
  if (!has_column(connection, "executions", "pnl_money")) {
    connection.execute("ALTER TABLE executions ADD COLUMN pnl_money REAL");
  }
  if (!has_column(connection, "trades", "broker_pnl")) {
    connection.execute("ALTER TABLE trades ADD COLUMN broker_pnl REAL");
  }
  connection.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  if (transaction) transaction->commit();
}

}  // namespace kavrel::journal
