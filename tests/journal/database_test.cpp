// Tests of the SQLite layer and the journal schema against real database files in a fresh
// temporary folder per test.
//   Schema: the tables and indexes, reconnecting, the column migrations.
//   Statements and transactions: binding, reading, errors, ownership.
//   Concurrency: the WAL journal (readers during a write, every commit in the main file), the
//   writer queue (waiting behind a long write, order, the wait limit, the turn given back however
//   a write ends).
#include "journal/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/errors.h"

namespace kavrel::journal {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Creating the object makes the folder and destroying it removes the folder with everything
// inside, so a test leaves nothing behind even when a failed ASSERT returns early.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    // Two 32-bit draws make one 64-bit tag: the shift leaves the low half zero and the XOR fills
    // it with the second draw. The cast must come before the shift, because shifting a 32-bit
    // value by 32 is undefined.
    const auto tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    path_ = fs::temp_directory_path() / ("kavrel-journal-test-" + std::to_string(tag));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The overload that takes an error_code reports a failed removal there instead of throwing. An
    // exception leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// GoogleTest builds a new fixture object for each TEST_F, so every test starts in its own empty
// folder. Connections local to a test body are destroyed before the fixture's members, hence
// before the folder is removed.
class JournalDatabaseTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  // Must stay below folder_: members are initialised in the order of declaration, and this one
  // reads folder_.path(). It is only a path; the file appears when a test opens it for creation.
  fs::path db_path_ = folder_.path() / "journal.db";
};

// The first column of every row, NULL as "NULL".
std::vector<std::string> column_texts(Connection& connection, std::string_view sql) {
  // Only column 0 is read, so a query that compares several values joins them with || into one
  // text. In SQL anything joined with NULL is NULL, which is why such queries wrap nullable
  // columns in COALESCE.
  Statement statement = connection.prepare(sql);
  std::vector<std::string> texts;
  while (statement.step()) texts.push_back(statement.text(0).value_or("NULL"));
  return texts;
}

// Meant for queries whose row and value are never missing, such as counts. A NULL comes back as
// -1, which no count can equal. A missing row fails the expectation, but EXPECT does not stop the
// function, so the read below still runs.
std::int64_t single_integer(Connection& connection, std::string_view sql) {
  Statement statement = connection.prepare(sql);
  EXPECT_TRUE(statement.step()) << sql;
  return statement.integer(0).value_or(-1);
}

// Each column as "name TYPE[ NOT NULL][ DEFAULT x][ PK]", in table order.
std::vector<std::string> column_declarations(Connection& connection, std::string_view table) {
  Statement info = connection.prepare(
      "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END"
      " || COALESCE(' DEFAULT ' || dflt_value, '') || CASE WHEN pk THEN ' PK' ELSE '' END"
      " FROM pragma_table_info(?1) ORDER BY cid");
  info.bind(1, table);
  std::vector<std::string> columns;
  while (info.step()) columns.push_back(*info.text(0));
  return columns;
}

// Runs `action` and returns the DatabaseError's message; fails the test when nothing is thrown.
std::string database_error_of(const std::function<void()>& action) {
  // Only DatabaseError is caught. Another exception type passes through to GoogleTest, which
  // reports it as a failure of the test.
  try {
    action();
  } catch (const DatabaseError& error) {
    return error.what();
  }
  // The empty text returned after this also fails a caller that searches the message for a
  // fragment, so a missing exception cannot pass as a match.
  ADD_FAILURE() << "no DatabaseError thrown";
  return {};
}

TEST_F(JournalDatabaseTest, ConnectCreatesEveryTableAndIndexOnANewFile) {
  Connection connection = connect(db_path_);

  // The columns are compared in table order, so a new column must be added here at its real
  // position. pnl_money and broker_pnl stand last in their tables, the place where ALTER TABLE ADD
  // COLUMN puts a column in an older file.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"executions",
       {"id TEXT PK", "source TEXT", "symbol TEXT", "side TEXT", "qty REAL", "price REAL",
        "executed_at TEXT", "fee REAL DEFAULT 0", "raw_json TEXT", "pnl_money REAL"}},
      {"trades",
       {"id TEXT PK", "symbol TEXT", "direction TEXT", "qty REAL", "entry_price REAL",
        "exit_price REAL", "entry_at TEXT", "exit_at TEXT", "gross_pnl REAL", "fee REAL",
        "net_pnl REAL", "source TEXT", "video_id TEXT", "video_entry_sec REAL",
        "video_exit_sec REAL", "created_at TEXT", "broker_pnl REAL"}},
      {"videos",
       {"id TEXT PK", "filename TEXT", "stored_name TEXT", "started_at TEXT", "duration REAL",
        "size INTEGER", "created_at TEXT"}},
      {"reviews",
       {"trade_id TEXT PK", "pattern TEXT", "setup_quality INTEGER", "execution_quality INTEGER",
        "emotion TEXT", "mistake TEXT", "notes TEXT", "tags TEXT", "ai_pattern TEXT",
        "ai_confidence REAL", "ai_comment TEXT", "updated_at TEXT"}},
      {"market_events",
       {"id INTEGER PK", "session_id TEXT", "symbol TEXT", "event_type TEXT",
        "exchange_time_ms INTEGER", "received_at TEXT", "payload TEXT"}},
      {"instrument_profiles",
       {"symbol TEXT PK", "venue TEXT NOT NULL", "asset_class TEXT NOT NULL",
        "currency TEXT NOT NULL", "board TEXT", "lot_size REAL DEFAULT 1", "tick_size REAL",
        "tick_value REAL", "updated_at TEXT NOT NULL"}},
      {"feature_snapshots",
       {"trade_id TEXT PK", "venue TEXT", "feature_json TEXT NOT NULL", "label_json TEXT NOT NULL",
        "feature_version INTEGER NOT NULL", "updated_at TEXT NOT NULL"}},
      {"model_runs",
       {"id TEXT PK", "created_at TEXT NOT NULL", "feature_version INTEGER NOT NULL",
        "train_count INTEGER NOT NULL", "test_count INTEGER NOT NULL", "metrics_json TEXT NOT NULL",
        "model_json TEXT NOT NULL", "status TEXT NOT NULL"}},
      {"trade_artifacts",
       {"id TEXT PK", "trade_id TEXT NOT NULL", "kind TEXT NOT NULL", "offset_sec REAL NOT NULL",
        "stored_name TEXT NOT NULL", "created_at TEXT NOT NULL"}},
      {"video_settings",
       {"video_id TEXT PK", "context_after_sec INTEGER NOT NULL DEFAULT 60",
        "monitor_layout_json TEXT"}},
      {"point_values",
       {"symbol TEXT PK", "min_step REAL", "step_price REAL", "point_value REAL", "read_at TEXT",
        "checked_at TEXT", "trader_value REAL", "trader_set_at TEXT"}},
      {"risk_settings",
       {"key TEXT PK", "value REAL", "unit TEXT", "source TEXT NOT NULL",
        "observed_at TEXT NOT NULL", "raw TEXT"}},
  };
  // The names are gathered from the same list and compared with sqlite_master as a whole, so a
  // table that is in the schema but not in the list fails too. The sort matches the query's ORDER
  // BY, which compares bytes. The filter drops SQLite's own tables, such as the sqlite_sequence
  // that AUTOINCREMENT brings.
  std::vector<std::string> expected_tables;
  for (const auto& [table, columns] : expected) {
    expected_tables.push_back(table);
    EXPECT_EQ(column_declarations(connection, table), columns) << table;
  }
  std::sort(expected_tables.begin(), expected_tables.end());
  EXPECT_EQ(column_texts(connection,
                         "SELECT name FROM sqlite_master WHERE type = 'table'"
                         " AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            expected_tables);

  // Only explicit indexes have SQL text; the ones behind PRIMARY KEY and UNIQUE do not.
  EXPECT_EQ(column_texts(connection,
                         "SELECT m.name || ' ON ' || m.tbl_name || '(' ||"
                         " (SELECT group_concat(name, ', ') FROM"
                         "  (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) || ')'"
                         " FROM sqlite_master AS m WHERE type = 'index' AND sql IS NOT NULL"
                         " ORDER BY m.name"),
            (std::vector<std::string>{"idx_artifacts_trade ON trade_artifacts(trade_id)",
                                      "idx_executions_source_time ON executions(source, executed_at)",
                                      "idx_executions_symbol_time ON executions(symbol, "
                                      "executed_at)",
                                      "idx_market_symbol_time ON market_events(symbol, "
                                      "exchange_time_ms)",
                                      "idx_trades_entry_at ON trades(entry_at)"}));
  // market_events ids are AUTOINCREMENT: never reused after a delete.
  EXPECT_EQ(single_integer(connection,
                           "SELECT count(*) FROM sqlite_master WHERE name = 'market_events'"
                           " AND sql LIKE '%AUTOINCREMENT%'"),
            1);
  EXPECT_EQ(column_texts(connection, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Whatever connect() does to set up the schema must be finished when it returns; an open
  // transaction here would hold up the caller's first BEGIN.
  EXPECT_FALSE(connection.in_transaction());
}

TEST_F(JournalDatabaseTest, ReconnectingChangesNeitherSchemaNorRows) {
  // COALESCE keeps the automatic indexes in the dump: their sql is NULL and would turn the whole
  // line into NULL, hiding their names from the comparison.
  constexpr std::string_view kSchemaDump =
      "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || COALESCE(sql, '-')"
      " FROM sqlite_master ORDER BY name";
  std::vector<std::string> first_schema;
  {
    // The inner block closes this connection before the next connect(), so the second one works
    // from what is in the file.
    Connection connection = connect(db_path_);
    connection.execute(
        "INSERT INTO video_settings (video_id, monitor_layout_json) VALUES ('v1', '{}')");
    first_schema = column_texts(connection, kSchemaDump);
  }
  Connection connection = connect(db_path_);
  EXPECT_EQ(column_texts(connection, kSchemaDump), first_schema);
  // The expected text is three values run together: 'v1', the column default 60 that the INSERT
  // left out, and the layout '{}'. A second connect() that rebuilt the table or reset its values
  // would change it.
  EXPECT_EQ(column_texts(connection,
                         "SELECT video_id || context_after_sec || monitor_layout_json"
                         " FROM video_settings"),
            std::vector<std::string>{"v160{}"});
}

TEST_F(JournalDatabaseTest, ConnectAddsTheMonitorLayoutColumnToAnOldDatabase) {
  {
    // Connection::open() is used instead of connect() because it creates the file without the
    // journal's tables, which leaves room for an older layout.
    Connection old = Connection::open(db_path_, OpenMode::ReadWriteCreate);
    old.execute(
        "CREATE TABLE video_settings (video_id TEXT PRIMARY KEY,"
        " context_after_sec INTEGER NOT NULL DEFAULT 60);"
        "INSERT INTO video_settings VALUES ('v1', 30), ('v2', 90);");
  }
  for (int round = 0; round < 2; ++round) {  // the second connect finds the column in place
    Connection connection = connect(db_path_);
    EXPECT_EQ(column_declarations(connection, "video_settings"),
              (std::vector<std::string>{"video_id TEXT PK",
                                        "context_after_sec INTEGER NOT NULL DEFAULT 60",
                                        "monitor_layout_json TEXT"}));
    // The added column is NULL in rows that were there before, shown as 'null', while 30 and 90
    // must survive; a table recreated with its default would show 60 or no rows.
    EXPECT_EQ(column_texts(connection,
                           "SELECT video_id || ':' || context_after_sec || ':' ||"
                           " COALESCE(monitor_layout_json, 'null') FROM video_settings"
                           " ORDER BY video_id"),
              (std::vector<std::string>{"v1:30:null", "v2:90:null"}));
  }
}

TEST_F(JournalDatabaseTest, ConnectAddsTheBrokerResultColumnsToAnOldDatabase) {
  {
    Connection old = Connection::open(db_path_, OpenMode::ReadWriteCreate);
    // Both tables lack their newest column, pnl_money in executions and broker_pnl in trades, so
    // one connect() has to bring two tables up to date.
    old.execute(
        "CREATE TABLE executions (id TEXT PRIMARY KEY, source TEXT, symbol TEXT, side TEXT, qty REAL,"
        " price REAL, executed_at TEXT, fee REAL DEFAULT 0, raw_json TEXT);"
        "CREATE TABLE trades (id TEXT PRIMARY KEY, symbol TEXT, direction TEXT, qty REAL,"
        " entry_price REAL, exit_price REAL, entry_at TEXT, exit_at TEXT, gross_pnl REAL, fee REAL,"
        " net_pnl REAL, source TEXT, video_id TEXT, video_entry_sec REAL, video_exit_sec REAL,"
        " created_at TEXT);"
        "INSERT INTO executions (id, symbol) VALUES ('e1', 'SBER');"
        "INSERT INTO trades (id, symbol, net_pnl) VALUES ('t1', 'SBER', 12.5);");
  }
  for (int round = 0; round < 2; ++round) {
    Connection connection = connect(db_path_);
    // The old row must read NULL, not 0, in the new column: nothing was recorded for it, and zero
    // would look like a real result. The second round checks that a connect() which finds the
    // column already there neither fails nor changes the row.
    EXPECT_EQ(column_texts(connection, "SELECT id || ':' || symbol || ':' || COALESCE(pnl_money, 'null')"
                                       " FROM executions"),
              (std::vector<std::string>{"e1:SBER:null"}));
    EXPECT_EQ(column_texts(connection, "SELECT id || ':' || net_pnl || ':' || COALESCE(broker_pnl, 'null')"
                                       " FROM trades"),
              (std::vector<std::string>{"t1:12.5:null"}));
  }
}

TEST_F(JournalDatabaseTest, InsertOrIgnoreLeavesAnExistingExecutionUntouched) {
  Connection connection = connect(db_path_);
  Statement insert = connection.prepare(
      "INSERT OR IGNORE INTO executions (id, symbol, qty, price) VALUES (:id, :symbol, :qty, "
      ":price)");
  // All four parameters are bound on every call because reset() also clears the bindings, as
  // BindStoresEachValueAsTheMatchingSqlType shows. The count from run() is kept before the reset
  // that readies the statement for the next call.
  const auto insert_execution = [&](std::string_view symbol, double qty) {
    insert.bind(":id", "e1");
    insert.bind(":symbol", symbol);
    insert.bind(":qty", qty);
    insert.bind(":price", 101.5);
    const std::size_t changed = insert.run();
    insert.reset();
    return changed;
  };
  EXPECT_EQ(insert_execution("SBER", 10.0), 1u);
  EXPECT_EQ(insert_execution("GAZP", 99.0), 0u);
  // The count describes the latest INSERT, the ignored one, and not the earlier one that stored a
  // row.
  EXPECT_EQ(connection.changes(), 0);

  Statement select = connection.prepare("SELECT id, symbol, qty, price, fee FROM executions");
  ASSERT_TRUE(select.step());
  // The row still holds SBER and 10.0 from the first insert. fee was never given: its default is
  // 0, and the REAL column turns that into 0.0, which matters because Boost.JSON does not treat an
  // integer and a double as equal.
  EXPECT_EQ(select.row_object(),
            (json::object{
                {"id", "e1"}, {"symbol", "SBER"}, {"qty", 10.0}, {"price", 101.5}, {"fee", 0.0}}));
  EXPECT_FALSE(select.step());
}

TEST_F(JournalDatabaseTest, ArtifactUpsertKeepsOneRowPerTradeAndKind) {
  Connection connection = connect(db_path_);
  // ON CONFLICT(trade_id, kind) needs a unique index over just these two columns, otherwise SQLite
  // refuses to prepare the statement. The update leaves id and created_at alone, so a replaced
  // artifact keeps its first identity.
  Statement upsert = connection.prepare(
      "INSERT INTO trade_artifacts (id, trade_id, kind, offset_sec, stored_name, created_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, '2024-05-01T10:00:00')"
      " ON CONFLICT(trade_id, kind) DO UPDATE SET offset_sec = excluded.offset_sec,"
      " stored_name = excluded.stored_name");
  const auto save = [&](std::string_view id, std::string_view kind, double offset) {
    upsert.bind(1, id);
    upsert.bind(2, "t1");
    upsert.bind(3, kind);
    upsert.bind(4, offset);
    // This temporary string is gone before run() reads the parameter, so the stored name comes out
    // right only if the statement keeps the text itself.
    upsert.bind(5, std::string(id) + ".png");
    // An insert and an update through the conflict clause both count as one changed row, so this
    // number cannot tell them apart; the final query does.
    EXPECT_EQ(upsert.run(), 1u);
    upsert.reset();
  };
  save("a1", "entry", 1.0);
  save("a2", "entry", 2.5);
  save("a3", "exit", 9.0);
  // The second save meets the 'entry' row of the first: it keeps id a1 but takes offset 2.5 and
  // a2.png. 'exit' is another kind and gets a row of its own.
  EXPECT_EQ(column_texts(connection,
                         "SELECT id || ' ' || kind || ' ' || offset_sec || ' ' || stored_name"
                         " FROM trade_artifacts ORDER BY kind"),
            (std::vector<std::string>{"a1 entry 2.5 a2.png", "a3 exit 9.0 a3.png"}));
}

TEST_F(JournalDatabaseTest, TransactionKeepsOnlyCommittedWork) {
  struct Case {
    const char* name;
    TransactionKind kind;
    std::function<void(Transaction&)> finish;
    std::int64_t rows_kept;
  };
  // "left open" and "thrown out of" never call commit() or rollback(), so they depend on the
  // Transaction's destructor to undo the insert, once at the normal end of the scope and once
  // while an exception unwinds it.
  const std::vector<Case> cases = {
      {"left open", TransactionKind::Deferred, [](Transaction&) {}, 0},
      {"rolled back", TransactionKind::Immediate, [](Transaction& t) { t.rollback(); }, 0},
      {"committed", TransactionKind::Deferred, [](Transaction& t) { t.commit(); }, 1},
      {"committed immediate", TransactionKind::Immediate, [](Transaction& t) { t.commit(); }, 1},
      {"thrown out of", TransactionKind::Deferred,
       [](Transaction&) { throw std::runtime_error("abandoned"); }, 0},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A new folder per case, because each one inserts the same id 'v1' and counts the rows. It is
    // declared before the connections so that they close before the folder is removed.
    TempFolder folder;
    const fs::path path = folder.path() / "journal.db";
    Connection connection = connect(path);
    try {
      Transaction transaction(connection, test_case.kind);
      // True for a deferred transaction as well: BEGIN takes the connection out of autocommit at
      // once, even though no lock is held until the first statement.
      EXPECT_TRUE(connection.in_transaction());
      connection.execute("INSERT INTO videos (id) VALUES ('v1')");
      test_case.finish(transaction);
    } catch (const std::runtime_error&) {
    }
    // Checked after the try block, where the transaction object is already gone, so this sees what
    // its destructor left behind.
    EXPECT_FALSE(connection.in_transaction());
    // Read through another connection: committed means in the file, not only in this session.
    Connection reader = Connection::open(path, OpenMode::ReadOnly);
    EXPECT_EQ(single_integer(reader, "SELECT count(*) FROM videos"), test_case.rows_kept);
  }
}

TEST_F(JournalDatabaseTest, TransactionRefusesNestingAndReuse) {
  Connection connection = connect(db_path_);
  Transaction outer(connection);
  // SQLite does not nest BEGIN. The failed attempt must leave the outer transaction untouched,
  // which the successful commit right after it proves.
  EXPECT_THROW(Transaction inner(connection), DatabaseError);
  outer.commit();
  // After a commit the object is spent: neither a second commit nor a rollback may pass silently,
  // since there is no transaction left for it to act on.
  EXPECT_THROW(outer.commit(), DatabaseError);
  EXPECT_THROW(outer.rollback(), DatabaseError);
}

TEST_F(JournalDatabaseTest, RowsReadByNameAndPositionWithTheirStoredTypes) {
  Connection connection = connect(db_path_);
  // Names out of alphabetical order, to see that row_object() keeps the SELECT's order; the
  // integer is beyond a double's exact range, to see that it never passes through one.
  Statement select = connection.prepare(
      "SELECT 9007199254740993 AS zeta, 2.5 AS alpha, 'цена' AS mid, NULL AS empty,"
      " x'00ff' AS bytes, 7 AS zeta");
  EXPECT_THROW(select.integer(0), DatabaseError);  // before the first step
  ASSERT_TRUE(select.step());

  const json::object row = select.row_object();
  std::vector<std::string> keys;
  for (const auto& entry : row) keys.emplace_back(entry.key());
  // Six columns give five keys, since both columns named zeta share one. The value checked next
  // shows that the first of them wins, not the later 7.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "empty", "bytes"}));
  // The number is 2^53 + 1. Passed through a double it would be rounded to 9007199254740992 and
  // fail here.
  EXPECT_EQ(row.at("zeta"), json::value(std::int64_t{9007199254740993}));
  EXPECT_TRUE(row.at("zeta").is_int64());
  EXPECT_TRUE(row.at("alpha").is_double());
  EXPECT_EQ(row.at("mid"), json::value("цена"));
  EXPECT_TRUE(row.at("empty").is_null());
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. A blob must arrive with both bytes, zero and 0xff, unchanged.
  EXPECT_EQ(row.at("bytes").as_string(), json::string(std::string_view("\0\xff", 2)));

  EXPECT_EQ(select.column_index("zeta"), 0);  // the first of the two
  EXPECT_EQ(select.integer("zeta"), 9007199254740993);
  EXPECT_EQ(select.real("alpha"), 2.5);
  EXPECT_EQ(select.text("mid"), "цена");
  EXPECT_EQ(select.text(2), "цена");
  EXPECT_TRUE(select.is_null("empty"));
  EXPECT_EQ(select.text("empty"), std::nullopt);
  // A NULL read as a number is an empty optional, so callers can tell it from a stored 0.
  EXPECT_EQ(select.integer(3), std::nullopt);
  EXPECT_EQ(select.text("bytes")->size(), 2u);
  // The second zeta can be reached only by position, because a lookup by name stops at the first.
  EXPECT_EQ(select.integer(5), 7);
  EXPECT_THROW(select.column_index("missing"), DatabaseError);
  // The six columns have positions 0 to 5, so 6 is the first one out of range. An exception is
  // required here since SQLite itself would just hand back a NULL value.
  EXPECT_THROW(select.value(6), DatabaseError);
  EXPECT_FALSE(select.step());
  EXPECT_THROW(select.value(0), DatabaseError);  // after the last row
}

TEST_F(JournalDatabaseTest, BindStoresEachValueAsTheMatchingSqlType) {
  Connection connection = connect(db_path_);
  // :v appears twice but is one parameter with index 1, so binding by 1 or by ":v" fills both
  // places. typeof shows the storage class and quote the value as an SQL literal, which tells a
  // text '5' from an integer 5.
  Statement probe = connection.prepare("SELECT typeof(:v) || ' ' || quote(:v)");
  struct Case {
    const char* name;
    std::function<void(Statement&)> bind;
    const char* stored;
  };
  // Some cases mark a border. The int64 value 2^40 would not fit in 32 bits. A default string_view
  // has a null pointer, which SQLite's text binding takes as NULL, yet it must be stored as an
  // empty text. The JSON uint 2^62 is unsigned but still fits a signed 64-bit integer, so it is
  // accepted.
  const std::vector<Case> cases = {
      {"nullptr", [](Statement& s) { s.bind(1, nullptr); }, "null NULL"},
      {"nullopt", [](Statement& s) { s.bind(":v", std::nullopt); }, "null NULL"},
      {"int64", [](Statement& s) { s.bind(1, std::int64_t{1} << 40); }, "integer 1099511627776"},
      {"int", [](Statement& s) { s.bind(":v", -42); }, "integer -42"},
      {"double", [](Statement& s) { s.bind(1, 0.25); }, "real 0.25"},
      {"bool", [](Statement& s) { s.bind(1, true); }, "integer 1"},
      {"C string", [](Statement& s) { s.bind(1, "abc"); }, "text 'abc'"},
      {"empty view", [](Statement& s) { s.bind(1, std::string_view()); }, "text ''"},
      {"std::string", [](Statement& s) { s.bind(":v", std::string("x'y")); }, "text 'x''y'"},
      {"empty optional", [](Statement& s) { s.bind(1, std::optional<double>()); }, "null NULL"},
      {"optional", [](Statement& s) { s.bind(":v", std::optional<int>(5)); }, "integer 5"},
      {"json null", [](Statement& s) { s.bind_json(1, nullptr); }, "null NULL"},
      {"json bool", [](Statement& s) { s.bind_json(":v", false); }, "integer 0"},
      {"json int", [](Statement& s) { s.bind_json(1, -7); }, "integer -7"},
      {"json uint", [](Statement& s) { s.bind_json(1, std::uint64_t{1} << 62); },
       "integer 4611686018427387904"},
      {"json double", [](Statement& s) { s.bind_json(1, 1.5); }, "real 1.5"},
      {"json string", [](Statement& s) { s.bind_json(1, "день"); }, "text 'день'"},
      {"reset clears",
       [](Statement& s) {
         // The value 1 is bound and then dropped, so the step must see NULL. SQLite's own reset
         // keeps the bindings, hence reset() has to clear them as well.
         s.bind(1, 1);
         s.reset();
       },
       "null NULL"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    test_case.bind(probe);
    ASSERT_TRUE(probe.step());
    EXPECT_EQ(probe.text(0), test_case.stored);
    probe.reset();
  }
}

TEST_F(JournalDatabaseTest, BindRejectsWhatTheStatementCannotTake) {
  Connection connection = connect(db_path_);
  Statement probe = connection.prepare("SELECT :v");
  // JSON arrays and objects have no matching SQL type, and the largest uint64,
  // 18446744073709551615, is above the int64 limit of 9223372036854775807. SQLite counts the
  // prefix as part of a parameter's name, so "v" does not find ":v". The statement has one
  // parameter, which makes index 2 out of range.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"json array",
       [&] {
         probe.bind_json(1, json::array{1, 2});
       }},
      {"json object",
       [&] {
         probe.bind_json(1, json::object{{"a", 1}});
       }},
      {"json uint above int64",
       [&] { probe.bind_json(1, std::numeric_limits<std::uint64_t>::max()); }},
      {"unknown name", [&] { probe.bind(":other", 1); }},
      {"name without prefix", [&] { probe.bind("v", 1); }},
      {"index out of range", [&] { probe.bind(2, 1); }},
  };
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(action(), DatabaseError);
  }
  // 25 is SQLITE_RANGE, so the message must carry SQLite's own code for a bad parameter index.
  EXPECT_NE(database_error_of([&] { probe.bind(2, 1); }).find("SQLite code 25"), std::string::npos);
}

TEST_F(JournalDatabaseTest, StatementErrorsCarrySqliteTextAndCode) {
  Connection connection = connect(db_path_);
  // This row is what the repeated insert of 'e1' below collides with.
  connection.execute("INSERT INTO executions (id) VALUES ('e1')");
  struct Case {
    const char* sql;
    std::vector<std::string> fragments;
  };
  // The codes are SQLite's extended ones, which add a detail number times 256 to the base code 19
  // for a constraint: 19 + 6 * 256 = 1555 for a primary key and 19 + 5 * 256 = 1299 for NOT NULL.
  // With the base code alone the two could not be told apart.
  const std::vector<Case> cases = {
      {"SELEC 1", {"syntax error", "SQLite code 1", "SELEC 1"}},
      {"SELECT nope FROM trades", {"no such column: nope"}},
      {"INSERT INTO executions (id) VALUES ('e1')",
       {"UNIQUE constraint failed: executions.id", "SQLite code 1555"}},
      {"INSERT INTO instrument_profiles (symbol) VALUES ('SBER')",
       {"NOT NULL constraint failed: instrument_profiles.venue", "SQLite code 1299"}},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.sql);
    // Each SQL text goes through both routes, prepare() with run() and execute(), and both must
    // report the same fragments. The failing inserts store nothing, so the second route meets the
    // same state as the first.
    for (const std::string& message :
         {database_error_of([&] { connection.prepare(test_case.sql).run(); }),
          database_error_of([&] { connection.execute(test_case.sql); })}) {
      for (const std::string& fragment : test_case.fragments) {
        EXPECT_NE(message.find(fragment), std::string::npos) << message;
      }
    }
  }
  // SQLite reports success for a text without any statement and hands back a null one, so
  // prepare() has to raise this error itself.
  EXPECT_THROW(connection.prepare("  -- only a comment"), DatabaseError);
}

TEST_F(JournalDatabaseTest, OpenFailuresThrowDatabaseError) {
  // The temporary stream is destroyed at the end of this line, so the text is flushed and the file
  // closed before a connection tries to open it.
  std::ofstream(folder_.path() / "notes.txt") << "this is not a database file, only some text\n";
  {
    Connection created = Connection::open(db_path_, OpenMode::ReadWriteCreate);
    created.execute("CREATE TABLE t (x)");
  }
  const fs::path missing_folder = folder_.path() / "absent" / "journal.db";
  // The cases fail at different moments. A missing folder or a missing read-only file fails on
  // opening, while the read-only write opens normally and fails only when the INSERT runs. SQLite
  // checks the file header no earlier than the first access, so the text file is used with
  // connect(), which works with the file, rather than with a bare open().
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"missing folder", [&] { Connection::open(missing_folder, OpenMode::ReadWriteCreate); }},
      {"missing folder via connect", [&] { connect(missing_folder); }},
      {"missing file read-only",
       [&] { Connection::open(folder_.path() / "none.db", OpenMode::ReadOnly); }},
      {"not a database", [&] { connect(folder_.path() / "notes.txt"); }},
      {"write on read-only",
       [&] { Connection::open(db_path_, OpenMode::ReadOnly).execute("INSERT INTO t VALUES (1)"); }},
  };
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(action(), DatabaseError);
  }
  // Neither open() nor connect() may create the missing folder on the way to failing.
  EXPECT_FALSE(fs::exists(missing_folder.parent_path()));
  // 14 is SQLITE_CANTOPEN. The first case is run again here to read its message.
  EXPECT_NE(database_error_of(cases.front().second).find("SQLite code 14"), std::string::npos);
}

TEST_F(JournalDatabaseTest, ConnectionOwnershipSurvivesMovesAndCloses) {
  Connection first = connect(db_path_);
  Connection second = std::move(first);
  // Reading the moved-from object is intended: it must know that it no longer owns the connection,
  // or both objects would close the same handle.
  EXPECT_FALSE(first.is_open());
  second.execute("INSERT INTO market_events (symbol) VALUES ('SBER'), ('GAZP')");
  EXPECT_EQ(second.changes(), 2);
  // The file is new and ids count from 1, so the two rows inserted by one statement get 1 and 2,
  // and the last is reported.
  EXPECT_EQ(second.last_insert_rowid(), 2);

  // A statement may outlive the connection it came from; close() leaves it to be finalised.
  Statement survivor = second.prepare("SELECT count(*) FROM market_events");
  second.close();
  // Closing twice must do nothing the second time. Other calls on a closed connection throw, as
  // the next lines check.
  second.close();
  EXPECT_FALSE(second.is_open());
  EXPECT_THROW(second.prepare("SELECT 1"), DatabaseError);
  EXPECT_THROW(second.changes(), DatabaseError);

  Connection reopened = connect(db_path_);
  // The count comes through a new connection while the surviving statement still exists, so that
  // statement must not keep the file from being opened and read.
  EXPECT_EQ(single_integer(reopened, "SELECT count(*) FROM market_events"), 2);
}

// ---- Concurrency ----

using std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t video_count(Connection& connection) {
  return single_integer(connection, "SELECT count(*) FROM videos");
}

TEST_F(JournalDatabaseTest, TheJournalIsInWalModeAndStaysThere) {
  {
    // As an older program left it: a rollback journal.
    Connection old = Connection::open(db_path_, OpenMode::ReadWriteCreate);
    // execute() runs every statement in the text, so the table is created under the rollback
    // journal and the file on disk is really in the old mode.
    old.execute("PRAGMA journal_mode=DELETE; CREATE TABLE note (x)");
  }
  Connection journal = connect(db_path_);
  EXPECT_EQ(column_texts(journal, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // A connection that asks for another mode while others are open neither fails nor takes the
  // file out of WAL, which would make every reader wait for writers again.
  Connection other = connect(db_path_);
  EXPECT_NO_THROW(other.execute("PRAGMA journal_mode=PERSIST"));
  other.execute("INSERT INTO videos (id) VALUES ('v1')");
  other.close();
  journal.close();
  // WAL mode is recorded in the file itself. With both earlier connections closed and this one
  // opened without connect(), the answer can come only from the file.
  Connection again = Connection::open(db_path_, OpenMode::ReadOnly);
  EXPECT_EQ(column_texts(again, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(video_count(again), 1);
}

TEST_F(JournalDatabaseTest, EveryCommitIsInTheMainFileAlone) {
  // What a sync program copying the storage folder sees: the main file without its -wal.
  Connection writer = connect(db_path_);
  Connection reader = connect(db_path_);  // keeps the journal open, as the running program does
  // Each copy needs a new name, because copy_file throws when the target exists. Without a -wal
  // beside it, the copy shows only what has reached the main file, so a commit still waiting in
  // the log would be missing from the count.
  const auto copy_main_file = [&](const std::string& name) {
    const fs::path copy = folder_.path() / name;
    fs::copy_file(db_path_, copy);
    Connection copied = Connection::open(copy, OpenMode::ReadOnly);
    return video_count(copied);
  };
  {
    Transaction transaction(writer, TransactionKind::Immediate);
    // 300 rows with 200 characters each make about 60,000 bytes, so the commit covers many pages
    // and a copy holding only part of them would show.
    for (int index = 0; index < 300; ++index) {
      writer.execute("INSERT INTO videos (id, filename) VALUES ('t" + std::to_string(index) +
                     "', '" + std::string(200, 'f') + "')");
    }
    transaction.commit();
  }
  EXPECT_EQ(copy_main_file("after-transaction.db"), 300);
  // A statement outside a Transaction commits by itself and must reach the main file just the
  // same, not only the commits made through Transaction.
  writer.execute("INSERT INTO videos (id) VALUES ('autocommit')");
  EXPECT_EQ(copy_main_file("after-autocommit.db"), 301);
  EXPECT_EQ(video_count(reader), 301);
}

TEST_F(JournalDatabaseTest, ReadersGoOnWhileAWriteIsOpen) {
  // The temporary connection closes at the end of this line, so the row is committed before the
  // long write starts.
  connect(db_path_).execute("INSERT INTO videos (id) VALUES ('committed')");
  Connection writer = connect(db_path_);
  // A tiny cache makes the large transaction spill to the file before its commit, the moment a
  // rollback journal locks every reader out.
  writer.execute("PRAGMA cache_size=2");
  Transaction transaction(writer, TransactionKind::Immediate);
  for (int index = 0; index < 2000; ++index) {
    writer.execute("INSERT INTO videos (id, filename) VALUES ('w" + std::to_string(index) + "', '" +
                   std::string(300, 'x') + "')");
  }
  struct Case {
    const char* name;
    std::function<Connection()> open;
  };
  // connect() is tried as well as a plain read-only open because it also looks after the schema;
  // on a file already up to date, that must not need the write lock.
  const Case cases[] = {
      {"journal connection", [&] { return connect(db_path_); }},
      {"read-only connection", [&] { return Connection::open(db_path_, OpenMode::ReadOnly); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = steady_clock::now();
    // On another thread, as a request would read; the open write stays on this one.
    auto read = std::async(std::launch::async, [&] {
      Connection reader = c.open();
      Transaction read_transaction(reader);
      const std::int64_t count = video_count(reader);
      read_transaction.commit();
      return count;
    });
    // get() waits for the reader and rethrows its exception here, so a refused read fails the
    // test. The 2000 uncommitted rows must not show, which leaves one.
    EXPECT_EQ(read.get(), 1) << "the reader sees the last commit, not the open write";
    // The limit tells a reader that went straight through from one that got its answer only after
    // waiting for a lock.
    EXPECT_LT(steady_clock::now() - started, 2s);
  }
  // The commit comes after both readers have finished; any earlier and they could count 2001 rows.
  transaction.commit();
}

TEST_F(JournalDatabaseTest, AWriterWaitsItsTurnBehindAWriteLongerThanTheBusyTimeout) {
  // Creates the schema beforehand, so neither of the two competing connections has to build it
  // while the other is writing.
  connect(db_path_).close();
  // Set once the first thread holds the write lock and has inserted its row. Waiting for it
  // ensures that the second writer asks while the lock is taken, whatever the scheduling.
  std::promise<void> holding;
  std::jthread long_write([&] {
    Connection first = connect(db_path_);
    Transaction transaction(first, TransactionKind::Immediate);
    first.execute("INSERT INTO videos (id) VALUES ('first')");
    holding.set_value();
    // The lock is held one second longer than SQLite's own busy wait. A second writer that relied
    // on that wait alone would get a busy error, so it has to be held back by the writer queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyTimeoutMs) + 1s);
    transaction.commit();
  });
  holding.get_future().wait();
  Connection second = connect(db_path_);
  {
    Transaction transaction(second, TransactionKind::Immediate);
    second.execute("INSERT INTO videos (id) VALUES ('second')");
    transaction.commit();
  }
  long_write.join();
  // Rowids rise with each insert into this table, so the order shows that the second write came
  // after the first, and both are present.
  EXPECT_EQ(column_texts(second, "SELECT id FROM videos ORDER BY rowid"),
            (std::vector<std::string>{"first", "second"}));
}

TEST_F(JournalDatabaseTest, WritersTakeTheirTurnsInTheOrderTheyAsked) {
  // Declared before the connections and threads that use it, so it is destroyed after them.
  WriterQueue writers;
  Connection holder = connect(db_path_, writers);
  Transaction holding(holder, TransactionKind::Immediate);
  holder.execute("INSERT INTO videos (id) VALUES ('holder')");
  std::vector<std::jthread> queued;
  for (const char* id : {"asked-first", "asked-second", "asked-third"}) {
    const std::size_t before = writers.waiting();
    // id is captured by value because the loop variable changes while the thread may still be
    // starting. The rest is captured by reference and outlives the thread.
    queued.emplace_back([&, id] {
      Connection writer = connect(db_path_, writers);
      writer.execute("INSERT INTO videos (id) VALUES ('" + std::string(id) + "')");
    });
    // The next thread starts only after this one is seen in the queue, which fixes the order of
    // asking. The writer holding the turn is not counted, so the number goes from 0 to 1, 2 and 3.
    // The five-second limit keeps a writer that never queues from hanging the test.
    ASSERT_TRUE(std::invoke([&] {
      const auto until = steady_clock::now() + 5s;
      while (writers.waiting() == before && steady_clock::now() < until) std::this_thread::yield();
      return writers.waiting() == before + 1;
    }));
  }
  holding.commit();
  for (auto& writer : queued) writer.join();
  // All three were waiting when the holder committed, so the rowids show the order in which the
  // queue let them through.
  EXPECT_EQ(column_texts(holder, "SELECT id FROM videos ORDER BY rowid"),
            (std::vector<std::string>{"holder", "asked-first", "asked-second", "asked-third"}));
}

TEST_F(JournalDatabaseTest, AWriteWhoseTurnDoesNotComeInTimeFailsAndLeavesTheQueue) {
  // A short limit keeps the test quick and stays below the busy timeout, so the time measured
  // later shows which of the two ended the wait.
  WriterQueue writers(300ms);
  Connection holder = connect(db_path_, writers);
  // Held in an optional so that the transaction object can be destroyed before the end of the
  // test, ahead of the last write.
  std::optional<Transaction> holding(std::in_place, holder, TransactionKind::Immediate);
  holder.execute("INSERT INTO videos (id) VALUES ('holder')");

  // Opened while another connection holds the turn, so connect() itself must not need one on a
  // finished schema.
  Connection late = connect(db_path_, writers);
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  // One case asks for its turn in the Transaction's constructor, the other in a lone statement
  // that commits by itself. Both use the same connection, so the first failure must leave it fit
  // for the second.
  const Case cases[] = {
      {"transaction", [&] { Transaction transaction(late, TransactionKind::Immediate); }},
      {"autocommit statement", [&] { late.execute("INSERT INTO videos (id) VALUES ('late')"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = steady_clock::now();
    try {
      c.write();
      ADD_FAILURE() << "the write started although another held the turn";
    } catch (const Refusal&) {
      ADD_FAILURE() << "a write that cannot start is a failure, not a refusal";
    } catch (const DatabaseError& error) {
      EXPECT_NE(std::string(error.what()).find("cannot start a write to the journal"),
                std::string::npos)
          << error.what();
    }
    const auto waited = steady_clock::now() - started;
    // The wait must use up the full 300 ms, so the writer did queue, and end before the busy
    // timeout, so it was the queue's limit that stopped it and not SQLite's.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, std::chrono::milliseconds(kBusyTimeoutMs));
    // A write that never got its turn must not leave a half-begun transaction on the connection.
    EXPECT_FALSE(late.in_transaction());
  }
  EXPECT_EQ(writers.waiting(), 0u);
  holding->commit();
  holding.reset();
  // The late writers left the queue: had one stayed, the next write would wait for it and fail.
  late.execute("INSERT INTO videos (id) VALUES ('next')");
  // 'late' is missing, so the timed-out statement was not carried out afterwards when the turn
  // came free.
  EXPECT_EQ(column_texts(late, "SELECT id FROM videos ORDER BY rowid"),
            (std::vector<std::string>{"holder", "next"}));
}

TEST_F(JournalDatabaseTest, TheTurnGoesBackHoweverAWriteEnds) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> write;
  };
  // The order matters: "failing autocommit statement" inserts 'a' again and fails on the primary
  // key only because the first case committed it. Between them the cases cover ends through
  // Transaction, through begin() and commit(), through a failed statement and through close().
  const Case cases[] = {
      {"committed",
       [](Connection& c) {
         Transaction transaction(c, TransactionKind::Immediate);
         c.execute("INSERT INTO videos (id) VALUES ('a')");
         transaction.commit();
       }},
      {"rolled back",
       [](Connection& c) {
         Transaction transaction(c, TransactionKind::Immediate);
         c.execute("INSERT INTO videos (id) VALUES ('b')");
         transaction.rollback();
       }},
      {"left by an exception",
       [](Connection& c) {
         Transaction transaction(c, TransactionKind::Immediate);
         c.execute("INSERT INTO videos (id) VALUES ('c')");
         throw std::runtime_error("import failed half-way");
       }},
      {"deferred transaction that wrote",
       [](Connection& c) {
         // A deferred transaction does not ask to write when it begins, so its turn can be taken
         // only at the INSERT and still has to be given back at the commit.
         Transaction transaction(c);
         c.execute("INSERT INTO videos (id) VALUES ('d')");
         transaction.commit();
       }},
      {"begin and commit of the connection",
       [](Connection& c) {
         c.begin();
         c.execute("INSERT INTO videos (id) VALUES ('e')");
         c.commit();
       }},
      {"failing autocommit statement",
       [](Connection& c) { c.execute("INSERT INTO videos (id) VALUES ('a')"); }},
      {"closed in the middle",
       [](Connection& c) {
         c.begin();
         // The statement is still alive when the connection is closed under it. The open insert
         // must be undone all the same and the turn released, without waiting for the statement to
         // go.
         Statement insert = c.prepare("INSERT INTO videos (id) VALUES ('f')");
         insert.run();
         c.close();
       }},
  };
  // Shared by all the cases, so a turn kept by one shows up as a failed write after 300 ms in the
  // next step.
  WriterQueue writers(300ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection stays open: its write has ended, so the turn must be back already.
    Connection connection = connect(db_path_, writers);
    // Two of the cases throw on purpose. Exceptions from the others are swallowed here as well,
    // which the list of ids at the end makes up for: a commit that failed would be missing from
    // it.
    try {
      c.write(connection);
    } catch (const std::exception&) {
    }
    Connection next = connect(db_path_, writers);
    // No row has this id, so the table stays as it is, but a DELETE is still a write and has to
    // get a turn.
    EXPECT_NO_THROW(next.execute("DELETE FROM videos WHERE id = 'probe'"));
  }
  Connection reader = Connection::open(db_path_, OpenMode::ReadOnly);
  // Only the committed writes remain. 'b' was rolled back, 'c' was left by an exception and 'f'
  // was open when its connection closed.
  EXPECT_EQ(column_texts(reader, "SELECT id FROM videos ORDER BY id"),
            (std::vector<std::string>{"a", "d", "e"}));
}

TEST_F(JournalDatabaseTest, ReadsNeverEnterTheWriterQueue) {
  connect(db_path_).execute("INSERT INTO videos (id) VALUES ('committed')");
  // Everything in this test runs on one thread, so the turn cannot come free during a read. A read
  // that did enter the queue would fail after 300 ms instead of merely being slow.
  WriterQueue writers(300ms);
  Connection holder = connect(db_path_, writers);
  Transaction holding(holder, TransactionKind::Immediate);
  holder.execute("INSERT INTO videos (id) VALUES ('open')");
  // A journal connection of the same queue: opening it, a read transaction and plain reads,
  // also the pragmas a reader uses, all go on while the turn is held.
  Connection reader = connect(db_path_, writers);
  Transaction read(reader);
  // The count is 1 and not 2, because the holder's row is not committed yet.
  EXPECT_EQ(video_count(reader), 1);
  EXPECT_EQ(column_texts(reader, "PRAGMA quick_check"), std::vector<std::string>{"ok"});
  reader.execute("PRAGMA cache_size=-2000");
  read.commit();
  EXPECT_EQ(writers.waiting(), 0u);
  holding.commit();
}

}  // namespace
}  // namespace kavrel::journal
