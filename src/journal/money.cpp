/*
 * Works out what a trade earned in money, given that futures results are kept in price points.
 * Symbols and venues are classified first. The point_values table then supplies the money value of
 * one point, from an ISS reading or from the trader's own figure, and positive() filters each
 * figure as it is read. trade_money() combines these with the trade's own fields, and
 * prior_day_money() applies it to the day's earlier trades.
 */
#include "journal/money.h"

#include <cmath>

#include "common/json_fields.h"

namespace kavrel::journal {
namespace {

bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The month letters of futures codes: F (January) to Z (December).
bool is_month_letter(char c) { return std::string_view("FGHJKMNQUVXZ").find(c) != std::string_view::npos; }

// The trader columns are left out of the update, so a new reading never overwrites the trader's
// own figure. ?5 fills both dates, so a reading also counts as a check.
constexpr std::string_view kUpsertIss = R"(
  INSERT INTO point_values (symbol, min_step, step_price, point_value, read_at, checked_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?5)
  ON CONFLICT(symbol) DO UPDATE SET min_step = excluded.min_step, step_price = excluded.step_price,
    point_value = excluded.point_value, read_at = excluded.read_at, checked_at = excluded.checked_at)";

// On an existing row only checked_at moves, so an earlier reading keeps its value and its read_at.
constexpr std::string_view kUpsertChecked = R"(
  INSERT INTO point_values (symbol, checked_at) VALUES (?1, ?2)
  ON CONFLICT(symbol) DO UPDATE SET checked_at = excluded.checked_at)";

constexpr std::string_view kUpsertTrader = R"(
  INSERT INTO point_values (symbol, trader_value, trader_set_at) VALUES (?1, ?2, ?3)
  ON CONFLICT(symbol) DO UPDATE SET trader_value = excluded.trader_value,
    trader_set_at = excluded.trader_set_at)";

// MOEX symbols with executions, as their profiles say (the rebuild keeps the profiles current).
constexpr std::string_view kMoexTraded = R"(
  SELECT p.symbol FROM instrument_profiles AS p
  WHERE p.venue = 'MOEX' AND EXISTS (SELECT 1 FROM executions AS e WHERE e.symbol = p.symbol)
  ORDER BY p.symbol)";

// Turns zero, negative, infinite and NaN figures into "not known", so no result is multiplied by
// them.
std::optional<double> positive(std::optional<double> value) {
  if (value && std::isfinite(*value) && *value > 0) return value;
  return std::nullopt;
}

}  // namespace

// The trade's own venue and point value first, then the same date's trades that began before it.
const std::string_view kPriorDaySql = R"(
  SELECT 0 AS earlier, t.symbol, p.venue, v.point_value, v.trader_value, NULL, NULL, NULL, NULL
  FROM (SELECT ?1 AS symbol) AS t
  LEFT JOIN instrument_profiles AS p ON p.symbol = t.symbol
  LEFT JOIN point_values AS v ON v.symbol = t.symbol
  UNION ALL
  SELECT 1, t.symbol, p.venue, v.point_value, v.trader_value, t.gross_pnl, t.fee, t.net_pnl, t.broker_pnl
  FROM trades AS t
  LEFT JOIN instrument_profiles AS p ON p.symbol = t.symbol
  LEFT JOIN point_values AS v ON v.symbol = t.symbol
  WHERE t.entry_at >= ?2 AND t.entry_at < ?3)";

// Starting from a one-row subselect with left joins gives a row even for a symbol that neither
// table knows; its columns are then NULL.
const std::string_view kMoneyPerPointSql = R"(
  SELECT p.venue, v.point_value, v.trader_value FROM (SELECT ?1 AS symbol) AS t
  LEFT JOIN instrument_profiles AS p ON p.symbol = t.symbol
  LEFT JOIN point_values AS v ON v.symbol = t.symbol)";

// `lookup` must be prepared from kMoneyPerPointSql, since columns are read by position. Anything
// but a MOEX future gives 1.0; a future without a usable value gives nothing, which callers must
// not take for 1.
std::optional<double> money_per_point(Statement& lookup, std::string_view symbol) {
  lookup.reset();
  lookup.bind(1, symbol);
  lookup.step();
  const std::string venue = lookup.text(0).value_or("UNKNOWN");
  PointValue point_value;
  point_value.iss_value = positive(lookup.real(1));
  point_value.trader_value = positive(lookup.real(2));
  // Ends the read before returning; the values needed are already copied into locals.
  lookup.reset();
  if (!is_moex_futures(venue, symbol)) return 1.0;
  return point_value.value();
}

// Four characters are judged by the short form alone: SIH5 passes (H is a month letter, 5 a
// digit), while GAZP fails because P is no digit.
bool is_futures_code(std::string_view symbol) {
  if (symbol.size() == 4) {
    return is_upper_or_digit(symbol[0]) && is_upper_or_digit(symbol[1]) && is_month_letter(symbol[2]) &&
           is_digit(symbol[3]);
  }
  // NAME-M.YY: a base name, a month of one or two digits, a point and two year digits.
  const std::size_t dash = symbol.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  for (std::size_t index = 0; index < dash; ++index) {
    if (!is_upper_or_digit(symbol[index])) return false;
  }
  const std::string_view expiry = symbol.substr(dash + 1);
  const std::size_t point = expiry.find('.');
  // For SI-12.25 the expiry is "12.25": the point is at 2 and the size is 5, leaving exactly two
  // characters for the year.
  if (point == std::string_view::npos || point == 0 || point > 2 || expiry.size() != point + 3) return false;
  for (std::size_t index = 0; index < expiry.size(); ++index) {
    if (index != point && !is_digit(expiry[index])) return false;
  }
  return true;
}

// The views point to string literals, so they outlive `venue`.
std::optional<std::string_view> venue_currency(std::string_view venue) {
  if (venue == "MOEX") return "RUB";
  if (venue == "CRYPTO") return "USDT";
  return std::nullopt;
}

bool is_moex_futures(std::string_view venue, std::string_view symbol) {
  return venue == "MOEX" && is_futures_code(symbol);
}

PointValues read_point_values(Connection& db) {
  PointValues values;
  auto rows = db.prepare(
      "SELECT symbol, point_value, read_at, checked_at, trader_value, trader_set_at FROM point_values");
  while (rows.step()) {
    PointValue& value = values[rows.text(0).value_or("")];
    value.iss_value = positive(rows.real(1));
    value.read_at = rows.text(2);
    value.checked_at = rows.text(3);
    value.trader_value = positive(rows.real(4));
    value.trader_set_at = rows.text(5);
  }
  return values;
}

void store_iss_point_value(Connection& db, std::string_view symbol, double min_step, double step_price,
                           std::string_view read_at) {
  auto upsert = db.prepare(kUpsertIss);
  upsert.bind(1, symbol);
  upsert.bind(2, min_step);
  upsert.bind(3, step_price);
  // Money per whole point: a step of 0.5 worth 10 gives 20.
  upsert.bind(4, step_price / min_step);
  upsert.bind(5, read_at);
  upsert.run();
}

void note_point_value_checked(Connection& db, std::string_view symbol, std::string_view checked_at) {
  auto upsert = db.prepare(kUpsertChecked);
  upsert.bind(1, symbol);
  upsert.bind(2, checked_at);
  upsert.run();
}

void set_trader_point_value(Connection& db, std::string_view symbol, std::optional<double> value,
                            std::string_view set_at) {
  auto upsert = db.prepare(kUpsertTrader);
  upsert.bind(1, symbol);
  upsert.bind(2, value);
  // Clearing the value clears its date too, so the two are either both set or both NULL.
  if (value) {
    upsert.bind(3, set_at);
  } else {
    upsert.bind(3, nullptr);
  }
  upsert.run();
}

// Lists traded futures that have no usable value and were not yet checked today. `today` must be
// YYYY-MM-DD, as it is compared with the first ten characters of checked_at.
std::vector<std::string> futures_symbols_to_price(Connection& db, std::string_view today) {
  const PointValues known = read_point_values(db);
  std::vector<std::string> symbols;
  auto traded = db.prepare(kMoexTraded);
  while (traded.step()) {
    std::string symbol = traded.text(0).value_or("");
    if (!is_futures_code(symbol)) continue;
    if (const auto found = known.find(symbol); found != known.end()) {
      if (found->second.value()) continue;
      if (found->second.checked_at && found->second.checked_at->substr(0, 10) == today) continue;
    }
    symbols.push_back(std::move(symbol));
  }
  return symbols;
}

TradeMoney trade_money(const boost::json::object& trade, std::string_view venue, const PointValue* point_value) {
  TradeMoney money;
  money.currency = venue_currency(venue);
  money.futures = is_moex_futures(venue, json::text_at(trade, "symbol"));
  const double fee = json::number_at(trade, "fee");
  // The broker's own result comes first and needs no point value, so such a future gets its money
  // even when its point value is unknown.
  if (const auto broker = json::number_value(trade.if_contains("broker_pnl"))) {
    money.pnl = *broker - fee;
    return money;
  }
  if (!money.futures) {
    money.pnl = json::number_at(trade, "net_pnl");
    return money;
  }
  const std::optional<double> value = point_value ? point_value->value() : std::nullopt;
  if (!value) {
    // Without a point value the result exists only in points, so neither an amount nor a currency
    // is given.
    money.currency.reset();
    return money;
  }
  // 12 points at 10 per point with a fee of 4 give 116; the fee is already money and is not
  // multiplied.
  money.pnl = json::number_at(trade, "gross_pnl") * *value - fee;
  return money;
}

// iss_value and read_at describe the ISS reading even when the trader's figure is the one in use.
boost::json::value point_value_json(const PointValue* point_value) {
  if (point_value == nullptr || !point_value->value()) return nullptr;
  const bool trader = point_value->trader_value.has_value();
  boost::json::value iss = nullptr;
  if (point_value->iss_value) iss = *point_value->iss_value;
  boost::json::value read_at = nullptr;
  if (point_value->read_at) read_at = *point_value->read_at;
  return boost::json::object{
      {"value", *point_value->value()},
      {"source", trader ? "trader" : "iss"},
      {"read_at", std::move(read_at)},
      {"iss_value", std::move(iss)},
  };
}

// `day` must be prepared from kPriorDaySql, and its row marked 0 has to arrive before the others,
// because it sets the currency they are compared with.
PriorDayMoney prior_day_money(Statement& day, const boost::json::object& trade) {
  const std::string_view entry_at = json::text_at(trade, "entry_at");
  day.reset();
  day.bind(1, json::text_at(trade, "symbol"));
  // The bare date sorts before every time on that day, and the upper bound is exclusive, so the
  // trade itself stays out.
  day.bind(2, entry_at.substr(0, 10));
  day.bind(3, entry_at);
  PriorDayMoney prior;
  std::optional<std::string_view> currency;
  std::optional<double> sum;
  while (day.step()) {
    const std::string venue = day.text(2).value_or("UNKNOWN");
    if (day.integer(0).value_or(0) == 0) {
      currency = venue_currency(venue);
      continue;
    }
    PointValue point_value;
    point_value.iss_value = positive(day.real(3));
    point_value.trader_value = positive(day.real(4));
    // Counts every earlier trade, including those the sum leaves out.
    ++prior.trades;
    const TradeMoney money = trade_money(
        boost::json::object{{"symbol", day.value(1)}, {"gross_pnl", day.value(5)}, {"fee", day.value(6)},
                            {"net_pnl", day.value(7)}, {"broker_pnl", day.value(8)}},
        venue, &point_value);
    // Amounts in another currency are not added. `sum` stays empty until the first amount counts,
    // which keeps "nothing known" apart from a total of 0.
    if (money.pnl && money.currency == currency) sum = sum.value_or(0) + *money.pnl;
  }
  day.reset();
  if (sum) prior.pnl = *sum;
  return prior;
}

}  // namespace kavrel::journal
