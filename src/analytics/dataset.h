// The personal dataset (one CSV row per trade with its venue, prices, review labels and market
// context) and the feature snapshots that freeze each trade's features with its review.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "common/local_time.h"
#include "journal/database.h"
#include "market/feature_layer.h"

namespace kavrel::analytics {

inline constexpr int kFeatureVersion = 1;

// Computes the trade's feature layer and upserts its `feature_snapshots` row (venue of its profile,
// the layers, its review row as label, version 1, `updated_at` = now) in the caller's transaction;
// the caller commits. The trade needs `id` and what the feature layer reads.
void persist_feature_snapshot(journal::Connection& db, const boost::json::object& trade,
                              Clock::time_point now);

// The dataset file: UTF-8 with a byte-order mark, a header row, one row per trade by `entry_at`,
// lines ended by CR LF. Writes every trade's feature snapshot and commits them.
std::string dataset_csv(journal::Connection& db, Clock::time_point now);

}  // namespace kavrel::analytics
