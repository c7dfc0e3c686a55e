// The trader's risk limits as the CScalp terminal writes them into its logs.
#pragma once

#include <filesystem>
#include <vector>

#include <boost/json/object.hpp>

#include "journal/context.h"
#include "journal/database.h"

namespace kavrel::journal {

// Scans the 300 most recently modified of `files` for the stop-loss, trailing-stop, take-profit
// and daily-loss settings and upserts each one found into `risk_settings` in the caller's
// transaction. Returns `found`, `files_scanned`, `daily_drawdown_found`.
boost::json::object extract_cscalp_risk_settings(Connection& db,
                                                 const std::vector<std::filesystem::path>& files,
                                                 const JournalContext& context);

// `settings`, `daily_drawdown_limit`, `daily_drawdown_status`, `calculated_drawdown_is_not_limit`.
boost::json::object cscalp_risk_status(Connection& db);

}  // namespace kavrel::journal
