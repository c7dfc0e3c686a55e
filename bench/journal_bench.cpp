// Journal import figures, each beside the anchor measured in the same run:
//   CScalp parse phase (MB/s) beside `grep -c OnTrade` over the same files;
//   full CScalp import into an empty journal and the re-import of the same logs (seconds);
//   CSV import of N rows and rebuild_trades over N executions (seconds) beside the sqlite3
//   command-line tool inserting the same rows in one transaction;
//   small commits as the market stream writer makes them (50 rows each) on a journal connection,
//   which checkpoints after every commit, beside the same commits with SQLite's default
//   checkpoint and with the rollback journal the writer kept before;
//   the start-up quick check of the CSV journal beside reading the file once.
// Options: --log-mb 200 --fill-percent 3 --csv-rows 1000000 --runs 3 --commits 400
//          --commits-only (just the small commits)
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/hex_id.h"
#include "journal/cscalp_import.h"
#include "journal/csv_import.h"
#include "journal/database.h"
#include "journal/rebuild.h"
#include "journal_data.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using namespace kavrel;
using Seconds = std::chrono::duration<double>;

template <typename Work>
double seconds_of(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<fs::path> dispatcher_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// `commits` transactions of 50 market rows on `db`, as the stream writer commits them; answers
// the milliseconds per commit.
double small_commits(journal::Connection& db, int commits) {
  auto insert = db.prepare(
      "INSERT INTO market_events (session_id, symbol, event_type, exchange_time_ms, received_at, payload) "
      "VALUES ('bench', 'BTCUSDT', 'aggTrade', ?1, '2026-03-10T10:00:00', ?2)");
  const std::string payload(180, 'p');
  const double seconds = seconds_of([&] {
    for (int commit = 0; commit < commits; ++commit) {
      journal::Transaction transaction(db);
      for (int row = 0; row < 50; ++row) {
        insert.bind(1, static_cast<std::int64_t>(commit) * 50 + row);
        insert.bind(2, std::string_view(payload));
        insert.run();
        insert.reset();
      }
      transaction.commit();
    }
  });
  return seconds * 1000 / commits;
}

struct ReadsMeanwhile {
  double longest_ms = 0;
  int failed = 0;  // reads that met "database is locked" after the busy time-out
};

// A reader on another thread while `work` commits: its longest single read and its failed reads.
template <typename Work>
ReadsMeanwhile reads_during(const fs::path& file, Work&& work) {
  std::atomic<bool> done{false};
  ReadsMeanwhile reads;
  std::thread reader([&] {
    auto connection = journal::Connection::open(file, journal::OpenMode::ReadOnly);
    auto count = connection.prepare("SELECT COUNT(*) FROM market_events");
    while (!done) {
      const double took = seconds_of([&] {
        try {
          count.step();
        } catch (const std::exception&) {
          ++reads.failed;
        }
        count.reset();
      });
      reads.longest_ms = std::max(reads.longest_ms, took * 1000);
    }
  });
  work();
  done = true;
  reader.join();
  return reads;
}

void bench_small_commits(const fs::path& work, int commits) {
  std::printf("Small commits of 50 market rows (%d commits):\n", commits);
  const auto fresh = [&](const char* name) {
    const fs::path file = work / name;
    journal::connect(file).close();
    return file;
  };
  double with_checkpoint = 0;
  ReadsMeanwhile wal_reads;
  {
    const fs::path file = fresh("commits-checkpoint.sqlite3");
    auto db = journal::connect(file);
    wal_reads = reads_during(file, [&] { with_checkpoint = small_commits(db, commits); });
  }
  double default_checkpoint = 0;
  {
    auto db = journal::connect(fresh("commits-default.sqlite3"));
    sqlite3_wal_autocheckpoint(db.handle(), 1000);
    default_checkpoint = small_commits(db, commits);
  }
  double rollback = 0;
  ReadsMeanwhile rollback_reads;
  {
    const fs::path file = fresh("commits-rollback.sqlite3");
    {
      auto reset = journal::Connection::open(file, journal::OpenMode::ReadWriteCreate);
      reset.execute("PRAGMA journal_mode=DELETE");
    }
    auto db = journal::Connection::open(file, journal::OpenMode::ReadWriteCreate);
    db.execute("PRAGMA journal_mode=PERSIST");
    rollback_reads = reads_during(file, [&] { rollback = small_commits(db, commits); });
  }
  std::printf("  journal connection (WAL, checkpoint after every commit): %.2f ms per commit; a reader "
              "meanwhile: longest read %.1f ms, %d failed\n",
              with_checkpoint, wal_reads.longest_ms, wal_reads.failed);
  std::printf("  anchors: WAL with SQLite's default checkpoint (1000 pages) %.2f ms per commit; "
              "rollback journal (PERSIST) %.2f ms per commit, a reader meanwhile: longest read %.1f ms, "
              "%d failed\n",
              default_checkpoint, rollback, rollback_reads.longest_ms, rollback_reads.failed);
}

}  // namespace

int main(int argc, char** argv) {
  double log_mb = 200;
  double fill_percent = 3;
  long csv_rows = 1'000'000;
  int runs = 3;
  int commits = 400;
  bool commits_only = false;
  for (int index = 1; index < argc; ++index) {
    const std::string flag = argv[index];
    if (flag == "--commits-only") {
      commits_only = true;
      continue;
    }
    if (index + 1 >= argc) break;
    if (flag == "--log-mb") log_mb = std::atof(argv[index + 1]);
    if (flag == "--fill-percent") fill_percent = std::atof(argv[index + 1]);
    if (flag == "--csv-rows") csv_rows = std::atol(argv[index + 1]);
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[index + 1]));
    if (flag == "--commits") commits = std::max(1, std::atoi(argv[index + 1]));
    ++index;
  }
  const fs::path work = fs::temp_directory_path() / ("kavrel-journal-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);

  bench_small_commits(work, commits);
  if (commits_only) {
    fs::remove_all(work);
    return 0;
  }

  // CScalp logs.
  const fs::path logs = work / "logs";
  const auto stats = bench::write_cscalp_logs(logs, static_cast<std::uint64_t>(log_mb * 1024 * 1024), fill_percent);
  const auto files = dispatcher_files(logs);
  const double megabytes = static_cast<double>(stats.bytes) / (1024 * 1024);
  std::printf("CScalp logs: %.0f MB in %llu files, %llu fill lines (%.1f%%)\n", megabytes,
              static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.fills), fill_percent);

  std::vector<double> parse_runs;
  std::vector<double> grep_runs;
  std::size_t fills_seen = 0;
  for (int run = 0; run < runs; ++run) {
    parse_runs.push_back(seconds_of([&] {
      fills_seen = 0;
      std::string buffer;
      for (const auto& file : files) fills_seen += journal::read_cscalp_log(file, buffer)->fills.size();
    }));
    std::string command = "grep -c OnTrade";
    for (const auto& file : files) command += " '" + file.string() + "'";
    // Not /dev/null: grep notices that and stops at the first match.
    command += " > '" + (work / "grep.out").string() + "'";
    grep_runs.push_back(seconds_of([&] { run_shell(command); }));
  }
  // The import reads its files on up to eight threads, one file per thread at a time.
  const unsigned readers = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<double> parallel_runs;
  for (int run = 0; run < runs; ++run) {
    parallel_runs.push_back(seconds_of([&] {
      std::atomic<std::size_t> next{0};
      std::vector<std::jthread> threads;
      for (unsigned thread = 0; thread < readers; ++thread) {
        threads.emplace_back([&] {
          std::string buffer;
          for (std::size_t index; (index = next++) < files.size();) journal::read_cscalp_log(files[index], buffer);
        });
      }
    }));
  }
  std::printf("  parse phase: one thread %.0f MB/s, as the import runs it (%u threads) %.0f MB/s "
              "(medians of %d; %zu fills)   anchor grep -c OnTrade: %.0f MB/s\n",
              megabytes / median(parse_runs), readers, megabytes / median(parallel_runs), runs, fills_seen,
              megabytes / median(grep_runs));

  journal::JournalContext context;
  context.db = work / "cscalp.sqlite3";
  journal::connect(context.db).close();
  journal::CscalpImporter importer(context, logs);
  const double full = seconds_of([&] { importer.import_cscalp_logs(); });
  const double again = seconds_of([&] { importer.import_cscalp_logs(); });
  std::printf("  full import into an empty journal: %.2f s   re-import (all fills known): %.2f s\n", full, again);
  // The import reads the files on up to eight threads. A re-import without the risk settings is
  // that parallel parse plus a rebuild of the (few) trades.
  const double quick = seconds_of([&] { importer.import_cscalp_logs(false, false); });
  std::printf("  re-import without risk settings (parse on %u threads): %.2f s, %.0f MB/s\n",
              std::min(8u, std::max(1u, std::thread::hardware_concurrency())), quick, megabytes / quick);

  // CSV import and rebuild beside the sqlite3 tool.
  const std::string csv = bench::make_csv_export(static_cast<std::uint64_t>(csv_rows));
  journal::JournalContext csv_context;
  csv_context.db = work / "csv.sqlite3";
  journal::connect(csv_context.db).close();
  const double csv_import = seconds_of([&] { journal::import_csv(csv_context, csv, "Bench"); });
  const double rebuild = seconds_of([&] {
    auto db = journal::connect(csv_context.db);
    journal::rebuild_trades(db, csv_context);
    db.commit();
  });

  // The anchor: the same rows as plain INSERTs in one transaction into a fresh journal.
  const fs::path sql_file = work / "rows.sql";
  {
    std::ofstream sql(sql_file);
    sql << "BEGIN;\n";
    auto db = journal::Connection::open(csv_context.db, journal::OpenMode::ReadOnly);
    auto rows = db.prepare("SELECT id, source, symbol, side, qty, price, executed_at, fee, raw_json FROM executions");
    while (rows.step()) {
      sql << "INSERT INTO executions (id, source, symbol, side, qty, price, executed_at, fee, raw_json) VALUES("
          << sql_text(*rows.text(0)) << "," << sql_text(*rows.text(1)) << ","
          << sql_text(*rows.text(2)) << "," << sql_text(*rows.text(3)) << "," << *rows.real(4) << ","
          << *rows.real(5) << "," << sql_text(*rows.text(6)) << "," << *rows.real(7) << ","
          << sql_text(*rows.text(8)) << ");\n";
    }
    sql << "COMMIT;\n";
  }
  const fs::path anchor_db = work / "anchor.sqlite3";
  journal::connect(anchor_db).close();
  const double anchor = seconds_of([&] {
    if (run_shell("sqlite3 '" + anchor_db.string() + "' < '" + sql_file.string() + "'") != 0) {
      std::printf("  (sqlite3 command-line tool not available)\n");
    }
  });
  std::printf("CSV: %ld rows\n  import_csv: %.2f s   rebuild_trades over %ld executions: %.2f s   "
              "anchor sqlite3 inserting the rows in one transaction: %.2f s\n",
              csv_rows, csv_import, csv_rows, rebuild, anchor);
  std::printf("  ratios to the anchor: import %.2fx, rebuild %.2fx (target: within 2x)\n", csv_import / anchor,
              rebuild / anchor);

  // The start-up quick check reads every page of the journal.
  const double megabytes_journal = static_cast<double>(fs::file_size(csv_context.db)) / (1024 * 1024);
  const double check = seconds_of([&] { journal::quick_check_damage(csv_context.db); });
  const double read_once = seconds_of([&] {
    run_shell("cat '" + csv_context.db.string() + "' > '" + (work / "cat.out").string() + "'");
  });
  std::printf("Start-up quick check of the %.0f MB CSV journal: %.2f s   anchor reading the file once "
              "(cat): %.2f s\n",
              megabytes_journal, check, read_once);
  fs::remove_all(work);
  return 0;
}
