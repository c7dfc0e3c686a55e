// The trader's risk limits as the CScalp terminal writes them into its logs: the stop-loss,
// trailing-stop and take-profit settings of its working panel ("StopLossSteps=10") and, when the
// trader set one, a daily loss limit. The logs are searched as raw text, HTML and all, newest log
// first, so that each setting takes the value the terminal wrote most recently. What is found is
// stored in risk_settings with the log it came from; a setting not found keeps its earlier row.
#include "journal/risk.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/local_time.h"
#include "common/text.h"
#include "common/utf8.h"
#include "journal/readers.h"

namespace kavrel::journal {
namespace {

namespace fs = std::filesystem;

// Only the most recently modified logs are read; a trader's folder can hold years of them.
constexpr std::size_t kMaxFiles = 300;

struct NamedSetting {
  const char* key;
  const char* unit;
  const char* pattern;
};

// A name must not be the tail of a longer word (checked before each anchored match). No name is a prefix of another
// (StopLossSteps and StopLossTrailingSteps part after "StopLoss"), so none matches inside one.
constexpr std::array<NamedSetting, 6> kSettings{{
    {"stop_loss_steps", "steps", R"((?i)StopLossSteps\s*=\s*([0-9.,]+))"},
    {"stop_loss_percent", "percent", R"((?i)StopLossPercent\s*=\s*([0-9.,]+))"},
    {"trailing_stop_steps", "steps", R"((?i)StopLossTrailingSteps\s*=\s*([0-9.,]+))"},
    {"trailing_stop_percent", "percent", R"((?i)StopLossTrailingPercent\s*=\s*([0-9.,]+))"},
    {"take_profit_steps", "steps", R"((?i)TakeProfitSteps\s*=\s*([0-9.,]+))"},
    {"take_profit_percent", "percent", R"((?i)TakeProfitPercent\s*=\s*([0-9.,]+))"},
}};

constexpr const char* kDailyKey = "daily_drawdown_limit";
constexpr const char* kDailyUnit = "currency";

const std::vector<std::unique_ptr<RE2>>& setting_patterns() {
  static const std::vector<std::unique_ptr<RE2>> patterns = [] {
    std::vector<std::unique_ptr<RE2>> compiled;
    for (const NamedSetting& setting : kSettings) {
      compiled.push_back(std::make_unique<RE2>(setting.pattern));
    }
    return compiled;
  }();
  return patterns;
}

// The whole match is kept as the raw text, so the name and separator stay visible.
const RE2& english_daily_pattern() {
  static const RE2 pattern(
      R"((?i)((?:MaxDailyDrawdown|DailyDrawdownLimit|DailyLossLimit|MaxDailyLoss)\s*[=:]\s*([0-9.,]+)))");
  return pattern;
}

// RE2 folds the case of Cyrillic letters too, the text being UTF-8.
const RE2& russian_daily_pattern() {
  static const RE2 pattern(
      R"((?i)((?:МаксимальнаяДневнаяПросадка|ДневнойЛимитУбытка)\s*[=:]\s*([0-9.,]+)))");
  return pattern;
}

struct Found {
  std::string key;
  std::string unit;
  std::string value;  // the number as written
  std::string raw;
  std::string source;  // file name
};

// The file with its undecodable bytes left out, or nothing when it cannot be read. Dropping (not
// replacing) them lets a name that a stray byte interrupts still be found.
std::optional<std::string> read_decodable(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (utf8::is_valid(bytes)) return bytes;
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t start = at;
    const std::uint32_t code_point = utf8::decode_at(bytes, at);
    // A real U+FFFD in the file is three bytes long; an undecodable byte is one.
    if (code_point == utf8::kReplacement && at - start == 1) continue;
    text.append(bytes, start, at - start);
  }
  return text;
}

struct Match {
  std::string whole;
  std::string value;
};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The starts where a setting name may begin: each place where one of the stems (folded) occurs,
// moved back by the offsets at which the stem stands inside the names. Every name holds one of the
// stems, so no match is missed, and the patterns then run anchored at these few places instead of
// over the whole log.
std::vector<std::size_t> candidate_starts(std::string_view text, std::string_view folded_stem,
                                          std::initializer_list<std::size_t> offsets) {
  std::vector<std::size_t> starts;
  for (std::size_t hit = text::find_folded(text, folded_stem); hit != std::string_view::npos;
       hit = text::find_folded(text, folded_stem, hit + 1)) {
    for (const std::size_t offset : offsets) {
      if (hit >= offset) starts.push_back(hit - offset);
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

// The pattern matched at exactly `start`: the whole match (first group) and the value (last group).
std::optional<Match> match_at(std::string_view text, std::size_t start, const RE2& pattern,
                              bool word_boundary) {
  if (word_boundary && start > 0 && is_word_char(text[start - 1])) return std::nullopt;
  re2::StringPiece rest(text.data() + start, text.size() - start);
  Match match;
  if (pattern.NumberOfCapturingGroups() == 2) {
    if (!RE2::Consume(&rest, pattern, &match.whole, &match.value)) return std::nullopt;
  } else {
    if (!RE2::Consume(&rest, pattern, &match.value)) return std::nullopt;
    match.whole = match.value;
  }
  return match;
}

// The value of the last match of the pattern among the starts.
std::optional<std::string> last_value(std::string_view text, const std::vector<std::size_t>& starts,
                                      const RE2& pattern) {
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (auto match = match_at(text, *it, pattern, true)) return match->value;
  }
  return std::nullopt;
}

// The first match of the pattern among the starts.
std::optional<Match> first_match(std::string_view text, const std::vector<std::size_t>& starts,
                                 const RE2& pattern) {
  for (const std::size_t start : starts) {
    if (auto match = match_at(text, start, pattern, false)) return match;
  }
  return std::nullopt;
}

// The files newest first, those whose time cannot be read last in their given order.
std::vector<fs::path> newest_first(const std::vector<fs::path>& files) {
  std::vector<std::pair<std::optional<fs::file_time_type>, fs::path>> timed;
  timed.reserve(files.size());
  for (const fs::path& file : files) {
    std::error_code error;
    const fs::file_time_type modified = fs::last_write_time(file, error);
    timed.emplace_back(error ? std::nullopt : std::optional(modified), file);
  }
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    return *a.first > *b.first;
  });
  std::vector<fs::path> ordered;
  for (std::size_t index = 0; index < timed.size() && index < kMaxFiles; ++index) {
    ordered.push_back(std::move(timed[index].second));
  }
  return ordered;
}

}  // namespace

boost::json::object extract_cscalp_risk_settings(Connection& db, const std::vector<fs::path>& files,
                                                 const JournalContext& context) {
  const auto& patterns = setting_patterns();
  std::array<std::optional<Found>, kSettings.size()> settings;
  std::optional<Found> daily;
  std::int64_t files_scanned = 0;
  for (const fs::path& file : newest_first(files)) {
    const std::optional<std::string> text = read_decodable(file);
    if (!text) continue;
    ++files_scanned;
    const std::string source = file.filename().string();
    // "StopLoss…" names hold "stoploss" at their start, "TakeProfit…" names "takeprofit".
    const std::vector<std::size_t> stop_loss = candidate_starts(*text, "stoploss", {0});
    const std::vector<std::size_t> take_profit = candidate_starts(*text, "takeprofit", {0});
    for (std::size_t index = 0; index < kSettings.size(); ++index) {
      if (settings[index]) continue;
      const auto& starts = std::string_view(kSettings[index].key).starts_with("take") ? take_profit : stop_loss;
      if (std::optional<std::string> value = last_value(*text, starts, *patterns[index])) {
        settings[index] =
            Found{kSettings[index].key, kSettings[index].unit, *value, *value, source};
      }
    }
    if (!daily) {
      // An English name anywhere in the file wins over a Russian one. "Daily" stands at the start
      // of two English names and after "Max" in two; "Дневн" starts one Russian name and stands
      // after "Максимальная" (24 bytes) in the other.
      std::optional<Match> match =
          first_match(*text, candidate_starts(*text, "daily", {0, 3}), english_daily_pattern());
      if (!match) {
        static const std::string kRussianStem = text::fold("дневн");
        match = first_match(*text, candidate_starts(*text, kRussianStem, {0, 24}),
                            russian_daily_pattern());
      }
      if (match) daily = Found{kDailyKey, kDailyUnit, match->value, match->whole, source};
    }
  }

  std::vector<Found> found;
  for (std::optional<Found>& setting : settings) {
    if (setting) found.push_back(std::move(*setting));
  }
  const bool daily_found = daily.has_value();
  if (daily) found.push_back(std::move(*daily));

  const std::string observed_at = to_iso(to_local(context.now()));
  Statement upsert = db.prepare(
      "INSERT INTO risk_settings (key, value, unit, source, observed_at, raw) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, unit = excluded.unit, "
      "source = excluded.source, observed_at = excluded.observed_at, raw = excluded.raw");
  for (const Found& setting : found) {
    upsert.bind(1, setting.key);
    upsert.bind(2, number(setting.value));
    upsert.bind(3, setting.unit);
    upsert.bind(4, setting.source);
    upsert.bind(5, observed_at);
    upsert.bind(6, setting.raw);
    upsert.run();
    upsert.reset();
  }
  return boost::json::object{{"found", static_cast<std::int64_t>(found.size())},
                             {"files_scanned", files_scanned},
                             {"daily_drawdown_found", daily_found}};
}

boost::json::object cscalp_risk_status(Connection& db) {
  Statement rows = db.prepare(
      "SELECT key, value, unit, source, observed_at, raw FROM risk_settings ORDER BY key");
  boost::json::object settings;
  while (rows.step()) {
    settings[rows.text(0).value_or("")] = rows.row_object();
  }
  const auto daily = settings.find(kDailyKey);
  const bool has_daily = daily != settings.end();
  boost::json::value daily_row = has_daily ? daily->value() : boost::json::value(nullptr);
  return boost::json::object{
      {"settings", std::move(settings)},
      {"daily_drawdown_limit", std::move(daily_row)},
      {"daily_drawdown_status",
       has_daily ? "найден в журнале CScalp" : "дневной лимит в журнале CScalp не найден"},
      {"calculated_drawdown_is_not_limit", true}};
}

}  // namespace kavrel::journal
