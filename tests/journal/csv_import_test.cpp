// Tests of CSV reading (dialect guessing and the field rules), column detection, and the import
// into a journal database in a fresh temporary folder per test (TZ=Europe/Moscow): the fields of
// each kind of file, the broker's money result, fills recognised as stored whatever route brought
// them, and the refusals.
#include "journal/csv_import.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/hex_id.h"
#include "common/json_text.h"
#include "journal/database.h"
#include "journal_fixture.h"

namespace kavrel::journal {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Cases hold a whole file and the rows expected from it. The header comes back as an ordinary
// first row, and rows are not padded to its width: the unclosed quote swallows the comma and the
// line break, so its second row has one field where the header has two. An empty or blank text
// gives no rows at all, not one empty row.
TEST(CsvRead, ReadsFieldsByTheGuessedDialect) {
  struct Case {
    std::string_view name;
    std::string text;
    Rows rows;
  };
  const Case kCases[] = {
      {"comma", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"semicolon with decimal commas",
       "Тикер;Цена\nSBER;250,5\n",
       {{"Тикер", "Цена"}, {"SBER", "250,5"}}},
      {"tab", "a\tb\n1,5\t2\n", {{"a", "b"}, {"1,5", "2"}}},
      {"one column", "symbol\nSBER\n", {{"symbol"}, {"SBER"}}},
      {"quoted delimiters, line breaks and doubled quotes",
       "name,note\n\"a,b\",\"line1\r\nline2\"\n\"say \"\"hi\"\"\",x\n",
       {{"name", "note"}, {"a,b", "line1\r\nline2"}, {"say \"hi\"", "x"}}},
      {"delimiter taken from quoted fields",
       "\"a\";\"b\"\n\"1,5\";\"2,5\"\n",
       {{"a", "b"}, {"1,5", "2,5"}}},
      {"single quotes", "'a';'b'\n'1;2';'it''s'\n", {{"a", "b"}, {"1;2", "it's"}}},
      {"CRLF and CR line ends", "a,b\r\n1,2\r3,4", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"blank lines skipped, a line of delimiters kept",
       "a,b\n\n,\n\r\n1,2\n",
       {{"a", "b"}, {"", ""}, {"1", "2"}}},
      {"text after a closing quote joins the field", "a,b\n\"x\"y,z\n", {{"a", "b"}, {"xy", "z"}}},
      {"a quote inside a field is text", "a,b\nO\"Neil,x\n", {{"a", "b"}, {"O\"Neil", "x"}}},
      {"an unclosed quote runs to the end", "a,b\n\"x,y\nz", {{"a", "b"}, {"x,y\nz"}}},
      {"trailing delimiter", "a,b,\n1,2,\n", {{"a", "b", ""}, {"1", "2", ""}}},
      {"byte order mark dropped",
       "\xEF\xBB\xBF"
       "a,b\n1,2",
       {{"a", "b"}, {"1", "2"}}},
      {"empty", "", {}},
      {"blank only", "\n\r\n\n", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing complete rows checks field counts and line skipping together with the text of the
    // fields.
    EXPECT_EQ(read_csv(c.text).rows, c.rows);
  }
}

TEST(CsvRead, PrefersTheDelimiterThatIsMostConsistent) {
  // Decimal commas on every data row but not in the header: semicolons are on all lines, commas
  // on 10 of 11 (enough on their own, but less consistent).
  std::string text = "Тикер;Цена;Комиссия\n";
  // Split at commas, such a row would also have three fields: "SBER;250", "5;0" and "1". The row
  // and field counts therefore cannot show which delimiter was chosen, so the text of a row is
  // compared below.
  for (int row = 0; row < 10; ++row) text += "SBER;250,5;0,1\n";
  const Rows rows = read_csv(text).rows;
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"SBER", "250,5", "0,1"}));

  // Equally consistent: the comma is preferred.
  EXPECT_EQ(read_csv("a;b,c\n1;2,3\n").rows, (Rows{{"a;b", "c"}, {"1;2", "3"}}));
}

TEST(CsvRead, SamplesCharactersNotBytes) {
  // 800 lines with a comma and a semicolon fill more than the first 8192 bytes; the 500 lines
  // after them, with a semicolon only, are still within the first 8192 characters and make the
  // comma inconsistent.
  std::string text;
  // Each ж takes two bytes in UTF-8, so this line is 11 bytes but 7 characters. The 800 lines make
  // 8800 bytes, past a limit of 8192 bytes, yet only 5600 characters.
  for (int line = 0; line < 800; ++line) text += "жж,ж;ж\n";
  // At 5 characters a line these add 2500, for 8100 characters in total, just under 8192. Commas
  // are then on only 800 of 1300 lines while semicolons are on every one. Changing either count or
  // either line means redoing this sum, or the test stops telling bytes from characters.
  for (int line = 0; line < 500; ++line) text += "жж;ж\n";
  const Rows rows = read_csv(text).rows;
  ASSERT_EQ(rows.size(), 1300u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"жж,ж", "ж"}));
}

TEST(CsvRead, IgnoresALastLineTheSampleCutShort) {
  // The sample ends inside the long last line; counted, it would leave the semicolons on only
  // five of six lines.
  std::string text;
  // Five short lines take 20 characters, so the 9000 commas after them run past the 8192
  // characters of the sample and the last line has no end inside it.
  for (int line = 0; line < 5; ++line) text += "a;b\n";
  text += std::string(9000, ',');
  EXPECT_EQ(read_csv(text).rows[0], (std::vector<std::string>{"a", "b"}));
}

// Fields without a matching header are left out of the result, and a header that is only the
// beginning of an alias, such as "Объ", does not match. Preference follows the alias list and not
// the place in the file: "Объем" is taken for qty although "Количество" stands before it. Only
// when two headers normalise to the same text, as "ticker" and "Ticker" do, does the place decide,
// and then the later one wins.
TEST(DetectColumns, MapsFieldsToHeadersByAliasPreference) {
  struct Case {
    std::string_view name;
    std::vector<std::string> headers;
    std::string_view columns;  // compact JSON, keys in field order
  };
  const Case kCases[] = {
      {"Russian",
       {"Тикер", "Операция", "Объём", "Цена", "Дата", "Комиссия"},
       R"({"symbol":"Тикер","side":"Операция","qty":"Объём","price":"Цена","time":"Дата",)"
       R"("fee":"Комиссия"})"},
      {"time wins over date, punctuation ignored",
       {"Date", "Time", "Symbol", "Buy/Sell", "Qty", "Fill_Price"},
       R"({"symbol":"Symbol","side":"Buy/Sell","qty":"Qty","price":"Fill_Price","time":"Time"})"},
      {"less common aliases",
       {"Profit", "Instrument", "Type", "Size", "Execution Price", "Timestamp"},
       R"({"symbol":"Instrument","side":"Type","qty":"Size","price":"Execution Price",)"
       R"("time":"Timestamp","pnl":"Profit"})"},
      {"earlier alias wins", {"Количество", "Объем"}, R"({"qty":"Объем"})"},
      {"later header wins on equal norm", {"ticker", "Ticker"}, R"({"symbol":"Ticker"})"},
      {"nothing known", {"a", "", "Объ"}, R"({})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing the written text, not the object, also fixes the order of the keys, which follows
    // the fields and not the headers of the file.
    EXPECT_EQ(json::write(detect_columns(c.headers), json::kCompact), c.columns);
  }
}

// An execution as read back from the database. The members stand in the order of the columns
// selected in stored(), because both that method and the expected values fill them by position; a
// new member has to be added in both places.
struct Stored {
  std::string symbol;
  std::string side;
  double qty;
  double price;
  std::string executed_at;
  double fee;

  // The doubles are compared exactly, with no tolerance. That works because the expected literals
  // and the parsed cells should give the same nearest double: "0,1" has to be read as exactly 0.1.
  bool operator==(const Stored&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Stored.
// Without it a failed comparison would print the bytes of the object instead of its fields.
std::ostream& operator<<(std::ostream& out, const Stored& row) {
  return out << row.symbol << " " << row.side << " " << row.qty << " @ " << row.price << " "
             << row.executed_at << " fee " << row.fee;
}

class ImportCsvTest : public testing::JournalTest {
 protected:
  // The source is part of the identifier of an execution, so tests that expect a certain
  // identifier depend on this default.
  boost::json::object import(std::string_view text, std::string_view source = "TigerTrade") {
    return import_csv(context_, text, source);
  }

  // Reads back the whole table, so a test that compares the result with one file's rows must start
  // from an empty one. Rows equal in both time and symbol have no defined order here; the tests
  // that store such rows look only at the number of them.
  std::vector<Stored> stored() {
    Statement select = db_.prepare(
        "SELECT symbol, side, qty, price, executed_at, fee FROM executions"
        " ORDER BY executed_at, symbol");
    std::vector<Stored> rows;
    while (select.step()) {
      // Each value is dereferenced unchecked, so none of the six columns may be NULL. A file
      // without a fee column meets this because its fee is stored as 0.
      rows.push_back({*select.text(0), *select.text(1), *select.real(2), *select.real(3),
                      *select.text(4), *select.real(5)});
    }
    return rows;
  }

  // One column of the only stored execution.
  std::string only(std::string_view column) {
    // The column name is joined into the statement because SQL cannot bind a name as a parameter;
    // callers pass literals.
    Statement select = db_.prepare("SELECT " + std::string(column) + " FROM executions");
    EXPECT_TRUE(select.step());
    std::string value = select.text(0).value_or("NULL");
    // A second step that finds nothing proves that the row was the only one, so a test using this
    // must clear out earlier executions first.
    EXPECT_FALSE(select.step());
    return value;
  }

  // Returns the message of the refusal for the caller to compare. Only Refusal is caught: another
  // exception leaves the test body and fails the test. If nothing is thrown, the failure is
  // recorded here and the empty string then differs from the expected message too.
  std::string refusal_of(std::string_view text) {
    try {
      import(text);
    } catch (const Refusal& refusal) {
      return refusal.what();
    }
    ADD_FAILURE() << "no Refusal";
    return {};
  }
};

// One buy with nothing to close it adds an execution but forms no trade, hence "trades" is 0.
TEST_F(ImportCsvTest, StoresTheExecutionWithItsIdentifierAndRow) {
  const boost::json::object result = import(
      "Тикер;Операция;Объём;Цена;Дата;Комиссия\n"
      "sber;Покупка;10;250,5;05.03.2024 10:15:02;0,1\n");
  EXPECT_EQ(json::write(result, json::kCompact),
            R"({"executions_added":1,"trades":0,"columns":{"symbol":"Тикер","side":"Операция",)"
            R"("qty":"Объём","price":"Цена","time":"Дата","fee":"Комиссия"},"duplicates":0})");
  EXPECT_EQ(stored(),
            (std::vector<Stored>{{"SBER", "BUY", 10.0, 250.5, "2024-03-05T10:15:02", 0.1}}));
  // The name that is hashed uses the values after reading, not the cells: "sber" became SBER, "10"
  // became 10.0 and the date became ISO text. Changing how any of them is written would change the
  // identifiers.
  EXPECT_EQ(only("id"), uuid5_hex("TigerTrade|SBER|BUY|10.0|250.5|2024-03-05T10:15:02"));
  EXPECT_EQ(only("source"), "TigerTrade");
  // The raw row keeps the cells as they stood in the file, with the lower case symbol and the
  // decimal comma, under the file's own headers.
  EXPECT_EQ(only("raw_json"),
            R"({"Тикер": "sber", "Операция": "Покупка", "Объём": "10", "Цена": "250,5", )"
            R"("Дата": "05.03.2024 10:15:02", "Комиссия": "0,1"})");
}

// The sign of a quantity is dropped while the sign of a fee is kept: "-3" with side "short" is
// stored as SELL 3, and "-0.5" stays -0.5. A time ending in Z is moved to Moscow time, three hours
// ahead, so 10:15:02Z becomes 13:15:02. A time without a zone is taken as local, and a fraction is
// written with six digits, .5 as .500000.
TEST_F(ImportCsvTest, ReadsTheFieldsOfEachKindOfFile) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<Stored> rows;
  };
  const Case kCases[] = {
      {"Buy/Sell header; Time preferred over Date; no fee column",
       "Symbol,Buy/Sell,Qty,Price,Date,Time\n"
       "AAPL,Sell,2,190.25,2024-03-04,2024-03-05 10:15:02\n",
       {{"AAPL", "SELL", 2, 190.25, "2024-03-05T10:15:02", 0}}},
      {"Type header, negative quantity and fee, Z time in local time",
       "ticker,type,quantity,price,timestamp,commission\n"
       " si-3.24 ,short,-3,\"91 250,5\",2024-03-05T10:15:02Z,-0.5\n",
       {{"SI-3.24", "SELL", 3, 91250.5, "2024-03-05T13:15:02", -0.5}}},
      {"tabs, byte order mark, Cyrillic symbol",
       "\xEF\xBB\xBF"
       "Инструмент\tНаправление\tКоличество\tЦена\tВремя\n"
       "сбер\tлонг\t1\t250\t2024-03-05 10:15:02.5\n",
       {{"СБЕР", "BUY", 1, 250, "2024-03-05T10:15:02.500000", 0}}},
      {"quoted cells with delimiters and line breaks",
       "symbol,side,qty,price,time,note\n"
       "SBER,buy,1,\"1,5\",2024-03-05 10:15:02,\"a, \"\"b\"\"\nc\"\n",
       {{"SBER", "BUY", 1, 1.5, "2024-03-05T10:15:02", 0}}},
      {"exponent quantity, blank lines between rows",
       "symbol,side,qty,price,time\n\n\r\nBTCUSDT,buy,1e5,2.5E-3,2024-03-05 10:15:02\n\n",
       {{"BTCUSDT", "BUY", 100000, 0.0025, "2024-03-05T10:15:02", 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // stored() returns the whole table, so the rows of the case before must go first.
    db_.execute("DELETE FROM executions");
    EXPECT_EQ(import(c.text)["executions_added"], 1);
    EXPECT_EQ(stored(), c.rows);
  }
}

TEST_F(ImportCsvTest, ReimportAddsNothingAndKeepsTheTrades) {
  constexpr std::string_view kRoundTrip =
      "symbol,side,qty,price,time\n"
      "SBER,buy,10,250,2024-03-05 10:00:00\n"
      "SBER,sell,10,260,2024-03-05 11:00:00\n";
  const boost::json::object first = import(kRoundTrip);
  EXPECT_EQ(first.at("executions_added"), 2);
  EXPECT_EQ(first.at("trades"), 1);
  const boost::json::object again = import(kRoundTrip);
  EXPECT_EQ(again.at("executions_added"), 0);
  // The import reports the trade again although it added nothing, so this number is not a count of
  // new trades.
  EXPECT_EQ(again.at("trades"), 1);
  EXPECT_EQ(stored().size(), 2u);
  // Another source makes other identifiers, but the fills are the same.
  const boost::json::object other = import(kRoundTrip, "other");
  EXPECT_EQ(other.at("executions_added"), 0);
  EXPECT_EQ(other.at("duplicates"), 2);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(ImportCsvTest, RecognisesStoredFillsWhateverSourceOrDialectBroughtThem) {
  // The same two fills: commas and milliseconds, semicolons and whole seconds with Russian
  // headers, UTC times with whole seconds.
  const struct {
    std::string_view source;
    std::string_view text;
  } kRoutes[] = {
      {"TigerTrade",
       "symbol,side,qty,price,time,fee\n"
       "SBER,buy,10,250.5,2024-03-05 10:15:02.250,0.1\n"
       "SBER,sell,10,251,2024-03-05 10:16:40.900,0.1\n"},
      {"Broker",
       "symbol,side,qty,price,time,fee\n"
       "SBER,buy,10,250.5,2024-03-05 10:15:02.250,0.1\n"
       "SBER,sell,10,251,2024-03-05 10:16:40.900,0.1\n"},
      {"Broker",
       "Тикер;Операция;Объём;Цена;Дата;Комиссия\n"
       "sber;Покупка;10;250,5;05.03.2024 10:15:02;0,1\n"
       "sber;Продажа;10;251;05.03.2024 10:16:40;0,1\n"},
      {"Terminal",
       "time,symbol,side,qty,price\n"
       "2024-03-05T07:15:02Z,SBER,BUY,10,250.5\n"
       "2024-03-05T07:16:40.5Z,SBER,SELL,10,251\n"},
  };
  // The first route brings the finest times and a fee. The loop below starts with the same route
  // again and then goes on to the coarser ones.
  const boost::json::object first = import(kRoutes[0].text, kRoutes[0].source);
  EXPECT_EQ(first.at("executions_added"), 2);
  EXPECT_EQ(first.at("duplicates"), 0);
  const std::vector<Stored> rows = stored();
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.text);
    const boost::json::object again = import(route.text, route.source);
    EXPECT_EQ(again.at("executions_added"), 0);
    EXPECT_EQ(again.at("duplicates"), 2);
    EXPECT_EQ(again.at("trades"), 1);
    // The rows must be unchanged, not merely as many: a recognised fill leaves the stored
    // milliseconds and fee as they were. The last route has no fee column and is still recognised,
    // so the fee is not part of what is compared. Its 07:16:40.5Z is 10:16:40.5 in Moscow and
    // matches the stored 10:16:40.900, since both fall in the same second.
    EXPECT_EQ(stored(), rows);
  }
}

// The time counts by the whole second it falls in, not by distance. The stored fill is at
// 10:15:02.999, and one at 10:15:03 is new although only a millisecond later.
TEST_F(ImportCsvTest, AFillThatDiffersInAnyPartOfItsKeyIsNew) {
  import("symbol,side,qty,price,time\nSBER,buy,10,250.5,2024-03-05 10:15:02.999\n", "a");
  const struct {
    std::string_view name;
    std::string_view row;
  } kCases[] = {
      {"symbol", "GAZP,buy,10,250.5,2024-03-05 10:15:02"},
      {"side", "SBER,sell,10,250.5,2024-03-05 10:15:02"},
      {"quantity", "SBER,buy,11,250.5,2024-03-05 10:15:02"},
      {"price", "SBER,buy,10,250.6,2024-03-05 10:15:02"},
      {"second before", "SBER,buy,10,250.5,2024-03-05 10:15:01.999"},
      {"second after", "SBER,buy,10,250.5,2024-03-05 10:15:03"},
  };
  // Added fills stay in the journal from one case to the next, so a new case must differ from
  // those above it as well as from the first fill.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const boost::json::object result =
        import("symbol,side,qty,price,time\n" + std::string(c.row) + "\n", "b");
    EXPECT_EQ(result.at("executions_added"), 1);
    EXPECT_EQ(result.at("duplicates"), 0);
  }
  // One fill from the first import and one from each of the six cases.
  EXPECT_EQ(stored().size(), 7u);
}

// Equal fills are matched by number: with two stored, a file holding three of them gives 2
// duplicates and 1 addition, and a file holding one gives 1 duplicate and no addition.
TEST_F(ImportCsvTest, EqualFillsInOneSecondStayAsManyAsTheJournalWasGiven) {
  const std::string kRow = "SBER,buy,1,100,2024-03-05 10:15:02\n";
  const std::string kHeader = "symbol,side,qty,price,time\n";
  const boost::json::object two = import(kHeader + kRow + kRow);
  EXPECT_EQ(two.at("executions_added"), 2);
  // The first keeps the identifier a single row has; the second gets one of its own.
  const std::string name = "TigerTrade|SBER|BUY|1.0|100.0|2024-03-05T10:15:02";
  std::vector<std::string> ids;
  // Ordering by rowid gives the order of insertion, which tells the plain identifier from the
  // numbered one.
  for (const boost::json::object& row : rows("SELECT id FROM executions ORDER BY rowid")) {
    ids.emplace_back(row.at("id").as_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{uuid5_hex(name), uuid5_hex(name + "|2")}));

  struct Step {
    std::string_view name;
    std::string text;
    std::string_view source;
    std::int64_t added;
    std::int64_t duplicates;
  };
  // The steps share one journal and their order matters. The first three leave the two stored
  // fills alone; the last raises them to three, so a step added after it has to count from three.
  const Step kSteps[] = {
      {"the same file again", kHeader + kRow + kRow, "TigerTrade", 0, 2},
      {"under another label, in the other dialect",
       "Тикер;Операция;Объём;Цена;Дата\nSBER;Покупка;1;100;05.03.2024 10:15:02.5\n"
       "SBER;Покупка;1;100;05.03.2024 10:15:02\n",
       "Broker", 0, 2},
      {"one of them alone", kHeader + kRow, "Broker", 0, 1},
      {"a third one later", kHeader + kRow + kRow + kRow, "Broker", 1, 2},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    const boost::json::object result = import(step.text, step.source);
    EXPECT_EQ(result.at("executions_added"), step.added);
    EXPECT_EQ(result.at("duplicates"), step.duplicates);
  }
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(ImportCsvTest, SignalsNewExecutionsOnceAfterTheCommit) {
  int signals = 0;
  // The callback runs inside import(), while the counter it refers to is still alive. Finding both
  // rows there shows that it is called for the file as a whole and not after the first row.
  context_.imported = [&] {
    // Called after the commit: the new executions are visible to another connection.
    EXPECT_EQ(stored().size(), 2u);
    ++signals;
  };
  const std::string text =
      "symbol,side,qty,price,time\n"
      "SBER,buy,1,100,2024-03-05 10:15:02\n"
      "SBER,sell,1,101,2024-03-05 10:16:02\n";
  import(text);
  EXPECT_EQ(signals, 1);
  import(text, "other");  // nothing new
  EXPECT_EQ(signals, 1);
  // The time "soon" cannot be read, so the import is refused and the count below must not move.
  EXPECT_THROW(import("symbol,side,qty,price,time\nSBER,buy,1,100,soon\n"), Refusal);
  EXPECT_EQ(signals, 1);
}

// A result of zero and no result are kept apart: "0" and "0,00" are stored as 0.0, while an empty
// cell, "n/a", a row that ends before the column and a file without the column give NULL. Unlike a
// bad price, an unreadable result does not refuse the file. The seconds run from 01 to 09 so that
// no fill is taken for a duplicate of another and the expected list follows the order of import.
TEST_F(ImportCsvTest, KeepsTheBrokersMoneyResultOfEachFill) {
  import(
      "symbol,side,qty,price,time,Прибыль\n"
      "SBER,buy,1,100,2024-03-05 10:00:01,\"-1 234,50 ₽\"\n"
      "SBER,buy,1,100,2024-03-05 10:00:02,\n"
      "SBER,buy,1,100,2024-03-05 10:00:03,0\n"
      "SBER,buy,1,100,2024-03-05 10:00:04,\"0,00\"\n"
      "SBER,buy,1,100,2024-03-05 10:00:05,n/a\n"
      "SBER,buy,1,100,2024-03-05 10:00:06,1.5e3\n"
      "SBER,buy,1,100,2024-03-05 10:00:07\n");
  import("symbol,side,qty,price,time\nSBER,buy,1,100,2024-03-05 10:00:08\n");
  import("symbol,side,qty,price,time,Вариационная маржа\nSBER,buy,1,100,2024-03-05 10:00:09,-12\n");
  std::vector<std::string> pnl;
  for (const boost::json::object& row :
       rows("SELECT pnl_money FROM executions ORDER BY executed_at")) {
    pnl.push_back(json::write(row.at("pnl_money")));
  }
  EXPECT_EQ(pnl, (std::vector<std::string>{"-1234.5", "null", "0.0", "0.0", "null", "1500.0",
                                           "null", "null", "-12.0"}));
}

TEST_F(ImportCsvTest, KeepsTheRowAsReadInRawJson) {
  // Two columns named "note": the later one's cell is kept, under the first one's place; a cell
  // the row lacks is null; cells past the header go under "null".
  import(
      "symbol,side,qty,price,time,note,null,note\n"
      "SBER,buy,1,100,2024-03-05 10:15:02,first,n,second,extra \"1\",\n");
  // The name "null" appears twice on purpose: first for the file's own column of that name,
  // holding "n", then for the list of cells past the header. The trailing comma of the row adds an
  // empty last cell to that list. The text is compared as it stands because a parser could merge
  // the two.
  EXPECT_EQ(only("raw_json"), R"({"symbol": "SBER", "side": "buy", "qty": "1", "price": "100", )"
                              R"("time": "2024-03-05 10:15:02", "note": "second", "null": "n", )"
                              R"("null": ["extra \"1\"", ""]})");
  // The next import brings the same fill, which would otherwise be recognised as stored and leave
  // the old raw row in place.
  db_.execute("DELETE FROM executions");
  import("symbol,side,qty,price,time,note,note\nSBER,buy,1,100,2024-03-05 10:15:02,first\n");
  // The later "note" column decides even when the row ends before it: the result is null, not
  // "first".
  EXPECT_EQ(only("raw_json"), R"({"symbol": "SBER", "side": "buy", "qty": "1", "price": "100", )"
                              R"("time": "2024-03-05 10:15:02", "note": null})");
}

TEST_F(ImportCsvTest, TakesAVeryWideFileInStride) {
  // Headers are looked up by hash: a quadratic scan would not finish this in any patience.
  std::string text;
  std::string row;
  // The names grow with the number, so the header is far longer than 8192 characters and the
  // delimiter has to be guessed from a part of this one line. The row gets one comma per column,
  // which puts its 50000 empty cells under these headers and SBER under "symbol".
  for (int column = 0; column < 50000; ++column) {
    text += "c" + std::to_string(column) + ",";
    row += ",";
  }
  text += "symbol,side,qty,price,time\n" + row + "SBER,buy,1,100,2024-03-05 10:15:02\n";
  EXPECT_EQ(import(text)["executions_added"], 1);
  EXPECT_EQ(stored(), (std::vector<Stored>{{"SBER", "BUY", 1, 100, "2024-03-05T10:15:02", 0}}));
}

// The messages are compared in full, so the cases also fix the order of the checks: header,
// required columns, then for a row the time, the side and the values. A blank first line counts as
// a missing header even though read_csv skips blank lines elsewhere, while a line of spaces is a
// header with one unknown column. The row in a message is written like a Python dict: None for a
// missing cell, double quotes around text with an apostrophe, and backslashes and tabs escaped.
TEST_F(ImportCsvTest, RefusesTheWholeFileForAnyBadRow) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view message;
  };
  const Case kCases[] = {
      {"empty", "", "CSV не содержит заголовков"},
      {"blank lines only", "\n\r\n", "CSV не содержит заголовков"},
      {"a blank line before the header",
       "\nsymbol,side,qty,price,time\nSBER,buy,1,100,2024-03-05 10:15:02\n",
       "CSV не содержит заголовков"},
      {"a blank CRLF line before the header",
       "\r\nsymbol,side,qty,price,time\r\nSBER,buy,1,100,2024-03-05 10:15:02\r\n",
       "CSV не содержит заголовков"},
      {"a byte order mark and a blank line",
       "\xEF\xBB\xBF\nsymbol,side,qty,price,time\nSBER,buy,1,100,2024-03-05 10:15:02\n",
       "CSV не содержит заголовков"},
      {"a first line of spaces is the header",
       "  \nsymbol,side,qty,price,time\nSBER,buy,1,100,2024-03-05 10:15:02\n",
       "Не найдены обязательные колонки: symbol, side, qty, price, time. Доступны:   "},
      {"required columns missing", "Тикер;Операция;Цена\nSBER;buy;1\n",
       "Не найдены обязательные колонки: qty, time. Доступны: Тикер, Операция, Цена"},
      {"side word unknown",
       "symbol,side,qty,price,time\nSBER,Buy to open,1,100,2024-03-05 10:15:02\n",
       "Неизвестное направление: Buy to open"},
      {"time checked before the side", "symbol,side,qty,price,time\nSBER,Buy to open,1,100,soon\n",
       "Не удалось распознать время: soon"},
      {"a line of delimiters", "symbol,side,qty,price,time\n,,,,\n",
       "Не удалось распознать время: "},
      {"a row without the time cell", "symbol,side,qty,price,time\nSBER,buy,1,100\n",
       "Не удалось распознать время: "},
      {"unreadable price",
       "symbol,side,qty,price,time\nSBER,buy,10,\"1.234,50\",2024-03-05 10:15:02\n",
       "Некорректное исполнение: {'symbol': 'SBER', 'side': 'buy', 'qty': '10', "
       "'price': '1.234,50', 'time': '2024-03-05 10:15:02'}"},
      {"missing price, quotes and escapes in the message",
       "time,symbol,side,qty,price\n2024-03-05 10:15:02,it's,buy,1\\2\n",
       "Некорректное исполнение: {'time': '2024-03-05 10:15:02', 'symbol': \"it's\", "
       "'side': 'buy', 'qty': '1\\\\2', 'price': None}"},
      {"zero quantity, cells past the header",
       "time,symbol,side,qty,price\n2024-03-05 10:15:02,SBER,sell,0,5,x,\"a\tb\"\n",
       "Некорректное исполнение: {'time': '2024-03-05 10:15:02', 'symbol': 'SBER', "
       "'side': 'sell', 'qty': '0', 'price': '5', None: ['x', 'a\\tb']}"},
      {"hexadecimal quantity",
       "symbol,side,qty,price,time\nSBER,buy,0x10,100,2024-03-05 10:15:02\n",
       "Некорректное исполнение: {'symbol': 'SBER', 'side': 'buy', 'qty': '0x10', 'price': '100', "
       "'time': '2024-03-05 10:15:02'}"},
      {"letters between the digits of the price",
       "symbol,side,qty,price,time\nSBER,buy,1,12abc34,2024-03-05 10:15:02\n",
       "Некорректное исполнение: {'symbol': 'SBER', 'side': 'buy', 'qty': '1', "
       "'price': '12abc34', 'time': '2024-03-05 10:15:02'}"},
      {"empty symbol", "symbol,side,qty,price,time\n  ,buy,1,100,2024-03-05 10:15:02\n",
       "Некорректное исполнение: {'symbol': '  ', 'side': 'buy', 'qty': '1', 'price': '100', "
       "'time': '2024-03-05 10:15:02'}"},
      {"bad third row after good ones",
       "symbol,side,qty,price,time\n"
       "SBER,buy,1,100,2024-03-05 10:15:02\n"
       "SBER,sell,1,101,2024-03-05 10:16:02\n"
       "SBER,sell,1,101,2024-03-05 25:00:00\n",
       "Не удалось распознать время: 2024-03-05 25:00:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.text), c.message);
    // No clearing is needed between the cases because a refused file leaves nothing behind. The
    // last case shows this best: two good rows come before the bad one, and neither is stored.
    EXPECT_TRUE(stored().empty());
  }
}

}  // namespace
}  // namespace kavrel::journal
