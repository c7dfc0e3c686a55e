// The feature layer reads one trade's market rows with a single range query over the
// (symbol, exchange time) index and scans each payload once with a small reader of the collectors'
// compact flat objects; what that reader does not handle goes to the full JSON parser, so both
// paths read the same values.
#include "market/feature_layer.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/errors.h"
#include "common/local_time.h"
#include "common/json_fields.h"
#include "journal/money.h"
#include "journal/readers.h"

namespace kavrel::market {
namespace {

namespace json = boost::json;

// Trade times are Moscow wall-clock times; market times are UTC milliseconds.
constexpr std::int64_t kMoscowOffsetMicros = 3LL * 3600 * 1'000'000;
constexpr std::int64_t kContextMs = 300'000;
constexpr std::int64_t kDepthBeforeMs = 3000;
constexpr std::int64_t kDepthAfterMs = 1000;
constexpr std::int64_t kEntryTapeMs = 5000;
constexpr std::int64_t kQuoteNearMs = 5000;
constexpr std::int64_t kOneMinuteMs = 60'000;
constexpr std::size_t kDepthLevels = 5;

constexpr std::string_view kRangeSql = R"sql(
SELECT event_type, exchange_time_ms, payload FROM market_events
WHERE symbol = ?1 AND exchange_time_ms BETWEEN ?2 AND ?3
ORDER BY exchange_time_ms, id)sql";

constexpr std::string_view kExecutionCountSql = R"sql(
SELECT COUNT(*) FROM executions WHERE symbol = ?1 AND executed_at BETWEEN ?2 AND ?3)sql";

// `entry_at >= date AND entry_at < entry_at` is "the same date and earlier" for ISO texts and
// lets the entry_at index bound the scan.

enum class EventKind { Depth, Quote, Trade, Other };

EventKind event_kind(std::string_view type) {
  if (type == "trade") return EventKind::Trade;
  if (type == "quote") return EventKind::Quote;
  if (type == "depth") return EventKind::Depth;
  return EventKind::Other;
}

// ---- Reading payload values ----

// One payload value as found: text and number tokens point into the payload (or into the parsed
// value of the fallback), which must outlive the field.
struct Field {
  enum class Kind : std::uint8_t { Missing, Null, Bool, Text, Number, Value };
  Kind kind = Kind::Missing;
  bool flag = false;                   // Bool
  std::string_view text;               // Text: the string's content; Number: the token
  const json::value* value = nullptr;  // Value: a parsed value of any other kind
};

Field field_of(const json::value& value) {
  Field field;
  switch (value.kind()) {
    case json::kind::null:
      field.kind = Field::Kind::Null;
      break;
    case json::kind::bool_:
      field.kind = Field::Kind::Bool;
      field.flag = value.get_bool();
      break;
    case json::kind::string:
      field.kind = Field::Kind::Text;
      field.text = value.get_string();
      break;
    default:
      field.kind = Field::Kind::Value;
      field.value = &value;
  }
  return field;
}

// Powers of ten that a double holds exactly.
constexpr std::array<double, 23> kExactPowersOf10{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// journal::number for a text. A plain decimal (optional sign, digits, at most one point) is what
// journal::number would keep unchanged, so it is read here in place; everything else goes to
// journal::number itself.
double text_number(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::uint64_t mantissa = 0;
  std::size_t digit_count = 0;
  std::size_t fraction_digits = 0;
  bool point = false;
  for (std::size_t index = at; index < text.size(); ++index) {
    const char c = text[index];
    if (c >= '0' && c <= '9') {
      if (digit_count < 19) mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      ++digit_count;
      if (point) ++fraction_digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      // A second point, a sign inside, a comma, a space, a letter, ...
      return journal::number(text);
    }
  }
  if (digit_count == 0) return 0.0;
  if (mantissa == 0 && digit_count <= 19) return 0.0;  // zero reads as the fallback
  const bool negative = text[0] == '-';
  // An integer mantissa up to 2^53 and a power of ten up to 1e22 are both exact doubles, so their
  // quotient is the correctly rounded value of the decimal, as from_chars gives it.
  if (digit_count <= 19 && mantissa <= (std::uint64_t{1} << 53) &&
      fraction_digits < kExactPowersOf10.size()) {
    const double value = static_cast<double>(mantissa) / kExactPowersOf10[fraction_digits];
    return negative ? -value : value;
  }
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  double result = 0;
  const auto [end, error] = std::from_chars(first, last, result);
  if (error != std::errc{} || end != last || !std::isfinite(result) || result == 0) return 0.0;
  return result;
}

// The value the JSON parser makes of a number token: integers in the int64 range directly, the
// rest (fractions, exponents, huge integers) by the parser itself so that doubles round as it does.
json::value token_value(std::string_view token) {
  if (token.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t integer = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), integer);
    if (error == std::errc{} && end == token.data() + token.size()) return integer;
  }
  boost::system::error_code error;
  json::value parsed = json::parse(token, error);
  if (error) return nullptr;
  return parsed;
}

// A field read as journal::number reads it; missing or unreadable gives 0.
double field_number(const Field& field) {
  switch (field.kind) {
    case Field::Kind::Text:
      return text_number(field.text);
    case Field::Kind::Number:
      return journal::number(token_value(field.text));
    case Field::Kind::Value:
      return journal::number(*field.value);
    default:
      return 0.0;  // missing, null, and booleans (whose text holds no digit)
  }
}

// A millisecond time from a JSON number; nothing when absent, zero or not a number in range.
std::optional<std::int64_t> field_time(const Field& field) {
  json::value number;
  const json::value* value = nullptr;
  if (field.kind == Field::Kind::Number) {
    number = token_value(field.text);
    value = &number;
  } else if (field.kind == Field::Kind::Value) {
    value = field.value;
  } else {
    return std::nullopt;
  }
  std::int64_t time = 0;
  if (value->is_int64()) {
    time = value->get_int64();
  } else if (value->is_uint64()) {
    if (value->get_uint64() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    time = static_cast<std::int64_t>(value->get_uint64());
  } else if (value->is_double()) {
    const double real = value->get_double();
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(real) || std::fabs(real) >= 9223372036854775808.0) return std::nullopt;
    time = static_cast<std::int64_t>(real);
  } else {
    return std::nullopt;
  }
  if (time == 0) return std::nullopt;
  return time;
}

bool field_true(const Field& field) { return field.kind == Field::Kind::Bool && field.flag; }

// The first levels of one side of a depth row, already read as numbers.
struct Side {
  struct Level {
    double price = 0;
    double quantity = 0;
  };
  std::array<Level, kDepthLevels> levels{};
  std::size_t count = 0;
};

// The keys of a payload that the feature layer reads.
struct Payload {
  Field trade_time;  // T
  Field event_time;  // E
  Field price;       // p
  Field quantity;    // q
  Field maker;       // m
  Field bid;         // b
  Field ask;         // a
  Field last;        // last
  Side bids;         // b of a depth row
  Side asks;         // a of a depth row

  // Every field missing, every side empty (cheaper than a fresh Payload for every row).
  void clear() {
    for (Field* field : {&trade_time, &event_time, &price, &quantity, &maker, &bid, &ask, &last}) {
      field->kind = Field::Kind::Missing;
    }
    bids.count = 0;
    asks.count = 0;
  }
};

// The slot of a key for this kind of event, or null for a key that is not read.
Field* slot_of(Payload& payload, EventKind kind, std::string_view key) {
  switch (kind) {
    case EventKind::Trade:
      if (key == "T") return &payload.trade_time;
      if (key == "E") return &payload.event_time;
      if (key == "p") return &payload.price;
      if (key == "q") return &payload.quantity;
      if (key == "m") return &payload.maker;
      return nullptr;
    case EventKind::Quote:
      if (key == "b") return &payload.bid;
      if (key == "a") return &payload.ask;
      if (key == "last") return &payload.last;
      return nullptr;
    case EventKind::Depth:
      if (key == "b") return &payload.bid;
      if (key == "a") return &payload.ask;
      return nullptr;
    case EventKind::Other:
      return nullptr;
  }
  return nullptr;
}

// Bytes a string may hold as they are on the fast path: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlainText = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

// Reads the compact flat objects the collectors store. Returns false for anything it does not
// handle (escapes, non-ASCII text, nesting other than depth levels, malformed JSON); the caller
// then parses the payload in full. Accepts only what the JSON parser accepts too, and keeps the
// last of duplicate keys as the parser does.
class Scanner {
 public:
  Scanner(std::string_view text, EventKind kind, Payload& out)
      : text_(text), kind_(kind), out_(out) {}

  bool object() {
    skip_space();
    if (!eat('{')) return false;
    skip_space();
    if (!eat('}')) {
      while (true) {
        std::string_view key;
        if (!string(key)) return false;
        skip_space();
        if (!eat(':')) return false;
        skip_space();
        Field* slot = slot_of(out_, kind_, key);
        if (kind_ == EventKind::Depth && slot != nullptr && next_is('[')) {
          // The levels live in the side; the field only records that the key was there.
          *slot = Field{};
          if (!levels(slot == &out_.bid ? out_.bids : out_.asks)) return false;
        } else {
          Field value;
          if (!scalar(value)) return false;
          if (slot != nullptr) {
            *slot = value;
            if (slot == &out_.bid) out_.bids.count = 0;
            if (slot == &out_.ask) out_.asks.count = 0;
          }
        }
        skip_space();
        if (eat('}')) break;
        if (!eat(',')) return false;
        skip_space();
      }
    }
    skip_space();
    return at_ == text_.size();
  }

 private:
  bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool eat(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // A string of plain ASCII without escapes.
  bool string(std::string_view& content) {
    if (!eat('"')) return false;
    const std::size_t start = at_;
    while (at_ < text_.size() && kPlainText[static_cast<unsigned char>(text_[at_])]) ++at_;
    if (at_ == text_.size() || text_[at_] != '"') return false;
    content = text_.substr(start, at_ - start);
    ++at_;
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A number token by the JSON grammar without an exponent: -?(0|[1-9][0-9]*)(.[0-9]+)?
  // Exponents are left to the full parser, which also refuses some of them (an overflowing one).
  bool number(std::string_view& token) {
    const std::size_t start = at_;
    eat('-');
    if (!eat('0')) {
      if (!(at_ < text_.size() && is_digit(text_[at_]))) return false;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    if (eat('.')) {
      if (!(at_ < text_.size() && is_digit(text_[at_]))) return false;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    if (next_is('e') || next_is('E')) return false;
    token = text_.substr(start, at_ - start);
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A string, number, true, false or null; nested values are left to the full parser.
  bool scalar(Field& field) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '"':
        field.kind = Field::Kind::Text;
        return string(field.text);
      case 't':
        field.kind = Field::Kind::Bool;
        field.flag = true;
        return literal("true");
      case 'f':
        field.kind = Field::Kind::Bool;
        field.flag = false;
        return literal("false");
      case 'n':
        field.kind = Field::Kind::Null;
        return literal("null");
      default:
        field.kind = Field::Kind::Number;
        return number(field.text);
    }
  }

  // [[price, quantity, ...], ...] of scalars: the first kDepthLevels levels are kept.
  bool levels(Side& side) {
    side.count = 0;
    eat('[');
    skip_space();
    if (eat(']')) return true;
    while (true) {
      skip_space();
      if (!eat('[')) return false;
      skip_space();
      Field price;
      Field quantity;
      if (!eat(']')) {
        for (std::size_t element = 0;; ++element) {
          Field value;
          skip_space();
          if (!scalar(value)) return false;
          if (element == 0) price = value;
          if (element == 1) quantity = value;
          skip_space();
          if (eat(']')) break;
          if (!eat(',')) return false;
        }
      }
      if (side.count < kDepthLevels) {
        side.levels[side.count++] = {field_number(price), field_number(quantity)};
      }
      skip_space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  std::string_view text_;
  EventKind kind_;
  Payload& out_;
  std::size_t at_ = 0;
};

void read_side(const json::value& levels, Side& side) {
  side.count = 0;
  if (!levels.is_array()) return;
  for (const json::value& level : levels.get_array()) {
    if (side.count == kDepthLevels) break;
    Side::Level read;
    if (level.is_array()) {
      const json::array& pair = level.get_array();
      if (!pair.empty()) read.price = field_number(field_of(pair[0]));
      if (pair.size() > 1) read.quantity = field_number(field_of(pair[1]));
    }
    side.levels[side.count++] = read;
  }
}

// The payload's fields, by the scanner or else from `parsed`, which the fields may point into and
// which must therefore outlive them. A payload that is no JSON object leaves every field missing.
void read_payload(std::string_view text, EventKind kind, Payload& out, json::value& parsed) {
  out.clear();
  if (Scanner(text, kind, out).object()) return;
  out.clear();
  boost::system::error_code error;
  parsed = json::parse(text, error);
  if (error || !parsed.is_object()) return;
  for (const auto& item : parsed.get_object()) {
    Field* slot = slot_of(out, kind, item.key());
    if (slot == nullptr) continue;
    *slot = field_of(item.value());
    if (kind == EventKind::Depth) read_side(item.value(), slot == &out.bid ? out.bids : out.asks);
  }
}

// ---- Statements ----

// The range query, kept as a raw statement so that payloads are read in place as views of the
// column (valid until the next step).
class RangeQuery {
 public:
  explicit RangeQuery(journal::Connection& db) : db_(db.handle()) {
    if (db_ == nullptr) throw DatabaseError("database connection is closed");
    const int rc = sqlite3_prepare_v3(db_, kRangeSql.data(), static_cast<int>(kRangeSql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(rc, "cannot prepare the market range query");
  }
  RangeQuery(const RangeQuery&) = delete;
  RangeQuery& operator=(const RangeQuery&) = delete;
  ~RangeQuery() { sqlite3_finalize(stmt_); }

  // Binds a new range; `symbol` must stay alive until finish().
  void start(std::string_view symbol, std::int64_t from_ms, std::int64_t to_ms) {
    sqlite3_reset(stmt_);
    // A null pointer would bind NULL; an absent symbol is the empty text, as elsewhere.
    const char* data = symbol.data() != nullptr ? symbol.data() : "";
    int rc = sqlite3_bind_text(stmt_, 1, data, static_cast<int>(symbol.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt_, 2, from_ms);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt_, 3, to_ms);
    if (rc != SQLITE_OK) fail(rc, "cannot bind the market range query");
  }

  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc, "cannot read market events");
  }

  std::string_view text(int column) const {
    // A stored text read as bytes is handed out in place; reading it as text would first copy it
    // to add a terminator, for every row.
    const int type = sqlite3_column_type(stmt_, column);
    const void* raw = type == SQLITE_TEXT || type == SQLITE_BLOB ? sqlite3_column_blob(stmt_, column)
                                                                  : sqlite3_column_text(stmt_, column);
    const auto* data = static_cast<const char*>(raw);
    if (data == nullptr) return {};
    return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

  // Ends the read (releasing its lock) and drops the symbol's binding.
  void finish() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  [[noreturn]] void fail(int rc, std::string_view context) {
    std::string message(context);
    message += ": ";
    message += db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    message += " (SQLite code " + std::to_string(rc) + ")";
    throw DatabaseError(message);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// ---- Points and windows ----

struct PricePoint {
  std::int64_t time_ms = 0;
  double price = 0;
  double quantity = 0;
  double signed_quantity = 0;
};

struct QuotePoint {
  std::int64_t time_ms = 0;
  double mid = 0;
  std::optional<double> spread_bps;
};

json::value real(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

json::value real(const std::optional<double>& value) {
  if (!value) return nullptr;
  return real(*value);
}

// The trade's time text as UTC milliseconds: its wall-clock part read as Moscow time.
std::int64_t moscow_ms(const json::object& trade, std::string_view key, std::string_view& text) {
  const json::value* value = trade.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    throw FormatError("trade has no " + std::string(key) + " time");
  }
  text = value->get_string();
  const auto time = parse_iso_datetime(text);
  if (!time) {
    throw FormatError("cannot read the trade's " + std::string(key) + ": " + std::string(text));
  }
  return (wall_clock_micros(time->wall) - kMoscowOffsetMicros) / 1000;
}

// A numeric trade column; `fallback` when missing or null. Texts are read leniently.
double trade_number(const json::object& trade, std::string_view key, double fallback) {
  const json::value* value = trade.if_contains(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return journal::number(*value, fallback);
}

using kavrel::json::text_at;

struct Window {
  std::string_view prefix;
  std::int64_t from_ms;
  std::int64_t to_ms;
};

}  // namespace

struct FeatureLayer::Impl {
  explicit Impl(journal::Connection& db)
      : range(db),
        execution_count(db.prepare(kExecutionCountSql)),
        prior_day(db.prepare(journal::kPriorDaySql)),
        money_per_point(db.prepare(journal::kMoneyPerPointSql)) {}

  json::object compute(const json::object& trade, const PriorDay* known_prior_day);

  // Reads the rows of the range into the points; keeps the nearest depth row's payload.
  void read_rows(std::string_view symbol, std::int64_t entry_ms, std::int64_t exit_ms);
  void add_trade(std::int64_t row_ms, std::string_view text);
  void add_quote(std::int64_t row_ms, std::string_view text);

  RangeQuery range;
  journal::Statement execution_count;
  journal::Statement prior_day;
  journal::Statement money_per_point;

  // Per-call state, kept between calls for its capacity.
  std::vector<PricePoint> price_points;
  std::vector<QuotePoint> quote_points;
  std::vector<PricePoint> quote_series;
  std::string depth_payload;
  std::optional<std::int64_t> depth_time_ms;
  bool any_row = false;
  Payload payload;
  json::value parsed;
};

void FeatureLayer::Impl::add_trade(std::int64_t row_ms, std::string_view text) {
  read_payload(text, EventKind::Trade, payload, parsed);
  const double price = field_number(payload.price);
  if (price == 0) return;
  const double quantity = field_number(payload.quantity);
  std::int64_t time_ms = row_ms;
  if (const auto time = field_time(payload.trade_time)) {
    time_ms = *time;
  } else if (const auto event_time = field_time(payload.event_time)) {
    time_ms = *event_time;
  }
  // `m`: the buyer was the maker, so the aggressor sold.
  const bool seller_aggressor = field_true(payload.maker);
  price_points.push_back({time_ms, price, quantity, seller_aggressor ? -quantity : quantity});
}

void FeatureLayer::Impl::add_quote(std::int64_t row_ms, std::string_view text) {
  read_payload(text, EventKind::Quote, payload, parsed);
  const double bid = field_number(payload.bid);
  const double ask = field_number(payload.ask);
  const bool both = bid != 0 && ask != 0;
  // The last price is read only when the mid cannot be formed from bid and ask.
  const double mid = both ? (bid + ask) / 2 : field_number(payload.last);
  if (mid == 0) return;
  QuotePoint point{row_ms, mid, std::nullopt};
  if (both) point.spread_bps = (ask - bid) / mid * 10000;
  quote_points.push_back(point);
}

void FeatureLayer::Impl::read_rows(std::string_view symbol, std::int64_t entry_ms,
                                   std::int64_t exit_ms) {
  price_points.clear();
  quote_points.clear();
  quote_series.clear();
  depth_time_ms.reset();
  any_row = false;
  std::int64_t depth_distance = 0;

  struct Finish {
    RangeQuery& query;
    ~Finish() { query.finish(); }
  } finish{range};
  range.start(symbol, entry_ms - kContextMs, std::max(entry_ms, exit_ms) + kContextMs);
  while (range.step()) {
    const EventKind kind = event_kind(range.text(0));
    const std::int64_t time_ms = range.integer(1);
    switch (kind) {
      case EventKind::Trade:
        any_row = true;
        add_trade(time_ms, range.text(2));
        break;
      case EventKind::Quote:
        any_row = true;
        add_quote(time_ms, range.text(2));
        break;
      case EventKind::Depth:
        // Rows come in time order, so the first of equally near rows is kept.
        if (time_ms >= entry_ms - kDepthBeforeMs && time_ms <= entry_ms + kDepthAfterMs) {
          const std::int64_t distance =
              time_ms > entry_ms ? time_ms - entry_ms : entry_ms - time_ms;
          if (!depth_time_ms || distance < depth_distance) {
            depth_time_ms = time_ms;
            depth_distance = distance;
            depth_payload.assign(range.text(2));
          }
        }
        break;
      case EventKind::Other:
        break;
    }
  }
}

json::object FeatureLayer::Impl::compute(const json::object& trade, const PriorDay* known_prior_day) {
  std::string_view entry_at;
  std::string_view exit_at;
  const std::int64_t entry_ms = moscow_ms(trade, "entry_at", entry_at);
  const std::int64_t exit_ms = moscow_ms(trade, "exit_at", exit_at);
  const std::string_view symbol = text_at(trade, "symbol");
  const double sign = text_at(trade, "direction") == "LONG" ? 1.0 : -1.0;
  const double entry_price = trade_number(trade, "entry_price", 0.0);
  const double qty = trade_number(trade, "qty", 1.0);
  const double fee = trade_number(trade, "fee", 0.0);

  read_rows(symbol, entry_ms, exit_ms);
  const bool available = any_row || depth_time_ms.has_value();

  json::object out;
  out.reserve(57);
  out.emplace("market_data_available", available);

  // Depth at entry.
  json::value depth_staleness = nullptr;
  json::value imbalance = nullptr;
  json::value depth_spread = nullptr;
  if (depth_time_ms) {
    read_payload(depth_payload, EventKind::Depth, payload, parsed);
    double bid_sum = 0;
    double ask_sum = 0;
    for (std::size_t level = 0; level < payload.bids.count; ++level) {
      bid_sum += payload.bids.levels[level].quantity;
    }
    for (std::size_t level = 0; level < payload.asks.count; ++level) {
      ask_sum += payload.asks.levels[level].quantity;
    }
    if (bid_sum + ask_sum != 0) imbalance = real((bid_sum - ask_sum) / (bid_sum + ask_sum));
    depth_staleness =
        *depth_time_ms > entry_ms ? *depth_time_ms - entry_ms : entry_ms - *depth_time_ms;
    if (payload.bids.count > 0 && payload.asks.count > 0) {
      const double bid = payload.bids.levels[0].price;
      const double ask = payload.asks.levels[0].price;
      const double mid = (bid + ask) / 2;
      if (mid != 0) depth_spread = real((ask - bid) / mid * 10000);
    }
  }

  // The price series: trade prints, else the quote mids.
  const bool has_price_points = !price_points.empty();
  if (!has_price_points) {
    for (const QuotePoint& quote : quote_points)
      quote_series.push_back({quote.time_ms, quote.mid, 0, 0});
  }
  const std::vector<PricePoint>& series = has_price_points ? price_points : quote_series;

  // Entry tape.
  json::value tick_rate = nullptr;
  json::value aggressive_delta = nullptr;
  {
    std::int64_t count = 0;
    double delta = 0;
    for (const PricePoint& point : price_points) {
      if (point.time_ms < entry_ms - kEntryTapeMs || point.time_ms > entry_ms) continue;
      ++count;
      delta += point.signed_quantity;
    }
    if (count > 0) {
      tick_rate = real(static_cast<double>(count) / 5.0);
      aggressive_delta = real(delta);
    }
  }

  // Entry against the nearest quote.
  json::value entry_mid = nullptr;
  json::value quote_staleness = nullptr;
  {
    const QuotePoint* nearest = nullptr;
    std::int64_t nearest_distance = 0;
    for (const QuotePoint& quote : quote_points) {
      const std::int64_t distance =
          quote.time_ms > entry_ms ? quote.time_ms - entry_ms : entry_ms - quote.time_ms;
      if (nearest == nullptr || distance < nearest_distance) {
        nearest = &quote;
        nearest_distance = distance;
      }
    }
    if (nearest != nullptr && nearest_distance <= kQuoteNearMs) {
      entry_mid = real((entry_price - nearest->mid) / nearest->mid * 10000 * sign);
      quote_staleness = nearest_distance;
    }
  }

  // Excursions after entry.
  json::value outcome = nullptr;
  json::value mfe = nullptr;
  json::value mae = nullptr;
  {
    bool any = false;
    double best = 0;
    double worst = 0;
    double last = 0;
    for (const PricePoint& point : series) {
      if (point.time_ms < entry_ms || point.time_ms > exit_ms + kOneMinuteMs) continue;
      const double excursion = (point.price - entry_price) * sign;
      if (!any || excursion > best) best = excursion;
      if (!any || excursion < worst) worst = excursion;
      last = point.price;
      any = true;
    }
    if (any) {
      mfe = real(best);
      mae = real(worst);
      if (entry_price != 0) outcome = real((last / entry_price - 1) * 10000 * sign);
    }
  }

  out.emplace("depth_staleness_ms", depth_staleness);
  out.emplace("imbalance_top5", imbalance);
  out.emplace("spread_bps", depth_spread);
  out.emplace("tick_rate_5s", tick_rate);
  out.emplace("aggressive_delta_5s", aggressive_delta);
  out.emplace("entry_mid_bps", entry_mid);
  out.emplace("entry_quote_staleness_ms", quote_staleness);
  out.emplace("outcome_60s_bps", outcome);
  out.emplace("mfe", mfe);
  out.emplace("mae", mae);
  const char* coverage = "нет данных";
  if (available) {
    coverage =
        depth_time_ms && (!price_points.empty() || !quote_points.empty()) ? "полное" : "частичное";
  }
  out.emplace("coverage", coverage);

  // Windows around the trade.
  const std::array<Window, 5> windows{{
      {"pre", entry_ms - kOneMinuteMs, entry_ms},
      {"pre_5m", entry_ms - kContextMs, entry_ms},
      {"during", entry_ms, exit_ms},
      {"post", exit_ms, exit_ms + kOneMinuteMs},
      {"post_5m", exit_ms, exit_ms + kContextMs},
  }};
  std::optional<double> pre_volatility;
  std::optional<double> pre_return;
  std::string key;
  const auto put = [&](std::string_view prefix, std::string_view name, json::value value) {
    key.assign(prefix);
    key += name;
    out.emplace(key, std::move(value));
  };
  for (const Window& window : windows) {
    std::int64_t samples = 0;
    std::int64_t returns = 0;
    double squares = 0;
    double first = 0;
    double previous = 0;
    double high = 0;
    double low = 0;
    double volume = 0;
    double delta = 0;
    for (const PricePoint& point : series) {
      if (point.time_ms < window.from_ms || point.time_ms > window.to_ms) continue;
      if (samples == 0) {
        first = high = low = point.price;
      } else {
        if (previous > 0 && point.price > 0) {
          const double step_bps = std::log(point.price / previous) * 10000;
          squares += step_bps * step_bps;
          ++returns;
        }
        high = std::max(high, point.price);
        low = std::min(low, point.price);
      }
      previous = point.price;
      volume += point.quantity;
      delta += point.signed_quantity;
      ++samples;
    }
    const double last = previous;
    std::optional<double> volatility;
    if (returns > 0) volatility = std::sqrt(squares);
    std::optional<double> range_bps;
    std::optional<double> return_bps;
    if (samples >= 2 && first != 0) {
      range_bps = (high - low) / first * 10000;
      return_bps = (last / first - 1) * 10000;
    }
    double spread_sum = 0;
    std::int64_t spread_count = 0;
    for (const QuotePoint& quote : quote_points) {
      if (!quote.spread_bps || quote.time_ms < window.from_ms || quote.time_ms > window.to_ms) {
        continue;
      }
      spread_sum += *quote.spread_bps;
      ++spread_count;
    }

    put(window.prefix, "_samples", samples);
    put(window.prefix, "_volatility_bps", real(volatility));
    put(window.prefix, "_range_bps", real(range_bps));
    put(window.prefix, "_return_bps", real(return_bps));
    if (has_price_points && samples > 0) {
      const double span_s =
          std::max(1.0, static_cast<double>(window.to_ms - window.from_ms) / 1000.0);
      put(window.prefix, "_trade_rate", real(static_cast<double>(samples) / span_s));
      put(window.prefix, "_volume", real(volume));
      put(window.prefix, "_delta", real(delta));
    } else {
      put(window.prefix, "_trade_rate", nullptr);
      put(window.prefix, "_volume", nullptr);
      put(window.prefix, "_delta", nullptr);
    }
    put(window.prefix, "_spread_bps",
        spread_count > 0 ? real(spread_sum / static_cast<double>(spread_count)) : json::value());
    if (window.prefix == "pre") {
      if (volatility && std::isfinite(*volatility)) pre_volatility = volatility;
      if (return_bps && std::isfinite(*return_bps)) pre_return = return_bps;
    }
  }

  // Journal: executions inside the trade, its cost, the day so far.
  execution_count.reset();
  execution_count.bind(1, symbol);
  execution_count.bind(2, entry_at);
  execution_count.bind(3, exit_at);
  execution_count.step();
  out.emplace("execution_count", execution_count.integer(0).value_or(0));
  execution_count.reset();

  // The fee is money; so must the notional be: a futures contract's points count at their value.
  const std::optional<double> per_point = journal::money_per_point(money_per_point, symbol);
  const double notional = std::fabs(entry_price * qty * per_point.value_or(0));
  if (per_point) {
    out.emplace("fee_bps", real(fee / (notional == 0 ? 1.0 : notional) * 10000));
  } else {
    out.emplace("fee_bps", nullptr);
  }

  json::value prior_pnl;
  std::int64_t prior_trades = 0;
  if (known_prior_day != nullptr) {
    prior_pnl = known_prior_day->pnl;
    prior_trades = known_prior_day->trades;
  } else {
    journal::PriorDayMoney day = journal::prior_day_money(prior_day, trade);
    prior_pnl = std::move(day.pnl);
    prior_trades = day.trades;
  }
  if (prior_pnl.is_double()) prior_pnl = real(prior_pnl.get_double());
  out.emplace("prior_day_pnl", std::move(prior_pnl));
  out.emplace("prior_day_trades", prior_trades);

  const char* regime = "нет данных";
  if (pre_volatility) {
    const double pre_move = std::fabs(pre_return.value_or(0.0));
    if (pre_move > std::max(8.0, *pre_volatility * 0.8)) {
      regime = "импульс";
    } else if (*pre_volatility > 15) {
      regime = "высокая волатильность";
    } else {
      regime = "спокойный/диапазон";
    }
  }
  out.emplace("pre_regime", regime);
  return out;
}

FeatureLayer::FeatureLayer(journal::Connection& db) : impl_(std::make_unique<Impl>(db)) {}
FeatureLayer::~FeatureLayer() = default;
FeatureLayer::FeatureLayer(FeatureLayer&&) noexcept = default;
FeatureLayer& FeatureLayer::operator=(FeatureLayer&&) noexcept = default;

json::object FeatureLayer::compute(const json::object& trade, const PriorDay* prior_day) {
  return impl_->compute(trade, prior_day);
}

json::object feature_layer(journal::Connection& db, const json::object& trade) {
  return FeatureLayer(db).compute(trade);
}

}  // namespace kavrel::market
