// The money result of a trade. A trade's gross result is its price move times its quantity; that is
// money only where one point of price is worth one unit of the currency: crypto futures in USDT and
// MOEX shares in roubles. A MOEX futures contract's point is worth its own number of roubles (the
// exchange's step price over its minimum step), which this module keeps per symbol; without it the
// result stays in points and is not money at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "journal/database.h"

namespace kavrel::journal {

// True for the codes of MOEX futures contracts: the short code of two letters or digits, a month
// letter and a year digit ("SIH5", "BRF5", "RIM4"), or the long form "SI-3.25", "RTS-12.24".
// Expects the symbol upper case, as the journal stores it.
bool is_futures_code(std::string_view symbol);

// A MOEX futures contract: the MOEX venue and a futures code.
bool is_moex_futures(std::string_view venue, std::string_view symbol);

// The money of a venue: "RUB" for MOEX, "USDT" for CRYPTO, none for any other.
std::optional<std::string_view> venue_currency(std::string_view venue);

// What the journal knows of the rouble value of one whole point of a futures contract.
struct PointValue {
  std::optional<double> iss_value;       // step price / minimum step, as last read from the exchange
  std::optional<std::string> read_at;    // local ISO time of that reading
  std::optional<std::string> checked_at; // local ISO time of the last attempt to read it
  std::optional<double> trader_value;    // set by the trader; wins over the exchange's
  std::optional<std::string> trader_set_at;

  std::optional<double> value() const { return trader_value ? trader_value : iss_value; }
};

using PointValues = std::unordered_map<std::string, PointValue>;

// Every row of `point_values` by symbol.
PointValues read_point_values(Connection& db);

// Stores the exchange's minimum step and step price of a symbol, read at `read_at` (local ISO
// time), with their quotient as the point value; the trader's value stays. Both must be positive.
void store_iss_point_value(Connection& db, std::string_view symbol, double min_step, double step_price,
                           std::string_view read_at);

// Notes an attempt to read a symbol's point value that gave none, so that it is not asked again
// before the next day.
void note_point_value_checked(Connection& db, std::string_view symbol, std::string_view checked_at);

// Sets (a positive value) or removes (nullopt) the trader's point value of a symbol.
void set_trader_point_value(Connection& db, std::string_view symbol, std::optional<double> value,
                            std::string_view set_at);

// The MOEX futures symbols that have executions and no point value, whose last attempt (if any)
// was not on the date `today` (YYYY-MM-DD), in symbol order.
std::vector<std::string> futures_symbols_to_price(Connection& db, std::string_view today);

// The money result of one trade row (`gross_pnl`, `fee`, `net_pnl`, `broker_pnl`) on its venue.
struct TradeMoney {
  std::optional<double> pnl;                // null for a futures trade whose point value is unknown
  std::optional<std::string_view> currency; // "RUB", "USDT", or null for an unknown venue
  bool futures = false;
};

// The broker's own result of the trade's fills (`broker_pnl`) less the fees when the fills carried
// one; else crypto: `net_pnl` in USDT; MOEX shares: `net_pnl` in roubles; MOEX futures:
// `gross_pnl` × point value − `fee` in roubles, or none without a point value; any other venue:
// `net_pnl` in no known currency.
TradeMoney trade_money(const boost::json::object& trade, std::string_view venue, const PointValue* point_value);

// The record's `point_value`: null, or {"value", "source" ("trader" or "iss"), "read_at",
// "iss_value"}.
boost::json::value point_value_json(const PointValue* point_value);

// The money one point of price is worth for one unit of quantity of the symbol: its point value for
// a MOEX futures contract (none while that is unknown), else 1, a price move being money already.
// `lookup` is prepared from kMoneyPerPointSql.
extern const std::string_view kMoneyPerPointSql;
std::optional<double> money_per_point(Statement& lookup, std::string_view symbol);

// The result of the trades that began earlier on the same date as a trade: `pnl` sums the money
// results in the trade's own money currency (0 when there are none), `trades` counts them all.
struct PriorDayMoney {
  boost::json::value pnl = 0;
  std::int64_t trades = 0;
};

// The statement prior_day_money() runs; prepare it once per connection.
extern const std::string_view kPriorDaySql;

// The day so far of `trade` (`symbol`, `entry_at`, and its money `venue` looked up by symbol),
// through `day` prepared from kPriorDaySql.
PriorDayMoney prior_day_money(Statement& day, const boost::json::object& trade);

}  // namespace kavrel::journal
