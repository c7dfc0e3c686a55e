// CSV import: fills exported by any terminal or broker, found by column aliases in English and
// Russian, stored as executions, then the trades are rebuilt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "journal/context.h"

namespace kavrel::journal {

// One parsed CSV file: the rows as cell texts, in file order, blank lines left out.
struct CsvTable {
  std::vector<std::vector<std::string>> rows;
};

// Reads CSV text: the delimiter (comma, semicolon or tab) and quote character detected from the
// first 8192 characters; quoted fields may hold delimiters, line breaks and doubled quotes.
CsvTable read_csv(std::string_view text);

// Field key → header text for the fields whose aliases occur among the headers.
boost::json::object detect_columns(const std::vector<std::string>& headers);

// Imports the whole file or nothing, then rebuilds the trades. A fill the journal holds already
// (by its identifier, or as KnownFills recognises it) is not stored again. Returns
// `executions_added`, `trades`, `columns` and `duplicates` (the fills recognised as stored
// already), and calls context.imported() after it committed new executions. The broker's money
// result of a fill, when the file has such a column, is kept as `pnl_money`. Throws the Refusals
// "CSV не содержит заголовков" (also when the first line is blank), "Не найдены
// обязательные колонки: …", "Не удалось распознать время: …", "Неизвестное направление: …",
// "Некорректное исполнение: …", and DatabaseError. Safe on any thread; opens its own connection.
boost::json::object import_csv(const JournalContext& context, std::string_view text,
                               std::string_view source);

}  // namespace kavrel::journal
