/*
 * Works out which market each traded symbol belongs to and keeps the answer in
 * `instrument_profiles`. A refresh takes the newest execution of each stored spelling, folds
 * spellings to upper case, classifies the symbol by the raw JSON, then the source label, then the
 * symbol's suffix, and writes just the rows that differ. Lookups for a trade read that table alone
 * and fall back to a fixed default, so they reflect the last refresh rather than the executions
 * themselves.
 */
#include "journal/profiles.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json_text.h"
#include "common/local_time.h"
#include "common/text.h"
#include "common/utf8.h"

namespace kavrel::journal {
namespace {

// The symbols that have executions, and the newest execution of one of them; both read through the
// (symbol, executed_at) index, so a large journal costs one index pass and a seek per symbol.
constexpr std::string_view kSymbols = "SELECT DISTINCT symbol FROM executions";
// `IS` rather than `=` lets a NULL symbol from the list above find its own rows, since `= NULL`
// matches nothing.
constexpr std::string_view kNewestOfSymbol = R"(
  SELECT source, raw_json, executed_at FROM executions WHERE symbol IS ?1
  ORDER BY executed_at DESC LIMIT 1)";

struct NewestExecution {
  std::string symbol;
  std::string source;
  std::string raw_json;
  std::optional<std::string> executed_at;
};

// The newest execution of each symbol, newest first (a NULL time last, as text order has it).
std::vector<NewestExecution> newest_per_symbol(Connection& db) {
  std::vector<NewestExecution> newest;
  auto symbols = db.prepare(kSymbols);
  auto row = db.prepare(kNewestOfSymbol);
  while (symbols.step()) {
    row.reset();
    row.bind_json(1, symbols.value(0));
    if (!row.step()) continue;
    newest.push_back({symbols.text(0).value_or(""), row.text(0).value_or(""), row.text(1).value_or(""),
                      row.text(2)});
  }
  // An empty optional compares less than any text, so `>` puts missing times last. Equal times
  // keep the order in which the symbols were read.
  std::stable_sort(newest.begin(), newest.end(), [](const NewestExecution& a, const NewestExecution& b) {
    return a.executed_at > b.executed_at;
  });
  return newest;
}

constexpr std::string_view kUpsertProfile = R"(
  INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5)
  ON CONFLICT(symbol) DO UPDATE SET venue = excluded.venue, asset_class = excluded.asset_class,
    currency = excluded.currency, updated_at = excluded.updated_at)";

// JSON null becomes empty text, which sends the caller on to the source label; a value of another
// type, such as 5, becomes its JSON text "5" and counts as a named venue.
std::string venue_text(const boost::json::value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(value.get_string());
  return json::write(value);
}

}  // namespace

std::string venue_from_raw(std::string_view raw_json, std::string_view source) {
  std::string venue;
  // Text that doesn't parse, or parses to something other than an object, leaves the venue empty
  // instead of failing.
  if (const auto parsed = json::try_parse(raw_json.empty() ? "{}" : raw_json);
      parsed && parsed->is_object()) {
    if (const auto* value = parsed->as_object().if_contains("venue")) {
      venue = utf8::to_upper(venue_text(*value));
    }
  }
  if (venue == "CCUR_FUT" || venue == "CCUR_SPOT") return "CRYPTO";
  // Any other named venue counts as MOEX; the source label matters only when the name is empty or
  // UNKNOWN.
  if (!venue.empty() && venue != "UNKNOWN") return "MOEX";
  const std::string label = utf8::to_upper(source);
  // Crypto words are tried first, so a label that holds both "Bybit" and "MOEX" gives CRYPTO.
  for (const char* word : {"BINANCE", "CRYPTO", "BYBIT"}) {
    if (label.find(word) != std::string::npos) return "CRYPTO";
  }
  for (const char* word : {"MOEX", "ММВБ", "FORTS"}) {
    if (label.find(word) != std::string::npos) return "MOEX";
  }
  return "UNKNOWN";
}

void ensure_profiles(Connection& db, const JournalContext& context) {
  struct Profile {
    std::string symbol;
    std::string venue;
    // Both views point at string literals, so they stay valid when the profile is moved.
    std::string_view asset_class;
    std::string_view currency;
  };
  std::vector<Profile> profiles;
  std::unordered_set<std::string> seen;
  for (const NewestExecution& newest : newest_per_symbol(db)) {
    std::string symbol = utf8::to_upper(newest.symbol);
    // Spellings that differ only in case are one symbol; the newest of them decides.
    if (!seen.insert(symbol).second) continue;
    std::string venue = venue_from_raw(newest.raw_json, newest.source);
    // The suffix is a last resort and never overrides a venue found above: "btcusdt" with no venue
    // and no known label becomes CRYPTO, crypto_futures, USDT.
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
    profiles.push_back({std::move(symbol), std::move(venue), asset_class, currency});
  }

  // Rows that already say so are left alone: a pass that changes nothing (every state answer
  // runs one) writes nothing, and so never waits behind an import for the journal's writer turn.
  std::unordered_map<std::string, std::string> stored;  // symbol → venue|asset class|currency
  {
    auto rows = db.prepare("SELECT symbol, venue, asset_class, currency FROM instrument_profiles");
    while (rows.step()) {
      stored.emplace(rows.text(0).value_or(""), rows.text(1).value_or("") + "|" + rows.text(2).value_or("") +
                                                    "|" + rows.text(3).value_or(""));
    }
  }
  // The update time is left out of the comparison, so it marks the last written change, not the
  // last pass.
  std::erase_if(profiles, [&stored](const Profile& profile) {
    const auto found = stored.find(profile.symbol);
    return found != stored.end() && found->second == profile.venue + "|" + std::string(profile.asset_class) +
                                                         "|" + std::string(profile.currency);
  });
  // Inside an open transaction the function goes on even with nothing to write, so that `commit()`
  // below is still reached.
  if (profiles.empty() && !db.in_transaction()) return;

  db.begin();
  auto upsert = db.prepare(kUpsertProfile);
  for (const Profile& profile : profiles) {
    upsert.reset();
    upsert.bind(1, profile.symbol);
    upsert.bind(2, profile.venue);
    upsert.bind(3, profile.asset_class);
    upsert.bind(4, profile.currency);
    // Every upsert takes its own time.
    upsert.bind(5, to_iso(to_local(context.now())));
    upsert.run();
  }
  db.commit();
}

// A missing or non-string symbol is looked up as empty text. The symbol is bound as the trade
// spells it, while `ensure_profiles` stores upper-case keys.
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
