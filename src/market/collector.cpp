/*
 * Turns a list of traded symbols into background market-data workers, at most one for crypto and
 * one for MOEX, and supplies the defaults and exchange profiles around them. A start cleans and
 * caps the symbol lists, refreshes the crypto profiles in the journal, begins a numbered session
 * in the shared record and then launches a detached thread for each non-empty list. Workers get
 * copies of their symbols, a stop token and the session number, and each signals its end through a
 * small shared object. A stop waits for them only for a limited time and sets late ones aside,
 * while the destructor waits for all of them without a limit.
 */
#include "market/collector.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "journal/profiles.h"
#include "journal/readers.h"
#include "market/workers.h"
#include "platform/https.h"
#include "platform/system.h"

namespace kavrel::market {
namespace {

// Caps the crypto defaults only; the MOEX query further down carries its own LIMIT 20.
constexpr std::size_t kDefaultListSize = 20;
constexpr std::size_t kCryptoSessionSize = 30;
constexpr std::size_t kMoexSessionSize = 12;

// Cleaned symbols that `keep` accepts, first occurrences in order, at most `limit`.
template <typename Keep>
std::vector<std::string> session_list(const std::vector<std::string>& symbols, std::size_t limit, Keep keep) {
  // The limit counts accepted symbols, so rejected and repeated ones take no place. With a limit
  // of 2, "btc-usdt", "BTCUSDT", "eth/usdt", "SOLUSDT" gives BTCUSDT and ETHUSDT, and the last is
  // not looked at.
  std::vector<std::string> list;
  for (const std::string& given : symbols) {
    if (list.size() == limit) break;
    std::string symbol = clean_symbol(given);
    if (!keep(symbol) || std::find(list.begin(), list.end(), symbol) != list.end()) continue;
    list.push_back(std::move(symbol));
  }
  return list;
}

std::string endpoint(std::string_view variable, std::string fallback) {
  // An empty variable counts as unset. Trailing slashes go from the fallback too, because callers
  // append paths that begin with one: "host/api//" becomes "host/api".
  std::string url = platform::environment(variable).value_or("");
  if (url.empty()) url = std::move(fallback);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

const boost::json::value* field(const boost::json::object& object, std::string_view key) {
  // The pointer leads into the object and is valid only while that object lives; null means the
  // key is absent.
  return object.if_contains(key);
}

boost::json::array to_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// The `venue` text of an execution's raw JSON; nothing when it is not readable.
std::optional<std::string> raw_venue(std::string_view raw_json) {
  // The error_code overload keeps malformed text from throwing. Empty text, which
  // default_crypto_symbols passes for a NULL column, fails to parse and gives nothing.
  boost::system::error_code error;
  const boost::json::value raw = boost::json::parse(raw_json, error);
  if (error || !raw.is_object()) return std::nullopt;
  const auto* venue = raw.as_object().if_contains("venue");
  if (venue == nullptr || !venue->is_string()) return std::nullopt;
  return std::string(venue->get_string());
}

}  // namespace

std::uint64_t MarketRecord::begin_session(MarketStatus status) {
  // The new status and the raised number go in through one update, and the caller hands that
  // number to the workers of this session.
  return record_.update([&](Record& record) {
    record.status = std::move(status);
    return ++record.session;
  });
}

CollectorOptions collector_options_from_environment(std::filesystem::path db) {
  CollectorOptions options;
  options.db = std::move(db);
  // The default is copied into the fallback argument before the field is overwritten, so an unset
  // variable leaves the built-in address in place.
  options.binance_ws_url = endpoint("KVR_BINANCE_WS_URL", options.binance_ws_url);
  options.binance_rest_url = endpoint("KVR_BINANCE_REST_URL", options.binance_rest_url);
  options.moex_iss_url = endpoint("KVR_MOEX_ISS_URL", options.moex_iss_url);
  return options;
}

std::string clean_symbol(std::string_view symbol) {
  std::string cleaned;
  // Upper-casing comes first so that lower-case letters survive the ASCII filter: "btc/usdt"
  // becomes "BTCUSDT". Bytes of non-ASCII letters are dropped, so the result can be empty.
  for (const char c : utf8::to_upper(symbol)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) cleaned += c;
  }
  return cleaned;
}

std::vector<std::string> session_crypto_symbols(const std::vector<std::string>& symbols) {
  return session_list(symbols, kCryptoSessionSize,
                      [](const std::string& symbol) { return symbol.ends_with("USDT"); });
}

std::vector<std::string> session_moex_symbols(const std::vector<std::string>& symbols) {
  return session_list(symbols, kMoexSessionSize, [](const std::string& symbol) { return !symbol.empty(); });
}

void refresh_crypto_profiles(const std::vector<std::string>& symbols, const CollectorOptions& options) {
  // Without symbols there is neither a request nor a database write.
  if (symbols.empty()) return;
  platform::HttpRequest request;
  request.url = options.binance_rest_url + "/fapi/v1/exchangeInfo";
  request.headers = {{"User-Agent", "Kavrel/1.1"}};
  request.timeout = options.profile_timeout;
  const platform::HttpResponse response = platform::fetch(request);
  if (response.status < 200 || response.status >= 300) {
    throw HttpError("HTTP " + std::to_string(response.status) + " from " + request.url);
  }
  std::string problem;
  const std::optional<boost::json::value> answer = json::try_parse(response.body, &problem);
  if (!answer) throw FormatError("malformed JSON: " + problem);
  // This and the pointers taken from it below lead into `answer`, which must outlive the loop.
  const boost::json::value* listed = answer->is_object() ? field(answer->get_object(), "symbols") : nullptr;
  if (listed == nullptr || !listed->is_array()) {
    throw FormatError("the exchange information has no symbols list");
  }

  // The journal is opened only after the download and its checks, so a slow or failed request
  // holds no transaction. The rows are committed together after the loop.
  journal::Connection db = journal::connect(options.db);
  journal::Transaction transaction(db);
  // Parameter 4 fills both tick_size and tick_value. The update leaves an existing row's board as
  // it was.
  auto upsert = db.prepare(
      "INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, lot_size, tick_size, tick_value, updated_at) "
      "VALUES (?1, 'CRYPTO', 'crypto_futures', ?2, ?3, ?4, ?4, ?5) "
      "ON CONFLICT(symbol) DO UPDATE SET venue = excluded.venue, asset_class = excluded.asset_class, "
      "currency = excluded.currency, lot_size = excluded.lot_size, tick_size = excluded.tick_size, "
      "tick_value = excluded.tick_value, updated_at = excluded.updated_at");
  const std::string updated_at = to_iso(to_local(options.now()));
  for (const boost::json::value& entry : listed->get_array()) {
    if (!entry.is_object()) continue;
    const boost::json::object& info = entry.get_object();
    const boost::json::value* symbol = field(info, "symbol");
    if (symbol == nullptr || !symbol->is_string()) continue;
    const std::string name(symbol->get_string());
    // The exchange lists all its instruments; only exact matches are stored, so the given symbols
    // must already be cleaned.
    if (std::find(symbols.begin(), symbols.end(), name) == symbols.end()) continue;

    // The filters by their type; a later one of the same type wins.
    std::map<std::string, const boost::json::object*, std::less<>> filters;
    if (const boost::json::value* list = field(info, "filters"); list != nullptr && list->is_array()) {
      for (const boost::json::value& filter : list->get_array()) {
        if (!filter.is_object()) continue;
        const boost::json::value* type = field(filter.get_object(), "filterType");
        if (type != nullptr && type->is_string()) filters[std::string(type->get_string())] = &filter.get_object();
      }
    }
    // The fallback covers a missing filter and a missing key alike: without LOT_SIZE, the lot size
    // becomes 1.
    const auto filter_number = [&](std::string_view type, std::string_view key, double fallback) {
      const auto found = filters.find(type);
      if (found == filters.end()) return fallback;
      const boost::json::value* value = field(*found->second, key);
      return value == nullptr ? fallback : journal::number(*value, fallback);
    };
    std::string currency;
    if (const boost::json::value* quote = field(info, "quoteAsset"); quote != nullptr && quote->is_string()) {
      currency = std::string(quote->get_string());
    }
    // A missing, non-text or empty quote asset falls back to USDT, the ending
    // session_crypto_symbols requires.
    if (currency.empty()) currency = "USDT";
    const double tick = filter_number("PRICE_FILTER", "tickSize", 0.0);

    // The one prepared statement serves every row, and SQLite takes new bindings only after a
    // reset.
    upsert.reset();
    upsert.bind(1, std::string_view(name));
    upsert.bind(2, std::string_view(currency));
    upsert.bind(3, filter_number("LOT_SIZE", "stepSize", 1.0));
    // A tick of 0 stands for "not given" and is stored as NULL in both tick columns; 0.1 is stored
    // as 0.1 in both.
    upsert.bind(4, tick == 0 ? std::optional<double>() : std::optional<double>(tick));
    upsert.bind(5, std::string_view(updated_at));
    upsert.run();
  }
  transaction.commit();
}

// ---- the collector ----

struct MarketCollector::Worker {
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;  // guarded by mutex

  // True when the worker ended within `limit` (or ever, without one).
  bool wait(std::optional<std::chrono::milliseconds> limit) {
    // The predicate is checked before sleeping, so a worker that ended earlier is noticed at once
    // and a limit of 0 works as a poll.
    std::unique_lock lock(mutex);
    if (!limit) {
      ended_signal.wait(lock, [this] { return ended; });
      return true;
    }
    return ended_signal.wait_for(lock, *limit, [this] { return ended; });
  }
};

namespace {

// Runs the body on a detached thread, so that a worker never keeps the process alive; the
// returned record tells when it has ended.
template <typename Body>
std::shared_ptr<MarketCollector::Worker> launch(Body body) {
  // Thread and caller share ownership, so the mutex and the signal stay alive for the final notify
  // even if the collector has already let go.
  auto worker = std::make_shared<MarketCollector::Worker>();
  std::thread([worker, body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
      // A worker reports its problems in the record; nothing may escape its thread.
    }
    {
      // The flag is set under the mutex so that a waiter cannot miss the change between its check
      // and its sleep.
      std::lock_guard lock(worker->mutex);
      worker->ended = true;
    }
    worker->ended_signal.notify_all();
  }).detach();
  return worker;
}

}  // namespace

MarketCollector::MarketCollector(CollectorOptions options)
    : options_(std::move(options)), record_(std::make_shared<MarketRecord>()) {}

MarketCollector::~MarketCollector() {
  // This reaches the current session's workers; those in abandoned_ were already asked to stop by
  // stop_market_collector.
  stop_.request_stop();
  for (auto& worker : {stream_worker_, moex_worker_}) {
    if (worker) worker->wait(std::nullopt);
  }
  for (auto& worker : abandoned_) worker->wait(std::nullopt);
}

void MarketCollector::start_market_collector(const std::string& session_id, const std::vector<std::string>& symbols,
                                             const std::vector<std::string>& moex_symbols) {
  // The old workers must leave their slots first, since the launches below overwrite them.
  if (stream_worker_ || moex_worker_) stop_market_collector();
  const std::vector<std::string> crypto = session_crypto_symbols(symbols);
  try {
    refresh_crypto_profiles(crypto, options_);
  } catch (const std::exception& error) {
    // The session starts without fresh profiles; the stream does not need them.
    if (options_.log_error) options_.log_error("market_profiles", error);
  }
  const std::vector<std::string> moex = session_moex_symbols(moex_symbols);

  // A stop source cannot be rearmed once stop was requested. A fresh one lets the new workers run,
  // while late workers of the old session keep their stopped tokens.
  stop_ = std::stop_source();
  MarketStatus status = record_->status();
  status.symbols = crypto;
  status.moex_symbols = moex;
  status.active = !crypto.empty() || !moex.empty();
  status.events = 0;
  status.moex_events = 0;
  status.error.reset();
  status.moex_error.reset();
  // The session begins before any launch, so a worker's first report cannot be overwritten by the
  // cleared counters. With both lists empty it still begins, inactive and without workers.
  const WorkerContext context{options_, record_, record_->begin_session(std::move(status))};

  if (!crypto.empty()) {
    // Everything is captured by value because the detached thread outlives this call and its
    // locals.
    stream_worker_ = launch([context, session_id, crypto, stop = stop_.get_token()] {
      stream_worker(session_id, crypto, stop, context);
    });
  }
  if (!moex.empty()) {
    moex_worker_ = launch([context, session_id, moex, stop = stop_.get_token()] {
      moex_worker(session_id, moex, stop, context);
    });
  }
}

void MarketCollector::stop_market_collector() {
  // Both workers are asked before either is waited for, so they wind down in parallel. The waits
  // run one after the other, so the call can take up to twice stop_wait. With no worker running it
  // does nothing harmful and returns.
  stop_.request_stop();
  for (std::shared_ptr<Worker>* worker : {&stream_worker_, &moex_worker_}) {
    if (!*worker) continue;
    // A worker still running after its wait (an answer that takes its whole time-out) ends on
    // its own; the destructor still waits for it.
    if (!(*worker)->wait(options_.stop_wait)) abandoned_.push_back(*worker);
    worker->reset();
  }
  // A zero wait only asks whether a worker has ended, so each stop also clears out those left by
  // earlier ones.
  std::erase_if(abandoned_, [](const std::shared_ptr<Worker>& worker) {
    return worker->wait(std::chrono::milliseconds(0));
  });
}

boost::json::object to_json(const MarketStatus& status) {
  return {
      {"active", status.active},
      {"symbols", to_array(status.symbols)},
      {"moex_symbols", to_array(status.moex_symbols)},
      {"connected", status.connected},
      {"moex_connected", status.moex_connected},
      {"events", status.events},
      {"moex_events", status.moex_events},
      {"error", json::optional_text(status.error)},
      {"moex_error", json::optional_text(status.moex_error)},
  };
}

std::vector<std::string> default_crypto_symbols(journal::Connection& db) {
  // Walks the newest 500 fills, so the list is ordered by each symbol's latest trade and may stay
  // short or empty when few of them qualify.
  auto recent = db.prepare(
      "SELECT symbol, raw_json FROM executions WHERE source = 'CScalp native log' "
      "ORDER BY executed_at DESC LIMIT 500");
  std::vector<std::string> symbols;
  while (recent.step() && symbols.size() < kDefaultListSize) {
    const auto venue = raw_venue(recent.text(1).value_or(""));
    // An unreadable venue is an empty optional, which never equals the text, so such rows are
    // skipped as well.
    if (venue != "CCUR_FUT") continue;
    std::string symbol = utf8::to_upper(recent.text(0).value_or(""));
    if (!symbol.ends_with("USDT")) continue;
    if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end()) {
      symbols.push_back(std::move(symbol));
    }
  }
  return symbols;
}

std::vector<std::string> default_moex_symbols(journal::Connection& db,
                                              const journal::JournalContext& context) {
  // Runs before the query so that profiles it adds can be listed.
  journal::ensure_profiles(db, context);
  auto profiles = db.prepare(
      "SELECT symbol FROM instrument_profiles WHERE venue = 'MOEX' ORDER BY updated_at DESC LIMIT 20");
  // The symbol is the table's primary key, so no duplicate check is needed. Names come out as
  // stored; session_moex_symbols later cleans them and keeps at most 12 of these 20.
  std::vector<std::string> symbols;
  while (profiles.step()) symbols.push_back(profiles.text(0).value_or(""));
  return symbols;
}

}  // namespace kavrel::market
