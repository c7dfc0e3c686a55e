/*
 * Builds synthetic CScalp log folders on disk and broker-style CSV text in memory as input for the
 * journal benchmarks. Both are driven by row counters plus a seeded generator, so one build
 * repeats the same data for the same arguments. In the logs a running sequence number picks the
 * clock, layer and noise text, while a random draw decides whether a line is a fill. Fee lines
 * wait in a short queue, so they arrive after their fills but in the same file.
 */
#include "journal_data.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

namespace kavrel::bench {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLayers = {"CCUR_FUT.BTCUSDT", "CCUR_FUT.ETHUSDT", "CCUR_FUT.SOLUSDT",
                                          "MOEX.SBER",        "MOEX.GAZP",        "MOEX.SiH4",
                                          "MOEX.RIH4",        "CCUR_SPOT.XRPUSDT"};

// Each text ends open for the sequence number, and none contains OnTrade, so a grep for that word
// counts fills alone.
const std::vector<std::string> kNoise = {
    "PM: OrderBook: Update Bids=25 Asks=25 Seq=",
    "Connector: Heartbeat received; Latency=3ms; Seq=",
    "PM: PlaceOrder: Price=64250,5; Amount=0,002; Direction=Buy; ClientId=",
    "PM: CancelOrder: OrderID=",
    "Strategy: StopLossSteps=12; TakeProfitSteps=30; Seq=",
    "UI: Hotkey pressed: Space; Seq=",
};

// The hour has no leading zero and wraps after 24: 36000 gives 10:00:00, 32707 gives 9:05:07.
std::string clock_text(std::uint64_t second_of_day) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u:%02u:%02u", static_cast<unsigned>(second_of_day / 3600 % 24),
                static_cast<unsigned>(second_of_day / 60 % 60), static_cast<unsigned>(second_of_day % 60));
  return buffer;
}

}  // namespace

LogFolderStats write_cscalp_logs(const fs::path& folder, std::uint64_t total_bytes,
                                 double fill_percent, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  LogFolderStats stats;
  constexpr std::uint64_t kFileBytes = 20 * 1024 * 1024;
  std::uint64_t trade_id = 4'000'000'000ull;
  std::uint64_t sequence = 0;
  while (stats.bytes < total_bytes) {
    // Folders cycle through days 10 to 29, so file 20 returns to 2024-03-10; the file number keeps
    // names distinct.
    const fs::path day = folder / ("2024-03-" + std::to_string(10 + stats.files % 20));
    fs::create_directories(day);
    std::ofstream out(day / ("Dispatcher_" + std::to_string(stats.files) + ".html"), std::ios::binary);
    std::string page = "<html><head><meta charset=\"utf-8\"></head><body><table>\n";
    std::vector<std::string> pending_fees;
    std::uint64_t file_bytes = 0;
    while (file_bytes < kFileBytes && stats.bytes + file_bytes < total_bytes) {
      const std::uint64_t second = 36000 + sequence / 10;
      const std::string& layer = kLayers[sequence % kLayers.size()];
      std::string line = "<tr class=\"info\"><td>" + clock_text(second) + ".123</td><td>";
      if (unit(random) * 100 < fill_percent) {
        ++trade_id;
        ++stats.fills;
        line += "Layer (" + layer + "): PM: OnTrade: ID=" + std::to_string(trade_id) +
                "; OrderID=" + std::to_string(trade_id / 3) + "; Price=" +
                std::to_string(1000 + sequence % 500) + ",5; Amount=" + std::to_string(1 + sequence % 7) +
                "; Direction=" + (trade_id % 2 ? "Buy" : "Sell") + "; Time=05.03.2024 " + clock_text(second);
        pending_fees.push_back("<tr><td>Commission: tradeId=" + std::to_string(trade_id) +
                               " symbol=" + layer + " dealFee=0,0" + std::to_string(1 + sequence % 9) +
                               "</td></tr>\n");
      } else {
        line += "Layer (" + layer + "): " + kNoise[sequence % kNoise.size()] + std::to_string(sequence);
      }
      line += "</td></tr>\n";
      // The fourth waiting fee pushes out the oldest, so a fee appears right after the third fill
      // that follows its own, unless the file ends first.
      if (pending_fees.size() > 3) {
        line += pending_fees.front();
        pending_fees.erase(pending_fees.begin());
      }
      file_bytes += line.size();
      page += line;
      ++sequence;
      if (page.size() > (1 << 20)) {
        out << page;
        page.clear();
      }
    }
    // Fees still queued go out here, or their fills would have none; these bytes are not counted
    // in stats.
    for (const auto& fee : pending_fees) page += fee;
    page += "</table></body></html>\n";
    out << page;
    stats.bytes += file_bytes;
    ++stats.files;
  }
  return stats;
}

std::string make_csv_export(std::uint64_t rows, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string text = "Тикер;Операция;Объём;Цена;Дата;Комиссия\n";
  // Rows average about 55 bytes, as Cyrillic letters take two each in UTF-8.
  text.reserve(rows * 56);
  const char* symbols[] = {"SBER", "GAZP", "LKOH", "YNDX", "ROSN", "VTBR", "MGNT", "NVTK",
                           "BTCUSDT", "ETHUSDT", "SOLUSDT", "SIH4"};
  char line[160];
  for (std::uint64_t row = 0; row < rows; ++row) {
    const char* symbol = symbols[row % 12];
    // Pairs of fills per symbol: a buy then a sell of the same quantity.
    const bool buy = (row / 12) % 2 == 0;
    const std::uint64_t second = row / 12;
    // Changes every 24 rows, so a symbol's buy and the sell 12 rows later match: rows 0 and 12
    // both have 1, rows 24 and 36 both 2.
    const unsigned quantity = 1 + (row / 24) % 9;
    const unsigned price = 100 + random() % 900;
    // Months count 28 days (2419200 seconds), which keeps every date valid; row 999,999 falls in
    // second 83333, 01.01.2024 23:08:53.
    std::snprintf(line, sizeof line, "%s;%s;%u;%u,%02u;%02u.%02u.2024 %02u:%02u:%02u;0,%02u\n", symbol,
                  buy ? "Покупка" : "Продажа", quantity, price, static_cast<unsigned>(random() % 100),
                  static_cast<unsigned>(1 + second / 86400 % 28), static_cast<unsigned>(1 + second / 2419200 % 12),
                  static_cast<unsigned>(second / 3600 % 24), static_cast<unsigned>(second / 60 % 60),
                  static_cast<unsigned>(second % 60), static_cast<unsigned>(1 + row % 50));
    text += line;
  }
  return text;
}

}  // namespace kavrel::bench
