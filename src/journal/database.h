// A thin RAII layer over the SQLite C API: a connection, its prepared statements and a
// transaction guard, all reporting SQLite errors as DatabaseError; the queue in which the
// program's writers take turns; and connect(), which opens the journal database in WAL mode with
// its schema in place.
//
// Threads: a Connection and the Statements prepared on it belong to one thread at a time. The
// library's own serialised mode keeps a misuse from corrupting memory, but these classes keep
// per-call state (the last error, changes(), the column cache) that other threads would race on.
// The WriterQueue is shared by all threads.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace kavrel::journal {

class Statement;

enum class OpenMode {
  // Opens for reading and writing, creating the file when it does not exist.
  ReadWriteCreate,
  // Opens an existing file for reading only; writes fail with DatabaseError.
  ReadOnly,
  // ReadOnly for bulk reads on one thread: the connection skips SQLite's own per-call locking, so
  // it must never be used from two threads.
  ReadOnlyBulk,
};

// Busy time-out set on every connection: how long a statement waits for another connection's
// lock before it fails with SQLITE_BUSY. Within the program writers meet in the WriterQueue
// instead; this covers other processes (a second instance, a tool opening the file).
inline constexpr int kBusyTimeoutMs = 5000;

// How long a write waits for its turn behind the program's other writers before it fails.
inline constexpr std::chrono::milliseconds kWriterWaitLimit{30'000};

// The program's writers of the journal, one at a time and in the order they asked. SQLite lets one
// write transaction run per file; without the queue a writer that meets another's lock waits only
// the busy time-out and then fails with "database is locked", however short its own write is.
// Readers never enter it: in WAL mode they read the last commit while a write goes on.
//
// A Connection enters by itself when it is about to write (BEGIN IMMEDIATE, or the first
// statement that may change the database) and leaves as soon as its write transaction has ended,
// by commit, rollback or close; backup_database() takes the destination's turn for its copy.
// Thread-safe; the turn is not re-entrant, so a thread that holds it must not start a write on a
// second connection of the same queue (it would wait for itself until the wait limit).
class WriterQueue {
 public:
  explicit WriterQueue(std::chrono::milliseconds wait_limit = kWriterWaitLimit)
      : wait_limit_(wait_limit) {}
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;

  // Waits until every writer that asked earlier has left, then holds the turn. Throws
  // DatabaseError (a failure, not a refusal) when the turn has not come within the wait limit;
  // the caller is then out of the queue.
  void enter();
  // Gives the turn to the next writer. Only the holder calls it.
  void leave() noexcept;

  // Writers waiting for the turn now (not counting the holder).
  std::size_t waiting() const;
  std::chrono::milliseconds wait_limit() const { return wait_limit_; }

  // The queue of the program's journal, which every connection uses unless it is given another.
  static WriterQueue& shared();

 private:
  const std::chrono::milliseconds wait_limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;      // guarded by mutex_
  std::deque<std::uint64_t> waiting_;  // tickets in the order asked; guarded by mutex_
  bool held_ = false;                  // guarded by mutex_
};

namespace detail {
struct WriteTurn;
}

// An open database connection. Move-only; a moved-from Connection is closed.
class Connection {
 public:
  // Opens the file at `path` with the busy time-out and extended result codes enabled. Writes on
  // a ReadWriteCreate connection take their turn in `writers`. Throws DatabaseError when the file
  // cannot be opened (missing folder, missing file for ReadOnly, not a database, ...).
  static Connection open(const std::filesystem::path& path, OpenMode mode,
                         WriterQueue& writers = WriterQueue::shared());

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more ';'-separated statements, discarding any rows they produce. Statements
  // before a failing one stay applied. Throws DatabaseError (also when a write's turn does not
  // come within the queue's wait limit).
  void execute(std::string_view sql);

  // Compiles the first statement of `sql`; text after it is ignored. Throws DatabaseError for
  // a syntax error, an unknown table or column, or empty text.
  Statement prepare(std::string_view sql);

  // Rows changed by the most recently completed INSERT, UPDATE or DELETE on this connection.
  int changes() const;

  // Rowid of the most recent successful INSERT on this connection; 0 when there was none.
  std::int64_t last_insert_rowid() const;

  // True between BEGIN and the COMMIT or ROLLBACK that ends the transaction.
  bool in_transaction() const;

  // Opens a transaction unless one is open already, so that the writes that follow commit together.
  void begin();
  // Commits the open transaction; does nothing when none is open, because a step that the caller
  // composed (video linking, say) may have committed it already. Throws DatabaseError.
  void commit();

  // Closes the connection, rolling back a transaction that is still open and giving back the
  // writer turn. Idempotent. Statements still alive keep the underlying handle until they are
  // destroyed, but must not be stepped any more.
  void close() noexcept;

  bool is_open() const { return db_ != nullptr; }

  // The raw handle for what this layer does not cover (online backup, for one); null when closed.
  // It stays owned by this Connection.
  sqlite3* handle() const { return db_; }

 private:
  friend class Transaction;
  friend class WriterTurnHold;
  friend void backup_database(Connection& source, Connection& destination);
  explicit Connection(sqlite3* db) : db_(db) {}
  // Throws DatabaseError unless the connection is open.
  sqlite3* checked() const;
  // Gives back the writer turn once no write transaction is open any more.
  void settle_turn() noexcept;

  sqlite3* db_ = nullptr;
  // The connection's place in the writer queue, shared with its statements; null when read-only.
  std::shared_ptr<detail::WriteTurn> turn_;
};

// A prepared statement. Move-only. Parameter indexes are 1-based as in SQL (`?1`); column indexes
// are 0-based. Getters need a current row: call them only after step() returned true.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding. Text is copied, so the argument may die before step(). An empty text binds '' (not
  // NULL). Throws DatabaseError for an index out of range or, by name, for a name the statement
  // does not have; names carry their prefix (":name").
  void bind(int index, std::nullptr_t);
  void bind(int index, std::nullopt_t);
  void bind(int index, std::int64_t value);
  void bind(int index, int value);
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  // Exactly bool, so that a pointer never turns into 1 silently; binds the integer 0 or 1.
  template <std::same_as<bool> Bool>
  void bind(int index, Bool value) {
    bind(index, value ? 1 : 0);
  }
  // NULL when empty, else the value.
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind(index, nullptr);
    }
  }
  template <typename T>
  void bind(std::string_view name, T&& value) {
    bind(parameter_index(name), std::forward<T>(value));
  }

  // Binds a JSON scalar as the matching SQL value: null → NULL, bool → 0/1, integer → INTEGER,
  // double → REAL, string → TEXT. Throws DatabaseError for an array or an object, and for an
  // unsigned integer above the int64 range, which the database cannot store as given.
  void bind_json(int index, const boost::json::value& value);
  void bind_json(std::string_view name, const boost::json::value& value);

  // 1-based index of a named parameter. Throws DatabaseError for an unknown name.
  int parameter_index(std::string_view name) const;

  // Advances to the next row: true when a row is available, false when the statement is done.
  // A statement that may write first waits for the connection's writer turn. Throws
  // DatabaseError; the message carries SQLite's text and the extended result code.
  bool step();

  // Rewinds the statement and clears every binding to NULL, ready for the next round of a loop.
  void reset();

  // Steps to completion and returns the rows this statement changed (0 for statements that
  // change no rows, such as SELECT or DDL). Throws DatabaseError.
  std::size_t run();

  int column_count() const;
  // The column's name as the SELECT gives it (the alias when there is one).
  std::string column_name(int index) const;
  // Index of the first column with this name. Throws DatabaseError for an unknown name.
  int column_index(std::string_view name) const;

  // Column values of the current row. NULL gives nothing (or true from is_null); other values
  // follow SQLite's own conversions (a REAL read as integer() is truncated, TEXT read as real() is
  // parsed as a number prefix). Throws DatabaseError when there is no current row, for an index
  // out of range or an unknown name.
  bool is_null(int index) const;
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::optional<std::string> text(int index) const;
  std::optional<std::string> text(std::string_view name) const { return text(column_index(name)); }
  std::optional<double> real(int index) const;
  std::optional<double> real(std::string_view name) const { return real(column_index(name)); }
  std::optional<std::int64_t> integer(int index) const;
  std::optional<std::int64_t> integer(std::string_view name) const {
    return integer(column_index(name));
  }

  // The value by its stored type: NULL → null, INTEGER → int64, REAL → double, TEXT → string,
  // BLOB → string of its bytes.
  boost::json::value value(int index) const;
  boost::json::value value(std::string_view name) const { return value(column_index(name)); }

  // The current row as column name → value() in the SELECT's column order. When two columns share
  // a name the first one is kept.
  boost::json::object row_object() const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::WriteTurn> turn)
      : stmt_(stmt), turn_(std::move(turn)) {}
  // Throws DatabaseError unless there is a current row and `index` is one of its columns.
  void check_column(int index) const;
  void check_bind(int rc, int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::WriteTurn> turn_;
  bool has_row_ = false;
  // Column name → index, filled on the first lookup by name after each reset(): a schema change
  // can re-prepare the statement with other columns at the next step.
  mutable std::map<std::string, int, std::less<>> column_indexes_;
  // Column names for row_object(), kept from its first call after each reset() for the same reason.
  mutable std::vector<std::string> column_names_;
};

enum class TransactionKind {
  // BEGIN: takes the write lock at the first write.
  Deferred,
  // BEGIN IMMEDIATE: takes the write lock at once, so a read-then-write cannot fail half-way on
  // another connection's lock.
  Immediate,
};

// Begins a transaction on construction and, on destruction, rolls back whatever transaction is
// still open on the connection unless commit() succeeded.
// Neither copyable nor movable; lives in one scope on the connection's thread.
class Transaction {
 public:
  // Throws DatabaseError when BEGIN fails (for one, when a transaction is already open).
  explicit Transaction(Connection& connection, TransactionKind kind = TransactionKind::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when neither commit() nor rollback() succeeded. Never throws.
  ~Transaction();

  // Commits what is open on the connection (nothing when a composed step committed already).
  // Throws DatabaseError when COMMIT fails; the transaction then stays open and the destructor
  // rolls it back. Calling it after the transaction ended throws as well.
  void commit();
  // Rolls back now. Throws DatabaseError when it fails or the transaction already ended.
  void rollback();

 private:
  Connection& connection_;
  bool ended_ = false;
};

// Holds a connection's writer turn for its own lifetime, so that none of the program's other
// writers comes in between the steps it spans (keeping a copy of the journal, then replacing it).
// Writes on the connection inside it use the turn held; it goes back when the hold ends. Throws
// DatabaseError as WriterQueue::enter() does, or when the connection is read-only. Neither copyable
// nor movable; lives in one scope on the connection's thread.
class WriterTurnHold {
 public:
  explicit WriterTurnHold(Connection& connection);
  WriterTurnHold(const WriterTurnHold&) = delete;
  WriterTurnHold& operator=(const WriterTurnHold&) = delete;
  ~WriterTurnHold();

 private:
  Connection& connection_;
  std::shared_ptr<detail::WriteTurn> turn_;
};

// Opens the journal database at `db_path` (creating the file when absent), applies the schema and
// its migration, and returns the connection in autocommit mode; the caller commits what it wants
// to keep.
//
// The journal runs in WAL mode, so that reads never wait for a write; the mode is kept in the file,
// every older reader of it copes with it, and a PRAGMA journal_mode on this connection cannot
// change it. Every commit is followed by a passive checkpoint, still within the writer's turn, so
// that the main file alone holds every commit (what a sync program copying the folder takes) unless
// a reader of an older state was in the way, in which case the next commit completes it. Opening
// reads only, unless the file needs its WAL mode or its schema; then it writes in its turn.
// Throws DatabaseError.
Connection connect(const std::filesystem::path& db_path,
                   WriterQueue& writers = WriterQueue::shared());

// Copies the whole main database of `source` over that of `destination` with SQLite's online
// backup, in one step: the copy is the state `source` had committed when the step began, while
// other connections go on reading it (and, in WAL mode, writing it). The copy is written in the
// destination's writer turn, and a destination in WAL mode gets a checkpoint afterwards. Neither
// connection may have a transaction open; the page sizes must match when the destination is in WAL
// mode. Throws DatabaseError.
void backup_database(Connection& source, Connection& destination);

// The damage SQLite's quick check finds in the database file at `path`, read through its WAL:
// nothing when the file is whole; else the findings, or the error that showed the damage (not a
// database, malformed). Errors that say nothing about the content (the file is missing, locked or
// unreadable) throw DatabaseError. Reads every page, so it takes time in proportion to the file.
std::optional<std::string> quick_check_damage(const std::filesystem::path& path);

}  // namespace kavrel::journal
