#include "journal/profiles.h"

#include <unordered_set>

#include "common/json_text.h"
#include "common/local_time.h"
#include "common/text.h"
#include "common/utf8.h"

namespace kavrel::journal {
namespace {

// The newest execution of each symbol, newest first.
constexpr std::string_view kNewestPerSymbol = R"(
  SELECT symbol, source, raw_json, MAX(executed_at) AS newest
  FROM executions GROUP BY symbol ORDER BY newest DESC)";

constexpr std::string_view kUpsertProfile = R"(
  INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5)
  ON CONFLICT(symbol) DO UPDATE SET venue = excluded.venue, asset_class = excluded.asset_class,
    currency = excluded.currency, updated_at = excluded.updated_at)";

std::string venue_text(const boost::json::value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(value.get_string());
  return json::write(value);
}

}  // namespace

std::string venue_from_raw(std::string_view raw_json, std::string_view source) {
  std::string venue;
  if (const auto parsed = json::try_parse(raw_json.empty() ? "{}" : raw_json);
      parsed && parsed->is_object()) {
    if (const auto* value = parsed->as_object().if_contains("venue")) {
      venue = utf8::to_upper(venue_text(*value));
    }
  }
  if (venue == "CCUR_FUT" || venue == "CCUR_SPOT") return "CRYPTO";
  if (!venue.empty() && venue != "UNKNOWN") return "MOEX";
  const std::string label = utf8::to_upper(source);
  for (const char* word : {"BINANCE", "CRYPTO", "BYBIT"}) {
    if (label.find(word) != std::string::npos) return "CRYPTO";
  }
  for (const char* word : {"MOEX", "ММВБ", "FORTS"}) {
    if (label.find(word) != std::string::npos) return "MOEX";
  }
  return "UNKNOWN";
}

void ensure_profiles(Connection& db, const JournalContext& context) {
  db.begin();
  auto newest = db.prepare(kNewestPerSymbol);
  auto upsert = db.prepare(kUpsertProfile);
  std::unordered_set<std::string> seen;
  while (newest.step()) {
    std::string symbol = utf8::to_upper(newest.text(0).value_or(""));
    // Spellings that differ only in case are one symbol; the newest of them decides.
    if (!seen.insert(symbol).second) continue;
    std::string venue = venue_from_raw(newest.text(2).value_or(""), newest.text(1).value_or(""));
    if (venue == "UNKNOWN" && (text::ends_with(symbol, "USDT") || text::ends_with(symbol, "USDC") ||
                               text::ends_with(symbol, "BUSD"))) {
      venue = "CRYPTO";
    }
    std::string_view asset_class = "unknown";
    std::string_view currency = "UNKNOWN";
    if (venue == "CRYPTO") {
      asset_class = text::ends_with(symbol, "USDT") ? "crypto_futures" : "crypto";
      currency = "USDT";
    } else if (venue == "MOEX") {
      asset_class = "moex";
      currency = "RUB";
    }
    upsert.reset();
    upsert.bind(1, symbol);
    upsert.bind(2, venue);
    upsert.bind(3, asset_class);
    upsert.bind(4, currency);
    // Every upsert takes its own time.
    upsert.bind(5, to_iso(to_local(context.now())));
    upsert.run();
  }
  db.commit();
}

boost::json::object trade_venue(Connection& db, const boost::json::object& trade) {
  std::string symbol;
  if (const auto* value = trade.if_contains("symbol"); value && value->is_string()) {
    symbol = std::string(value->get_string());
  }
  auto row = db.prepare("SELECT * FROM instrument_profiles WHERE symbol = ?1");
  row.bind(1, symbol);
  if (row.step()) return row.row_object();
  return default_profile(symbol);
}

boost::json::object default_profile(std::string_view symbol) {
  boost::json::object profile;
  profile["symbol"] = symbol;
  profile["venue"] = "UNKNOWN";
  profile["asset_class"] = "unknown";
  profile["currency"] = "UNKNOWN";
  profile["lot_size"] = 1;
  profile["tick_size"] = nullptr;
  profile["tick_value"] = nullptr;
  return profile;
}

}  // namespace kavrel::journal
