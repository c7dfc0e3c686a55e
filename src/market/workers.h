// The two market-data workers of a collector session: the futures stream worker and the ISS
// poller. Each runs in its own thread with its own journal connection and writes its part of the
// session's status record.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/local_time.h"
#include "journal/database.h"
#include "market/collector.h"

namespace kavrel::market {

// What a worker of one session writes to and reads from.
struct WorkerContext {
  CollectorOptions options;
  std::shared_ptr<MarketRecord> record;
  std::uint64_t session = 0;
};

// base + "/stream?streams=" + for every symbol, lower-cased, "@depth10@500ms", "@bookTicker" and
// "@aggTrade" streams, joined with "/". Empty for no symbol.
std::string stream_url(std::string_view base, const std::vector<std::string>& symbols);

// One market event of a stream message, as its row stores it.
struct StreamEvent {
  // `s` upper-cased, a value that is not text as its JSON text; "" without one.
  std::string symbol;
  std::string_view event_type;                   // "trade", "quote" or "depth"
  std::optional<std::int64_t> exchange_time_ms;  // `E`, else `T`, when given and not 0
  std::string payload;                           // the event object, compact
};

// Reads one text message: the event of a combined-stream wrapper ({"stream", "data"}) or the
// message itself. "aggTrade", "bookTicker" and "depthUpdate" events give their event; any other
// kind gives nothing. Throws FormatError for malformed JSON (nested deeper than 64), an event that
// is not an object or a time that is not a number.
std::optional<StreamEvent> decode_stream_message(std::string_view text);

// The pending rows of the stream worker and their batched writing. A batch is due when it holds
// 50 rows or a second has passed since the last hand-over, looked at on each message, and on a
// forced flush. Due batches go to a writer thread with its own journal connection, one transaction
// each; while a commit is under way the reading goes on, and the batches that came due meanwhile
// are committed together, so that the stream is not held to the disk's rate of commits.
class StreamBatch {
 public:
  static constexpr std::size_t kBatchRows = 50;
  static constexpr std::chrono::milliseconds kBatchAge{1000};
  // Rows handed over and not yet written beyond which a hand-over waits for the writer (the
  // connection is then read no faster than the journal takes the rows).
  static constexpr std::size_t kMaxQueuedRows = 50000;

  StreamBatch(const WorkerContext& context, std::string session_id);
  // Ends the writer; rows not written by then are dropped (a forced flush first keeps them).
  ~StreamBatch();
  StreamBatch(const StreamBatch&) = delete;
  StreamBatch& operator=(const StreamBatch&) = delete;

  // Reads one text message with decode_stream_message; its event becomes a pending row, timed by
  // the wall clock when it has no time of its own; then flush(false). Throws what the decoder
  // throws; nothing is added then.
  void on_message(std::string_view text);

  // Hands the pending rows to the writer when forced or when the batch is due. A forced flush
  // waits until the writer has written everything handed over, or has failed. The writer adds
  // the rows it commits to `events`; a failed commit sets `error` and keeps its rows for the next
  // flush.
  void flush(bool force);

  // Waits until the writer has nothing left to try.
  void settle();

  // Rows not yet committed.
  std::size_t pending() const;

 private:
  struct Row {
    std::string symbol;
    std::string_view event_type;
    std::int64_t exchange_time_ms = 0;
    std::string received_at;
    std::string payload;
  };
  struct Writer;

  void hand_over(bool retry_failed);
  // Local ISO time of `moment`; the text of its second is kept for the events of that second.
  std::string received_at(Clock::time_point moment);

  const WorkerContext& context_;
  std::int64_t cached_second_ = INT64_MIN;
  std::string cached_second_text_;
  std::vector<Row> rows_;  // read, not yet handed over
  std::chrono::steady_clock::time_point last_hand_over_;
  std::unique_ptr<Writer> writer_;
};

// The stream worker: one WebSocket connection for all symbols, reconnected reconnect_delay after
// each end until `stop` is requested; a stop closes the current connection at once. Returns after
// the forced flush, with `active` and `connected` false. Does nothing for an empty list.
void stream_worker(const std::string& session_id, const std::vector<std::string>& symbols,
                   std::stop_token stop, const WorkerContext& context);

// GET of an ISS address, answered as a JSON object. Throws HttpError for no answer or an error
// status and FormatError for an answer that is not a JSON object.
boost::json::value iss_get(const std::string& url, std::chrono::milliseconds timeout);

// The records of an ISS answer block: one object per row of `data`, keyed by `columns`. A missing
// block, or one without `columns` or `data`, gives none.
std::vector<boost::json::object> iss_block(const boost::json::value& answer, std::string_view name);

// A wall-clock time read as Moscow time (UTC+3), in milliseconds since 1970-01-01 UTC, the
// fraction of a millisecond dropped.
std::int64_t moscow_wall_clock_ms(const LocalTime& time);

// A BID or OFFER value as the quote payload carries it: its shortest decimal text, a whole number
// without a fraction; empty for a missing, null, zero or unreadable value.
std::string quote_price_text(const boost::json::value* value);

// The ISS poller: cycles over the symbols, one request each on the route found for it (share
// board first, then futures board, while none is known), a `moex_pause` between cycles that a stop
// cuts short. Returns after the stop with `moex_connected` false (and `active` false when the
// session has no crypto symbols).
void moex_worker(const std::string& session_id, const std::vector<std::string>& symbols,
                 std::stop_token stop, const WorkerContext& context);

}  // namespace kavrel::market
