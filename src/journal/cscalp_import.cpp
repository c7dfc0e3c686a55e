// Import of the CScalp terminal's HTML logs. The terminal writes one HTML log per session; its
// Dispatcher logs carry a line per fill ("Layer (VENUE.SYMBOL): PM: OnTrade: ID=…") and, on other
// lines, the fee of a trade ("tradeId=… dealFee=…"). An import reads every such log, keeps the
// last version of each fill by venue and trade id, and stores the fills as executions whose ids
// derive from venue and trade id, so that importing the same logs again adds nothing.
//
// Reading happens outside any lock, one file at a time, so concurrent imports read in parallel;
// only the database phase is serialised. The fill lines are found by a hand-written scanner and the
// fee lines by a second scanner, both linear in the text, because the logs are outside input of any size.
#include "journal/cscalp_import.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <boost/json/array.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/hex_id.h"
#include "common/json_text.h"
#include "common/local_time.h"
#include "common/text.h"
#include "common/utf8.h"
#include "journal/database.h"
#include "journal/readers.h"
#include "journal/rebuild.h"
#include "journal/risk.h"

namespace kavrel::journal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSource = "CScalp native log";
// How far back a "recent" log may have been modified: 48 hours.
constexpr std::chrono::seconds kRecentWindow{172800};
// The longest layer (VENUE.SYMBOL) a fill line may name, in characters. Real layers are short; the
// bound keeps a stray "Layer (" in garbage from dragging in a long stretch of text as a layer.
constexpr std::size_t kMaxLayerChars = 200;
// A UTF-8 character takes at most four bytes.
constexpr std::size_t kMaxLayerBytes = kMaxLayerChars * 4;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_number_char(char c) { return is_digit(c) || c == ',' || c == '.'; }

// Advances `at` past `literal` when the text continues with it there.
bool take_literal(std::string_view text, std::size_t& at, std::string_view literal) {
  if (text.size() - at < literal.size() || text.compare(at, literal.size(), literal) != 0) {
    return false;
  }
  at += literal.size();
  return true;
}

// Takes the longest run of characters accepted by `accept` (at least `min`, at most `max`) into
// `out` and advances past it.
template <typename Accept>
bool take_run(std::string_view text, std::size_t& at, std::size_t min, std::size_t max,
              Accept accept, std::string& out) {
  std::size_t end = at;
  while (end < text.size() && end - at < max && accept(text[end])) ++end;
  if (end - at < min) return false;
  out.assign(text.substr(at, end - at));
  at = end;
  return true;
}

constexpr std::size_t kUnbounded = std::string_view::npos;

// Past the white space (as a pattern's \s: space, tab, CR, LF, FF) at `at`.
std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' ||
                              text[at] == '\n' || text[at] == '\f')) {
    ++at;
  }
  return at;
}

// The rest of a fill line after its layer: from "): PM: OnTrade: ID=" to the seconds of the time.
// Every part is forced (digit runs are followed by non-digits, the hour by ":"), so a failure here
// means the line does not match at this start at all.
bool take_fill_fields(std::string_view text, std::size_t& at, CscalpFill& fill) {
  if (!take_literal(text, at, "): PM: OnTrade: ID=") ||
      !take_run(text, at, 1, kUnbounded, is_digit, fill.trade_id) ||
      !take_literal(text, at, "; OrderID=") ||
      !take_run(text, at, 1, kUnbounded, is_digit, fill.order_id) ||
      !take_literal(text, at, "; Price=") ||
      !take_run(text, at, 1, kUnbounded, is_number_char, fill.price) ||
      !take_literal(text, at, "; Amount=") ||
      !take_run(text, at, 1, kUnbounded, is_number_char, fill.amount) ||
      !take_literal(text, at, "; Direction=")) {
    return false;
  }
  if (take_literal(text, at, "Buy")) {
    fill.direction = "Buy";
  } else if (take_literal(text, at, "Sell")) {
    fill.direction = "Sell";
  } else {
    return false;
  }
  if (!take_literal(text, at, "; Time=")) return false;
  // DD.MM.YYYY H:MM:SS with a one- or two-digit hour.
  const std::size_t start = at;
  std::string part;
  if (!take_run(text, at, 2, 2, is_digit, part) || !take_literal(text, at, ".") ||
      !take_run(text, at, 2, 2, is_digit, part) || !take_literal(text, at, ".") ||
      !take_run(text, at, 4, 4, is_digit, part) || !take_literal(text, at, " ") ||
      !take_run(text, at, 1, 2, is_digit, part) || !take_literal(text, at, ":") ||
      !take_run(text, at, 2, 2, is_digit, part) || !take_literal(text, at, ":") ||
      !take_run(text, at, 2, 2, is_digit, part)) {
    return false;
  }
  fill.time.assign(text.substr(start, at - start));
  return true;
}

// One collected fill, ready for the executions table.
struct Execution {
  std::string id;
  std::string symbol;
  std::string side;
  double qty = 0;
  double price = 0;
  std::string executed_at;
  double fee = 0;
  std::string raw_json;
};

struct LogFile {
  fs::path path;
  fs::file_time_type modified;
  std::uintmax_t size = 0;
};

bool is_named(const fs::path& path, std::string_view prefix, std::string_view suffix) {
  const std::string name = path.filename().string();
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

// The regular files named prefix*suffix anywhere below `folder`, ordered by path text. Folders
// that cannot be opened are skipped; symlinked folders are not entered, so a link loop cannot trap
// the walk. When `since` is given, only files modified at or after it are kept.
std::vector<LogFile> list_logs(const fs::path& folder, std::string_view prefix,
                               std::string_view suffix,
                               std::optional<Clock::time_point> since = std::nullopt) {
  std::vector<LogFile> files;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    std::error_code entry_error;
    if (!is_named(entry.path(), prefix, suffix) || !entry.is_regular_file(entry_error)) continue;
    LogFile file{entry.path(), entry.last_write_time(entry_error), 0};
    if (entry_error) continue;
    file.size = entry.file_size(entry_error);
    if (entry_error) continue;
    if (since && std::chrono::file_clock::to_sys(file.modified) < *since) continue;
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(),
            [](const LogFile& a, const LogFile& b) { return a.path.string() < b.path.string(); });
  return files;
}

std::vector<LogFile> list_fill_logs(const fs::path& folder, bool recent_only,
                                    Clock::time_point now) {
  return list_logs(folder, "Dispatcher_", ".html",
                   recent_only ? std::optional(now - kRecentWindow) : std::nullopt);
}

// Reads the whole file into the front of `buffer`, which keeps its size between files so that its
// memory is reused; returns the number of bytes, or nothing when the file cannot be read (it may
// have been rotated away meanwhile). A file that shrank while being read gives what was there.
std::optional<std::size_t> read_into(const fs::path& path, std::string& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (buffer.size() < size) buffer.resize(size);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd, buffer.data() + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return filled;
}

int digits_value(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// The fill time as local ISO text, shifted by `shift`. The shift is calendar arithmetic on the
// written wall-clock time, not a zone conversion, so no daylight-saving rule of this PC enters.
// Throws Refusal for a date or time that does not exist.
std::string fill_time(std::string_view written, std::chrono::hours shift) {
  using namespace std::chrono;
  const std::size_t colon = written.find(':');
  const int day_number = digits_value(written.substr(0, 2));
  const int month_number = digits_value(written.substr(3, 2));
  const int year_number = digits_value(written.substr(6, 4));
  const int hour = digits_value(written.substr(11, colon - 11));
  const int minute = digits_value(written.substr(colon + 1, 2));
  const int second = digits_value(written.substr(colon + 4, 2));
  if (!is_valid_date(year_number, month_number, day_number) || hour > 23 || minute > 59 ||
      second > 59) {
    throw Refusal("Не удалось распознать время: " + std::string(written));
  }
  const sys_days date =
      year_month_day{year{year_number}, month{static_cast<unsigned>(month_number)},
                     day{static_cast<unsigned>(day_number)}};
  const sys_seconds moment = date + hours{hour} + minutes{minute} + seconds{second} + shift;
  const sys_days shifted_date = floor<days>(moment);
  const year_month_day calendar{shifted_date};
  const hh_mm_ss clock{moment - shifted_date};
  const LocalTime local{static_cast<int>(calendar.year()),
                        static_cast<int>(static_cast<unsigned>(calendar.month())),
                        static_cast<int>(static_cast<unsigned>(calendar.day())),
                        static_cast<int>(clock.hours().count()),
                        static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()),
                        0};
  // 31.12.9999 late in the evening would run into a five-digit year, which local ISO text cannot
  // hold.
  if (local.year > 9999) throw Refusal("Не удалось распознать время: " + std::string(written));
  return to_iso(local);
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The fills of one log file as executions under venue:trade id, in line order, or nothing when
// the file cannot be read. Throws Refusal for a fill time that does not exist.
std::optional<std::vector<std::pair<std::string, Execution>>> collect_file(const LogFile& file,
                                                                         std::string& buffer) {
  std::optional<CscalpLog> log = read_cscalp_log(file.path, buffer);
  if (!log) return std::nullopt;
  const std::string file_name = file.path.filename().string();
  std::vector<std::pair<std::string, Execution>> executions;
  for (const CscalpFill& fill : log->fills) {
    const double qty = number(fill.amount);
    // A zero fill carries nothing to account for, and the trade rebuild would divide by its
    // quantity; it is left out as if the line were not there (and is not counted as found).
    if (qty == 0) continue;
    const std::size_t point = fill.layer.rfind('.');
    const std::string venue = point == std::string::npos ? "UNKNOWN" : fill.layer.substr(0, point);
    const std::string symbol =
        point == std::string::npos ? fill.layer : fill.layer.substr(point + 1);
    // The crypto venues log in UTC; the journal keeps Moscow wall-clock time.
    const bool utc_venue = venue == "CCUR_FUT" || venue == "CCUR_SPOT";
    std::string key = venue + ":" + fill.trade_id;
    const auto fee = log->fees.find(fill.trade_id);
    Execution execution;
    execution.id = uuid5_hex("cscalp:" + key);
    execution.symbol = upper_ascii(symbol);
    execution.side = fill.direction == "Buy" ? "BUY" : "SELL";
    execution.qty = qty;
    execution.price = number(fill.price);
    execution.executed_at = fill_time(fill.time, std::chrono::hours(utc_venue ? 3 : 0));
    execution.fee = fee == log->fees.end() ? 0.0 : number(fee->second);
    execution.raw_json = json::write(boost::json::object{{"venue", venue},
                                                         {"trade_id", fill.trade_id},
                                                         {"order_id", fill.order_id},
                                                         {"source_file", file_name}},
                                     json::kSpaced);
    executions.emplace_back(std::move(key), std::move(execution));
  }
  return executions;
}

struct CollectedFills {
  std::map<std::string, Execution> executions;
  std::int64_t files_scanned = 0;
};

// Reads the logs on a few threads, each holding one file at a time, and merges their fills in
// path order, so that a later occurrence of a key still replaces an earlier one. The first error
// in path order is the import's error.
CollectedFills collect_files(const std::vector<LogFile>& logs) {
  struct FileFills {
    std::optional<std::vector<std::pair<std::string, Execution>>> executions;
    std::exception_ptr error;
  };
  std::vector<FileFills> results(logs.size());
  std::atomic<std::size_t> next{0};
  auto read_some = [&] {
    std::string buffer;  // reused for every file this thread reads
    for (std::size_t index; (index = next++) < logs.size();) {
      try {
        results[index].executions = collect_file(logs[index], buffer);
      } catch (...) {
        results[index].error = std::current_exception();
      }
    }
  };
  const std::size_t readers =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, logs.size()});
  std::vector<std::jthread> helpers;
  for (std::size_t helper = 1; helper < readers; ++helper) helpers.emplace_back(read_some);
  read_some();
  helpers.clear();  // joins

  CollectedFills collected;
  for (FileFills& result : results) {
    if (result.error) std::rethrow_exception(result.error);
    if (!result.executions) continue;
    ++collected.files_scanned;
    for (auto& [key, execution] : *result.executions) {
      collected.executions.insert_or_assign(std::move(key), std::move(execution));
    }
  }
  return collected;
}

std::size_t insert_executions(Connection& db, const std::map<std::string, Execution>& executions) {
  Statement insert = db.prepare(
      "INSERT OR IGNORE INTO executions "
      "(id, source, symbol, side, qty, price, executed_at, fee, raw_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  std::size_t added = 0;
  for (const auto& [key, execution] : executions) {
    insert.bind(1, execution.id);
    insert.bind(2, kSource);
    insert.bind(3, execution.symbol);
    insert.bind(4, execution.side);
    insert.bind(5, execution.qty);
    insert.bind(6, execution.price);
    insert.bind(7, execution.executed_at);
    insert.bind(8, execution.fee);
    insert.bind(9, execution.raw_json);
    added += insert.run();
    insert.reset();
  }
  return added;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

namespace {

// One byte of the tag stripper. Takes and returns its state by value so that the compiler keeps it
// in registers: writes through `out` could otherwise alias it.
inline char* strip_byte(char* out, bool& inside, char c) {
  if (inside) {
    inside = c != '>';
  } else if (c == '<') {
    *out++ = ' ';
    inside = true;
  } else {
    *out++ = c;
  }
  return out;
}

}  // namespace

namespace {

// Replaces every tag of text[0, size) by one space, in place (the text only shrinks), and returns
// the new size.
std::size_t strip_tags_in_place(char* text, std::size_t size) {
  char* out = text;
  const char* at = text;
  const char* const end = text + size;
  bool inside = false;
#if defined(__SSE2__)
  // Blocks of 16 bytes without "<" or ">" are moved or skipped whole; logs are dense with tags,
  // but most of their bytes still lie in such blocks. The store never overtakes the reading
  // position, so working in place is safe.
  const __m128i open = _mm_set1_epi8('<');
  const __m128i close = _mm_set1_epi8('>');
  while (end - at >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const int marks = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(block, open), _mm_cmpeq_epi8(block, close)));
    if (marks == 0) {
      if (!inside) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
        out += 16;
      }
      at += 16;
      continue;
    }
    bool state = inside;
    char* cursor = out;
    for (const char* stop = at + 16; at < stop; ++at) cursor = strip_byte(cursor, state, *at);
    out = cursor;
    inside = state;
  }
#endif
  // A "<" that is never closed (a log cut off in the middle of a tag) makes the rest one tag.
  for (; at < end; ++at) out = strip_byte(out, inside, *at);
  return static_cast<std::size_t>(out - text);
}

}  // namespace

std::string strip_tags(std::string_view html) {
  std::string text(html);
  text.resize(strip_tags_in_place(text.data(), text.size()));
  return text;
}

std::vector<CscalpFill> parse_fill_lines(std::string_view text) {
  // The scan looks for the rare middle of a fill line, then for its start before it: a layer holds
  // no ")", so the line starts at the first "Layer (" after the last ")" before the middle. That
  // finds the same lines, in the same order, as trying every "Layer (" from the left.
  constexpr std::string_view kOpening = "Layer (";
  constexpr std::string_view kMiddle = "): PM: OnTrade: ID=";
  std::vector<CscalpFill> fills;
  std::size_t from = 0;  // where the previous fill line ended
  std::size_t search = 0;
  while (search < text.size()) {
    const void* hit = ::memmem(text.data() + search, text.size() - search, kMiddle.data(), kMiddle.size());
    if (hit == nullptr) break;
    const std::size_t middle = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    search = middle + 1;
    // The layer lies between the opening and the middle, at most kMaxLayerBytes long, after
    // any earlier ")" and after the previous fill line.
    std::size_t low = std::max(from, middle > kOpening.size() + kMaxLayerBytes
                                         ? middle - kOpening.size() - kMaxLayerBytes
                                         : std::size_t{0});
    const void* paren = low < middle ? ::memrchr(text.data() + low, ')', middle - low) : nullptr;
    if (paren != nullptr) {
      low = static_cast<std::size_t>(static_cast<const char*>(paren) - text.data()) + 1;
    }
    // The leftmost opening whose layer is not too long starts the line.
    std::optional<std::string_view> layer;
    while (middle >= low + kOpening.size() + 1) {
      const void* opening =
          ::memmem(text.data() + low, middle - 1 - low, kOpening.data(), kOpening.size());
      if (opening == nullptr) break;
      const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(opening) - text.data());
      const std::string_view candidate =
          text.substr(start + kOpening.size(), middle - start - kOpening.size());
      if (utf8::length(candidate) <= kMaxLayerChars) {
        layer = candidate;
        break;
      }
      low = start + 1;
    }
    CscalpFill fill;
    std::size_t at = middle;
    if (!layer || !take_fill_fields(text, at, fill)) continue;
    fill.layer.assign(*layer);
    fills.push_back(std::move(fill));
    from = at;
    search = at;
  }
  return fills;
}

namespace {

// "= NUMBER" after white space at `at`: the number and where it ends.
std::optional<std::pair<std::string, std::size_t>> fee_after(std::string_view line, std::size_t at) {
  at = skip_space(line, at);
  if (at >= line.size() || line[at] != '=') return std::nullopt;
  at = skip_space(line, at + 1);
  std::string value;
  if (!take_run(line, at, 1, kUnbounded, is_number_char, value)) return std::nullopt;
  return std::pair{std::move(value), at};
}

}  // namespace

std::map<std::string, std::string> parse_fee_lines(std::string_view text) {
  static const std::string kTradeWord = text::fold("tradeid");
  static const std::string kFeeWord = text::fold("dealfee");
  std::map<std::string, std::string> fees;
  // A fee line is one line that holds "dealfee"; only those lines are read, so the scan of a large
  // log runs at the speed of a plain search.
  std::size_t at = 0;
  while (true) {
    const std::size_t word = text::find_folded(text, kFeeWord, at);
    if (word == std::string_view::npos) break;
    const std::size_t newline_before = word == 0 ? std::string_view::npos : text.rfind('\n', word - 1);
    const std::size_t line_start = newline_before == std::string_view::npos ? 0 : newline_before + 1;
    const std::size_t newline_after = text.find('\n', word);
    const std::size_t line_end = newline_after == std::string_view::npos ? text.size() : newline_after;
    const std::string_view line = text.substr(line_start, line_end - line_start);
    // tradeId = DIGITS, then the first dealFee = NUMBER after them on the line; further pairs on
    // the same line follow from the end of the fee. The key words are compared in either case.
    std::size_t from = 0;
    while (true) {
      const std::size_t trade = text::find_folded(line, kTradeWord, from);
      if (trade == std::string_view::npos) break;
      std::size_t cursor = skip_space(line, trade + kTradeWord.size());
      std::string trade_id;
      const bool has_id = cursor < line.size() && line[cursor] == '=' &&
                          take_run(line, cursor = skip_space(line, cursor + 1), 1, kUnbounded,
                                   is_digit, trade_id);
      if (has_id) {
        std::optional<std::pair<std::string, std::size_t>> fee;
        for (std::size_t search = cursor; !fee;) {
          const std::size_t deal = text::find_folded(line, kFeeWord, search);
          if (deal == std::string_view::npos) break;
          fee = fee_after(line, deal + kFeeWord.size());
          search = deal + 1;
        }
        if (fee) {
          fees[trade_id] = fee->first;
          from = fee->second;
          continue;
        }
      }
      from = trade + 1;
    }
    at = line_end;
  }
  return fees;
}

std::optional<CscalpLog> read_cscalp_log(const std::filesystem::path& file, std::string& buffer) {
  const std::optional<std::size_t> size = read_into(file, buffer);
  if (!size) return std::nullopt;
  // Tags go first: "<" and ">" never occur inside a multi-byte character, and the text shrinks.
  const std::string_view stripped(buffer.data(), strip_tags_in_place(buffer.data(), *size));
  // Undecodable bytes become U+FFFD; a valid log (the usual case) is parsed where it lies.
  std::string sanitized;
  std::string_view text = stripped;
  if (!utf8::is_valid(stripped)) {
    sanitized = utf8::sanitize(stripped);
    text = sanitized;
  }
  CscalpLog log;
  log.fees = parse_fee_lines(text);
  log.fills = parse_fill_lines(text);
  return log;
}

std::optional<CscalpLog> read_cscalp_log(const std::filesystem::path& file) {
  std::string buffer;
  return read_cscalp_log(file, buffer);
}

std::filesystem::path cscalp_log_dir() {
  const std::string configured = env_text("CSCAlP_LOG_DIR");
  if (!configured.empty()) return configured;
  // The terminal is a Windows program; on Linux it runs under Wine, inside the Wine prefix.
  std::string prefix = env_text("WINEPREFIX");
  if (prefix.empty()) prefix = (fs::path(env_text("HOME")) / ".wine").string();
  return fs::path(prefix) / "drive_c" / "Program Files (x86)" / "FSR Launcher" / "SubApps" / "CS" /
         "Log";
}

boost::json::object CscalpImporter::import_cscalp_logs(bool recent_only, bool include_risk) {
  std::error_code error;
  if (!fs::is_directory(log_dir_, error)) {
    throw Refusal("Каталог журналов CScalp не найден: " + log_dir_.string());
  }
  const std::vector<LogFile> logs = list_fill_logs(log_dir_, recent_only, context_.now());
  // Keyed by venue:trade id and written in key order; the order of the rows does not matter, the
  // rebuild orders executions by time.
  CollectedFills collected = collect_files(logs);
  const std::map<std::string, Execution>& executions = collected.executions;
  const std::int64_t files_scanned = collected.files_scanned;
  std::vector<fs::path> risk_files;
  if (include_risk) {
    for (LogFile& file : list_logs(log_dir_, "Trader_", ".html")) {
      risk_files.push_back(std::move(file.path));
    }
    for (const LogFile& file : logs) risk_files.push_back(file.path);
  }

  std::lock_guard lock(import_mutex_);
  Connection db = connect(context_.db);
  // Immediate, so that an import through another importer on the same journal waits for this one
  // at the start instead of failing half-way on the write lock.
  Transaction transaction(db, TransactionKind::Immediate);
  const std::size_t added = insert_executions(db, executions);
  boost::json::value risk =
      include_risk ? boost::json::value(extract_cscalp_risk_settings(db, risk_files, context_))
                   : boost::json::value(boost::json::object{{"skipped", true}});
  rebuild_trades(db, context_);
  const std::int64_t trades = trade_count(db);
  transaction.commit();
  return boost::json::object{{"files_scanned", files_scanned},
                             {"executions_found", static_cast<std::int64_t>(executions.size())},
                             {"executions_added", static_cast<std::int64_t>(added)},
                             {"trades", trades},
                             {"log_dir", log_dir_.string()},
                             {"risk_settings", std::move(risk)}};
}

CscalpAutoImporter::CscalpAutoImporter(CscalpImporter& importer, std::chrono::milliseconds period)
    : importer_(importer), period_(period) {}

CscalpAutoImporter::~CscalpAutoImporter() { stop(); }

void CscalpAutoImporter::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;  // only ever woken by the stop request
    while (true) {
      try {
        run_once();
      } catch (...) {
        // run_once keeps its own errors; nothing else may end the loop.
      }
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, period_, [] { return false; });
      if (stop.stop_requested()) break;
    }
  });
}

void CscalpAutoImporter::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void CscalpAutoImporter::run_once() {
  // A missing folder lists nothing, so the round does nothing until the folder appears.
  const std::vector<LogFile> logs =
      list_fill_logs(importer_.log_dir(), true, importer_.context().now());
  if (logs.empty()) return;
  boost::json::array entries;
  for (const LogFile& log : logs) {
    entries.push_back(boost::json::array{
        log.path.string(),
        static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(log.modified.time_since_epoch())
                .count()),
        static_cast<std::int64_t>(log.size)});
  }
  const std::string signature = json::write(entries, json::kCompact);
  if (signature == state_.get().signature) return;
  try {
    boost::json::object result = importer_.import_cscalp_logs(true, false);
    state_.set(CscalpAutoState{signature, std::move(result), std::nullopt});
  } catch (const std::exception& error) {
    // The signature stays as it was, so the next round tries again.
    state_.update([&](CscalpAutoState& state) { state.last_error = error.what(); });
  }
}

}  // namespace kavrel::journal
