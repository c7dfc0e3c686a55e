#include "market/collector.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "common/json_fields.h"
#include "common/utf8.h"
#include "journal/profiles.h"

namespace kavrel::market {
namespace {

constexpr std::size_t kDefaultListSize = 20;

boost::json::array to_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// The `venue` text of an execution's raw JSON; nothing when it is not readable.
std::optional<std::string> raw_venue(std::string_view raw_json) {
  boost::system::error_code error;
  const boost::json::value raw = boost::json::parse(raw_json, error);
  if (error || !raw.is_object()) return std::nullopt;
  const auto* venue = raw.as_object().if_contains("venue");
  if (venue == nullptr || !venue->is_string()) return std::nullopt;
  return std::string(venue->get_string());
}

}  // namespace

boost::json::object to_json(const MarketStatus& status) {
  return {
      {"active", status.active},
      {"symbols", to_array(status.symbols)},
      {"moex_symbols", to_array(status.moex_symbols)},
      {"connected", status.connected},
      {"moex_connected", status.moex_connected},
      {"events", status.events},
      {"moex_events", status.moex_events},
      {"error", json::optional_text(status.error)},
      {"moex_error", json::optional_text(status.moex_error)},
  };
}

std::vector<std::string> default_crypto_symbols(journal::Connection& db) {
  auto recent = db.prepare(
      "SELECT symbol, raw_json FROM executions WHERE source = 'CScalp native log' "
      "ORDER BY executed_at DESC LIMIT 500");
  std::vector<std::string> symbols;
  while (recent.step() && symbols.size() < kDefaultListSize) {
    const auto venue = raw_venue(recent.text(1).value_or(""));
    if (venue != "CCUR_FUT") continue;
    std::string symbol = utf8::to_upper(recent.text(0).value_or(""));
    if (!symbol.ends_with("USDT")) continue;
    if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end()) {
      symbols.push_back(std::move(symbol));
    }
  }
  return symbols;
}

std::vector<std::string> default_moex_symbols(journal::Connection& db,
                                              const journal::JournalContext& context) {
  journal::ensure_profiles(db, context);
  auto profiles = db.prepare(
      "SELECT symbol FROM instrument_profiles WHERE venue = 'MOEX' ORDER BY updated_at DESC LIMIT 20");
  std::vector<std::string> symbols;
  while (profiles.step()) symbols.push_back(profiles.text(0).value_or(""));
  return symbols;
}

}  // namespace kavrel::market
