#include "journal/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/errors.h"
#include "journal/schema.h"

namespace kavrel::journal {
namespace {

// The numeric result code, primary or extended; with the message it names the exact cause
// (1555 is a primary-key conflict, where the primary code 19 says only "constraint failed").
std::string code_name(int code) { return "SQLite code " + std::to_string(code); }

// SQLite's message for `rc`: the connection's own message when it belongs to this failure (it
// names the table, column or constraint), else the generic text of the code.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view context) {
  const bool own_message = db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff);
  std::string message(context);
  message += ": ";
  message += own_message ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  message += " (";
  message += code_name(own_message ? sqlite3_extended_errcode(db) : rc);
  message += ")";
  throw DatabaseError(message);
}

// SQL quoted for a message; a long script (the schema, say) is cut so that the log stays readable.
std::string quoted(std::string_view sql) {
  constexpr std::size_t kMaxShown = 200;
  std::size_t shown = std::min(sql.size(), kMaxShown);
  // Never cut inside a UTF-8 sequence.
  while (shown < sql.size() && shown > 0 &&
         (static_cast<unsigned char>(sql[shown]) & 0xC0) == 0x80) {
    --shown;
  }
  std::string text = "`";
  text += sql.substr(0, shown);
  text += shown < sql.size() ? "...`" : "`";
  return text;
}

// A journal connection may read its journal mode but never change it away from WAL: a rollback
// mode would make readers wait for writers again, and the change itself fails with "database is
// locked" while other connections are open. Such a PRAGMA is quietly ignored (SQLITE_IGNORE turns
// it into a statement that does nothing).
int keep_wal_mode(void*, int action, const char* name, const char* argument, const char*,
                  const char*) {
  if (action == SQLITE_PRAGMA && name != nullptr && sqlite3_stricmp(name, "journal_mode") == 0 &&
      argument != nullptr && sqlite3_stricmp(argument, "wal") != 0) {
    return SQLITE_IGNORE;
  }
  return SQLITE_OK;
}

// The journal mode as the file has it, read without a statement of ours, so that it takes no
// writer turn (SQLite counts PRAGMA journal_mode as a statement that may write).
std::string journal_mode_of(sqlite3* db) {
  std::string mode;
  char* message = nullptr;
  const int rc = sqlite3_exec(
      db, "PRAGMA journal_mode",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &mode, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) fail(db, rc, "cannot read the journal mode");
  return mode;
}

}  // namespace

// ---- WriterQueue ----

void WriterQueue::enter() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool turn =
      changed_.wait_for(lock, wait_limit_, [&] { return !held_ && waiting_.front() == ticket; });
  if (!turn) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    // The writer behind this one may be first now.
    changed_.notify_all();
    throw DatabaseError(
        "cannot start a write to the journal: another write kept it for more than " +
        std::to_string(wait_limit_.count()) + " ms");
  }
  waiting_.pop_front();
  held_ = true;
}

void WriterQueue::leave() noexcept {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

std::size_t WriterQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

WriterQueue& WriterQueue::shared() {
  static WriterQueue queue;
  return queue;
}

namespace detail {

// A connection's place in the writer queue. Shared by the connection and its statements, and used
// on the connection's thread only.
struct WriteTurn {
  WriterQueue* queue = nullptr;
  bool held = false;
  // A WriterTurnHold keeps the turn past the end of each write.
  bool pinned = false;

  // Before `stmt` runs: a statement that may write waits for the turn. BEGIN IMMEDIATE counts as
  // one, plain BEGIN, COMMIT, ROLLBACK and reads do not.
  void before(sqlite3_stmt* stmt) {
    if (held || sqlite3_stmt_readonly(stmt) != 0) return;
    queue->enter();
    held = true;
  }

  // After a statement, a rollback or a close: the turn goes back once no write transaction is open
  // on `db` (the commit's checkpoint has run by then).
  void settle(sqlite3* db) noexcept {
    if (held && !pinned && (db == nullptr || sqlite3_txn_state(db, nullptr) != SQLITE_TXN_WRITE)) {
      held = false;
      queue->leave();
    }
  }
};

}  // namespace detail

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& path, OpenMode mode,
                            WriterQueue& writers) {
  // Before the library's first use: without memory statistics its allocations take no global
  // lock, which connections on many threads would otherwise queue on.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (mode == OpenMode::ReadOnly) flags = SQLITE_OPEN_READONLY;
  if (mode == OpenMode::ReadOnlyBulk) flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  const std::u8string name = path.u8string();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, flags, nullptr);
  // Even a failed open usually allocates a handle; own it first so it is closed on every path.
  Connection connection(db);
  const std::string context = "cannot open database " + path.string();
  if (rc != SQLITE_OK) fail(db, rc, context);
  sqlite3_extended_result_codes(db, 1);
  if (const int timeout_rc = sqlite3_busy_timeout(db, kBusyTimeoutMs); timeout_rc != SQLITE_OK) {
    fail(db, timeout_rc, context);
  }
  if (mode == OpenMode::ReadWriteCreate) {
    connection.turn_ = std::make_shared<detail::WriteTurn>();
    connection.turn_->queue = &writers;
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), turn_(std::move(other.turn_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    turn_ = std::move(other.turn_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (db_ == nullptr) return;
  sqlite3* db = std::exchange(db_, nullptr);
  if (turn_ && turn_->held) {
    // A write left open would otherwise hold SQLite's write lock until the last statement of the
    // connection is finalized, long after the turn went to the next writer.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(db, stmt)) {
      sqlite3_reset(stmt);
    }
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!turn_->pinned) turn_->settle(nullptr);
  }
  // close_v2 defers the real close until the last statement is finalized, so the order in which
  // a connection and its statements die does not matter.
  sqlite3_close_v2(db);
}

void Connection::settle_turn() noexcept {
  if (turn_ && db_ != nullptr) turn_->settle(db_);
}

sqlite3* Connection::checked() const {
  if (db_ == nullptr) throw DatabaseError("database connection is closed");
  return db_;
}

void Connection::execute(std::string_view sql) {
  sqlite3* db = checked();
  // Statement by statement, as sqlite3_exec would, so that each one that writes takes its turn.
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next != nullptr && next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &stmt, &tail);
    Statement statement(stmt, turn_);
    if (rc != SQLITE_OK) fail(db, rc, "cannot execute " + quoted(sql));
    next = tail;
    // White space or a comment between statements compiles to nothing.
    if (stmt == nullptr) continue;
    while (statement.step()) {
    }
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3* db = checked();
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement statement(stmt, turn_);
  if (rc != SQLITE_OK) fail(db, rc, "cannot prepare " + quoted(sql));
  // Blank text or only a comment compiles to no statement at all.
  if (stmt == nullptr) throw DatabaseError("cannot prepare " + quoted(sql) + ": no statement");
  return statement;
}

int Connection::changes() const { return sqlite3_changes(checked()); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(checked()); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(checked()) == 0; }

void Connection::begin() {
  // IMMEDIATE takes the write lock at once: a transaction that reads before it writes could
  // otherwise meet another writer and fail at once instead of waiting for the busy time-out.
  if (!in_transaction()) execute("BEGIN IMMEDIATE");
}

void Connection::commit() {
  if (in_transaction()) execute("COMMIT");
}

// ---- Statement ----

namespace {

// Finalizes a statement; a write it left unfinished (an autocommit statement stopped between
// rows) ends first, and with it the connection's turn.
void finalize(sqlite3_stmt* stmt, detail::WriteTurn* turn) noexcept {
  if (stmt == nullptr) return;
  if (turn != nullptr && turn->held) {
    sqlite3* db = sqlite3_db_handle(stmt);
    sqlite3_reset(stmt);
    turn->settle(db);
  }
  sqlite3_finalize(stmt);
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      turn_(std::move(other.turn_)),
      has_row_(std::exchange(other.has_row_, false)),
      column_indexes_(std::move(other.column_indexes_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finalize(stmt_, turn_.get());
    stmt_ = std::exchange(other.stmt_, nullptr);
    turn_ = std::move(other.turn_);
    has_row_ = std::exchange(other.has_row_, false);
    column_indexes_ = std::move(other.column_indexes_);
  }
  return *this;
}

Statement::~Statement() { finalize(stmt_, turn_.get()); }

void Statement::check_bind(int rc, int index) const {
  if (rc != SQLITE_OK) {
    fail(sqlite3_db_handle(stmt_), rc,
         "cannot bind parameter " + std::to_string(index) + " of " + quoted(sqlite3_sql(stmt_)));
  }
}

void Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
}

void Statement::bind(int index, std::nullopt_t) { bind(index, nullptr); }

void Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value), index);
}

void Statement::bind(int index, int value) {
  check_bind(sqlite3_bind_int(stmt_, index, value), index);
}

void Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value), index);
}

void Statement::bind(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty view from a default string_view has one.
  const char* data = value.data() != nullptr ? value.data() : "";
  check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
             index);
}

void Statement::bind_json(int index, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      bind(index, nullptr);
      return;
    case boost::json::kind::bool_:
      bind(index, value.get_bool());
      return;
    case boost::json::kind::int64:
      bind(index, value.get_int64());
      return;
    case boost::json::kind::uint64:
      if (value.get_uint64() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw DatabaseError("cannot bind parameter " + std::to_string(index) +
                            ": integer above the 64-bit signed range");
      }
      bind(index, static_cast<std::int64_t>(value.get_uint64()));
      return;
    case boost::json::kind::double_:
      bind(index, value.get_double());
      return;
    case boost::json::kind::string:
      bind(index, std::string_view(value.get_string()));
      return;
    case boost::json::kind::array:
    case boost::json::kind::object:
      break;
  }
  throw DatabaseError("cannot bind parameter " + std::to_string(index) +
                      ": a JSON array or object is not an SQL value");
}

void Statement::bind_json(std::string_view name, const boost::json::value& value) {
  bind_json(parameter_index(name), value);
}

int Statement::parameter_index(std::string_view name) const {
  const std::string key(name);
  const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) {
    throw DatabaseError("no parameter " + key + " in " + quoted(sqlite3_sql(stmt_)));
  }
  return index;
}

bool Statement::step() {
  if (turn_) turn_->before(stmt_);
  const int rc = sqlite3_step(stmt_);
  has_row_ = rc == SQLITE_ROW;
  sqlite3* db = sqlite3_db_handle(stmt_);
  if (turn_ && !has_row_) turn_->settle(db);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return has_row_;
  fail(db, rc, "cannot run " + quoted(sqlite3_sql(stmt_)));
}

void Statement::reset() {
  // reset() repeats the error of a failed step; that error was already thrown by step().
  sqlite3_reset(stmt_);
  if (turn_) turn_->settle(sqlite3_db_handle(stmt_));
  sqlite3_clear_bindings(stmt_);
  has_row_ = false;
  column_indexes_.clear();
  column_names_.clear();
}

std::size_t Statement::run() {
  sqlite3* db = sqlite3_db_handle(stmt_);
  // sqlite3_changes() keeps the count of the last INSERT, UPDATE or DELETE, so a statement of any
  // other kind would report a stale number; the total tells whether this one changed anything.
  const sqlite3_int64 total_before = sqlite3_total_changes64(db);
  while (step()) {
  }
  if (sqlite3_total_changes64(db) == total_before) return 0;
  return static_cast<std::size_t>(sqlite3_changes64(db));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  if (index < 0 || index >= column_count()) {
    throw DatabaseError("no column " + std::to_string(index) + " in " + quoted(sqlite3_sql(stmt_)));
  }
  const char* name = sqlite3_column_name(stmt_, index);
  if (name == nullptr) throw DatabaseError("out of memory reading a column name");
  return name;
}

int Statement::column_index(std::string_view name) const {
  if (column_indexes_.empty()) {
    // Backwards, so that the first of two equal names overwrites the later one.
    for (int index = column_count() - 1; index >= 0; --index) {
      column_indexes_[column_name(index)] = index;
    }
  }
  const auto found = column_indexes_.find(name);
  if (found == column_indexes_.end()) {
    throw DatabaseError("no column named " + std::string(name) + " in " +
                        quoted(sqlite3_sql(stmt_)));
  }
  return found->second;
}

void Statement::check_column(int index) const {
  if (!has_row_) {
    throw DatabaseError("no current row in " + quoted(sqlite3_sql(stmt_)));
  }
  if (index < 0 || index >= sqlite3_data_count(stmt_)) {
    throw DatabaseError("no column " + std::to_string(index) + " in " + quoted(sqlite3_sql(stmt_)));
  }
}

bool Statement::is_null(int index) const {
  check_column(index);
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::optional<std::string> Statement::text(int index) const {
  if (is_null(index)) return std::nullopt;
  // Text first, then its length: that order keeps the pointer valid.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return std::string();
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<double> Statement::real(int index) const {
  if (is_null(index)) return std::nullopt;
  return sqlite3_column_double(stmt_, index);
}

std::optional<std::int64_t> Statement::integer(int index) const {
  if (is_null(index)) return std::nullopt;
  return sqlite3_column_int64(stmt_, index);
}

boost::json::value Statement::value(int index) const {
  check_column(index);
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      const int size = sqlite3_column_bytes(stmt_, index);
      return boost::json::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
      const int size = sqlite3_column_bytes(stmt_, index);
      return boost::json::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
    }
    default:
      return nullptr;
  }
}

boost::json::object Statement::row_object() const {
  const int count = column_count();
  if (column_names_.size() != static_cast<std::size_t>(count)) {
    column_names_.clear();
    for (int index = 0; index < count; ++index) column_names_.push_back(column_name(index));
  }
  boost::json::object row;
  row.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    // emplace keeps the first of two equal names, as column_index() does.
    row.emplace(column_names_[static_cast<std::size_t>(index)], value(index));
  }
  return row;
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection, TransactionKind kind) : connection_(connection) {
  connection_.execute(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (ended_) return;
  sqlite3* db = connection_.handle();
  // Some errors (a full disk, for one) already rolled the transaction back on their own.
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  connection_.settle_turn();
}

void Transaction::commit() {
  if (ended_) throw DatabaseError("cannot commit: the transaction has already ended");
  connection_.commit();
  ended_ = true;
}

void Transaction::rollback() {
  if (ended_) throw DatabaseError("cannot roll back: the transaction has already ended");
  connection_.execute("ROLLBACK");
  ended_ = true;
}

// ---- WriterTurnHold ----

WriterTurnHold::WriterTurnHold(Connection& connection)
    : connection_(connection), turn_(connection.turn_) {
  if (!turn_ || connection.db_ == nullptr) {
    throw DatabaseError("cannot hold the writer turn of a read-only or closed connection");
  }
  if (turn_->pinned) throw DatabaseError("the writer turn of this connection is held already");
  if (!turn_->held) {
    turn_->queue->enter();
    turn_->held = true;
  }
  turn_->pinned = true;
}

WriterTurnHold::~WriterTurnHold() {
  turn_->pinned = false;
  // A write the hold spanned and left open keeps the turn until it ends.
  turn_->settle(connection_.db_);
}

// ---- connect ----

Connection connect(const std::filesystem::path& db_path, WriterQueue& writers) {
  Connection connection = Connection::open(db_path, OpenMode::ReadWriteCreate, writers);
  sqlite3* db = connection.handle();
  // The mode is kept in the file: only a new file, or one an older program left with a rollback
  // journal, needs the change (a write, in its turn).
  if (sqlite3_stricmp(journal_mode_of(db).c_str(), "wal") != 0) {
    connection.execute("PRAGMA journal_mode=WAL");
  }
  sqlite3_set_authorizer(db, keep_wal_mode, nullptr);
  // SQLite's own hook runs a passive checkpoint after each commit that leaves a frame in the WAL:
  // it copies the commit into the main file without waiting for readers, and it runs inside the
  // COMMIT, so within the writer's turn and never beside another writer's checkpoint.
  sqlite3_wal_autocheckpoint(db, 1);
  // A large import leaves a large WAL behind; when the next write starts it over, the file is cut
  // back to this size.
  connection.execute("PRAGMA journal_size_limit=16777216");
  apply_schema(connection);
  return connection;
}

void backup_database(Connection& source, Connection& destination) {
  sqlite3* to = destination.checked();
  detail::WriteTurn* turn = destination.turn_.get();
  if (turn != nullptr && !turn->held) {
    turn->queue->enter();
    turn->held = true;
  }
  // Whatever happens below, the turn goes back at the end (no transaction is left open).
  struct GiveBack {
    detail::WriteTurn* turn;
    ~GiveBack() {
      if (turn != nullptr) turn->settle(nullptr);
    }
  } give_back{turn};

  sqlite3_backup* backup = sqlite3_backup_init(to, "main", source.checked(), "main");
  if (backup == nullptr) {
    throw DatabaseError(std::string("cannot start the online backup: ") + sqlite3_errmsg(to));
  }
  // All pages in one step, under one read transaction of the source: a consistent copy, which a
  // write by another connection between steps would make start over.
  const int stepped = sqlite3_backup_step(backup, -1);
  // finish() leaves the error of the whole backup on the destination connection.
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
    throw DatabaseError(std::string("cannot copy the database: ") + sqlite3_errmsg(to) + " (" +
                        sqlite3_errstr(stepped != SQLITE_DONE ? stepped : finished) + ")");
  }
  // The backup commits past the commit hook, so its checkpoint is asked for here.
  if (sqlite3_stricmp(journal_mode_of(to).c_str(), "wal") == 0) {
    sqlite3_wal_checkpoint_v2(to, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

std::optional<std::string> quick_check_damage(const std::filesystem::path& path) {
  const auto is_damage = [](int rc) {
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
  };
  Connection connection = Connection::open(path, OpenMode::ReadOnly);
  sqlite3* db = connection.handle();
  sqlite3_stmt* stmt = nullptr;
  // Ten findings at most: enough to describe the damage, bounded however much there is.
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(10)", -1, &stmt, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
  std::string findings;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      if (!findings.empty()) findings += "; ";
      findings += text != nullptr ? text : "";
    }
  }
  if (rc != SQLITE_DONE) {
    const std::string message = std::string(sqlite3_errmsg(db)) + " (" + code_name(rc) + ")";
    if (is_damage(rc)) return message;
    throw DatabaseError("cannot check the database " + path.string() + ": " + message);
  }
  if (findings == "ok") return std::nullopt;
  return findings.empty() ? std::string("the quick check found no rows") : findings;
}

}  // namespace kavrel::journal
