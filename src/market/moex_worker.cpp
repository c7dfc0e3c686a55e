/*
 * Polls the MOEX ISS service for the quotes of the given symbols and writes them to the journal
 * database. For a symbol it has not placed yet, the worker loop tries the routes in turn until an
 * answer has a market data row, then stores a quote event together with the instrument profile and
 * keeps the route for the rest of the run. Progress and errors go to a shared market record under
 * the session number the worker was given. The request and table-reading helpers also serve the
 * point value code.
 */
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/text.h"
#include "journal/readers.h"
#include "market/workers.h"
#include "platform/https.h"

namespace kavrel::market {
namespace {

// The first three fields become path segments of the request; asset_class goes only into the
// stored profile.
struct Route {
  std::string_view engine, market, board, asset_class;
};

// Tried in this order, so shares win if both boards would return a row. The worker keeps pointers
// to these elements, which static storage keeps valid for the whole run.
constexpr Route kRoutes[] = {
    {"stock", "shares", "tqbr", "shares"},
    {"futures", "forts", "rfud", "futures"},
};

// Columns that store_sample looks up by name must be listed here; one left out would turn into an
// empty price, a null or a default, not an error.
constexpr std::string_view kIssQuery =
    "iss.meta=off&iss.only=securities,marketdata&securities.columns=SECID,LOTSIZE,MINSTEP"
    "&marketdata.columns=SECID,BID,OFFER,LAST,UPDATETIME,SYSTIME";

boost::json::value answer_value(const boost::json::object& row, std::string_view key) {
  const boost::json::value* value = row.if_contains(key);
  return value == nullptr ? boost::json::value() : *value;
}

// The ISS answer of one symbol on one route. Throws as iss_get().
boost::json::value request_route(const std::string& symbol, const Route& route, const CollectorOptions& options) {
  return iss_get(options.moex_iss_url + "/iss/engines/" + std::string(route.engine) + "/markets/" +
                     std::string(route.market) + "/boards/" + std::string(route.board) + "/securities/" +
                     text::ascii_lower(symbol) + ".json?" + std::string(kIssQuery),
                 options.moex_timeout);
}

// Stores the sample and the profile of the symbol in one transaction.
void store_sample(journal::Connection& db, const std::string& session_id, const std::string& symbol,
                  const Route& route, const boost::json::object& market,
                  const std::vector<boost::json::object>& securities, Clock::time_point moment) {
  // The stored exchange time comes from this clock reading, not from SYSTIME, which is only kept
  // in the payload.
  const LocalTime local = to_local(moment);
  const std::string at = to_iso(local);
  boost::json::object payload;
  payload["e"] = "moexMarketdata";
  payload["s"] = symbol;
  // A side without a quote becomes an empty text, while `last` keeps the JSON value as it came,
  // null included.
  payload["b"] = quote_price_text(market.if_contains("BID"));
  payload["a"] = quote_price_text(market.if_contains("OFFER"));
  payload["last"] = answer_value(market, "LAST");
  payload["board"] = route.board;
  payload["systime"] = answer_value(market, "SYSTIME");
  payload["source"] = "MOEX ISS";

  double lot_size = 1;
  std::optional<double> tick_size;
  // Without a securities row the lot size is 1 and the tick size stays unset; a MINSTEP of 0 also
  // leaves it unset.
  if (!securities.empty()) {
    lot_size = journal::number(answer_value(securities.front(), "LOTSIZE"), 1.0);
    const double step = journal::number(answer_value(securities.front(), "MINSTEP"), 0.0);
    if (step != 0) tick_size = step;
  }

  journal::Transaction transaction(db);
  auto insert = db.prepare(
      "INSERT INTO market_events (session_id, symbol, event_type, exchange_time_ms, received_at, payload) "
      "VALUES (?1, ?2, 'quote', ?3, ?4, ?5)");
  insert.bind(1, std::string_view(session_id));
  insert.bind(2, std::string_view(symbol));
  insert.bind(3, moscow_wall_clock_ms(local));
  insert.bind(4, std::string_view(at));
  insert.bind(5, json::write(payload, json::kCompact));
  insert.run();
  // The upsert needs a unique key on symbol. A repeated symbol has its other columns replaced, so
  // the profile follows the latest sample.
  auto profile = db.prepare(
      "INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, board, lot_size, tick_size, updated_at) "
      "VALUES (?1, 'MOEX', ?2, 'RUB', ?3, ?4, ?5, ?6) "
      "ON CONFLICT(symbol) DO UPDATE SET venue = excluded.venue, asset_class = excluded.asset_class, "
      "currency = excluded.currency, board = excluded.board, lot_size = excluded.lot_size, "
      "tick_size = excluded.tick_size, updated_at = excluded.updated_at");
  profile.bind(1, std::string_view(symbol));
  profile.bind(2, route.asset_class);
  profile.bind(3, route.board);
  profile.bind(4, lot_size);
  profile.bind(5, tick_size);
  profile.bind(6, std::string_view(at));
  profile.run();
  transaction.commit();
}

}  // namespace

// The two error types matter to callers: refresh_point_values tries again later after an
// HttpError, but counts a FormatError as an answer without figures.
boost::json::value iss_get(const std::string& url, std::chrono::milliseconds timeout) {
  platform::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "Kavrel/1.1"}, {"Accept", "application/json"}};
  request.timeout = timeout;
  const platform::HttpResponse response = platform::fetch(request);
  if (response.status < 200 || response.status >= 300) {
    throw HttpError("HTTP " + std::to_string(response.status) + " from " + request.url);
  }
  std::string problem;
  std::optional<boost::json::value> answer = json::try_parse(response.body, &problem);
  if (!answer) throw FormatError("malformed JSON: " + problem);
  if (!answer->is_object()) throw FormatError("the answer is not a JSON object");
  return std::move(*answer);
}

// Pairs the column names with each data row: columns ["SECID","BID"] and row ["ABC",250.5] give
// {"SECID":"ABC","BID":250.5}. A block of another shape gives no records, which callers handle
// like an empty table.
std::vector<boost::json::object> iss_block(const boost::json::value& answer, std::string_view name) {
  std::vector<boost::json::object> records;
  const boost::json::object* root = answer.if_object();
  const boost::json::value* block = root == nullptr ? nullptr : root->if_contains(name);
  if (block == nullptr || !block->is_object()) return records;
  const boost::json::value* columns = block->get_object().if_contains("columns");
  const boost::json::value* data = block->get_object().if_contains("data");
  if (columns == nullptr || data == nullptr || !columns->is_array() || !data->is_array()) return records;
  for (const boost::json::value& row : data->get_array()) {
    if (!row.is_array()) continue;
    boost::json::object record;
    const auto& names = columns->get_array();
    const auto& values = row.get_array();
    // A row shorter than the column list leaves the remaining keys absent.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
      if (names[i].is_string()) record[names[i].get_string()] = values[i];
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Reads the wall clock as Moscow time at a fixed three hours ahead of UTC: 03:00 on 1 January 1970
// gives 10800000 ms, less the offset, 0.
std::int64_t moscow_wall_clock_ms(const LocalTime& time) {
  constexpr std::int64_t kMoscowOffsetMs = 3 * 3600 * 1000;
  const std::int64_t micros = wall_clock_micros(time);
  // Floor division, so that a fraction is dropped towards the past on either side of 1970.
  std::int64_t ms = micros / 1000;
  // Integer division cuts towards zero, so -1500 µs gives -1 with remainder -500 and is lowered to
  // -2; -2000 has no remainder and stays -2.
  if (micros % 1000 < 0) --ms;
  return ms - kMoscowOffsetMs;
}

// Gives an empty text for a missing, null, zero or non-finite price; 250.0 becomes "250", and
// 250.5 goes to format_double.
std::string quote_price_text(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return {};
  const double price = journal::number(*value, 0.0);
  if (price == 0 || !std::isfinite(price)) return {};
  // Below 1e15 a whole double is exact and fits the 64-bit integer, so the cast cannot overflow.
  if (price == std::trunc(price) && std::abs(price) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(price));
  }
  return json::format_double(price);
}

// Runs until a stop is requested. The connection is opened at the first quote to store, inside the
// try, so a failed open is recorded and attempted again later.
void moex_worker(const std::string& session_id, const std::vector<std::string>& symbols,
                 std::stop_token stop, const WorkerContext& context) {
  MarketRecord& record = *context.record;
  const std::uint64_t session = context.session;
  std::optional<journal::Connection> db;
  std::map<std::string, const Route*> known_routes;  // for this run only
  std::mutex mutex;
  std::condition_variable_any wake;  // woken only by the stop request

  while (!stop.stop_requested()) {
    bool cycle_stored = false;
    for (const std::string& symbol : symbols) {
      if (stop.stop_requested()) break;
      std::vector<const Route*> candidates;
      if (auto known = known_routes.find(symbol); known != known_routes.end()) {
        candidates.push_back(known->second);
      } else {
        for (const Route& route : kRoutes) candidates.push_back(&route);
      }
      for (const Route* route : candidates) {
        try {
          const boost::json::value answer = request_route(symbol, *route, context.options);
          const std::vector<boost::json::object> market = iss_block(answer, "marketdata");
          if (market.empty()) continue;
          // Remembered before the write, so a database error does not make the next cycle search
          // for the route again.
          known_routes[symbol] = route;
          if (!db) db = journal::connect(context.options.db);
          store_sample(*db, session_id, symbol, *route, market.front(), iss_block(answer, "securities"),
                       context.options.now());
          record.update(session, [](MarketStatus& status) { ++status.moex_events; });
          cycle_stored = true;
          break;
        } catch (const std::exception& error) {
          // The loop goes on after an error, so one failed request or write does not keep the
          // remaining symbols from being asked.
          std::string text = symbol + ": " + error_type_name(error) + ": " + error.what();
          record.update(session, [&](MarketStatus& status) { status.moex_error = std::move(text); });
        }
      }
    }
    // One stored symbol is enough to count as connected, and it clears the error text even if
    // another symbol failed in the same cycle.
    record.update(session, [&](MarketStatus& status) {
      status.moex_connected = cycle_stored;
      if (cycle_stored) status.moex_error.reset();
    });
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wakeup cannot shorten the pause; only the
    // timeout or a stop ends it. The mutex guards no data and is there because the wait needs a
    // lock.
    wake.wait_for(lock, stop, context.options.moex_pause, [] { return false; });
  }
  db.reset();
  record.update(session, [](MarketStatus& status) {
    status.moex_connected = false;
    if (status.symbols.empty()) status.active = false;
  });
}

}  // namespace kavrel::market
