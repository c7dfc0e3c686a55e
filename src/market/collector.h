// The market-data collectors of a recording: their shared status record, and the default watch
// lists proposed to the trader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/guarded.h"
#include "journal/context.h"
#include "journal/database.h"

namespace kavrel::market {

// What the collectors report, without their threads and stop signal.
struct MarketStatus {
  bool active = false;
  std::vector<std::string> symbols;
  std::vector<std::string> moex_symbols;
  bool connected = false;
  bool moex_connected = false;
  std::int64_t events = 0;
  std::int64_t moex_events = 0;
  std::optional<std::string> error;
  std::optional<std::string> moex_error;
};

// `active`, `symbols`, `moex_symbols`, `connected`, `moex_connected`, `events`, `moex_events`,
// `error`, `moex_error`, in this order.
boost::json::object to_json(const MarketStatus& status);

// The process-wide collector record. Readers get a copy.
class MarketCollector {
 public:
  MarketStatus status() const { return status_.get(); }

 private:
  Guarded<MarketStatus> status_;
};

// At most 20 crypto symbols the trader recently traded on the terminal's futures venue, most
// recent first: from the 500 newest executions of the native log import.
std::vector<std::string> default_crypto_symbols(journal::Connection& db);

// At most 20 MOEX symbols of the instrument profiles, by `updated_at` descending, after the
// profiles were brought up to date (which commits).
std::vector<std::string> default_moex_symbols(journal::Connection& db,
                                              const journal::JournalContext& context);

}  // namespace kavrel::market
