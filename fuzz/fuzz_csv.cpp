// Fuzz target for CSV import: any bytes go through the CSV reader and column detection, and then
// the whole import into an in-memory journal. Besides crashes and undefined behaviour it checks
// what must hold for any input: no row is without cells, detected columns name real headers, and
// the import either refuses or stores every data row, equal ones too, and counts none as stored
// already.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "journal/csv_import.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrel::journal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const CsvTable table = read_csv(text);
  for (const auto& row : table.rows) check(!row.empty());
  if (table.rows.empty()) return 0;
  const auto& headers = table.rows.front();
  for (const auto& [field, header] : detect_columns(headers)) {
    bool found = false;
    for (const std::string& candidate : headers) found = found || candidate == header.as_string();
    check(found);
  }
  // The journal lives in memory: SQLite opens ":memory:" as a fresh database every time.
  const JournalContext context{":memory:"};
  try {
    const boost::json::object result = import_csv(context, text, "fuzz");
    // A fresh journal holds none of the fills, and equal rows are as many fills as there are.
    const std::int64_t added = result.at("executions_added").as_int64();
    check(static_cast<std::size_t>(added) == table.rows.size() - 1);
    check(result.at("duplicates").as_int64() == 0);
  } catch (const kavrel::Refusal&) {
  }
  return 0;
}
