// Latency of the journal state endpoint (GET /api/state?period=all) over journals of growing size,
// each trade with its 200 captured market events, and the program's peak memory while it answers.
//
//   kavrel_state_bench [--sizes 1000,10000,50000] [--runs 7] [--cache DIR]
//                      [--generate-only]
//
// Per size: the generated journal (bench/state_data.cpp, cached in DIR between runs) is copied into
// a fresh installation's data folder, the program is started, one warm-up request is made, then
// RUNS timed requests with the session cookie. A status other than 200 is printed and the
// benchmark goes on.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/local_time.h"
#include "harness.h"
#include "journal/database.h"
#include "state_data.h"
#include "stream_client.h"
#include "median.h"

namespace {

using namespace kavrel::e2e;
namespace bench = kavrel::bench;
namespace journal = kavrel::journal;

constexpr std::int64_t kMoscowOffsetMs = 3LL * 3600 * 1000;
constexpr std::int64_t kContextMs = 300'000;
constexpr std::uint64_t kTargetTrades = 10'000;
constexpr double kTargetMs = 200;

struct Options {
  std::vector<std::uint64_t> sizes = {1'000, 10'000, 50'000};
  int runs = 7;
  fs::path cache = bench::default_cache_dir();
  bool generate_only = false;  // make (or find) the journals and print what they hold, nothing more
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; index += 2) {
    const std::string flag = argv[index];
    if (flag == "--generate-only") {
      options.generate_only = true;
      --index;
      continue;
    }
    if (index + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", flag.c_str());
      break;
    }
    const std::string value = argv[index + 1];
    if (flag == "--sizes") {
      options.sizes.clear();
      std::istringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) {
        const long long size = std::atoll(item.c_str());
        if (size > 0) options.sizes.push_back(static_cast<std::uint64_t>(size));
      }
    } else if (flag == "--runs") {
      options.runs = std::clamp(std::atoi(value.c_str()), 1, 1000);
    } else if (flag == "--cache") {
      options.cache = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
    }
  }
  return options;
}

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

using kavrel::bench::median;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A trade time text read as Moscow wall-clock time, in UTC milliseconds (as the feature layer
// does).
std::int64_t exchange_ms(const std::string& local_iso) {
  const auto time = kavrel::parse_local_iso(local_iso);
  return time ? kavrel::wall_clock_micros(*time) / 1000 - kMoscowOffsetMs : 0;
}

// What the generated journal holds: its row counts and, as a check of the generator, the rows that
// the middle trade's window finds through the (symbol, exchange time) index.
struct JournalFacts {
  std::uint64_t trades = 0;
  std::uint64_t market_events = 0;
  std::uint64_t window_rows = 0;
  std::string window_symbol;
};

JournalFacts read_facts(const fs::path& file) {
  auto db = journal::Connection::open(file, journal::OpenMode::ReadOnly);
  JournalFacts facts;
  const auto count = [&](const char* sql) {
    auto rows = db.prepare(sql);
    rows.step();
    return static_cast<std::uint64_t>(rows.integer(0).value_or(0));
  };
  facts.trades = count("SELECT COUNT(*) FROM trades");
  facts.market_events = count("SELECT COUNT(*) FROM market_events");
  auto middle = db.prepare(
      "SELECT symbol, entry_at, exit_at FROM trades ORDER BY entry_at LIMIT 1 OFFSET ?1");
  middle.bind(1, static_cast<std::int64_t>(facts.trades / 2));
  if (middle.step()) {
    facts.window_symbol = middle.text(0).value_or("");
    auto window = db.prepare(
        "SELECT COUNT(*) FROM market_events INDEXED BY idx_market_symbol_time "
        "WHERE symbol = ?1 AND exchange_time_ms BETWEEN ?2 AND ?3");
    window.bind(1, facts.window_symbol);
    window.bind(2, exchange_ms(middle.text(1).value_or("")) - kContextMs);
    window.bind(3, exchange_ms(middle.text(2).value_or("")) + kContextMs);
    window.step();
    facts.window_rows = static_cast<std::uint64_t>(window.integer(0).value_or(0));
  }
  return facts;
}

// Reading alone: every trade's market window stepped through the (symbol, exchange time) index as
// the state answer reads it, each row's columns touched and nothing else done, on `threads`
// threads with a connection each. The wall time in ms, the median of three rounds: the floor under
// any state answer that reads the windows row by row.
double index_read_floor_ms(const fs::path& file, unsigned threads) {
  struct Window {
    std::string symbol;
    std::int64_t from = 0;
    std::int64_t to = 0;
  };
  std::vector<Window> windows;
  {
    auto db = journal::Connection::open(file, journal::OpenMode::ReadOnly);
    // Newest first, as the program takes them: neighbouring trades share the table's pages.
    auto trades = db.prepare("SELECT symbol, entry_at, exit_at FROM trades ORDER BY entry_at DESC");
    while (trades.step()) {
      const std::int64_t entry = exchange_ms(trades.text(1).value_or(""));
      const std::int64_t exit = exchange_ms(trades.text(2).value_or(""));
      windows.push_back({trades.text(0).value_or(""), entry - kContextMs, std::max(entry, exit) + kContextMs});
    }
  }
  std::vector<double> rounds;
  for (int round = 0; round < 3; ++round) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> touched{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned worker = 0; worker < threads; ++worker) {
      workers.emplace_back([&] {
        auto db = journal::Connection::open(file, journal::OpenMode::ReadOnlyBulk);
        db.execute("BEGIN");
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(db.handle(),
                           "SELECT event_type, exchange_time_ms, payload FROM market_events "
                           "WHERE symbol = ?1 AND exchange_time_ms BETWEEN ?2 AND ?3 "
                           "ORDER BY exchange_time_ms, id",
                           -1, &raw, nullptr);
        std::uint64_t sum = 0;
        // Batches of 16 neighbouring trades per worker, as the program hands them out.
        constexpr std::size_t kBatch = 16;
        for (std::size_t first = next.fetch_add(kBatch); first < windows.size();
             first = next.fetch_add(kBatch)) {
          for (std::size_t i = first; i < std::min(windows.size(), first + kBatch); ++i) {
            sqlite3_bind_text(raw, 1, windows[i].symbol.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(raw, 2, windows[i].from);
            sqlite3_bind_int64(raw, 3, windows[i].to);
            while (sqlite3_step(raw) == SQLITE_ROW) {
              sum += static_cast<std::uint64_t>(sqlite3_column_bytes(raw, 2)) +
                     static_cast<std::uint64_t>(sqlite3_column_int64(raw, 1) & 1) +
                     (sqlite3_column_blob(raw, 0) != nullptr ? 1 : 0);
            }
            sqlite3_reset(raw);
          }
        }
        sqlite3_finalize(raw);
        touched += sum;
      });
    }
    for (auto& worker : workers) worker.join();
    rounds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median(rounds);
}

struct Series {
  std::uint64_t trades = 0;
  std::vector<double> latencies_ms;  // of the timed requests that got an answer
  std::uint64_t answer_bytes = 0;
  bool all_ok = false;  // every timed request answered 200
};

void print_status_problem(const bench::Streamed& answer) {
  std::printf("  status: %s (expected 200; the figures below are of that answer)\n",
              answer.status_line.c_str());
}

Series measure(const Options& options, std::uint64_t trades) {
  Series series;
  series.trades = trades;
  std::printf("%s trades\n", grouped(trades).c_str());
  std::fflush(stdout);

  const bench::CachedJournal cached = bench::cached_state_journal(options.cache, {trades});
  if (cached.generated) {
    std::printf("  journal generated in %.1f s: %s\n", cached.seconds,
                cached.file.string().c_str());
  } else {
    std::printf("  journal reused from the cache: %s\n", cached.file.string().c_str());
  }
  const JournalFacts facts = read_facts(cached.file);
  std::printf(
      "  rows: %s trades, %s market_events (%.0f MB file); the middle trade's window (%s) holds %s "
      "rows\n",
      grouped(facts.trades).c_str(), grouped(facts.market_events).c_str(),
      megabytes(fs::file_size(cached.file)), facts.window_symbol.c_str(),
      grouped(facts.window_rows).c_str());
  std::fflush(stdout);
  if (options.generate_only) {
    std::printf("\n");
    return series;
  }

  const Workspace workspace(KAVREL_STUDIO_BINARY);
  fs::create_directories(workspace.default_data_dir());
  fs::copy_file(cached.file, workspace.default_data_dir() / "kavrel.sqlite3");
  Program program(workspace, free_port(), "state-" + std::to_string(trades));
  program.wait_healthy(60s);
  const auto cookie = session_cookie(program.token());
  // The answer is counted and dropped as it arrives, so that the figure is the program's.
  const auto timed_request = [&](double& elapsed_ms) {
    bench::Streamed answer = bench::stream_get(program.port(), "/api/state?period=all", {cookie});
    elapsed_ms = answer.seconds * 1000.0;
    return answer;
  };

  try {
    double warm_up_ms = 0;
    const bench::Streamed warm_up = timed_request(warm_up_ms);
    std::printf("  warm-up: %s, %.1f MB in %.1f ms\n", warm_up.status_line.c_str(),
                megabytes(warm_up.body_bytes), warm_up_ms);
    bool reported = warm_up.status != 200;
    if (reported) print_status_problem(warm_up);
    series.all_ok = true;
    for (int run = 0; run < options.runs; ++run) {
      double elapsed_ms = 0;
      const bench::Streamed answer = timed_request(elapsed_ms);
      series.latencies_ms.push_back(elapsed_ms);
      series.answer_bytes = answer.body_bytes;
      if (answer.status != 200) {
        series.all_ok = false;
        if (!reported) print_status_problem(answer);
        reported = true;
      }
    }
  } catch (const std::exception& error) {
    // A failing state request ends without an answer; the program goes on, and so does the
    // benchmark.
    std::printf("  request failed: %s\n", error.what());
    series.all_ok = false;
  }

  if (!series.latencies_ms.empty()) {
    std::printf("  %zu runs: median %.1f ms, min %.1f ms, max %.1f ms; answer %s bytes (%.1f MB)\n",
                series.latencies_ms.size(), median(series.latencies_ms),
                *std::min_element(series.latencies_ms.begin(), series.latencies_ms.end()),
                *std::max_element(series.latencies_ms.begin(), series.latencies_ms.end()),
                grouped(series.answer_bytes).c_str(), megabytes(series.answer_bytes));
  }
  std::printf("  program peak RSS (VmHWM) after the runs: %.1f MB%s\n",
              static_cast<double>(program.status_field("VmHWM").value_or(0)) / 1024.0,
              program.running() ? "" : " (the program had ended)");
  program.stop();
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency()) - 1;
  std::printf("  reading the windows alone through the index, %u threads (as the program's workers): %.1f ms\n",
              threads, index_read_floor_ms(cached.file, threads));
  if (const auto report = program.sanitizer_report())
    std::printf("  sanitizer report:\n%s\n", report->c_str());
  std::printf("\n");
  std::fflush(stdout);
  return series;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  std::printf(
      "kavrel-studio GET /api/state?period=all, %d timed runs per size after one "
      "warm-up\n%s\ncache: %s\n\n",
      options.runs, KAVREL_STUDIO_BINARY, options.cache.string().c_str());
  std::vector<Series> results;
  try {
    for (const std::uint64_t trades : options.sizes) results.push_back(measure(options, trades));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark stopped: %s\n", error.what());
    return 1;
  }

  if (options.generate_only) return 0;

  // Linear growth shows as ratios of the medians equal to the ratios of the sizes.
  for (std::size_t index = 1; index < results.size(); ++index) {
    const Series& smaller = results[index - 1];
    const Series& larger = results[index];
    if (smaller.latencies_ms.empty() || larger.latencies_ms.empty()) continue;
    std::printf("median(%s)/median(%s) = %.2f   (linear growth: %.2f)%s\n",
                grouped(larger.trades).c_str(), grouped(smaller.trades).c_str(),
                median(larger.latencies_ms) / median(smaller.latencies_ms),
                static_cast<double>(larger.trades) / static_cast<double>(smaller.trades),
                smaller.all_ok && larger.all_ok ? "" : "   (not every answer was 200)");
  }
  std::printf("target: 10,000 trades with market data < 200 ms\n");
  for (const Series& series : results) {
    if (series.trades != kTargetTrades || series.latencies_ms.empty()) continue;
    const double measured = median(series.latencies_ms);
    std::printf("  measured: median %.1f ms (%s)%s\n", measured,
                measured < kTargetMs ? "within" : "above",
                series.all_ok ? "" : ", but not every answer was 200");
  }
  return 0;
}
