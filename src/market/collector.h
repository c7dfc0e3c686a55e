// The market-data collectors of a recording: the two workers started and stopped as one session,
// their shared status record, the crypto profile refresh before a session, and the default watch
// lists proposed to the trader.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/guarded.h"
#include "common/local_time.h"
#include "journal/context.h"
#include "journal/database.h"
#include "platform/websocket.h"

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

// The record the workers of one session write. A worker that outlived its stop's waits and was
// abandoned still holds the record, but once a later session has begun its writes are dropped:
// it must not change the counters or flags of a session it does not belong to.
class MarketRecord {
 public:
  MarketStatus status() const { return record_.get().status; }
  // Starts a new session of the record and answers its number.
  std::uint64_t begin_session(MarketStatus status);
  // Edits the status when `session` is still the current one.
  template <typename Edit>
  void update(std::uint64_t session, Edit&& edit) {
    record_.update([&](Record& record) {
      if (record.session == session) edit(record.status);
    });
  }

 private:
  struct Record {
    MarketStatus status;
    std::uint64_t session = 0;
  };
  Guarded<Record> record_;
};

// Where the collectors connect and how long they wait; every value is a seam the tests shorten.
struct CollectorOptions {
  std::filesystem::path db;
  std::string binance_ws_url = "wss://fstream.binance.com";     // + "/stream?streams=…"
  std::string binance_rest_url = "https://fapi.binance.com";    // + "/fapi/v1/exchangeInfo"
  std::string moex_iss_url = "https://iss.moex.com";            // + "/iss/engines/…"
  // 20 s pings, 10 s for the answer. A stream that is not busy is read in bursts 250 ms apart: one
  // wake-up and about two commits per burst instead of one wake-up per event. The delay only
  // postpones a row's commit; its times are the exchange's and its arrival's.
  platform::WebSocketOptions stream{.read_gather = std::chrono::milliseconds(250)};
  std::chrono::milliseconds reconnect_delay{2000};
  std::chrono::milliseconds moex_pause{2000};
  std::chrono::milliseconds moex_timeout{7000};
  std::chrono::milliseconds profile_timeout{10000};
  std::chrono::milliseconds stop_wait{8000};  // per worker
  // The wall clock of received_at and of the MOEX stamps.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Told the number of rows of each batch the stream worker commits (for measurements).
  std::function<void(std::size_t rows)> on_commit = {};
  // Where a failed profile refresh is reported (the session starts all the same).
  std::function<void(std::string_view operation, const std::exception&)> log_error = {};
};

// The built-in endpoints, each replaced by its environment variable when that is set and not
// empty: KVR_BINANCE_WS_URL, KVR_BINANCE_REST_URL, KVR_MOEX_ISS_URL (a trailing "/" is dropped).
CollectorOptions collector_options_from_environment(std::filesystem::path db);

// Upper-cased, with every character but A–Z and 0–9 removed.
std::string clean_symbol(std::string_view symbol);
// The crypto list of a session: cleaned, ending in "USDT", first occurrences in order, at most 30.
std::vector<std::string> session_crypto_symbols(const std::vector<std::string>& symbols);
// The MOEX list of a session: cleaned, not empty, first occurrences in order, at most 12.
std::vector<std::string> session_moex_symbols(const std::vector<std::string>& symbols);

// Writes the `instrument_profiles` rows of the wanted crypto symbols from the exchange
// information of the futures exchange, and commits. Nothing is asked for an empty list. Throws
// (HttpError, FormatError, DatabaseError) with nothing committed.
void refresh_crypto_profiles(const std::vector<std::string>& symbols, const CollectorOptions& options);

// The process-wide collector: at most one session at a time, started inside a recording's start
// and stopped at the beginning of each stop (both from one thread at a time). status() may be
// called from any thread and never waits for the workers.
class MarketCollector {
 public:
  explicit MarketCollector(CollectorOptions options = {});
  // Stops a running session and waits for its workers to end, however long they take.
  ~MarketCollector();
  MarketCollector(const MarketCollector&) = delete;
  MarketCollector& operator=(const MarketCollector&) = delete;

  MarketStatus status() const { return record_->status(); }

  // Cleans both lists, refreshes the crypto profiles (up to the profile time-out, in this thread;
  // a failure only goes to log_error), and starts the stream worker for a non-empty crypto list
  // and the ISS poller for a non-empty MOEX list, both under `session_id`. A session still running
  // is stopped first.
  void start_market_collector(const std::string& session_id, const std::vector<std::string>& symbols,
                              const std::vector<std::string>& moex_symbols);
  // Signals both workers and waits up to stop_wait for each; a worker still running then is left
  // to end on its own. Nothing to do without a session.
  void stop_market_collector();

  struct Worker;  // a detached worker thread and whether it has ended

 private:
  CollectorOptions options_;
  std::shared_ptr<MarketRecord> record_;
  std::stop_source stop_;
  std::shared_ptr<Worker> stream_worker_, moex_worker_;
  std::vector<std::shared_ptr<Worker>> abandoned_;  // left running by an earlier stop
};

// At most 20 crypto symbols the trader recently traded on the terminal's futures venue, most
// recent first: from the 500 newest executions of the native log import.
std::vector<std::string> default_crypto_symbols(journal::Connection& db);

// At most 20 MOEX symbols of the instrument profiles, by `updated_at` descending, after the
// profiles were brought up to date (which commits).
std::vector<std::string> default_moex_symbols(journal::Connection& db,
                                              const journal::JournalContext& context);

}  // namespace kavrel::market
