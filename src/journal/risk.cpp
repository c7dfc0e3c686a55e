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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// A byte a name must have `offset` bytes after its start, as one of `allowed`: the letter that
// tells the names of one stem apart, in either case (and the first byte of "ſ", which case-blind
// matching takes for "s").
struct Guard {
  std::size_t offset = 0;
  const char* allowed = nullptr;
};

struct NamedSetting {
  const char* key;
  const char* unit;
  const char* pattern;
  std::array<Guard, 2> guards;
};

// A name must not be the tail of a longer word (checked before each anchored match). No name is a prefix of another
// (StopLossSteps and StopLossTrailingSteps part after "StopLoss"), so none matches inside one.
// The guards only turn away starts where the pattern cannot match, before it runs.
constexpr std::array<NamedSetting, 6> kSettings{{
    {"stop_loss_steps", "steps", R"((?i)StopLossSteps\s*=\s*([0-9.,]+))", {{{8, "sS\xc5"}}}},
    {"stop_loss_percent", "percent", R"((?i)StopLossPercent\s*=\s*([0-9.,]+))", {{{8, "pP"}}}},
    {"trailing_stop_steps", "steps", R"((?i)StopLossTrailingSteps\s*=\s*([0-9.,]+))",
     {{{8, "tT"}, {16, "sS\xc5"}}}},
    {"trailing_stop_percent", "percent", R"((?i)StopLossTrailingPercent\s*=\s*([0-9.,]+))",
     {{{8, "tT"}, {16, "pP"}}}},
    {"take_profit_steps", "steps", R"((?i)TakeProfitSteps\s*=\s*([0-9.,]+))", {{{10, "sS\xc5"}}}},
    {"take_profit_percent", "percent", R"((?i)TakeProfitPercent\s*=\s*([0-9.,]+))", {{{10, "pP"}}}},
}};

bool passes(std::string_view text, std::size_t start, const std::array<Guard, 2>& guards) {
  for (const Guard& guard : guards) {
    if (guard.allowed == nullptr) continue;
    if (start + guard.offset >= text.size() ||
        std::strchr(guard.allowed, text[start + guard.offset]) == nullptr || text[start + guard.offset] == 0) {
      return false;
    }
  }
  return true;
}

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

// Text with its undecodable bytes left out. Dropping (not replacing) them lets a name that a stray
// byte interrupts still be found. The valid text (the usual case) is used where it lies.
std::string_view decodable(std::string_view bytes, std::string& storage) {
  if (utf8::is_valid(bytes)) return bytes;
  storage.clear();
  storage.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t start = at;
    const std::uint32_t code_point = utf8::decode_at(bytes, at);
    // A real U+FFFD in the file is three bytes long; an undecodable byte is one.
    if (code_point == utf8::kReplacement && at - start == 1) continue;
    storage.append(bytes, start, at - start);
  }
  return storage;
}

struct Match {
  std::string whole;
  std::string value;
  bool operator==(const Match&) const = default;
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
                                      const RE2& pattern, const std::array<Guard, 2>& guards) {
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (!passes(text, *it, guards)) continue;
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

// What a stretch of log text holds for the scan: the value of the last mention of each named
// setting, and the first mention of a daily limit by an English and by a Russian name.
struct RiskPart {
  std::array<std::optional<std::string>, kSettings.size()> last;
  std::optional<Match> english;
  std::optional<Match> russian;
};

RiskPart scan_text(std::string_view text) {
  const auto& patterns = setting_patterns();
  RiskPart part;
  // "StopLoss…" names hold "stoploss" at their start, "TakeProfit…" names "takeprofit".
  const std::vector<std::size_t> stop_loss = candidate_starts(text, "stoploss", {0});
  const std::vector<std::size_t> take_profit = candidate_starts(text, "takeprofit", {0});
  for (std::size_t index = 0; index < kSettings.size(); ++index) {
    const auto& starts =
        std::string_view(kSettings[index].key).starts_with("take") ? take_profit : stop_loss;
    part.last[index] = last_value(text, starts, *patterns[index], kSettings[index].guards);
  }
  // "Daily" stands at the start of two English names and after "Max" in two; "Дневн" starts one
  // Russian name and stands after "Максимальная" (24 bytes) in the other.
  part.english = first_match(text, candidate_starts(text, "daily", {0, 3}), english_daily_pattern());
  static const std::string kRussianStem = text::fold("дневн");
  part.russian =
      first_match(text, candidate_starts(text, kRussianStem, {0, 24}), russian_daily_pattern());
  return part;
}

// `later` is the text that follows `earlier`'s: a last mention there wins, a first mention not.
void append_part(RiskPart& earlier, RiskPart later) {
  for (std::size_t index = 0; index < kSettings.size(); ++index) {
    if (later.last[index]) earlier.last[index] = std::move(later.last[index]);
  }
  if (!earlier.english) earlier.english = std::move(later.english);
  if (!earlier.russian) earlier.russian = std::move(later.russian);
}


// How many bytes before the old end of a grown log are compared with what was read before, so that
// a log rewritten with other text (rather than appended to) is read again from its start.
constexpr std::size_t kCheckBytes = 64;
// A log whose unread tail would be longer than this is read whole when it grows.
constexpr std::size_t kMaxCheck = 1 << 20;

}  // namespace

std::optional<std::size_t> read_file_range(int fd, std::uint64_t offset, std::size_t length,
                                           std::string& out) {
  out.resize(length);
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t got = ::pread(fd, out.data() + filled, length - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  return filled;
}

LogStamp stamp_of(const struct ::stat& info) {
  return LogStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  static_cast<std::uint64_t>(info.st_size),
                  static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

bool is_settled(const LogStamp& stamp) {
  constexpr std::int64_t kSettleNs = 100'000'000;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return now_ns - std::max(stamp.modified_ns, stamp.changed_ns) > kSettleNs;
}

// One log file as the scan last read it.
//
// A log that grows is read again only from `cut`. The text before the cut is summed up in
// `before`; the cut lies just after a ">", which no setting form contains (names are letters, then
// white space, "=" or ":", and digits, points and commas), so no mention spans the cut and each
// mention after it is found in the text after it exactly as in the whole file: the word-boundary
// test before a name sees ">" either way, and undecodable bytes are dropped alike on both sides,
// since ">" is a whole character.
struct RiskLogCache::Entry {
  LogStamp stamp;
  bool settled = false;        // see is_settled: only then may the file go unread
  RiskPart whole;              // the file as read under `stamp`
  std::uint64_t cut = 0;
  RiskPart before;             // the text before `cut`
  std::uint64_t check_from = 0;
  std::string check;           // the bytes [check_from, stamp.size) as read
  bool resumable = false;
};

RiskLogCache::RiskLogCache() = default;
RiskLogCache::~RiskLogCache() = default;

std::optional<LogStamp> log_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stamp_of(info);
}

namespace {

// Reads the log, from the cut of `previous` when the file only grew since; nothing when it cannot
// be read. `cacheable` is cleared when the bytes read do not match the stamp (a file that shrank
// while being read).
std::optional<std::shared_ptr<const RiskLogCache::Entry>> read_risk_log(
    const fs::path& path, const std::shared_ptr<const RiskLogCache::Entry>& previous,
    bool& cacheable) {
  cacheable = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto entry = std::make_shared<RiskLogCache::Entry>();
  entry->stamp = stamp_of(info);
  entry->settled = is_settled(entry->stamp);
  if (previous && previous->settled && previous->stamp == entry->stamp) {
    ::close(fd);
    cacheable = true;
    return previous;
  }
  std::string bytes;
  std::uint64_t offset = 0;  // of bytes[0] in the file
  std::uint64_t start = 0;   // where the text still to be scanned begins
  bool resumed = false;
  if (previous && previous->resumable && previous->stamp.device == entry->stamp.device &&
      previous->stamp.inode == entry->stamp.inode && entry->stamp.size > previous->stamp.size) {
    const std::optional<std::size_t> got =
        read_file_range(fd, previous->check_from, entry->stamp.size - previous->check_from, bytes);
    if (!got) {
      ::close(fd);
      return std::nullopt;
    }
    if (bytes.size() >= previous->check.size() &&
        std::memcmp(bytes.data(), previous->check.data(), previous->check.size()) == 0) {
      offset = previous->check_from;
      start = previous->cut;
      entry->before = previous->before;
      resumed = true;
    }
  }
  if (!resumed) {
    const std::optional<std::size_t> got = read_file_range(fd, 0, entry->stamp.size, bytes);
    if (!got) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  const std::uint64_t end = offset + bytes.size();
  const std::string_view raw(bytes);
  const std::string_view unread = raw.substr(start - offset);
  const std::size_t mark = unread.rfind('>');
  const std::uint64_t cut = mark == std::string_view::npos ? start : start + mark + 1;
  std::string storage;
  append_part(entry->before, scan_text(decodable(raw.substr(start - offset, cut - start), storage)));
  entry->whole = entry->before;
  append_part(entry->whole, scan_text(decodable(raw.substr(cut - offset), storage)));
  entry->cut = cut;
  entry->check_from = std::min<std::uint64_t>(cut, std::max<std::uint64_t>(offset, end >= kCheckBytes ? end - kCheckBytes : 0));
  entry->resumable = end - entry->check_from <= kMaxCheck;
  if (entry->resumable) entry->check.assign(raw.substr(entry->check_from - offset));
  cacheable = end == entry->stamp.size;
  return entry;
}

}  // namespace

RiskScan scan_cscalp_risk_settings(const std::vector<fs::path>& files, RiskLogCache* cache) {
  // The files newest first, those whose time cannot be read last in their given order.
  std::vector<std::pair<std::optional<LogStamp>, const fs::path*>> timed;
  timed.reserve(files.size());
  for (const fs::path& file : files) timed.emplace_back(log_stamp(file), &file);
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    return a.first->modified_ns > b.first->modified_ns;
  });
  if (timed.size() > kMaxFiles) timed.resize(kMaxFiles);

  std::map<fs::path, std::shared_ptr<const RiskLogCache::Entry>> previous;
  if (cache != nullptr) {
    std::lock_guard lock(cache->mutex_);
    previous = cache->entries_;
  }
  std::map<fs::path, std::shared_ptr<const RiskLogCache::Entry>> kept;
  std::array<std::optional<RiskFinding>, kSettings.size()> settings;
  std::optional<RiskFinding> daily;
  RiskScan scan;
  for (const auto& [stamp, file] : timed) {
    const auto known = previous.find(*file);
    const std::shared_ptr<const RiskLogCache::Entry> before =
        known == previous.end() ? nullptr : known->second;
    std::shared_ptr<const RiskLogCache::Entry> entry;
    bool cacheable = true;
    if (before && before->settled && stamp && before->stamp == *stamp) {
      entry = before;
    } else {
      std::optional<std::shared_ptr<const RiskLogCache::Entry>> read =
          read_risk_log(*file, before, cacheable);
      if (!read) continue;
      entry = std::move(*read);
    }
    // Bytes that do not belong to one stamp (a file cut short while read) are read again next time.
    if (cacheable) kept[*file] = entry;
    ++scan.files_scanned;
    const std::string source = file->filename().string();
    for (std::size_t index = 0; index < kSettings.size(); ++index) {
      if (settings[index] || !entry->whole.last[index]) continue;
      const std::string& value = *entry->whole.last[index];
      settings[index] = RiskFinding{kSettings[index].key, kSettings[index].unit, value, value, source};
    }
    if (!daily) {
      // An English name anywhere in the file wins over a Russian one.
      const std::optional<Match>& match = entry->whole.english ? entry->whole.english : entry->whole.russian;
      if (match) daily = RiskFinding{kDailyKey, kDailyUnit, match->value, match->whole, source};
    }
  }
  if (cache != nullptr) {
    std::lock_guard lock(cache->mutex_);
    // The logs of this scan are kept as read now; logs no longer among the scanned ones are
    // forgotten. A concurrent scan may leave an older state: it only costs a read.
    for (auto& [path, entry] : kept) cache->entries_[path] = entry;
    for (auto it = cache->entries_.begin(); it != cache->entries_.end();) {
      it = kept.contains(it->first) ? std::next(it) : cache->entries_.erase(it);
    }
  }

  for (std::optional<RiskFinding>& setting : settings) {
    if (setting) scan.found.push_back(std::move(*setting));
  }
  scan.daily_drawdown_found = daily.has_value();
  if (daily) scan.found.push_back(std::move(*daily));
  return scan;
}

boost::json::object risk_scan_result(const RiskScan& scan) {
  return boost::json::object{{"found", static_cast<std::int64_t>(scan.found.size())},
                             {"files_scanned", scan.files_scanned},
                             {"daily_drawdown_found", scan.daily_drawdown_found}};
}

boost::json::object store_cscalp_risk_settings(Connection& db, const RiskScan& scan,
                                               const JournalContext& context) {
  const std::string observed_at = to_iso(to_local(context.now()));
  Statement upsert = db.prepare(
      "INSERT INTO risk_settings (key, value, unit, source, observed_at, raw) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, unit = excluded.unit, "
      "source = excluded.source, observed_at = excluded.observed_at, raw = excluded.raw");
  for (const RiskFinding& setting : scan.found) {
    upsert.bind(1, setting.key);
    upsert.bind(2, number(setting.value));
    upsert.bind(3, setting.unit);
    upsert.bind(4, setting.source);
    upsert.bind(5, observed_at);
    upsert.bind(6, setting.raw);
    upsert.run();
    upsert.reset();
  }
  return risk_scan_result(scan);
}

boost::json::object extract_cscalp_risk_settings(Connection& db, const std::vector<fs::path>& files,
                                                 const JournalContext& context) {
  return store_cscalp_risk_settings(db, scan_cscalp_risk_settings(files), context);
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
