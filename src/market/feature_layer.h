// The market around one trade, from the collectors' rows in `market_events` and from the journal:
// the order book at entry, tape and quotes before entry and after exit, excursions, the entry
// against the mid price, the trade's cost and what the trader had already done that day.
#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "journal/database.h"

namespace kavrel::market {

// What the trader had already done on the trade's day: the summed `net_pnl` (the integer 0 when
// there was nothing) and the number of the trades that began earlier on the same date.
struct PriorDay {
  boost::json::value pnl = 0;
  std::int64_t trades = 0;
};

// The prepared statements of the feature layer on one connection, kept for computing many trades
// in a row. Belongs to the connection's thread; the connection must outlive it.
class FeatureLayer {
 public:
  explicit FeatureLayer(journal::Connection& db);
  ~FeatureLayer();
  FeatureLayer(FeatureLayer&&) noexcept;
  FeatureLayer& operator=(FeatureLayer&&) noexcept;

  // The trade's `layers` object, keys in their fixed order. The trade needs `symbol`, `direction`,
  // `entry_at`, `exit_at`, `entry_price`, `qty` and `fee`. Reads only. A caller that holds every
  // trade of the journal may pass the trade's day so far instead of having it queried.
  boost::json::object compute(const boost::json::object& trade, const PriorDay* prior_day = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One trade's layers on `db` (prepares the statements for this call only).
boost::json::object feature_layer(journal::Connection& db, const boost::json::object& trade);

}  // namespace kavrel::market
