// Venues and instrument profiles: which market each symbol trades on, in which currency.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "journal/context.h"
#include "journal/database.h"

namespace kavrel::journal {

// "CRYPTO", "MOEX" or "UNKNOWN" for one execution, from the `venue` key of its raw JSON, else its
// source label.
std::string venue_from_raw(std::string_view raw_json, std::string_view source = {});

// Upserts venue, asset class, currency and update time of every symbol that has executions (the
// newest execution of each symbol decides) and commits. Other profile columns stay as they are.
void ensure_profiles(Connection& db, const JournalContext& context);

// The profile of a symbol without a profile row: venue, asset class and currency unknown, lot 1.
boost::json::object default_profile(std::string_view symbol);

// The profile row of the trade's symbol by column name, or the default profile of an unknown
// symbol (`symbol`, `venue`, `asset_class`, `currency`, `lot_size` 1, `tick_size`, `tick_value`).
boost::json::object trade_venue(Connection& db, const boost::json::object& trade);

}  // namespace kavrel::journal
