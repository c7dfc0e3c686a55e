// Generators of realistic journal inputs for the benchmarks: CScalp log folders (HTML log lines of
// many kinds, a few percent of them fills with their fee lines) and CSV exports of fills.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kavrel::bench {

struct LogFolderStats {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t fills = 0;
};

// Writes Dispatcher_*.html files (about 20 MB each, in dated sub-folders) until `total_bytes` are
// written; `fill_percent` of the lines are fill lines, each followed later by its fee line.
LogFolderStats write_cscalp_logs(const std::filesystem::path& folder, std::uint64_t total_bytes,
                                 double fill_percent, std::uint32_t seed = 42);

// A CSV export of `rows` fills over a few dozen symbols, alternating buys and sells so that the
// rebuild closes round trips; semicolons, decimal commas and Russian headers as brokers write them.
std::string make_csv_export(std::uint64_t rows, std::uint32_t seed = 7);

}  // namespace kavrel::bench
