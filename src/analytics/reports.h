// The journal's performance reports over trade records: venue groups that never add roubles to
// USDT, instrument lines, the period filter, trading sessions, grouped lists and equity curves.
// Everything is computed from the records given; nothing is stored.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace kavrel::analytics {

// Trade records in the order the caller keeps them (the state endpoint: newest entry first). A
// record has at least `symbol`, `direction`, `entry_price`, `exit_price`, `entry_at`, `exit_at`,
// `net_pnl`, `venue`, `currency` and `review` (an object, empty without a review).
using TradeRefs = std::vector<boost::json::object*>;

// `groups` (MOEX, CRYPTO, UNKNOWN, only venues with trades), `directly_comparable`, `best`,
// `warning`.
boost::json::object performance_report(const TradeRefs& trades);

// One line per symbol, by average return in basis points descending (null last, ties by symbol).
boost::json::array instrument_report(const TradeRefs& trades);

// The trades whose `entry_at` lies within 1, 7 or 30 days ("day", "week", "month") before the
// latest `entry_at` among them, in the order given; any other period keeps them all.
TradeRefs filter_trades_period(const TradeRefs& trades, std::string_view period);

// The trading session of the trade's entry hour on its venue ("MOEX основная", "Крипта США", ...).
std::string session_name(const boost::json::object& trade);

// One group line per distinct key, ordered by the key's text ascending.
boost::json::array grouped_report(const TradeRefs& trades,
                                  const std::function<std::string(const boost::json::object&)>& key);

// `daily`, `sessions`, `hours`, `directions`, `setups` and `curves`. Stores each trade's session
// name in its record under `session`.
boost::json::object analytics_report(const TradeRefs& trades);

}  // namespace kavrel::analytics
