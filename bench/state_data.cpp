/*
 * Builds synthetic trading journals as SQLite files and keeps them in a cache directory for later
 * runs. cached_state_journal names a file by its shape, generator version and schema digest,
 * returns it if present, and otherwise has write_state_journal fill a temporary file that is
 * renamed into place. There one Generator walks through days, slots and instruments: each day's
 * recording row comes first, then per trade its executions, the trade row and sometimes a review
 * and snapshots, while market events gather per slot and are inserted in time order. One random
 * engine, the last prices and the id counters are shared by all steps, so the order of draws
 * decides every later row.
 */
#include "state_data.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/hex_id.h"
#include "common/json_text.h"
#include "common/local_time.h"
#include "journal/database.h"

namespace kavrel::bench {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Raised whenever the generated rows change, so that cached files of older generators are not
// reused.
constexpr int kGeneratorVersion = 3;

// Trade times are Moscow wall-clock times, exchange times UTC: a wall-clock millisecond count (the
// wall clock read as if it were UTC) minus three hours is the exchange time of the same moment.
constexpr std::int64_t kMoscowOffsetMs = 3LL * 3600 * 1000;
constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMinuteMs = 60 * kSecondMs;
constexpr std::int64_t kDayMs = 24 * 60 * kMinuteMs;
// How far before entry and after exit the feature layer reads the tape and the quotes.
constexpr std::int64_t kContextMs = 5 * kMinuteMs;

// Each symbol trades once per slot. A slot holds the whole window of its trade (entry at 5 to 6
// minutes into the slot, at most 150 s held, 5 minutes after exit), so windows of one symbol never
// overlap and each window holds exactly its trade's events. Symbols start their slots 84 s apart.
constexpr std::int64_t kSlotMs = 14 * kMinuteMs;
// Ten instruments times 84 s is 840 s, exactly one slot, so the starts are spread evenly over it.
// The last instrument, index 9, begins 756 s after the slot does.
constexpr std::int64_t kSymbolStaggerMs = 84 * kSecondMs;
// 60 slots of 14 minutes make 14 hours. With ten instruments a full weekday holds 600 trades; on
// weekend days only the six crypto instruments trade, which leaves 360.
constexpr int kSlotsPerDay = 60;  // 09:00 to 23:00
constexpr std::int64_t kFirstSlotMs = 9 * 60 * kMinuteMs;
// The day's recording runs from 08:59 to 23:29.
constexpr std::int64_t kSessionStartMs = kFirstSlotMs - kMinuteMs;
// 52,200 s. The last instrument's last slot starts at 22:58:36 and its window ends at most 810 s
// later, at 23:12:06, so even the latest trade of a day lies within the recording and its video
// offsets stay below this duration.
constexpr double kSessionSeconds = 14.5 * 3600;

// The three crypto row counts must add up to kEventsPerTrade, the number of quotes a MOEX trade
// gets, so that the market event total is the same multiple of the trades whichever instruments
// they fall on.
constexpr int kCryptoTradeRows = 120;
constexpr int kCryptoQuoteRows = 70;
constexpr int kCryptoDepthRows = 10;
constexpr int kDepthLevels = 10;
static_assert(kCryptoTradeRows + kCryptoQuoteRows + kCryptoDepthRows == kEventsPerTrade);

// The order must match the offsets array in write_snapshots, which pairs the two by position.
constexpr std::string_view kSnapshotKinds[] = {"before_entry", "entry", "exit", "after_exit",
                                               "follow_up"};
constexpr std::string_view kPatterns[] = {"Проедание плотности", "Отскок от плотности",  "Импульс",
                                          "Ложный пробой",       "Вход в пустой стакан", "Другое"};
constexpr std::string_view kEmotions[] = {"спокойствие", "азарт", "страх упустить", "уверенность",
                                          ""};
constexpr std::string_view kMistakes[] = {"", "", "поздний вход", "ранний выход", "пересидел стоп"};
constexpr std::string_view kNotes[] = {"Вход от плотности, выход по цели.",
                                       "Разъели плотность, добрал по ходу.",
                                       "Стоп не двигал, вышел по тейку.", ""};
constexpr std::string_view kTags[] = {"плотность, утро", "пробой, объём", "импульс",
                                      "контртренд, вечер"};

// Prices and quantities are integers of their smallest decimal unit, so their texts are exact.
struct Instrument {
  std::string_view symbol;
  std::string_view venue;  // the CScalp venue code of its executions
  std::string_view board;  // MOEX board of the quote samples; empty for crypto
  std::int64_t price;      // starting price in units of 10^-price_decimals
  int price_decimals;
  std::int64_t tick;  // in price units
  int qty_decimals;
  std::int64_t trade_qty_min;  // the trader's order size, in units of 10^-qty_decimals
  std::int64_t trade_qty_max;
  std::int64_t tape_qty_max;  // largest print of other traders
  // Entry and exit are charged separately, each on its own price times quantity, so a round trip
  // costs about twice this rate.
  double fee_rate;            // per fill, of the notional

  // The board alone separates the two kinds of instrument: those with one rest at weekends and get
  // only quotes, those without one trade daily and get trades, quotes and depth.
  bool is_moex() const { return !board.empty(); }
};

// The position in this table is an instrument's identity throughout the generator: it selects the
// entry of prices_ and stream_ids_, sets the offset within the slot and is stored in MarketEvent.
// Reordering or adding rows therefore changes the generated journal and calls for a new
// kGeneratorVersion. The MOEX rows have no largest print because no tape is generated for them.
const Instrument kInstruments[] = {
    {"BTCUSDT", "CCUR_FUT", "", 370001, 1, 1, 3, 2, 60, 900, 0.0004},
    {"ETHUSDT", "CCUR_FUT", "", 205012, 2, 1, 3, 50, 900, 8000, 0.0004},
    {"SOLUSDT", "CCUR_FUT", "", 58300, 3, 10, 0, 3, 60, 400, 0.0004},
    {"XRPUSDT", "CCUR_FUT", "", 6123, 4, 1, 1, 3000, 30000, 200000, 0.0004},
    {"BNBUSDT", "CCUR_FUT", "", 23510, 2, 1, 2, 20, 500, 3000, 0.0004},
    {"DOGEUSDT", "CCUR_FUT", "", 8123, 5, 1, 0, 5000, 60000, 400000, 0.0004},
    {"SBER", "MOEX", "tqbr", 25015, 2, 1, 0, 1, 30, 0, 0.0001},
    {"GAZP", "MOEX", "tqbr", 16532, 2, 1, 0, 1, 40, 0, 0.0001},
    {"LKOH", "MOEX", "tqbr", 69505, 1, 5, 0, 1, 5, 0, 0.0001},
    {"SIH4", "MOEX", "rfud", 90500, 0, 1, 0, 1, 10, 0, 0.00005},
};
constexpr std::size_t kInstrumentCount = std::size(kInstruments);

// Zero or a negative exponent gives 1, which makes whole-unit instruments work without a special
// case in decimal_value.
std::int64_t power_of_ten(int exponent) {
  std::int64_t value = 1;
  while (exponent-- > 0) value *= 10;
  return value;
}

double decimal_value(std::int64_t units, int decimals) {
  return static_cast<double>(units) / static_cast<double>(power_of_ten(decimals));
}

// Fixed-point text as the exchange streams send it: "37000.1", "0.6123", "90500".
std::string decimal_text(std::int64_t units, int decimals) {
  // The fraction is padded with zeros to its full width: 6123 with 4 decimals splits into 0 and
  // 6123, and 370001 with 1 decimal into 37000 and 1. Units must not be negative, since the
  // remainder would then bring its own minus sign after the point.
  const std::int64_t scale = power_of_ten(decimals);
  char buffer[40];
  if (decimals == 0) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(units));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld.%0*lld", static_cast<long long>(units / scale),
                  decimals, static_cast<long long>(units % scale));
  }
  return buffer;
}

// The shortest decimal text, a whole number without a fraction: how the MOEX poller writes BID and
// OFFER ("250.1", "90500").
std::string shortest_text(std::int64_t units, int decimals) {
  std::string text = decimal_text(units, decimals);
  // Zeros are cut only behind a decimal point, otherwise 90500 would shrink to 905. With two
  // decimals 25010 becomes 250.10 and then 250.1, while 25000 becomes 250.00, then 250 with a bare
  // point, which the next step drops.
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

// Local ISO text of a wall-clock microsecond count.
std::string wall_text(std::int64_t wall_us) {
  return to_iso(to_utc(Clock::time_point(std::chrono::microseconds(wall_us))));
}

// The exchange's system time text of a wall-clock millisecond count: "2024-03-05 10:15:02".
std::string systime_text(std::int64_t wall_ms) {
  // The integer division drops the milliseconds before the count is scaled to microseconds, so the
  // text ends at whole seconds. Position 10 is the separator between date and time.
  std::string text = wall_text(wall_ms / kSecondMs * 1'000'000);
  text[10] = ' ';
  return text;
}

double round3(double value) { return std::round(value * 1000) / 1000; }

// One row of market_events held back until its slot is complete, so that the rows of all
// instruments can be sorted together. The instrument is an index into kInstruments, and the event
// type is a view that must point at text outliving the event; the callers pass string literals.
struct MarketEvent {
  std::int64_t exchange_time_ms = 0;
  std::size_t instrument = 0;
  std::string_view event_type;
  std::string received_at;
  std::string payload;
};

// The span of market data around one trade and the prices the market passes through in it (in
// wall-clock milliseconds and price units).
struct Window {
  std::int64_t entry_ms, exit_ms, start_ms, end_ms;
  std::int64_t entry_units, exit_units, start_units, end_units;
};

// Exchange counters that grow through the whole journal, per instrument.
struct StreamIds {
  // The aggregate id grows by one per print, while the trade id advances by the number of fills in
  // that print. The update id is shared by quotes and depth rows, so both draw from one rising
  // sequence.
  std::int64_t aggregate = 1'800'000'000;
  std::int64_t trade = 4'100'000'000;
  std::int64_t update = 3'500'000'000'000;
};

// Writes all rows of a journal through statements prepared once and reused. The same seed and
// trade count repeat the same sequence of draws, and ids are hashed from generated values, so rows
// come out alike apart from the creation time. A draw that is added, removed or moved shifts
// everything after it, and then kGeneratorVersion has to be raised.
class Generator {
 public:
  Generator(journal::Connection& db, const StateJournalShape& shape)
      : random_(shape.seed),
        insert_trade_(db.prepare(kInsertTrade)),
        insert_execution_(db.prepare(kInsertExecution)),
        insert_event_(db.prepare(kInsertEvent)),
        insert_review_(db.prepare(kInsertReview)),
        insert_video_(db.prepare(kInsertVideo)),
        insert_settings_(db.prepare(kInsertSettings)),
        insert_artifact_(db.prepare(kInsertArtifact)),
        created_at_(now_local_iso()) {
    for (std::size_t index = 0; index < kInstrumentCount; ++index) {
      prices_[index] = kInstruments[index].price;
    }
  }

  // Writes exactly trade_count trades, however many days that takes. The count is tested in all
  // three loops, so the last slot may stop partway through the instruments: 1,000 trades fill the
  // 600 of Monday and then 40 slots of Tuesday. A count of zero writes no rows at all, not even a
  // recording.
  StateJournalCounts run(std::uint64_t trade_count) {
    // Monday 2024-03-04 as a wall-clock millisecond count.
    const std::int64_t first_day_ms = wall_clock_micros(LocalTime{2024, 3, 4}) / 1000;
    std::uint64_t written = 0;
    for (std::int64_t day = 0; written < trade_count; ++day) {
      const std::int64_t day_ms = first_day_ms + day * kDayMs;
      // Day 0 is a Monday, so remainders 5 and 6 are Saturday and Sunday. A skipped instrument
      // does not add to the written count; the missing trades are made up on later slots.
      const bool weekend = day % 7 >= 5;  // MOEX does not trade then
      // The recording comes first because the trades and market events of the day carry its id.
      const std::string session = write_session(day_ms);
      for (int slot = 0; slot < kSlotsPerDay && written < trade_count; ++slot) {
        std::vector<MarketEvent> events;
        for (std::size_t index = 0; index < kInstrumentCount && written < trade_count; ++index) {
          if (weekend && kInstruments[index].is_moex()) continue;
          // With day 0, slot 1 and index 2 this is 09:00 plus 14 minutes plus 168 s, so that slot
          // starts at 09:16:48.
          const std::int64_t slot_ms = day_ms + kFirstSlotMs + slot * kSlotMs +
                                       static_cast<std::int64_t>(index) * kSymbolStaggerMs;
          write_trade(index, slot_ms, session, day_ms + kSessionStartMs, events);
          ++written;
        }
        // The collectors store events as they arrive: all symbols interleaved in time order.
        std::stable_sort(events.begin(), events.end(),
                         [](const MarketEvent& a, const MarketEvent& b) {
                           return a.exchange_time_ms < b.exchange_time_ms;
                         });
        // Time order holds within one slot's batch only. Instruments that start late in a slot
        // have windows reaching past the start of the next one, so row order follows exchange time
        // closely but not strictly across batches.
        for (const MarketEvent& event : events) write_event(event, session);
      }
    }
    return counts_;
  }

 private:
  static constexpr std::string_view kInsertTrade =
      "INSERT INTO trades (id, symbol, direction, qty, entry_price, exit_price, entry_at, exit_at, "
      "gross_pnl, fee, net_pnl, source, video_id, video_entry_sec, video_exit_sec, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
  static constexpr std::string_view kInsertExecution =
      "INSERT INTO executions (id, source, symbol, side, qty, price, executed_at, fee, raw_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
  static constexpr std::string_view kInsertEvent =
      "INSERT INTO market_events (session_id, symbol, event_type, exchange_time_ms, "
      "received_at, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
  static constexpr std::string_view kInsertReview =
      "INSERT INTO reviews (trade_id, pattern, setup_quality, execution_quality, emotion, "
      "mistake, notes, tags, ai_pattern, ai_confidence, ai_comment, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, NULL, NULL, ?9)";
  static constexpr std::string_view kInsertVideo =
      "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
  static constexpr std::string_view kInsertSettings =
      "INSERT INTO video_settings (video_id, context_after_sec, monitor_layout_json) "
      "VALUES (?1, ?2, ?3)";
  static constexpr std::string_view kInsertArtifact =
      "INSERT INTO trade_artifacts (id, trade_id, kind, offset_sec, stored_name, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  // Both bounds are included. That is why pick passes N - 1 and why integer(0, 3) == 0 holds for
  // about one case in four.
  std::int64_t integer(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
  }
  // A new distribution is made for each call, so a spare value that one may keep for its next call
  // is dropped and the result depends on the engine's state alone.
  double normal(double sigma) { return std::normal_distribution<double>(0, sigma)(random_); }
  template <typename Item, std::size_t N>
  const Item& pick(const Item (&items)[N]) {
    return items[static_cast<std::size_t>(integer(0, N - 1))];
  }

  // A price in units put on the instrument's tick grid (at least one tick).
  static std::int64_t on_tick(const Instrument& instrument, double price) {
    // Rounds to the nearest multiple of the tick. For LKOH, with a tick of 5, a price of 69503
    // gives 13900.6 ticks, rounded to 13901, so 69505. The floor of one tick keeps a price from
    // reaching zero.
    const double ticks = std::max(1.0, std::round(price / static_cast<double>(instrument.tick)));
    return static_cast<std::int64_t>(ticks) * instrument.tick;
  }

  // One recording per day, during which the collectors captured the day's market data.
  std::string write_session(std::int64_t day_ms) {
    const std::string started_at = wall_text((day_ms + kSessionStartMs) * 1000);
    // The id is hashed from the start time, so a repeated run gives the same recording the same
    // id, and different days get different ones.
    const std::string id = uuid5_hex("kavrel-bench-session|" + started_at);
    // Dereferenced without a check because the text was produced by wall_text just above.
    const LocalTime start = *parse_local_iso(started_at);
    const std::string name = "session-" + compact_stamp(start) + "-" + id.substr(0, 8) + ".mp4";
    insert_video_.reset();
    insert_video_.bind(1, id);
    insert_video_.bind(2, name);
    insert_video_.bind(3, name);
    insert_video_.bind(4, started_at);
    insert_video_.bind(5, kSessionSeconds);
    insert_video_.bind(6, std::int64_t{7'830'000'000});
    insert_video_.bind(7, started_at);
    insert_video_.run();
    ++counts_.videos;

    bj::array layout;
    // Two full HD monitors side by side: the second begins at x = 1920, where the first ends.
    for (int monitor = 0; monitor < 2; ++monitor) {
      layout.push_back(bj::object{{"id", monitor},
                                  {"name", "Монитор " + std::to_string(monitor + 1)},
                                  {"x", monitor * 1920},
                                  {"y", 0},
                                  {"width", 1920},
                                  {"height", 1080},
                                  {"source_width", 1920},
                                  {"source_height", 1080}});
    }
    insert_settings_.reset();
    insert_settings_.bind(1, id);
    insert_settings_.bind(2, 60);
    insert_settings_.bind(3, json::write(layout, json::kSpaced));
    insert_settings_.run();
    ++counts_.video_settings;
    return id;
  }

  // Writes one trade with its two executions and its optional rows, and appends its market events
  // to the slot's batch, which run sorts and stores later. The window must fit in the slot: it
  // starts 0 to 60 s in and lasts 605 to 750 s, so it ends after at most 810 of the 840 s.
  void write_trade(std::size_t index, std::int64_t slot_ms, const std::string& session,
                   std::int64_t session_start_ms, std::vector<MarketEvent>& events) {
    const Instrument& instrument = kInstruments[index];
    // The instrument drifts between its trades; kept within a band around its starting price.
    std::int64_t& price = prices_[index];
    // The price of the instrument's previous trade is the base, so prices form a random walk with
    // a step of about 0.4%. The reference writes the result back to prices_ for the next trade,
    // and the clamp to 70 and 130% of the starting price stops long journals from wandering off.
    const double drifted = static_cast<double>(price) * (1 + normal(0.004));
    price =
        on_tick(instrument, std::clamp(drifted, instrument.price * 0.7, instrument.price * 1.3));

    // For a slot at 09:00:00 and draws of 30 and 100, entry is at 09:05:30, exit at 09:07:10, and
    // the window runs from 09:00:30 to 09:12:10. Both are whole seconds, since the slot start is
    // one too.
    const std::int64_t entry_ms = slot_ms + kContextMs + integer(0, 60) * kSecondMs;
    const std::int64_t exit_ms = entry_ms + integer(5, 150) * kSecondMs;
    const bool is_long = integer(0, 1) == 1;
    // Turns a price change into a result: a short of 10 from 250.15 to 249.90 gives -0.25 * 10 *
    // -1, a gain of 2.5.
    const double sign = is_long ? 1 : -1;
    const std::int64_t entry_units = price;
    // A slight edge in the trade's direction, so that about half the trades win after fees.
    const std::int64_t exit_units =
        on_tick(instrument, static_cast<double>(price) * (1 + sign * 0.0008 + normal(0.002)));
    const std::int64_t qty_units = integer(instrument.trade_qty_min, instrument.trade_qty_max);
    const double qty = decimal_value(qty_units, instrument.qty_decimals);
    const double entry_price = decimal_value(entry_units, instrument.price_decimals);
    const double exit_price = decimal_value(exit_units, instrument.price_decimals);
    // Fees are rounded to six decimals per fill, before they are added: 0.060 at 37000.1 with a
    // rate of 0.0004 gives 0.8880024, stored as 0.888002.
    const double entry_fee = std::round(entry_price * qty * instrument.fee_rate * 1e6) / 1e6;
    const double exit_fee = std::round(exit_price * qty * instrument.fee_rate * 1e6) / 1e6;
    const double gross = (exit_price - entry_price) * qty * sign;
    const double fee = entry_fee + exit_fee;

    const std::string entry_at = wall_text(entry_ms * 1000);
    const std::string exit_at = wall_text(exit_ms * 1000);
    const std::string symbol(instrument.symbol);
    const std::string direction = is_long ? "LONG" : "SHORT";
    // Windows of one symbol never overlap, so symbol, times and direction identify a trade and the
    // hashed id cannot repeat for the same input.
    const std::string trade_id =
        uuid5_hex(symbol + "|" + entry_at + "|" + exit_at + "|" + direction);
    const std::string source_file = "Dispatcher_" + entry_at.substr(0, 10) + ".html";
    // Every trade has exactly two executions: a long buys first and sells at exit, a short the
    // other way round.
    write_execution(instrument, is_long ? "BUY" : "SELL", qty, entry_price, entry_at, entry_fee,
                    source_file);
    write_execution(instrument, is_long ? "SELL" : "BUY", qty, exit_price, exit_at, exit_fee,
                    source_file);

    // About a quarter of the trades are tied to the recording. The same flag decides on the
    // snapshots below, whose offsets are measured in that recording.
    const bool with_video = integer(0, 3) == 0;
    // Seconds from the start of the recording at 08:59: an entry at 09:05:30 lies at 390.
    const double entry_sec = round3(static_cast<double>(entry_ms - session_start_ms) / 1000);
    const double exit_sec = round3(static_cast<double>(exit_ms - session_start_ms) / 1000);
    insert_trade_.reset();
    insert_trade_.bind(1, trade_id);
    insert_trade_.bind(2, symbol);
    insert_trade_.bind(3, direction);
    insert_trade_.bind(4, qty);
    insert_trade_.bind(5, entry_price);
    insert_trade_.bind(6, exit_price);
    insert_trade_.bind(7, entry_at);
    insert_trade_.bind(8, exit_at);
    insert_trade_.bind(9, gross);
    insert_trade_.bind(10, fee);
    insert_trade_.bind(11, gross - fee);
    insert_trade_.bind(12, std::string_view("CScalp native log"));
    if (with_video) {
      insert_trade_.bind(13, session);
      insert_trade_.bind(14, entry_sec);
      insert_trade_.bind(15, exit_sec);
    }
    insert_trade_.bind(16, created_at_);
    insert_trade_.run();
    ++counts_.trades;

    // About a third of the trades get a review. It and the snapshots follow the trade's own row
    // because they refer to it by trade_id.
    if (integer(0, 2) == 0) write_review(trade_id, exit_ms);
    if (with_video) write_snapshots(trade_id, entry_sec, exit_sec, exit_at);

    // The market passes through both fill prices at the right moments, while the prices at the
    // window's edges are drawn about 0.15% around them, so there is movement before entry and
    // after exit as well.
    const Window window{
        .entry_ms = entry_ms,
        .exit_ms = exit_ms,
        .start_ms = entry_ms - kContextMs,
        .end_ms = exit_ms + kContextMs,
        .entry_units = entry_units,
        .exit_units = exit_units,
        .start_units = on_tick(instrument, static_cast<double>(entry_units) * (1 + normal(0.0015))),
        .end_units = on_tick(instrument, static_cast<double>(exit_units) * (1 + normal(0.0015))),
    };
    if (instrument.is_moex()) {
      add_moex_quotes(index, window, events);
    } else {
      add_crypto_events(index, window, events);
    }
  }

  void write_execution(const Instrument& instrument, std::string_view side, double qty,
                       double price, const std::string& executed_at, double fee,
                       const std::string& source_file) {
    // Fill and order numbers run on across all instruments and are never reused, which keeps the
    // id hashed from venue and fill number distinct for each execution.
    const std::string fill_id = std::to_string(next_fill_id_++);
    const std::string order_id = std::to_string(next_order_id_++);
    const bj::object raw{{"venue", instrument.venue},
                         {"trade_id", fill_id},
                         {"order_id", order_id},
                         {"source_file", source_file}};
    insert_execution_.reset();
    insert_execution_.bind(1, uuid5_hex("cscalp:" + std::string(instrument.venue) + ":" + fill_id));
    insert_execution_.bind(2, std::string_view("CScalp native log"));
    insert_execution_.bind(3, instrument.symbol);
    insert_execution_.bind(4, side);
    insert_execution_.bind(5, qty);
    insert_execution_.bind(6, price);
    insert_execution_.bind(7, executed_at);
    insert_execution_.bind(8, fee);
    insert_execution_.bind(9, json::write(raw, json::kSpaced));
    insert_execution_.run();
    ++counts_.executions;
  }

  void write_review(const std::string& trade_id, std::int64_t exit_ms) {
    insert_review_.reset();
    insert_review_.bind(1, trade_id);
    insert_review_.bind(2, pick(kPatterns));
    insert_review_.bind(3, integer(1, 5));
    insert_review_.bind(4, integer(1, 5));
    insert_review_.bind(5, pick(kEmotions));
    insert_review_.bind(6, pick(kMistakes));
    insert_review_.bind(7, pick(kNotes));
    insert_review_.bind(8, pick(kTags));
    insert_review_.bind(9, wall_text((exit_ms + integer(60, 3600) * kSecondMs) * 1000));
    insert_review_.run();
    ++counts_.reviews;
  }

  void write_snapshots(const std::string& trade_id, double entry_sec, double exit_sec,
                       const std::string& exit_at) {
    // One offset per entry of kSnapshotKinds, in the same order. An entry at 390 and an exit at
    // 490 give 375, 390, 490, 505 and 550. The first is kept from falling before the start of the
    // recording.
    const double offsets[] = {std::max(0.0, entry_sec - 15), entry_sec, exit_sec, exit_sec + 15,
                              exit_sec + 60};
    for (std::size_t kind = 0; kind < std::size(kSnapshotKinds); ++kind) {
      const std::string kind_text(kSnapshotKinds[kind]);
      insert_artifact_.reset();
      insert_artifact_.bind(1, uuid5_hex("kavrel-bench-snapshot|" + trade_id + "|" + kind_text));
      insert_artifact_.bind(2, trade_id);
      insert_artifact_.bind(3, kind_text);
      insert_artifact_.bind(4, round3(offsets[kind]));
      insert_artifact_.bind(5, trade_id + "-" + kind_text + ".jpg");
      insert_artifact_.bind(6, exit_at);
      insert_artifact_.run();
      ++counts_.trade_artifacts;
    }
  }

  // The mid price at a moment: straight between the window's start, the entry, the exit and the
  // window's end, with a little noise, on the tick grid.
  double mid_at(const Instrument& instrument, const Window& window, std::int64_t at_ms) {
    // Linear interpolation held within its two ends. If 25000 at entry leads to 25100 at an exit
    // 100 s later, the value after 25 s is 25025. A stretch of no length yields its starting value
    // instead of dividing by zero.
    const auto between = [&](std::int64_t from_ms, double from, std::int64_t to_ms, double to) {
      const double part = to_ms > from_ms ? static_cast<double>(at_ms - from_ms) /
                                                static_cast<double>(to_ms - from_ms)
                                          : 0;
      return from + (to - from) * std::clamp(part, 0.0, 1.0);
    };
    double mid = 0;
    if (at_ms <= window.entry_ms) {
      mid = between(window.start_ms, static_cast<double>(window.start_units), window.entry_ms,
                    static_cast<double>(window.entry_units));
    } else if (at_ms <= window.exit_ms) {
      mid = between(window.entry_ms, static_cast<double>(window.entry_units), window.exit_ms,
                    static_cast<double>(window.exit_units));
    } else {
      mid = between(window.exit_ms, static_cast<double>(window.exit_units), window.end_ms,
                    static_cast<double>(window.end_units));
    }
    // The noise has a deviation of 0.005% of the price but at least one tick, so that it still
    // moves the price on a coarse grid: 69505 would give about 3.5 units, and the tick of 5 is
    // used instead. The result is not rounded here; the callers pass it through on_tick.
    const double noise = std::max(static_cast<double>(instrument.tick), mid * 0.00005);
    return mid + normal(noise);
  }

  // Sorted moments within the window; `near_entry` of them within the five seconds before entry.
  std::vector<std::int64_t> moments(const Window& window, int count, int near_entry) {
    std::vector<std::int64_t> times;
    for (int index = 0; index < count; ++index) {
      // The first near_entry moments come from the narrow range, the rest from the whole window,
      // where some may also happen to fall close to entry. Sorting then mixes both groups into one
      // timeline.
      times.push_back(index < near_entry ? integer(window.entry_ms - 5 * kSecondMs, window.entry_ms)
                                         : integer(window.start_ms, window.end_ms));
    }
    std::sort(times.begin(), times.end());
    return times;
  }

  // Receipt a few tens of milliseconds after the exchange stamped the event, on the local clock.
  std::string received_after(std::int64_t wall_ms) {
    // The added delay is in microseconds, 5 to 90 ms, so the text has a finer resolution than the
    // millisecond times it is based on.
    return wall_text(wall_ms * 1000 + integer(5'000, 90'000));
  }

  // Appends exactly kEventsPerTrade rows: trades, then quotes, then depth. Moments are drawn in
  // wall-clock time, which mid_at and the window use, and the three-hour offset is taken off only
  // for the times written to the payload; add puts it back for the receipt time.
  void add_crypto_events(std::size_t index, const Window& window,
                         std::vector<MarketEvent>& events) {
    const Instrument& instrument = kInstruments[index];
    StreamIds& ids = stream_ids_[index];
    const std::string_view symbol = instrument.symbol;
    // Binance rows are stamped with the event time `E` of their payload.
    const auto add = [&](std::int64_t event_ms, std::string_view type, const bj::object& payload) {
      events.push_back(MarketEvent{event_ms, index, type,
                                   received_after(event_ms + kMoscowOffsetMs),
                                   json::write(payload, json::kCompact)});
    };
    const auto price = [&](std::int64_t units) {
      return decimal_text(units, instrument.price_decimals);
    };
    const auto quantity = [&](std::int64_t max_units) {
      // Most prints are small, a few large.
      const double share = std::pow(uniform(0, 1), 3);
      // The cube pushes the shares toward zero: a draw of 0.5 gives 0.125, so with a largest print
      // of 900 half of the quantities are 112 units or less. At least one unit is returned, so
      // that no quantity is zero.
      return decimal_text(std::max<std::int64_t>(1, static_cast<std::int64_t>(share * max_units)),
                          instrument.qty_decimals);
    };

    for (const std::int64_t at : moments(window, kCryptoTradeRows, 10)) {
      const std::int64_t mid = on_tick(instrument, mid_at(instrument, window, at));
      const bool seller_aggressor = integer(0, 1) == 1;  // hits the bid: the buyer was the maker
      // The ids f to l cover this many fills, both ends included. Three fills starting at
      // 4100000000 end at 4100000002, and the next print begins at 4100000003, so the ranges join
      // without gaps.
      const std::int64_t fills = integer(1, 6);
      const std::int64_t exchange_ms = at - kMoscowOffsetMs;
      const std::int64_t event_ms = exchange_ms + integer(0, 3);
      add(event_ms, "trade",
          bj::object{{"e", "aggTrade"},
                     {"E", event_ms},
                     {"s", symbol},
                     {"a", ids.aggregate++},
                     {"p", price(seller_aggressor ? mid : mid + instrument.tick)},
                     {"q", quantity(instrument.tape_qty_max)},
                     {"f", ids.trade},
                     {"l", ids.trade + fills - 1},
                     {"T", exchange_ms},
                     {"m", seller_aggressor}});
      ids.trade += fills;
    }

    // One quote within two seconds before entry, so that the entry is measured against the mid.
    std::vector<std::int64_t> quote_times = moments(window, kCryptoQuoteRows - 1, 0);
    // This one makes up for the row left out of the call above, which keeps the total at
    // kCryptoQuoteRows. It is appended last, so the list has to be sorted again.
    quote_times.push_back(integer(window.entry_ms - 2 * kSecondMs, window.entry_ms));
    std::sort(quote_times.begin(), quote_times.end());
    for (const std::int64_t at : quote_times) {
      const std::int64_t bid = on_tick(instrument, mid_at(instrument, window, at));
      // The ask is at least one tick above the bid, so a generated quote is never crossed or
      // locked.
      const std::int64_t ask = bid + instrument.tick * integer(1, 2);
      const std::int64_t exchange_ms = at - kMoscowOffsetMs;
      const std::int64_t event_ms = exchange_ms + integer(0, 3);
      ids.update += integer(1, 40);
      add(event_ms, "quote",
          bj::object{{"e", "bookTicker"},
                     {"u", ids.update},
                     {"s", symbol},
                     {"b", price(bid)},
                     {"B", quantity(instrument.tape_qty_max * 3)},
                     {"a", price(ask)},
                     {"A", quantity(instrument.tape_qty_max * 3)},
                     {"T", exchange_ms},
                     {"E", event_ms}});
    }

    // One book within a second of entry, the others spread over the window.
    std::vector<std::int64_t> depth_times = {window.entry_ms + integer(-900, 900)};
    // The nine books besides the one at entry are spread evenly and each is delayed by up to half
    // a step. In a window of 720 s the step is 80 s and the last book falls between 640 and 680 s,
    // inside the window.
    const std::int64_t step = (window.end_ms - window.start_ms) / (kCryptoDepthRows - 1);
    for (int row = 0; row + 1 < kCryptoDepthRows; ++row) {
      depth_times.push_back(window.start_ms + row * step + integer(0, step / 2));
    }
    std::sort(depth_times.begin(), depth_times.end());
    for (const std::int64_t at : depth_times) {
      const std::int64_t best_bid = on_tick(instrument, mid_at(instrument, window, at));
      bj::array bids;
      bj::array asks;
      for (int level = 0; level < kDepthLevels; ++level) {
        // Bids go down from the best bid and asks up from one tick above it. For 370000 with a
        // tick of 1 the bids are 37000.0, 36999.9 and so on, and the asks 37000.1, 37000.2 and so
        // on.
        bids.push_back(bj::array{bj::string(price(best_bid - level * instrument.tick)),
                                 bj::string(quantity(instrument.tape_qty_max * 10))});
        asks.push_back(bj::array{bj::string(price(best_bid + (level + 1) * instrument.tick)),
                                 bj::string(quantity(instrument.tape_qty_max * 10))});
      }
      const std::int64_t exchange_ms = at - kMoscowOffsetMs;
      const std::int64_t event_ms = exchange_ms + integer(0, 3);
      // The first id of a book is one more than the last id handed out: after 1000 and a draw of
      // 50, pu is 1000, U is 1001 and u is 1050.
      const std::int64_t previous = ids.update;
      ids.update += integer(50, 400);
      add(event_ms, "depth",
          bj::object{{"e", "depthUpdate"},
                     {"E", event_ms},
                     {"T", exchange_ms},
                     {"s", symbol},
                     {"U", previous + 1},
                     {"u", ids.update},
                     {"pu", previous},
                     {"b", std::move(bids)},
                     {"a", std::move(asks)}});
    }
  }

  // The MOEX poller samples each symbol every few seconds; the sample's exchange time is the PC's
  // Moscow wall clock, received at that same moment.
  void add_moex_quotes(std::size_t index, const Window& window, std::vector<MarketEvent>& events) {
    const Instrument& instrument = kInstruments[index];
    // A window of 700 s is sampled every 3.5 s. The random delay is at most half a step, so the
    // samples stay in order and none falls behind the window's end.
    const std::int64_t step =
        (window.end_ms - window.start_ms) / static_cast<std::int64_t>(kEventsPerTrade);
    for (std::uint64_t row = 0; row < kEventsPerTrade; ++row) {
      const std::int64_t at =
          window.start_ms + static_cast<std::int64_t>(row) * step + integer(0, step / 2);
      const std::int64_t bid = on_tick(instrument, mid_at(instrument, window, at));
      const std::int64_t ask = bid + instrument.tick * integer(1, 3);
      const std::int64_t last = integer(0, 1) == 1 ? bid : ask;
      bj::value last_value;
      // An instrument without decimals gets a JSON integer and the others a floating-point number,
      // while bid and offer are written as texts.
      if (instrument.price_decimals == 0) {
        last_value = last;
      } else {
        last_value = decimal_value(last, instrument.price_decimals);
      }
      const bj::object payload{{"e", "moexMarketdata"},
                               {"s", instrument.symbol},
                               {"b", shortest_text(bid, instrument.price_decimals)},
                               {"a", shortest_text(ask, instrument.price_decimals)},
                               {"last", std::move(last_value)},
                               {"board", instrument.board},
                               {"systime", systime_text(at - integer(0, 2) * kSecondMs)},
                               {"source", "MOEX ISS"}};
      events.push_back(MarketEvent{at - kMoscowOffsetMs, index, "quote", wall_text(at * 1000),
                                   json::write(payload, json::kCompact)});
    }
  }

  void write_event(const MarketEvent& event, const std::string& session) {
    insert_event_.reset();
    insert_event_.bind(1, session);
    insert_event_.bind(2, kInstruments[event.instrument].symbol);
    insert_event_.bind(3, event.event_type);
    insert_event_.bind(4, event.exchange_time_ms);
    insert_event_.bind(5, event.received_at);
    insert_event_.bind(6, event.payload);
    insert_event_.run();
    ++counts_.market_events;
  }

  // Every random choice draws from this one engine, seeded by the shape. Sequences repeat for a
  // given standard library, since the distributions are not specified to give the same values in
  // all of them.
  std::mt19937_64 random_;
  journal::Statement insert_trade_;
  journal::Statement insert_execution_;
  journal::Statement insert_event_;
  journal::Statement insert_review_;
  journal::Statement insert_video_;
  journal::Statement insert_settings_;
  journal::Statement insert_artifact_;
  // Taken once from the real clock and stored in every trade, so two journals of the same shape
  // differ in it.
  std::string created_at_;
  // The latest entry price of each instrument in its own units, set from the table by the
  // constructor and moved on by write_trade.
  std::int64_t prices_[kInstrumentCount] = {};
  StreamIds stream_ids_[kInstrumentCount];
  std::int64_t next_fill_id_ = 4'012'000'000;
  std::int64_t next_order_id_ = 73'000'000'000;
  StateJournalCounts counts_;
};

// FNV-1a, 32 bits: enough to tell schemas apart in a file name.
std::uint32_t digest(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) {
    // The cast matters for bytes above 127: a signed char would be widened with its sign and
    // change the upper 24 bits of the hash too. The multiplication is meant to wrap at 32 bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

// Creates a new journal and returns how many rows went into each table. An existing file is
// refused rather than extended. If an exception ends the work midway, the file stays behind in an
// unusable state and the caller has to delete it, as cached_state_journal does.
StateJournalCounts write_state_journal(const fs::path& file, const StateJournalShape& shape) {
  if (fs::exists(file)) throw std::runtime_error("journal already exists: " + file.string());
  journal::Connection db = journal::connect(file);
  // Nothing of a half-written file is worth keeping, so the generator skips the rollback journal
  // and the syncs; the program's own connections keep the file's default rollback journal.
  db.execute("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144");
  journal::Transaction transaction(db);
  Generator generator(db, shape);
  const StateJournalCounts counts = generator.run(shape.trades);
  transaction.commit();
  db.execute("PRAGMA journal_mode = DELETE");
  db.close();
  return counts;
}

// Creates an empty journal with the current schema, hashes its table and index definitions and
// deletes it again. A schema change thus leads to another cache file name, without anyone having
// to raise a version.
std::string schema_digest(const fs::path& scratch_dir) {
  fs::create_directories(scratch_dir);
  const fs::path probe = scratch_dir / (".schema-probe-" + std::to_string(::getpid()) + ".sqlite3");
  fs::remove(probe);
  std::string schema;
  {
    journal::Connection db = journal::connect(probe);
    // Sorting by type and name makes the digest independent of the order of creation. The indexes
    // SQLite makes by itself have no SQL text and are left out.
    auto rows =
        db.prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type, name");
    while (rows.step()) schema += rows.text(0).value_or("") + ";";
  }
  fs::remove(probe);
  // Eight hex digits and the terminating zero; the zero padding keeps the length fixed.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", digest(schema));
  return text;
}

fs::path default_cache_dir() { return fs::temp_directory_path() / "kavrel-bench-cache"; }

// Finds or makes the journal for a shape. For a file that was found only the path is set, so the
// counts and seconds mean something only when generated is true. Old files are not removed when
// the version or schema changes; they just stop matching.
CachedJournal cached_state_journal(const fs::path& cache_dir, const StateJournalShape& shape) {
  fs::create_directories(cache_dir);
  CachedJournal cached;
  cached.file = cache_dir / ("state-journal-" + std::to_string(shape.trades) + "t-seed" +
                             std::to_string(shape.seed) + "-g" + std::to_string(kGeneratorVersion) +
                             "-s" + schema_digest(cache_dir) + ".sqlite3");
  if (fs::exists(cached.file)) return cached;

  // The process id gives concurrent runs separate temporary files. A run that is cut short leaves
  // at most such a partial file, which the existence check above does not take for a finished
  // journal.
  const fs::path partial = cached.file.string() + ".partial-" + std::to_string(::getpid());
  fs::remove(partial);
  const auto started = std::chrono::steady_clock::now();
  try {
    cached.counts = write_state_journal(partial, shape);
  } catch (...) {
    // The overload with an error code is used so that a failing removal cannot replace the
    // exception that is about to be passed on.
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
  cached.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The temporary file is in the same directory, so this is a plain rename within one file system,
  // and the final name appears only once the journal is complete.
  fs::rename(partial, cached.file);
  cached.generated = true;
  return cached;
}

}  // namespace kavrel::bench
