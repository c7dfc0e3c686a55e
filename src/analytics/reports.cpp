// The performance reports. Each report reads the fields it needs from every record once, then
// groups the trades in ordered maps and sorts only where an exit-time order is needed. Records are
// never copied; the only write is each record's `session`.
#include "analytics/reports.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/json_text.h"
#include "common/local_time.h"

namespace kavrel::analytics {
namespace {

namespace json = boost::json;

constexpr std::string_view kMoex = "MOEX";
constexpr std::string_view kCrypto = "CRYPTO";
constexpr std::string_view kUnknown = "UNKNOWN";
// Space, U+00B7 MIDDLE DOT, space.
constexpr std::string_view kKeySeparator = " \xC2\xB7 ";
constexpr std::string_view kCurrencyWarning =
    "MOEX учитывается в RUB, крипта — в USDT. Денежный PnL не складывается; рынки сопоставляются "
    "по средней доходности движения в базисных пунктах, WR и profit factor.";
// The profit factor written when there are gains and no losses at all.
constexpr std::int64_t kProfitFactorWithoutLosses = 999;

using kavrel::json::number_at;
using kavrel::json::number_value;
using kavrel::json::text_at;

// The review row of the trade; null when the record has none.
const json::object* review_of(const json::object& trade) {
  const json::value* review = trade.if_contains("review");
  return review != nullptr && review->is_object() ? &review->get_object() : nullptr;
}

// A review column counts as filled when it holds a non-empty text or any other value than null:
// the review route stores values as they were sent, so a number may stand where a text belongs.
const json::value* filled_review_field(const json::object* review, std::string_view key) {
  if (review == nullptr) return nullptr;
  const json::value* field = review->if_contains(key);
  if (field == nullptr || field->is_null()) return nullptr;
  if (field->is_string() && field->get_string().empty()) return nullptr;
  return field;
}

bool is_reviewed(const json::object& trade) {
  const json::object* review = review_of(trade);
  return filled_review_field(review, "pattern") != nullptr ||
         filled_review_field(review, "tags") != nullptr ||
         filled_review_field(review, "mistake") != nullptr;
}

void append_review_text(std::string& out, const json::value& field) {
  if (field.is_string()) {
    out += field.get_string();
  } else {
    out += kavrel::json::write(field, kavrel::json::kCompact);
  }
}

// What the reports read of one record, looked up once: with tens of thousands of records of a few
// dozen keys each, the lookups are most of a report's work, so each report reads only the fields
// it uses (the others stay empty) and never looks one up twice. The views point into the record.
struct TradeFacts {
  const json::object* record = nullptr;
  std::string_view venue;
  std::string_view currency;
  // The money result (`pnl_money`, else `net_pnl` for a record without that key); a trade whose
  // result is known only in points has none and is left out of every money figure.
  double net_pnl = 0;
  bool has_money = true;
  double points = 0;  // `gross_pnl` of a trade without money, which still decides win or loss
  std::string_view symbol;
  std::string_view direction;
  std::string_view entry_at;
  std::string_view exit_at;
  std::optional<double> return_bps;  // none without an entry price
};

// The fields beyond venue, currency and net result that a report reads.
enum Field : unsigned {
  kSymbol = 1u << 0,
  kDirection = 1u << 1,
  kEntryAt = 1u << 2,
  kExitAt = 1u << 3,
  kReturnBps = 1u << 4,  // from the prices and the direction
};

std::vector<TradeFacts> facts_of(const TradeRefs& trades, unsigned fields) {
  std::vector<TradeFacts> all_facts;
  all_facts.reserve(trades.size());
  for (const json::object* trade : trades) {
    TradeFacts& facts = all_facts.emplace_back();
    facts.record = trade;
    facts.venue = text_at(*trade, "venue");
    facts.currency = text_at(*trade, "currency");
    if (const json::value* money = trade->if_contains("pnl_money")) {
      const std::optional<double> amount = number_value(money);
      facts.has_money = amount.has_value();
      facts.net_pnl = amount.value_or(0);
      if (!facts.has_money) facts.points = number_at(*trade, "gross_pnl");
    } else {
      facts.net_pnl = number_at(*trade, "net_pnl");
    }
    if (fields & kSymbol) facts.symbol = text_at(*trade, "symbol");
    if (fields & (kDirection | kReturnBps)) facts.direction = text_at(*trade, "direction");
    if (fields & kEntryAt) facts.entry_at = text_at(*trade, "entry_at");
    if (fields & kExitAt) facts.exit_at = text_at(*trade, "exit_at");
    if (fields & kReturnBps) {
      // The move in basis points in the trade's direction.
      const double entry = number_at(*trade, "entry_price");
      if (entry != 0) {
        const double bps = (number_at(*trade, "exit_price") - entry) / entry * 10000;
        facts.return_bps = facts.direction == "SHORT" ? -bps : bps;
      }
    }
  }
  return all_facts;
}

using FactRefs = std::vector<const TradeFacts*>;

FactRefs refs_of(const std::vector<TradeFacts>& facts) {
  FactRefs refs;
  refs.reserve(facts.size());
  for (const TradeFacts& trade : facts) refs.push_back(&trade);
  return refs;
}

std::string_view or_unknown(std::string_view text) { return text.empty() ? kUnknown : text; }

// The date part of a local ISO time. Journal times are ASCII, so ten bytes are ten characters.
std::string_view date_of(std::string_view time) { return time.substr(0, 10); }

// The hour (0-23) on the wall clock of an entry time, whatever offset the text carries.
// Throws FormatError when the time cannot be read.
int hour_of(std::string_view entry_at) {
  const auto parsed = parse_iso_datetime(entry_at);
  if (!parsed) throw FormatError("not an ISO date-time: " + std::string(entry_at));
  return parsed->wall.hour;
}

std::string_view session_of(std::string_view venue, int hour) {
  if (venue == kMoex) {
    if (hour >= 6 && hour <= 9) return "MOEX утренняя";
    if (hour >= 10 && hour <= 18) return "MOEX основная";
    return "MOEX вечерняя";
  }
  if (hour <= 7) return "Крипта Азия";
  if (hour <= 15) return "Крипта Европа";
  return "Крипта США";
}

// The trades ordered by `exit_at` text; equal times keep their order.
FactRefs sorted_by_exit(FactRefs trades) {
  std::stable_sort(trades.begin(), trades.end(), [](const TradeFacts* a, const TradeFacts* b) {
    return a->exit_at < b->exit_at;
  });
  return trades;
}

// Counts and sums over a set of trades, in the order they are added.
struct Tally {
  std::int64_t count = 0;
  std::int64_t wins = 0;
  double net_pnl = 0;
  double gains = 0;
  double losses = 0;
  double return_sum = 0;
  std::int64_t returns = 0;
  std::int64_t points_only = 0;  // trades left out of the money figures

  void add(const TradeFacts& trade) {
    ++count;
    if (!trade.has_money) {
      ++points_only;
      if (trade.points > 0) ++wins;
    } else {
      net_pnl += trade.net_pnl;
      if (trade.net_pnl > 0) {
        ++wins;
        gains += trade.net_pnl;
      } else if (trade.net_pnl < 0) {
        losses -= trade.net_pnl;
      }
    }
    if (trade.return_bps) {
      return_sum += *trade.return_bps;
      ++returns;
    }
  }

  double win_rate() const {
    return count == 0 ? 0.0 : static_cast<double>(wins) / static_cast<double>(count) * 100;
  }

  std::optional<double> avg_return_bps() const {
    if (returns == 0) return std::nullopt;
    return return_sum / static_cast<double>(returns);
  }

  json::value profit_factor() const {
    if (losses == 0) {
      if (gains > 0) return kProfitFactorWithoutLosses;
      return nullptr;
    }
    return gains / losses;
  }
};

json::value optional_number(std::optional<double> value) {
  if (!value) return nullptr;
  return *value;
}

struct VenueGroup {
  json::object line;
  std::string_view currency;
  std::optional<double> avg_return_bps;
};

VenueGroup venue_group(std::string_view venue, const FactRefs& trades) {
  Tally tally;
  std::int64_t reviewed = 0;
  for (const TradeFacts* trade : trades) {
    tally.add(*trade);
    if (is_reviewed(*trade->record)) ++reviewed;
  }

  // Drawdown and the per-day sums in one pass over the exit order: a date is a prefix of the exit
  // time, so the trades of one date are neighbours in that order.
  double equity = 0;
  double peak = 0;
  double max_drawdown = 0;
  std::int64_t days = 0;
  std::int64_t profitable_days = 0;
  std::string_view day;
  double day_pnl = 0;
  for (const TradeFacts* trade : sorted_by_exit(trades)) {
    if (!trade->has_money) continue;
    equity += trade->net_pnl;
    peak = std::max(peak, equity);
    max_drawdown = std::max(max_drawdown, peak - equity);

    const std::string_view date = date_of(trade->exit_at);
    if (days == 0 || date != day) {
      if (days > 0 && day_pnl > 0) ++profitable_days;
      ++days;
      day = date;
      day_pnl = 0;
    }
    day_pnl += trade->net_pnl;
  }
  if (days > 0 && day_pnl > 0) ++profitable_days;

  const std::string_view currency = or_unknown(trades.front()->currency);
  const std::int64_t with_money = tally.count - tally.points_only;
  const double avg_pnl = with_money == 0 ? 0.0 : tally.net_pnl / static_cast<double>(with_money);
  return VenueGroup{
      json::object{
          {"venue", venue},
          {"currency", currency},
          {"count", tally.count},
          {"net_pnl", tally.net_pnl},
          {"avg_pnl", avg_pnl},
          {"expectancy", avg_pnl},
          {"avg_return_bps", optional_number(tally.avg_return_bps())},
          {"win_rate", tally.win_rate()},
          {"profit_factor", tally.profit_factor()},
          {"max_drawdown", max_drawdown},
          {"profitable_days", profitable_days},
          {"days", days},
          {"reviewed", reviewed},
          {"points_only", tally.points_only},
      },
      currency, tally.avg_return_bps()};
}

// Group lines by a key that `write_key(index, out)` appends for the trade at that index, in key
// text order. The key buffer is reused, so a trade whose group exists costs no allocation.
template <typename WriteKey>
json::array group_lines(const FactRefs& trades, WriteKey&& write_key) {
  struct Group {
    const TradeFacts* first;
    Tally tally;
  };
  std::map<std::string, Group, std::less<>> groups;
  std::string key;
  for (std::size_t trade_idx = 0; trade_idx < trades.size(); ++trade_idx) {
    key.clear();
    write_key(trade_idx, key);
    auto group = groups.find(key);
    if (group == groups.end()) group = groups.emplace(key, Group{trades[trade_idx], {}}).first;
    group->second.tally.add(*trades[trade_idx]);
  }

  json::array lines;
  lines.reserve(groups.size());
  for (const auto& [group_key, group] : groups) {
    lines.push_back(json::object{
        {"key", group_key},
        {"count", group.tally.count},
        {"pnl", group.tally.net_pnl},
        {"win_rate", group.tally.win_rate()},
        {"currency", or_unknown(group.first->currency)},
        {"venue", or_unknown(group.first->venue)},
        {"points_only", group.tally.points_only},
    });
  }
  return lines;
}

json::object curve(const FactRefs& trades) {
  const FactRefs sorted = sorted_by_exit(trades);
  json::array points;
  points.reserve(sorted.size());
  double equity = 0;
  double peak = 0;
  std::int64_t points_only = 0;
  for (const TradeFacts* trade : sorted) {
    if (!trade->has_money) {
      ++points_only;
      continue;
    }
    equity += trade->net_pnl;
    peak = std::max(peak, equity);
    points.push_back(json::object{
        {"time", trade->exit_at},
        {"equity", equity},
        {"drawdown", peak - equity},
    });
  }
  return json::object{
      {"currency", or_unknown(sorted.front()->currency)},
      {"points", std::move(points)},
      {"points_only", points_only},
  };
}

// Entry times as microseconds for the period filter: times with an offset as instants, times
// without one on the wall clock. The two kinds cannot be ordered against each other; a mix throws
// FormatError, as does an unreadable time.
class EntryInstants {
 public:
  explicit EntryInstants(std::size_t count) { micros_.reserve(count); }

  void add(std::string_view text) {
    const auto parsed = parse_iso_datetime(text);
    if (!parsed) throw FormatError("not an ISO date-time: " + std::string(text));
    const bool has_offset = parsed->offset_minutes.has_value();
    if (with_offset_ && *with_offset_ != has_offset) {
      throw FormatError("cannot compare a time with a zone offset and one without: " +
                        std::string(text));
    }
    with_offset_ = has_offset;
    std::int64_t instant = wall_clock_micros(parsed->wall);
    if (has_offset) instant -= std::int64_t{*parsed->offset_minutes} * 60'000'000;
    micros_.push_back(instant);
  }

  const std::vector<std::int64_t>& micros() const { return micros_; }

 private:
  std::vector<std::int64_t> micros_;
  std::optional<bool> with_offset_;
};

std::optional<int> period_days(std::string_view period) {
  if (period == "day") return 1;
  if (period == "week") return 7;
  if (period == "month") return 30;
  return std::nullopt;
}

void append_two_digits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

json::object performance_report(const TradeRefs& trades) {
  constexpr std::array<std::string_view, 3> kVenues = {kMoex, kCrypto, kUnknown};
  const std::vector<TradeFacts> facts = facts_of(trades, kExitAt | kReturnBps);
  std::array<FactRefs, kVenues.size()> by_venue;
  for (const TradeFacts& trade : facts) {
    for (std::size_t venue_idx = 0; venue_idx < kVenues.size(); ++venue_idx) {
      if (trade.venue == kVenues[venue_idx]) by_venue[venue_idx].push_back(&trade);
    }
  }

  json::array groups;
  std::vector<std::string_view> currencies;  // of the MOEX and CRYPTO groups
  std::optional<std::string_view> best;
  std::optional<double> best_return;
  for (std::size_t venue_idx = 0; venue_idx < kVenues.size(); ++venue_idx) {
    if (by_venue[venue_idx].empty()) continue;
    VenueGroup group = venue_group(kVenues[venue_idx], by_venue[venue_idx]);
    if (kVenues[venue_idx] != kUnknown) {
      if (std::find(currencies.begin(), currencies.end(), group.currency) == currencies.end()) {
        currencies.push_back(group.currency);
      }
      // Only a strictly higher average takes over, so a tie keeps the earlier venue; a null
      // average never replaces a venue already chosen.
      const bool beats = !best || (group.avg_return_bps &&
                                   (!best_return || *group.avg_return_bps > *best_return));
      if (beats) {
        best = kVenues[venue_idx];
        best_return = group.avg_return_bps;
      }
    }
    groups.push_back(std::move(group.line));
  }

  const bool directly_comparable = currencies.size() <= 1;
  json::object report;
  report["groups"] = std::move(groups);
  report["directly_comparable"] = directly_comparable;
  report["best"] = best ? json::value(*best) : json::value(nullptr);
  report["warning"] = directly_comparable ? json::value(nullptr) : json::value(kCurrencyWarning);
  return report;
}

json::array instrument_report(const TradeRefs& trades) {
  struct Instrument {
    const TradeFacts* first = nullptr;
    Tally tally;
  };
  const std::vector<TradeFacts> facts = facts_of(trades, kSymbol | kReturnBps);
  std::map<std::string_view, Instrument> by_symbol;
  for (const TradeFacts& trade : facts) {
    Instrument& instrument = by_symbol[trade.symbol];
    if (instrument.first == nullptr) instrument.first = &trade;
    instrument.tally.add(trade);
  }

  struct Line {
    std::string_view symbol;
    const Instrument* instrument;
    std::optional<double> avg_return_bps;
  };
  std::vector<Line> lines;
  lines.reserve(by_symbol.size());
  for (const auto& [symbol, instrument] : by_symbol) {
    lines.push_back({symbol, &instrument, instrument.tally.avg_return_bps()});
  }
  // The map gave symbol order; the stable sort keeps it among equal averages.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (!a.avg_return_bps || !b.avg_return_bps) {
      return a.avg_return_bps.has_value() && !b.avg_return_bps.has_value();
    }
    return *a.avg_return_bps > *b.avg_return_bps;
  });

  json::array report;
  report.reserve(lines.size());
  for (const Line& line : lines) {
    const Tally& tally = line.instrument->tally;
    report.push_back(json::object{
        {"symbol", line.symbol},
        {"venue", or_unknown(line.instrument->first->venue)},
        {"currency", or_unknown(line.instrument->first->currency)},
        {"count", tally.count},
        {"net_pnl", tally.net_pnl},
        {"win_rate", tally.win_rate()},
        {"avg_return_bps", optional_number(line.avg_return_bps)},
        {"points_only", tally.points_only},
    });
  }
  return report;
}

TradeRefs filter_trades_period(const TradeRefs& trades, std::string_view period) {
  const std::optional<int> days = period_days(period);
  if (!days || trades.empty()) return trades;

  EntryInstants entries(trades.size());
  for (const json::object* trade : trades) entries.add(text_at(*trade, "entry_at"));
  const std::vector<std::int64_t>& micros = entries.micros();
  const std::int64_t latest = *std::max_element(micros.begin(), micros.end());
  const std::int64_t start = latest - std::int64_t{*days} * 86'400'000'000;

  TradeRefs kept;
  for (std::size_t trade_idx = 0; trade_idx < trades.size(); ++trade_idx) {
    if (micros[trade_idx] >= start) kept.push_back(trades[trade_idx]);
  }
  return kept;
}

std::string session_name(const json::object& trade) {
  return std::string(session_of(text_at(trade, "venue"), hour_of(text_at(trade, "entry_at"))));
}

json::array grouped_report(const TradeRefs& trades,
                           const std::function<std::string(const json::object&)>& key) {
  const std::vector<TradeFacts> facts = facts_of(trades, 0);
  return group_lines(refs_of(facts), [&](std::size_t trade_idx, std::string& out) {
    out = key(*trades[trade_idx]);
  });
}

json::object analytics_report(const TradeRefs& trades) {
  const std::vector<TradeFacts> facts = facts_of(trades, kDirection | kEntryAt | kExitAt);
  const FactRefs all = refs_of(facts);

  // The hour is read once per trade and serves both the session and the hour list.
  std::vector<int> hours;
  std::vector<std::string_view> sessions;
  hours.reserve(trades.size());
  sessions.reserve(trades.size());
  for (std::size_t trade_idx = 0; trade_idx < trades.size(); ++trade_idx) {
    const TradeFacts& trade = facts[trade_idx];
    hours.push_back(hour_of(trade.entry_at));
    sessions.push_back(session_of(trade.venue, hours.back()));
  }

  auto daily = group_lines(all, [&](std::size_t trade_idx, std::string& out) {
    out += date_of(facts[trade_idx].entry_at);
    out += kKeySeparator;
    out += facts[trade_idx].venue;
  });
  auto session_lines = group_lines(all, [&](std::size_t trade_idx, std::string& out) {
    out += sessions[trade_idx];
  });
  auto hour_lines = group_lines(all, [&](std::size_t trade_idx, std::string& out) {
    append_two_digits(out, hours[trade_idx]);
    out += ":00";
    out += kKeySeparator;
    out += facts[trade_idx].venue;
  });
  auto directions = group_lines(all, [&](std::size_t trade_idx, std::string& out) {
    out += facts[trade_idx].venue;
    out += kKeySeparator;
    out += facts[trade_idx].direction;
  });

  FactRefs with_pattern;
  std::vector<const json::value*> patterns;
  for (const TradeFacts& trade : facts) {
    const json::value* pattern = filled_review_field(review_of(*trade.record), "pattern");
    if (pattern == nullptr) continue;
    with_pattern.push_back(&trade);
    patterns.push_back(pattern);
  }
  auto setups = group_lines(with_pattern, [&](std::size_t trade_idx, std::string& out) {
    out += with_pattern[trade_idx]->venue;
    out += kKeySeparator;
    append_review_text(out, *patterns[trade_idx]);
  });

  FactRefs moex;
  FactRefs crypto;
  for (const TradeFacts& trade : facts) {
    if (trade.venue == kMoex) moex.push_back(&trade);
    if (trade.venue == kCrypto) crypto.push_back(&trade);
  }
  json::object curves;
  if (!moex.empty()) curves[kMoex] = curve(moex);
  if (!crypto.empty()) curves[kCrypto] = curve(crypto);

  // Written last: adding a key to a record may move its values, and the facts point into them.
  for (std::size_t trade_idx = 0; trade_idx < trades.size(); ++trade_idx) {
    (*trades[trade_idx])["session"] = sessions[trade_idx];
  }

  json::object report;
  report["daily"] = std::move(daily);
  report["sessions"] = std::move(session_lines);
  report["hours"] = std::move(hour_lines);
  report["directions"] = std::move(directions);
  report["setups"] = std::move(setups);
  report["curves"] = std::move(curves);
  return report;
}

}  // namespace kavrel::analytics
