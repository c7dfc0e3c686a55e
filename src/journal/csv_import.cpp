// CSV import. The dialect is guessed from the start of the file, then the rows are read one at a
// time straight from the text into reused cell buffers and inserted with one prepared statement in
// one transaction, so a file of a million fills costs little beyond its own text.
#include "journal/csv_import.h"

#include <array>
#include <boost/json/string.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "common/hex_id.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "journal/database.h"
#include "journal/known_fills.h"
#include "journal/readers.h"
#include "journal/rebuild.h"

namespace kavrel::journal {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kSampleChars = 8192;
// Candidate delimiters, most preferred first.
constexpr std::array<char, 3> kDelimiters = {',', '\t', ';'};
constexpr std::array<char, 2> kQuotes = {'"', '\''};

struct Dialect {
  char delimiter = ',';
  char quote = '"';
};

int delimiter_index(char c) {
  for (std::size_t index = 0; index < kDelimiters.size(); ++index) {
    if (kDelimiters[index] == c) return static_cast<int>(index);
  }
  return -1;
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The index of the most counted entry; the earlier (preferred) one on a tie, -1 when all are zero.
template <std::size_t N>
int most_counted(const std::array<int, N>& counts) {
  int best = -1;
  for (std::size_t index = 0; index < N; ++index) {
    if (counts[index] > 0 && (best < 0 || counts[index] > counts[best])) {
      best = static_cast<int>(index);
    }
  }
  return best;
}

// Quoted fields in the sample: a quote right after the start of a line or a delimiter, closed by
// the same quote right before the end of a line or a delimiter (the opening one, when there was
// one). Sets the quote and, when the fields showed one, the delimiter they use most.
bool guess_from_quotes(std::string_view sample, Dialect& dialect) {
  std::array<int, kQuotes.size()> quote_counts{};
  std::array<int, kDelimiters.size()> delimiter_counts{};
  // Once an opening of some kind (quote, delimiter before it or none) finds no closing, no later
  // opening of that kind can; remembering it keeps the scan linear.
  std::array<std::array<bool, kDelimiters.size() + 1>, kQuotes.size()> hopeless{};
  std::size_t at = 0;
  while (at < sample.size()) {
    const char c = sample[at];
    const int quote = c == '"' ? 0 : c == '\'' ? 1 : -1;
    const int opener =
        at == 0 || is_line_end(sample[at - 1]) ? -1 : delimiter_index(sample[at - 1]);
    const bool opens = quote >= 0 && (opener >= 0 || at == 0 || is_line_end(sample[at - 1]));
    if (!opens || hopeless[quote][opener + 1]) {
      ++at;
      continue;
    }
    std::size_t close = at + 1;
    int closer = -1;
    bool closed = false;
    while ((close = sample.find(c, close)) != std::string_view::npos) {
      const bool at_end = close + 1 == sample.size() || is_line_end(sample[close + 1]);
      closer = at_end ? -1 : delimiter_index(sample[close + 1]);
      if (at_end || (closer >= 0 && (opener < 0 || closer == opener))) {
        closed = true;
        break;
      }
      ++close;
    }
    if (!closed) {
      hopeless[quote][opener + 1] = true;
      ++at;
      continue;
    }
    ++quote_counts[quote];
    const int delimiter = opener >= 0 ? opener : closer;
    if (delimiter >= 0) ++delimiter_counts[delimiter];
    at = close + 1;
  }
  const int quote = most_counted(quote_counts);
  if (quote < 0) return false;
  dialect.quote = kQuotes[quote];
  const int delimiter = most_counted(delimiter_counts);
  if (delimiter < 0) return false;
  dialect.delimiter = kDelimiters[delimiter];
  return true;
}

// The delimiter that occurs equally often on the most lines of the sample: the share of lines
// with its most common count (which must be above zero) is compared in whole percent, at least 90,
// and the preferred delimiter wins a tie. A last line that the sample cut short is left out.
bool guess_from_counts(std::string_view sample, bool cut, Dialect& dialect) {
  if (cut) {
    const std::size_t last_end = sample.find_last_of("\r\n");
    sample = last_end == std::string_view::npos ? std::string_view{} : sample.substr(0, last_end);
  }
  // Per delimiter: count per line → number of lines with that count. Counts past the cap share
  // the last slot, which still lets a very wide table show its consistency.
  constexpr int kCountCap = 256;
  std::array<std::array<int, kCountCap + 1>, kDelimiters.size()> histograms{};
  int lines = 0;
  std::size_t start = 0;
  while (start < sample.size()) {
    std::size_t end = sample.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = sample.size();
    if (end > start) {
      ++lines;
      for (std::size_t index = 0; index < kDelimiters.size(); ++index) {
        int count = 0;
        for (std::size_t at = start; at < end; ++at) count += sample[at] == kDelimiters[index];
        ++histograms[index][count < kCountCap ? count : kCountCap];
      }
    }
    start = end + 1;
  }
  if (lines == 0) return false;
  int best = -1;
  int best_percent = 89;
  for (std::size_t index = 0; index < kDelimiters.size(); ++index) {
    int mode = 1;
    for (int count = 2; count <= kCountCap; ++count) {
      if (histograms[index][count] > histograms[index][mode]) mode = count;
    }
    const int percent = histograms[index][mode] * 100 / lines;
    if (percent > best_percent) {
      best = static_cast<int>(index);
      best_percent = percent;
    }
  }
  if (best < 0) return false;
  dialect.delimiter = kDelimiters[best];
  return true;
}

Dialect guess_dialect(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t chars = 0; chars < kSampleChars && end < text.size(); ++chars) {
    utf8::decode_at(text, end);
  }
  const std::string_view sample = text.substr(0, end);
  Dialect dialect;
  if (!guess_from_quotes(sample, dialect)) guess_from_counts(sample, end < text.size(), dialect);
  return dialect;
}

// One row's cells. The strings stay allocated from row to row; only the first `size` count.
struct Row {
  std::vector<std::string> cells;
  std::size_t size = 0;

  std::string& add() {
    if (size == cells.size()) cells.emplace_back();
    std::string& cell = cells[size++];
    cell.clear();
    return cell;
  }
  std::vector<std::string> copy() const {
    return {cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(size)};
  }
};

// Reads the rows of CSV text one by one. Quoted fields hold delimiters, line breaks and doubled
// quotes; text after a closing quote joins the field; an unclosed quote runs to the end of the
// text.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text)
      : text_(text.substr(text::starts_with(text, kBom) ? kBom.size() : 0)),
        dialect_(guess_dialect(text_)),
        stops_{dialect_.delimiter, '\r', '\n'} {}

  // The next row that has cells; empty lines have none and are passed over.
  bool next(Row& row) {
    while (at_ < text_.size()) {
      row.size = 0;
      if (skip_line_end()) continue;
      read_record(row);
      return true;
    }
    return false;
  }

 private:
  bool skip_line_end() {
    if (text_[at_] == '\n') {
      ++at_;
      return true;
    }
    if (text_[at_] == '\r') {
      ++at_;
      if (at_ < text_.size() && text_[at_] == '\n') ++at_;
      return true;
    }
    return false;
  }

  void read_record(Row& row) {
    std::string* cell = &row.add();
    while (at_ < text_.size()) {
      if (text_[at_] == dialect_.quote) {
        ++at_;
        read_quoted(*cell);
      }
      const std::size_t stop =
          text_.find_first_of(std::string_view(stops_.data(), stops_.size()), at_);
      const std::size_t end = stop == std::string_view::npos ? text_.size() : stop;
      cell->append(text_, at_, end - at_);
      at_ = end;
      if (at_ == text_.size()) return;
      if (text_[at_] == dialect_.delimiter) {
        ++at_;
        cell = &row.add();
        continue;
      }
      skip_line_end();
      return;
    }
  }

  // From after the opening quote to after the closing one.
  void read_quoted(std::string& cell) {
    while (true) {
      const std::size_t quote = text_.find(dialect_.quote, at_);
      if (quote == std::string_view::npos) {
        cell.append(text_, at_);
        at_ = text_.size();
        return;
      }
      cell.append(text_, at_, quote - at_);
      at_ = quote + 1;
      if (at_ < text_.size() && text_[at_] == dialect_.quote) {
        cell += dialect_.quote;
        ++at_;
        continue;
      }
      return;
    }
  }

  std::string_view text_;
  Dialect dialect_;
  std::array<char, 3> stops_;
  std::size_t at_ = 0;
};

struct Field {
  std::string_view key;
  std::initializer_list<std::string_view> aliases;
};

// Fields and their aliases, in the order of the result and of preference.
const Field kFields[] = {
    {"symbol", {"symbol", "ticker", "тикер", "instrument", "инструмент", "pair"}},
    {"side", {"side", "direction", "направление", "операция", "buy/sell", "type"}},
    {"qty", {"qty", "quantity", "volume", "объем", "объём", "количество", "size"}},
    {"price", {"price", "цена", "fill_price", "execution_price"}},
    {"time", {"time", "datetime", "date", "время", "дата", "executed_at", "timestamp"}},
    {"fee", {"fee", "commission", "комиссия"}},
    // The broker's result of a fill: its profit, or the variation margin of a futures fill.
    {"pnl",
     {"pnl", "profit", "result", "результат", "прибыль", "variation_margin", "вариационная маржа",
      "вармаржа"}},
};
constexpr std::string_view kRequired[] = {"symbol", "side", "qty", "price", "time"};

// Characters shown as escapes in a row's text: controls, spaces other than the plain one, format
// characters and private use.
bool shown_escaped(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x061C || c == 0x180E ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x206F) || c == 0x3000 || (c >= 0xE000 && c <= 0xF8FF) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c >= 0xF0000;
}

// A text in quotes as the trader sees it in the message: single quotes, or double ones when the
// text holds a single quote and no double one; backslash escapes for the quote, the backslash and
// the characters above.
void append_quoted(std::string& out, std::string_view text) {
  const bool single = text.find('\'') != std::string_view::npos;
  const char quote = single && text.find('"') == std::string_view::npos ? '"' : '\'';
  out += quote;
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t start = index;
    const std::uint32_t c = utf8::decode_at(text, index);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (shown_escaped(c)) {
      char escape[12];
      const char* format = c <= 0xFF ? "\\x%02x" : c <= 0xFFFF ? "\\u%04x" : "\\U%08x";
      std::snprintf(escape, sizeof escape, format, static_cast<unsigned>(c));
      out += escape;
    } else if (c == utf8::kReplacement && index - start == 1) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(text, start, index - start);
    }
  }
  out += quote;
}

// A text as a JSON string, exactly as json::write writes it. Most cells need no escape and are
// copied between quotes; the others go through json::write.
void append_json_string(std::string& out, std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') {
      out += json::write(boost::json::string(text));
      return;
    }
    ascii = ascii && byte < 0x80;
  }
  if (!ascii && !utf8::is_valid(text)) {
    out += json::write(boost::json::string(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// How data rows map onto the header: one entry per distinct header, in the order of first
// appearance, taking the cell of the header's last column (a later column of the same name wins).
class RowLayout {
 public:
  explicit RowLayout(const std::vector<std::string>& headers) : width_(headers.size()) {
    for (std::size_t column = 0; column < headers.size(); ++column) {
      const auto [found, added] = index_.try_emplace(headers[column], entries_.size());
      if (added) {
        entries_.push_back(
            {headers[column], json::write(boost::json::string(headers[column])), column});
      } else {
        entries_[found->second].column = column;
      }
    }
  }

  // The column whose cell a header stands for; nothing for a header not in the file.
  std::optional<std::size_t> column_of(std::string_view header) const {
    const auto found = index_.find(header);
    if (found == index_.end()) return std::nullopt;
    return entries_[found->second].column;
  }

  // The row as JSON text of an object of header → cell (null when missing), as json::write writes
  // it. Cells past the header's width go, as a list, under the key "null", after the headers' own
  // members, so a column really named "null" keeps its member too.
  void write_json(const Row& row, std::string& out) const {
    out.clear();
    write_row(
        row, out, [&](const Entry& entry) { out += entry.json_key; },
        [&](std::string_view cell) { append_json_string(out, cell); }, "null", "\"null\"");
  }

  // The row for a message: {'header': 'cell', …}, a missing cell as None and the cells past the
  // header's width as None: ['a', 'b'].
  std::string display_text(const Row& row) const {
    std::string out;
    write_row(
        row, out, [&](const Entry& entry) { append_quoted(out, entry.header); },
        [&](std::string_view cell) { append_quoted(out, cell); }, "None", "None");
    return out;
  }

  // Writes the row as {key: cell, …} with the given key and cell writers, `missing` for a cell the
  // row lacks and the cells past the header's width as a list under `extra_key`.
  template <typename WriteKey, typename WriteCell>
  void write_row(const Row& row, std::string& out, WriteKey&& write_key, WriteCell&& write_cell,
                 std::string_view missing, std::string_view extra_key) const {
    out += '{';
    bool first = true;
    for (const Entry& entry : entries_) {
      if (!first) out += ", ";
      first = false;
      write_key(entry);
      out += ": ";
      if (entry.column < row.size) {
        write_cell(row.cells[entry.column]);
      } else {
        out += missing;
      }
    }
    if (row.size > width_) {
      if (!first) out += ", ";
      out += extra_key;
      out += ": [";
      for (std::size_t column = width_; column < row.size; ++column) {
        if (column > width_) out += ", ";
        write_cell(row.cells[column]);
      }
      out += ']';
    }
    out += '}';
  }

 private:
  struct Entry {
    std::string header;
    std::string json_key;
    std::size_t column;
  };
  std::vector<Entry> entries_;
  // Header → its entry; the views point into the caller's headers, which outlive the layout.
  std::unordered_map<std::string_view, std::size_t> index_;
  std::size_t width_;
};

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index > 0) out += ", ";
    out += items[index];
  }
  return out;
}

constexpr std::string_view kInsertExecution = R"(
  INSERT OR IGNORE INTO executions (id, source, symbol, side, qty, price, executed_at, fee,
    raw_json, pnl_money)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10))";

}  // namespace

CsvTable read_csv(std::string_view text) {
  CsvReader reader(text);
  CsvTable table;
  Row row;
  while (reader.next(row)) table.rows.push_back(row.copy());
  return table;
}

boost::json::object detect_columns(const std::vector<std::string>& headers) {
  std::unordered_map<std::string, const std::string*> lookup;  // norm → the last such header
  for (const std::string& header : headers) lookup[norm(header)] = &header;
  boost::json::object columns;
  for (const Field& field : kFields) {
    for (const std::string_view alias : field.aliases) {
      const auto found = lookup.find(norm(alias));
      if (found != lookup.end()) {
        columns[field.key] = *found->second;
        break;
      }
    }
  }
  return columns;
}

boost::json::object import_csv(const JournalContext& context, std::string_view text,
                               std::string_view source) {
  // The header is the first line itself: a file that opens with a blank line has none.
  const std::string_view body = text.substr(text::starts_with(text, kBom) ? kBom.size() : 0);
  if (body.empty() || is_line_end(body.front())) throw Refusal("CSV не содержит заголовков");
  CsvReader reader(text);
  Row row;
  if (!reader.next(row) || row.size == 0) throw Refusal("CSV не содержит заголовков");
  const std::vector<std::string> headers = row.copy();
  const boost::json::object columns = detect_columns(headers);
  std::vector<std::string> missing;
  for (const std::string_view key : kRequired) {
    if (!columns.contains(key)) missing.emplace_back(key);
  }
  if (!missing.empty()) {
    throw Refusal("Не найдены обязательные колонки: " + join(missing) +
                  ". Доступны: " + join(headers));
  }

  const RowLayout layout(headers);
  const auto column_of = [&](std::string_view key) -> std::optional<std::size_t> {
    const auto* header = columns.if_contains(key);
    if (!header) return std::nullopt;
    return layout.column_of(header->get_string());
  };
  // A cell the row is too short to have reads as empty text.
  const auto cell = [&](std::optional<std::size_t> column) -> std::string_view {
    if (!column || *column >= row.size) return {};
    return row.cells[*column];
  };
  const auto time_column = column_of("time");
  const auto symbol_column = column_of("symbol");
  const auto side_column = column_of("side");
  const auto qty_column = column_of("qty");
  const auto price_column = column_of("price");
  const auto fee_column = column_of("fee");
  const auto pnl_column = column_of("pnl");

  Connection db = connect(context.db);
  // Identifiers are hashes, so a big file's inserts land all over the primary key's index; with
  // SQLite's small default cache the transaction spills pages to the file and reads them back
  // many times over. 64 MiB, for this connection only, holds that index for about a million rows.
  db.execute("PRAGMA cache_size=-65536");
  Transaction transaction(db, TransactionKind::Immediate);
  Statement insert = db.prepare(kInsertExecution);
  KnownFills known(db);
  std::int64_t added = 0;
  std::int64_t duplicates = 0;
  std::string name;
  std::string raw_json;
  while (reader.next(row)) {
    const std::string executed_at = local_timestamp(cell(time_column));
    const std::string symbol = utf8::to_upper(text::trim(cell(symbol_column)));
    const std::string_view side = signed_side(cell(side_column)) == 1 ? "BUY" : "SELL";
    const double qty = std::fabs(number(cell(qty_column)));
    const double price = number(cell(price_column));
    if (symbol.empty() || !(qty > 0) || !(price > 0)) {
      throw Refusal("Некорректное исполнение: " + layout.display_text(row));
    }
    const double fee = fee_column ? number(cell(fee_column)) : 0.0;
    const std::optional<double> pnl_money =
        pnl_column ? read_number(cell(pnl_column)) : std::nullopt;

    const std::string qty_text = json::format_double(qty);
    const std::string price_text = json::format_double(price);
    name.assign(source);
    for (const std::string_view part :
         {std::string_view(symbol), side, std::string_view(qty_text), std::string_view(price_text),
          std::string_view(executed_at)}) {
      name += '|';
      name += part;
    }
    const KnownFills::Seen seen = known.note(symbol, side, qty, price, executed_at);
    // Equal rows of one file name the same fill; the second and later ones get a name of their
    // own, so that each is kept and a single row keeps the identifier it always had.
    if (seen.repeat > 1) {
      name += '|';
      name += std::to_string(seen.repeat);
    }
    if (seen.stored) {
      ++duplicates;
      continue;
    }
    insert.reset();
    insert.bind(1, uuid5_hex(name));
    insert.bind(2, source);
    insert.bind(3, symbol);
    insert.bind(4, side);
    insert.bind(5, qty);
    insert.bind(6, price);
    insert.bind(7, executed_at);
    insert.bind(8, fee);
    layout.write_json(row, raw_json);
    insert.bind(9, raw_json);
    insert.bind(10, pnl_money);
    if (insert.run() > 0) {
      ++added;
    } else {
      ++duplicates;  // the identifier is stored
    }
  }

  rebuild_trades(db, context);
  const std::int64_t trades = trade_count(db);
  transaction.commit();
  if (added > 0 && context.imported) context.imported();
  return {{"executions_added", added},
          {"trades", trades},
          {"columns", columns},
          {"duplicates", duplicates}};
}

}  // namespace kavrel::journal
