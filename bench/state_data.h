// Generator of a journal that looks like months of recorded scalping, for the state benchmark:
// round-trip trades on six crypto and four MOEX symbols with their two executions each, about a
// third of them reviewed, a quarter linked to the day's recording (settings row and five
// snapshots), and per trade 200 captured market events inside the window that the trade feature
// layer reads. Generated files are kept in a cache folder by their parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kavrel::bench {

struct StateJournalShape {
  std::uint64_t trades = 10'000;
  std::uint32_t seed = 11;
};

// Rows written per table.
struct StateJournalCounts {
  std::uint64_t trades = 0;
  std::uint64_t executions = 0;
  std::uint64_t market_events = 0;
  std::uint64_t reviews = 0;
  std::uint64_t videos = 0;
  std::uint64_t video_settings = 0;
  std::uint64_t trade_artifacts = 0;
};

// Market events written per trade. Crypto trades get 120 aggregated trades, 70 book tickers and 10
// order-book rows (one within a second of entry); MOEX trades get 200 quote samples, the only rows
// the MOEX poller writes.
inline constexpr std::uint64_t kEventsPerTrade = 200;

// Writes a new journal at `file` (which must not exist) through journal::connect, so that the
// schema is the program's own, in one transaction. Throws DatabaseError or std::runtime_error.
StateJournalCounts write_state_journal(const std::filesystem::path& file,
                                       const StateJournalShape& shape);

struct CachedJournal {
  std::filesystem::path file;
  bool generated = false;     // false when an earlier run had made it
  double seconds = 0;         // time spent generating
  StateJournalCounts counts;  // only when generated
};

// The journal for `shape` in `cache_dir` (created when missing), generated first when no earlier run
// left it there. The file name carries the parameters, the generator's version and a digest of the
// program's schema, so a changed schema or generator makes a new file. A file being generated has a
// temporary name until it is complete.
CachedJournal cached_state_journal(const std::filesystem::path& cache_dir,
                                   const StateJournalShape& shape);

// The cache folder the benchmarks use when none is given: kavrel-bench-cache in the temporary
// folder.
std::filesystem::path default_cache_dir();

// Eight hex digits of a digest of the schema that journal::connect creates.
std::string schema_digest(const std::filesystem::path& scratch_dir);

}  // namespace kavrel::bench
