#include "journal/known_fills.h"

#include <functional>

namespace kavrel::journal {
namespace {

// The stored fills of one key. Every time text within a second lies between the second's own
// text and that text followed by "/": "." and "+", which begin a fraction or an offset, sort
// before "/".
constexpr std::string_view kCountKnownFills = R"(
  SELECT COUNT(*) FROM executions
  WHERE symbol = ?1 AND executed_at >= ?2 AND executed_at < ?3 AND side = ?4 AND qty = ?5
    AND price = ?6)";

// The length of YYYY-MM-DDTHH:MM:SS.
constexpr std::size_t kSecondChars = 19;

// The digits of a text as one number, the other characters passed over.
std::uint64_t digits_of(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t KnownFills::KeyHash::operator()(const Key& key) const {
  std::size_t hash = std::hash<std::uint32_t>{}(key.symbol_side);
  hash = mix(hash, std::hash<double>{}(key.qty));
  hash = mix(hash, std::hash<double>{}(key.price));
  return mix(hash, std::hash<std::uint64_t>{}(key.second));
}

std::size_t KnownFills::RepeatHash::operator()(const Repeat& repeat) const {
  return mix(KeyHash{}(repeat.key), std::hash<std::uint32_t>{}(repeat.fraction));
}

KnownFills::KnownFills(Connection& db) : count_(db.prepare(kCountKnownFills)) {}

KnownFills::Seen KnownFills::note(std::string_view symbol, std::string_view side, double qty,
                                  double price, std::string_view executed_at) {
  const std::string_view second = executed_at.substr(0, kSecondChars);
  // to_iso writes a fraction as "." and six digits, and none at all for whole seconds, so the
  // digits tell the time texts of one second apart.
  const auto fraction = static_cast<std::uint32_t>(
      executed_at.size() > kSecondChars + 1 ? digits_of(executed_at.substr(kSecondChars + 1, 9))
                                            : 0);
  std::string symbol_side;
  symbol_side.reserve(side.size() + 1 + symbol.size());
  symbol_side.append(side).append(1, ' ').append(symbol);  // a side word holds no space
  const auto index = static_cast<std::uint32_t>(symbol_sides_.size());
  const Key key{symbol_sides_.try_emplace(std::move(symbol_side), index).first->second, qty, price,
                digits_of(second)};

  auto tally = tallies_.find(key);
  if (tally == tallies_.end()) {
    count_.bind(1, symbol);
    count_.bind(2, second);
    count_.bind(3, std::string(second) + "/");
    count_.bind(4, side);
    count_.bind(5, qty);
    count_.bind(6, price);
    count_.step();
    const std::int64_t stored = count_.integer(0).value_or(0);
    count_.reset();
    tally = tallies_.emplace(key, Tally{static_cast<std::uint32_t>(stored), 0, fraction}).first;
  }
  ++tally->second.seen;
  Seen seen;
  seen.stored = tally->second.seen <= tally->second.stored;
  if (tally->second.seen > 1) {
    if (tally->second.seen == 2) repeats_.emplace(Repeat{key, tally->second.first_fraction}, 1);
    seen.repeat = ++repeats_[Repeat{key, fraction}];
  }
  return seen;
}

}  // namespace kavrel::journal
