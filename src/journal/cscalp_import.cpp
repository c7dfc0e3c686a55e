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
#include <cerrno>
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
#include <set>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/hex_id.h"
#include "common/json_text.h"
#include "common/local_time.h"
#include "common/text.h"
#include "common/utf8.h"
#include "journal/database.h"
#include "journal/known_fills.h"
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
  std::string trade_id;  // the fee lines name the trade by it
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

using FileExecutions = std::vector<std::pair<std::string, Execution>>;

// The fills as executions under venue:trade id, in line order, without their fees. Throws
// Refusal for a fill time that does not exist.
void convert_fills(const std::vector<CscalpFill>& fills, const std::string& file_name,
                   FileExecutions& out) {
  for (const CscalpFill& fill : fills) {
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
    Execution execution;
    execution.id = uuid5_hex("cscalp:" + key);
    execution.symbol = upper_ascii(symbol);
    execution.side = fill.direction == "Buy" ? "BUY" : "SELL";
    execution.qty = qty;
    execution.price = number(fill.price);
    execution.executed_at = fill_time(fill.time, std::chrono::hours(utc_venue ? 3 : 0));
    execution.raw_json = json::write(boost::json::object{{"venue", venue},
                                                         {"trade_id", fill.trade_id},
                                                         {"order_id", fill.order_id},
                                                         {"source_file", file_name}},
                                     json::kSpaced);
    execution.trade_id = fill.trade_id;
    out.emplace_back(std::move(key), std::move(execution));
  }
}


// How many bytes before the old end of a grown log are compared with what was read before, so that
// a log rewritten with other text (rather than appended to) is read again from its start.
constexpr std::size_t kCheckBytes = 64;
// A log whose unread tail would be longer than this is read whole when it grows.
constexpr std::size_t kMaxCheck = 1 << 20;
// How far back from the end of a log the places to resume reading are looked for.
constexpr std::size_t kCutWindow = 64 * 1024;

}  // namespace

// One log file as the importer last read it: its executions with their fees, and where reading
// may resume when the terminal appends to it.
//
// Logs only grow while the terminal writes them. The text before `fill_cut` is summed up in
// `fills_before` and the text before `fee_cut` in `fees_before`; reading the grown file again
// from the cuts gives what reading it whole gives, because:
// - both cuts lie just after a character that the tag stripper copies (outside any tag), so the
//   stripper starts there outside a tag as it is there in the whole file, and just after an ASCII
//   character, where UTF-8 decoding (and so the replacement of undecodable bytes) is in step;
// - `fill_cut` lies just after a ")" that is not followed by the 18 characters
//   ": PM: OnTrade: ID=" (nor by a tag within them). A layer holds no ")" and neither do the
//   fields after the ")" that opens "): PM: OnTrade: ID=", so no fill line spans the cut, and the
//   scan of a fill line after it never looks back past that ")": it is where the layer search of
//   parse_fill_lines stops anyway;
// - `fee_cut` lies just after a line break, and fee lines are read line by line, a later line for
//   a trade id replacing an earlier one.
struct CscalpImporter::LogState {
  LogStamp stamp;
  // The stamp is older than the file system's clock steps, so that a rewrite of the same size
  // cannot hide under it; only a settled stamp lets the file go unread.
  bool settled = false;
  std::shared_ptr<const FileExecutions> executions;  // the file as read under `stamp`
  std::uint64_t fill_cut = 0;
  FileExecutions fills_before;  // fees not applied
  std::uint64_t fee_cut = 0;
  std::map<std::string, std::string> fees_before;
  std::map<std::string, std::string> fees_after;  // of the text from `fee_cut` on
  std::uint64_t check_from = 0;
  std::string check;  // the bytes [check_from, stamp.size) as read
  bool resumable = false;
};

namespace {

using LogState = CscalpImporter::LogState;

// Where the bytes of [window, end) of `raw` (file offset `offset`) that qualify as cuts lie: the
// place after the last ")" that can end a fill cut at or after `fill_from`, and after the last line
// break at or after `fee_from`. `outside_from` is a place where the stripper is outside a tag.
void find_cuts(std::string_view raw, std::uint64_t offset, std::uint64_t outside_from,
               std::uint64_t fill_from, std::uint64_t fee_from, std::uint64_t& fill_cut,
               std::uint64_t& fee_cut) {
  constexpr std::string_view kRest = ": PM: OnTrade: ID=";
  const std::uint64_t end = offset + raw.size();
  const std::uint64_t low = std::min(fill_from, fee_from);
  const std::uint64_t window = std::max(low, end > kCutWindow ? end - kCutWindow : 0);
  // The stripper's state at the window: inside a tag when the last "<" before it comes after the
  // last ">" (from a place outside a tag on).
  const char* base = raw.data() - offset;
  const std::size_t span = window - outside_from;
  const void* open = span == 0 ? nullptr : ::memrchr(base + outside_from, '<', span);
  const void* close = span == 0 ? nullptr : ::memrchr(base + outside_from, '>', span);
  bool inside = open != nullptr && (close == nullptr || open > close);
  for (std::uint64_t at = window; at < end; ++at) {
    const char c = base[at];
    if (inside) {
      inside = c != '>';
      continue;
    }
    if (c == '<') {
      inside = true;
    } else if (c == '\n' && at >= fee_from) {
      fee_cut = at + 1;
    } else if (c == ')' && at >= fill_from && end - at >= 1 + kRest.size()) {
      const std::string_view rest(base + at + 1, kRest.size());
      if (rest != kRest && rest.find('<') == std::string_view::npos) fill_cut = at + 1;
    }
  }
}

// The text with undecodable bytes replaced, in `storage` when anything had to be replaced.
std::string_view decoded(std::string_view text, std::string& storage) {
  if (utf8::is_valid(text)) return text;
  storage = utf8::sanitize(text);
  return storage;
}

std::size_t strip_tags_to(char* out, const char* in, std::size_t size);

// Reads the log, from the cuts of `previous` when the file only grew since; nothing when it cannot
// be read. `cacheable` is cleared when the bytes read do not match the stamp (a file that shrank
// while being read). Throws Refusal for a fill time that does not exist.
std::optional<std::shared_ptr<const LogState>> read_fill_log(
    const fs::path& path, const std::shared_ptr<const LogState>& previous, std::string& buffer,
    bool& cacheable) {
  cacheable = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const LogStamp stamp = stamp_of(info);
  if (previous && previous->settled && previous->stamp == stamp) {
    ::close(fd);
    cacheable = true;
    return previous;
  }
  auto state = std::make_shared<LogState>();
  state->stamp = stamp;
  state->settled = is_settled(stamp);
  std::uint64_t offset = 0;  // of buffer[0] in the file
  std::size_t got = 0;
  std::uint64_t fill_from = 0;
  std::uint64_t fee_from = 0;
  bool resumed = false;
  if (previous && previous->resumable && previous->stamp.device == stamp.device &&
      previous->stamp.inode == stamp.inode && stamp.size > previous->stamp.size) {
    const std::optional<std::size_t> read =
        read_file_range(fd, previous->check_from, stamp.size - previous->check_from, buffer);
    if (!read) {
      ::close(fd);
      return std::nullopt;
    }
    if (*read >= previous->check.size() &&
        std::memcmp(buffer.data(), previous->check.data(), previous->check.size()) == 0) {
      offset = previous->check_from;
      got = *read;
      fill_from = previous->fill_cut;
      fee_from = previous->fee_cut;
      state->fills_before = previous->fills_before;
      state->fees_before = previous->fees_before;
      resumed = true;
    }
  }
  if (!resumed) {
    const std::optional<std::size_t> read = read_file_range(fd, 0, stamp.size, buffer);
    if (!read) {
      ::close(fd);
      return std::nullopt;
    }
    got = *read;
  }
  ::close(fd);
  const std::uint64_t end = offset + got;
  const std::string_view raw(buffer.data(), got);

  std::uint64_t fill_cut = fill_from;
  std::uint64_t fee_cut = fee_from;
  const std::uint64_t start = std::min(fill_from, fee_from);
  find_cuts(raw, offset, start, fill_from, fee_from, fill_cut, fee_cut);
  state->fill_cut = fill_cut;
  state->fee_cut = fee_cut;
  state->check_from = std::min({fill_cut, fee_cut,
                                std::max<std::uint64_t>(offset, end >= kCheckBytes ? end - kCheckBytes : 0)});
  state->resumable = end - state->check_from <= kMaxCheck;
  if (state->resumable) state->check.assign(raw.substr(state->check_from - offset));

  // Strip [start, end) piece by piece between the cuts; every piece starts outside a tag, so the
  // pieces together are the text that stripping all of it would give.
  std::vector<std::uint64_t> marks{start, fill_from, fee_from, fill_cut, fee_cut, end};
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  std::map<std::uint64_t, std::size_t> stripped_at;  // file offset → offset in the stripped text
  char* const text = buffer.data() + (start - offset);
  std::size_t out = 0;
  stripped_at[start] = 0;
  for (std::size_t index = 0; index + 1 < marks.size(); ++index) {
    out += strip_tags_to(text + out, buffer.data() + (marks[index] - offset),
                         marks[index + 1] - marks[index]);
    stripped_at[marks[index + 1]] = out;
  }
  const auto piece = [&](std::uint64_t from, std::uint64_t to) {
    return std::string_view(text + stripped_at[from], stripped_at[to] - stripped_at[from]);
  };

  const std::string file_name = path.filename().string();
  std::string storage;
  convert_fills(parse_fill_lines(decoded(piece(fill_from, fill_cut), storage)), file_name,
                state->fills_before);
  FileExecutions tail;
  convert_fills(parse_fill_lines(decoded(piece(fill_cut, end), storage)), file_name, tail);
  std::map<std::string, std::string> fees_added = parse_fee_lines(decoded(piece(fee_from, fee_cut), storage));
  state->fees_after = parse_fee_lines(decoded(piece(fee_cut, end), storage));
  // What the text read again says about fees, later lines first.
  std::map<std::string, std::string> fees_read = state->fees_after;
  fees_read.merge(std::map<std::string, std::string>(fees_added));
  for (auto& [id, fee] : fees_added) state->fees_before[id] = std::move(fee);

  // Lines without fills or fees (the usual growth): the executions are those read before. The
  // fills read before come first in the same order, so the same number means the same fills, and
  // the fee lines read again are those read before when they give the same fees.
  if (resumed && state->fills_before.size() + tail.size() == previous->executions->size()) {
    if (fees_read == previous->fees_after) {
      state->executions = previous->executions;
      cacheable = end == stamp.size;
      return state;
    }
  }
  auto executions = std::make_shared<FileExecutions>();
  executions->reserve(state->fills_before.size() + tail.size());
  executions->insert(executions->end(), state->fills_before.begin(), state->fills_before.end());
  executions->insert(executions->end(), std::make_move_iterator(tail.begin()),
                     std::make_move_iterator(tail.end()));
  for (auto& [key, execution] : *executions) {
    auto fee = state->fees_after.find(execution.trade_id);
    if (fee == state->fees_after.end()) {
      fee = state->fees_before.find(execution.trade_id);
      if (fee == state->fees_before.end()) continue;
    }
    execution.fee = number(fee->second);
  }
  state->executions = std::move(executions);
  cacheable = end == stamp.size;
  return state;
}

}  // namespace

struct CscalpImporter::Collected {
  // Venue:trade id → the execution kept for it; the views point into `files`.
  std::map<std::string_view, const Execution*> executions;
  std::vector<std::shared_ptr<const FileExecutions>> files;  // in path order
  std::int64_t files_scanned = 0;
};

namespace {

using CollectedFills = CscalpImporter::Collected;

// Reads the logs on a few threads, each holding one file at a time, and merges their fills in
// path order, so that a later occurrence of a key still replaces an earlier one. The first error
// in path order is the import's error. A log whose stamp is the one `known` holds is not read.
// When the logs give the very executions of `last`, that is what is returned.
std::shared_ptr<const CollectedFills> collect_files(
    const std::vector<LogFile>& logs, const std::map<fs::path, std::shared_ptr<const LogState>>& known,
    std::map<fs::path, std::shared_ptr<const LogState>>& read_now,
    const std::shared_ptr<const CollectedFills>& last) {
  struct FileFills {
    std::shared_ptr<const LogState> state;
    bool cacheable = false;
    std::exception_ptr error;
  };
  std::vector<FileFills> results(logs.size());
  std::atomic<std::size_t> next{0};
  auto read_some = [&] {
    std::string buffer;  // reused for every file this thread reads
    for (std::size_t index; (index = next++) < logs.size();) {
      try {
        const auto found = known.find(logs[index].path);
        const std::shared_ptr<const LogState> previous =
            found == known.end() ? nullptr : found->second;
        if (previous && previous->settled && log_stamp(logs[index].path) == previous->stamp) {
          results[index].state = previous;
          results[index].cacheable = true;
          continue;
        }
        std::optional<std::shared_ptr<const LogState>> state =
            read_fill_log(logs[index].path, previous, buffer, results[index].cacheable);
        if (state) results[index].state = std::move(*state);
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

  auto collected = std::make_shared<CollectedFills>();
  for (std::size_t index = 0; index < logs.size(); ++index) {
    FileFills& result = results[index];
    if (result.error) std::rethrow_exception(result.error);
    if (!result.state) continue;
    if (result.cacheable) read_now[logs[index].path] = result.state;
    ++collected->files_scanned;
    collected->files.push_back(result.state->executions);
  }
  if (last && last->files == collected->files) return last;
  for (const auto& file : collected->files) {
    for (const auto& [key, execution] : *file) {
      collected->executions.insert_or_assign(std::string_view(key), &execution);
    }
  }
  return collected;
}

// Stores the executions that the journal does not hold yet, by identifier or as `known` recognises
// them, and returns how many it stored.
std::size_t insert_executions(Connection& db,
                              const std::map<std::string_view, const Execution*>& executions) {
  Statement insert = db.prepare(
      "INSERT OR IGNORE INTO executions "
      "(id, source, symbol, side, qty, price, executed_at, fee, raw_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  KnownFills known(db);
  std::size_t added = 0;
  for (const auto& [key, execution] : executions) {
    if (known
            .note(execution->symbol, execution->side, execution->qty, execution->price,
                  execution->executed_at)
            .stored) {
      continue;
    }
    insert.bind(1, execution->id);
    insert.bind(2, kSource);
    insert.bind(3, execution->symbol);
    insert.bind(4, execution->side);
    insert.bind(5, execution->qty);
    insert.bind(6, execution->price);
    insert.bind(7, execution->executed_at);
    insert.bind(8, execution->fee);
    insert.bind(9, execution->raw_json);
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

// Writes in[0, size) with every tag replaced by one space to `out`, which may be `in` or lie before
// it (the text only shrinks, so the writing never overtakes the reading), and returns the new size.
std::size_t strip_tags_to(char* const text, const char* in, std::size_t size) {
  char* out = text;
  const char* at = in;
  const char* const end = in + size;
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

std::size_t strip_tags_in_place(char* text, std::size_t size) { return strip_tags_to(text, text, size); }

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

namespace {

// One state of the journal file: which file it is and SQLite's change counter in its header, which
// every transaction that writes to the file moves on. Nothing when the file cannot be read or a
// journal beside it (a write in progress, or a write-ahead log that another tool switched on) may
// hold changes the header does not show.
struct JournalStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t change_counter = 0;
  bool operator==(const JournalStamp&) const = default;
};

// True when the rollback journal beside the database may belong to a transaction: it exists and
// its header is not zeroed. A connection in PERSIST mode (the market stream's writer) keeps the
// file between its transactions with the header zeroed, and an empty one is left by TRUNCATE.
bool rollback_journal_in_use(const fs::path& journal) {
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  unsigned char magic[8] = {};
  const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  ::close(fd);
  if (got < 0) return true;
  for (ssize_t i = 0; i < got; ++i) {
    if (magic[i] != 0) return true;
  }
  return false;
}

std::optional<JournalStamp> journal_stamp(const fs::path& db) {
  if (rollback_journal_in_use(db.string() + "-journal")) return std::nullopt;
  std::error_code error;
  if (fs::exists(db.string() + "-wal", error) || error) return std::nullopt;
  const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  unsigned char header[28];
  const bool read = ::fstat(fd, &info) == 0 && ::pread(fd, header, sizeof header, 0) == sizeof header;
  ::close(fd);
  if (!read) return std::nullopt;
  return JournalStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint32_t>(header[24]) << 24 | static_cast<std::uint32_t>(header[25]) << 16 |
                          static_cast<std::uint32_t>(header[26]) << 8 | header[27]};
}

}  // namespace

// What this importer's last import left in the journal: which journal, its stamp right after, the
// executions then stored (by venue:trade id) and the risk findings then written.
struct CscalpImporter::StoredState {
  fs::path db;
  JournalStamp journal;
  std::set<std::string, std::less<>> keys;
  std::shared_ptr<const Collected> collected;  // what was found then
  std::optional<RiskScan> risk;
};

CscalpImporter::CscalpImporter(JournalContext context, std::filesystem::path log_dir)
    : context_(std::move(context)), log_dir_(std::move(log_dir)) {}

CscalpImporter::~CscalpImporter() = default;

boost::json::object CscalpImporter::import_cscalp_logs(bool recent_only, bool include_risk) {
  std::error_code error;
  if (!fs::is_directory(log_dir_, error)) {
    throw Refusal("Каталог журналов CScalp не найден: " + log_dir_.string());
  }
  const std::vector<LogFile> logs = list_fill_logs(log_dir_, recent_only, context_.now());
  std::map<fs::path, std::shared_ptr<const LogState>> known;
  std::shared_ptr<const Collected> last;
  {
    std::lock_guard lock(logs_mutex_);
    known = logs_;
    last = collected_;
  }
  std::map<fs::path, std::shared_ptr<const LogState>> read_now;
  // Keyed by venue:trade id and written in key order; the order of the rows does not matter, the
  // rebuild orders executions by time.
  const std::shared_ptr<const Collected> collected = collect_files(logs, known, read_now, last);
  {
    std::lock_guard lock(logs_mutex_);
    collected_ = collected;
    for (auto& [path, state] : read_now) logs_[path] = std::move(state);
    // A full import lists every log, so what it did not list is gone.
    if (!recent_only) {
      for (auto it = logs_.begin(); it != logs_.end();) {
        it = read_now.contains(it->first) ? std::next(it) : logs_.erase(it);
      }
    }
  }
  const auto& executions = collected->executions;
  const std::int64_t files_scanned = collected->files_scanned;
  std::optional<RiskScan> risk_scan;
  if (include_risk) {
    std::vector<fs::path> risk_files;
    for (LogFile& file : list_logs(log_dir_, "Trader_", ".html")) {
      risk_files.push_back(std::move(file.path));
    }
    for (const LogFile& file : logs) risk_files.push_back(file.path);
    risk_scan = scan_cscalp_risk_settings(risk_files, &risk_cache_);
  }
  const auto result = [&](std::int64_t added, std::int64_t trades) {
    return boost::json::object{
        {"files_scanned", files_scanned},
        {"executions_found", static_cast<std::int64_t>(executions.size())},
        {"executions_added", added},
        {"trades", trades},
        {"log_dir", log_dir_.string()},
        {"risk_settings", risk_scan ? boost::json::value(risk_scan_result(*risk_scan))
                                    : boost::json::value(boost::json::object{{"skipped", true}})},
        // Every execution found is either stored now or was stored already.
        {"duplicates", static_cast<std::int64_t>(executions.size()) - added}};
  };

  std::lock_guard lock(import_mutex_);
  Connection db = connect(context_.db);
  const std::optional<JournalStamp> stamp_before = journal_stamp(context_.db);
  const std::shared_ptr<const StoredState> stored =
      stored_ && stored_->db == context_.db && stamp_before && stored_->journal == *stamp_before
          ? stored_
          : nullptr;

  // Nothing to write: every execution found is stored, and the risk findings are the ones the
  // stored rows hold. Then the import ends here, without the trade rebuild: the trades are a
  // function of the stored executions (and the videos, which link themselves when they change),
  // every other writer of executions rebuilds the trades itself, and no execution is added here;
  // so the trades are already what a rebuild would make of them. Only the rebuild time of the
  // trades and the observed time of the risk rows stay those of the last import that wrote.
  //
  // When the journal is as this importer left it (same file, same change counter), its memory of
  // what it stored says so at once; otherwise (another writer came in between, or another journal)
  // the journal itself is asked.
  if (stored) {
    const bool all_stored =
        stored->collected == collected ||
        std::all_of(executions.begin(), executions.end(),
                    [&](const auto& item) { return stored->keys.contains(item.first); });
    if (all_stored && (!risk_scan || (stored->risk && *stored->risk == *risk_scan))) {
      return result(0, trade_count(db));
    }
  }
  {
    Transaction reading(db);
    // Stored means what insert_executions would pass over: the identifier is stored, or the
    // journal holds the fill by another route.
    bool all_stored = true;
    {
      Statement exists = db.prepare("SELECT 1 FROM executions WHERE id = ?1");
      KnownFills known(db);
      for (const auto& [key, execution] : executions) {
        if (known
                .note(execution->symbol, execution->side, execution->qty, execution->price,
                      execution->executed_at)
                .stored) {
          continue;
        }
        exists.bind(1, execution->id);
        all_stored = exists.step();
        exists.reset();
        if (!all_stored) break;
      }
    }
    bool risk_stored = true;
    if (all_stored && risk_scan) {
      Statement row = db.prepare("SELECT value, unit, source, raw FROM risk_settings WHERE key = ?1");
      for (const RiskFinding& finding : risk_scan->found) {
        row.bind(1, finding.key);
        risk_stored = row.step() && row.real(0) == number(finding.value) &&
                      row.text(1) == finding.unit && row.text(2) == finding.source &&
                      row.text(3) == finding.raw;
        row.reset();
        if (!risk_stored) break;
      }
    }
    if (all_stored && risk_stored) {
      const std::int64_t trades = trade_count(db);
      const std::optional<JournalStamp> now_stamp = journal_stamp(context_.db);
      reading.commit();
      if (now_stamp) {
        auto state = std::make_shared<StoredState>();
        state->db = context_.db;
        state->journal = *now_stamp;
        for (const auto& item : executions) state->keys.emplace(item.first);
        state->collected = collected;
        state->risk = risk_scan;
        stored_ = std::move(state);
      }
      return result(0, trades);
    }
  }

  // Immediate, so that an import through another importer on the same journal waits for this one
  // at the start instead of failing half-way on the write lock.
  Transaction transaction(db, TransactionKind::Immediate);
  const std::size_t added = insert_executions(db, executions);
  if (risk_scan) store_cscalp_risk_settings(db, *risk_scan, context_);
  rebuild_trades(db, context_);
  const std::int64_t trades = trade_count(db);
  transaction.commit();
  if (added > 0 && context_.imported) context_.imported();
  stored_.reset();
  // Read right after the commit: a write by another process in between would go unnoticed, but no
  // writer deletes executions or rewrites the risk rows other than an import.
  if (const std::optional<JournalStamp> stamp_after = journal_stamp(context_.db)) {
    auto state = std::make_shared<StoredState>();
    state->db = context_.db;
    state->journal = *stamp_after;
    if (stored) state->keys = stored->keys;
    for (const auto& item : executions) state->keys.emplace(item.first);
    state->collected = collected;
    state->risk = risk_scan ? risk_scan : stored ? stored->risk : std::nullopt;
    stored_ = std::move(state);
  }
  return result(static_cast<std::int64_t>(added), trades);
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
