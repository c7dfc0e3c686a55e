#include <cctype>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "market/workers.h"

namespace kavrel::market {
namespace {

struct StreamKind {
  std::string_view suffix;      // of the stream name
  std::string_view event;       // the exchange's `e`
  std::string_view event_type;  // as stored
};

constexpr StreamKind kStreams[] = {
    {"@depth10@500ms", "depthUpdate", "depth"},
    {"@bookTicker", "bookTicker", "quote"},
    {"@aggTrade", "aggTrade", "trade"},
};

std::string_view stored_event_type(const boost::json::value* event) {
  if (event == nullptr || !event->is_string()) return {};
  for (const StreamKind& kind : kStreams) {
    if (event->get_string() == kind.event) return kind.event_type;
  }
  return {};
}

// A time field that counts as given: present, not null and not 0. Throws FormatError for a value
// that is not a number.
std::optional<std::int64_t> given_time(const boost::json::object& event, std::string_view key) {
  const boost::json::value* value = event.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::int64_t ms = 0;
  if (value->is_int64()) {
    ms = value->get_int64();
  } else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    ms = static_cast<std::int64_t>(value->get_uint64());
  } else if (value->is_double() && std::abs(value->get_double()) < 9.2e18) {
    ms = static_cast<std::int64_t>(value->get_double());
  } else {
    throw FormatError("event time " + std::string(key) + " is not a number: " + json::write(*value));
  }
  if (ms == 0) return std::nullopt;
  return ms;
}

std::string event_symbol(const boost::json::object& event) {
  const boost::json::value* symbol = event.if_contains("s");
  if (symbol == nullptr || symbol->is_null()) return {};
  if (symbol->is_string()) return utf8::to_upper(symbol->get_string());
  return utf8::to_upper(json::write(*symbol, json::kCompact));
}

std::int64_t wall_clock_ms(Clock::time_point moment) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

}  // namespace

std::optional<StreamEvent> decode_stream_message(std::string_view text) {
  // The message lives only as long as its event is read: its nodes come from a buffer on the stack
  // and spill over into a block released at the end.
  unsigned char buffer[4096];
  boost::json::monotonic_resource resource(buffer, sizeof buffer);
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::parser parser(boost::json::storage_ptr(&resource), options);
  boost::system::error_code code;
  const std::size_t consumed = parser.write(text.data(), text.size(), code);
  if (code) {
    throw FormatError("malformed JSON: " + code.message() + " at char " + std::to_string(consumed));
  }
  const boost::json::value message = parser.release();

  const boost::json::value* event =
      message.is_object() ? message.get_object().if_contains("data") : nullptr;
  if (event == nullptr) event = &message;
  if (!event->is_object()) throw FormatError("the event is not an object");
  const boost::json::object& fields = event->get_object();

  const std::string_view event_type = stored_event_type(fields.if_contains("e"));
  if (event_type.empty()) return std::nullopt;
  std::optional<std::int64_t> time = given_time(fields, "E");
  if (!time) time = given_time(fields, "T");
  return StreamEvent{event_symbol(fields), event_type, time, json::write(*event, json::kCompact)};
}

std::string stream_url(std::string_view base, const std::vector<std::string>& symbols) {
  if (symbols.empty()) return {};
  std::string url(base);
  url += "/stream?streams=";
  bool first = true;
  for (const std::string& symbol : symbols) {
    const std::string lower = text::ascii_lower(symbol);
    for (const StreamKind& kind : kStreams) {
      if (!first) url += '/';
      first = false;
      url += lower;
      url += kind.suffix;
    }
  }
  return url;
}

// The writer thread of a StreamBatch: it owns the journal connection and commits what the reader
// hands over, everything queued at that moment in one transaction.
struct StreamBatch::Writer {
  Writer(const WorkerContext& context, std::string session_id)
      : context(context), session_id(std::move(session_id)), thread([this] { run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || (attempt_wanted && !queue.empty()); });
      if (stopping) return;
      std::vector<Row> rows = std::move(queue);
      queue.clear();
      in_flight = rows.size();
      lock.unlock();
      room.notify_all();
      std::optional<std::string> failure;
      try {
        write(rows);
      } catch (const std::exception& error) {
        failure = error_type_name(error) + ": " + error.what();
      }
      lock.lock();
      in_flight = 0;
      if (failure) {
        // The rows wait for the next hand-over, before whatever came meanwhile.
        rows.insert(rows.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue = std::move(rows);
        attempt_wanted = false;
        failed = true;
        context.record->update(context.session, [&](MarketStatus& status) { status.error = std::move(*failure); });
      } else {
        failed = false;
        attempt_wanted = !queue.empty();
      }
      idle.notify_all();
      room.notify_all();
    }
  }

  void write(const std::vector<Row>& rows) {
    if (!db) {
      db = journal::connect(context.options.db);
      // Many small commits a second: the rollback journal file is kept between them (its header
      // zeroed at each commit) instead of being made and deleted every time. A kept journal with
      // a zeroed header is not hot, so the other connections, in DELETE mode, read the journal as
      // usual, and a plain copy of the database file misses nothing.
      db->execute("PRAGMA journal_mode=PERSIST");
    }
    if (!insert) {
      insert = db->prepare(
          "INSERT INTO market_events (session_id, symbol, event_type, exchange_time_ms, received_at, payload) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    }
    journal::Transaction transaction(*db);
    for (const Row& row : rows) {
      insert->reset();
      insert->bind(1, std::string_view(session_id));
      insert->bind(2, std::string_view(row.symbol));
      insert->bind(3, row.event_type);
      insert->bind(4, row.exchange_time_ms);
      insert->bind(5, std::string_view(row.received_at));
      insert->bind(6, std::string_view(row.payload));
      insert->run();
    }
    insert->reset();
    transaction.commit();
    const auto written = static_cast<std::int64_t>(rows.size());
    context.record->update(context.session, [&](MarketStatus& status) { status.events += written; });
    if (context.options.on_commit) context.options.on_commit(rows.size());
  }

  const WorkerContext& context;
  const std::string session_id;
  std::optional<journal::Connection> db;  // the writer thread's own
  std::optional<journal::Statement> insert;

  mutable std::mutex mutex;
  std::condition_variable wake, idle, room;
  std::vector<Row> queue;      // handed over, not yet taken by the writer
  std::size_t in_flight = 0;   // rows of the commit under way
  bool attempt_wanted = false;  // false after a failure until the next hand-over
  bool failed = false;          // the last commit failed
  bool stopping = false;
  std::thread thread;  // last: starts once everything above exists
};

StreamBatch::StreamBatch(const WorkerContext& context, std::string session_id)
    : context_(context), last_hand_over_(std::chrono::steady_clock::now()),
      writer_(std::make_unique<Writer>(context, std::move(session_id))) {
  rows_.reserve(kBatchRows);
}

StreamBatch::~StreamBatch() = default;

void StreamBatch::on_message(std::string_view text) {
  std::optional<StreamEvent> event = decode_stream_message(text);
  if (!event) return;
  const Clock::time_point now = context_.options.now();
  rows_.push_back(Row{std::move(event->symbol), event->event_type,
                      event->exchange_time_ms.value_or(wall_clock_ms(now)), received_at(now),
                      std::move(event->payload)});
  flush(false);
}

std::string StreamBatch::received_at(Clock::time_point moment) {
  using std::chrono::duration_cast;
  const auto micros = duration_cast<std::chrono::microseconds>(moment.time_since_epoch()).count();
  std::int64_t second = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    --second;
    fraction += 1'000'000;
  }
  if (second != cached_second_) {
    LocalTime local = to_local(Clock::time_point(duration_cast<Clock::duration>(std::chrono::seconds(second))));
    local.microsecond = 0;
    cached_second_text_ = to_iso(local);
    cached_second_ = second;
  }
  if (fraction == 0) return cached_second_text_;
  char digits[8];
  std::snprintf(digits, sizeof digits, ".%06d", static_cast<int>(fraction));
  return cached_second_text_ + digits;
}

void StreamBatch::flush(bool force) {
  if (!force) {
    if (rows_.empty()) return;
    if (rows_.size() < kBatchRows && std::chrono::steady_clock::now() - last_hand_over_ < kBatchAge) return;
  }
  hand_over(force);
  if (force) settle();
}

void StreamBatch::hand_over(bool retry_failed) {
  Writer& writer = *writer_;
  std::unique_lock lock(writer.mutex);
  if (!rows_.empty()) {
    // A writer that keeps failing does not hold the reading up; past the limit its oldest rows go.
    writer.room.wait(lock, [&] { return writer.queue.size() < kMaxQueuedRows || writer.failed; });
    if (writer.queue.empty()) {
      writer.queue = std::move(rows_);
    } else {
      writer.queue.insert(writer.queue.end(), std::make_move_iterator(rows_.begin()),
                          std::make_move_iterator(rows_.end()));
    }
    if (writer.queue.size() > 4 * kMaxQueuedRows) {
      writer.queue.erase(writer.queue.begin(),
                         writer.queue.begin() + static_cast<std::ptrdiff_t>(writer.queue.size() - 4 * kMaxQueuedRows));
    }
    rows_.clear();
    rows_.reserve(kBatchRows);
    writer.attempt_wanted = true;
  } else if (retry_failed && !writer.queue.empty()) {
    writer.attempt_wanted = true;
  }
  last_hand_over_ = std::chrono::steady_clock::now();
  lock.unlock();
  writer.wake.notify_one();
}

void StreamBatch::settle() {
  Writer& writer = *writer_;
  std::unique_lock lock(writer.mutex);
  writer.idle.wait(lock, [&] { return writer.in_flight == 0 && (writer.queue.empty() || !writer.attempt_wanted); });
}

std::size_t StreamBatch::pending() const {
  std::lock_guard lock(writer_->mutex);
  return rows_.size() + writer_->queue.size() + writer_->in_flight;
}

void stream_worker(const std::string& session_id, const std::vector<std::string>& symbols,
                   std::stop_token stop, const WorkerContext& context) {
  const std::string url = stream_url(context.options.binance_ws_url, symbols);
  if (url.empty()) return;
  MarketRecord& record = *context.record;
  const std::uint64_t session = context.session;
  const auto set_error = [&](std::string text) {
    record.update(session, [&](MarketStatus& status) { status.error = std::move(text); });
  };

  StreamBatch batch(context, session_id);
  record.update(session, [&](MarketStatus& status) {
    status.active = true;
    status.connected = false;
    status.events = 0;
    status.error.reset();
    status.symbols = symbols;
  });

  std::mutex mutex;
  std::condition_variable_any wake;  // woken only by the stop request
  while (!stop.stop_requested()) {
    platform::WebSocketHandlers handlers;
    handlers.on_open = [&] {
      record.update(session, [](MarketStatus& status) {
        status.connected = true;
        status.error.reset();
      });
    };
    handlers.on_message = [&](std::string_view text) {
      try {
        batch.on_message(text);
      } catch (const std::exception& error) {
        set_error(error_type_name(error) + ": " + error.what());
      }
    };
    handlers.on_error = [&](const std::string& text) { set_error(text); };
    handlers.on_close = [&] {
      record.update(session, [](MarketStatus& status) { status.connected = false; });
    };
    try {
      platform::WebSocketClient client(url, context.options.stream);
      // The closer of this connection: the stop closes it at once, and the callback is
      // unregistered when the connection has ended, so closers never pile up.
      const std::stop_callback closer(stop, [&client] { client.close(); });
      client.run(handlers);
    } catch (const std::exception& error) {
      set_error(error_type_name(error) + ": " + error.what());
    }
    if (stop.stop_requested()) break;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, context.options.reconnect_delay, [] { return false; });
  }

  batch.flush(true);
  record.update(session, [](MarketStatus& status) {
    status.active = false;
    status.connected = false;
  });
}

}  // namespace kavrel::market
