// Lenient readers of outside data (CSV cells, log fields, request headers): header and word
// normalisation, numbers with decimal commas and thousands spaces, date-times in the common forms,
// and side words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace kavrel::journal {

// Trimmed, lower-cased, keeping only a-z, а-я (ё is outside and dropped) and 0-9:
// "Buy/Sell" → "buysell", "fill_price" → "fillprice", "Объём" → "объм".
std::string norm(std::string_view value);

// The number a text holds, leniently, or nothing when it holds none. Spaces, no-break spaces,
// currency signs and other marks are dropped wherever they stand, commas are points, and words
// before and after the number are left out ("$12.5", "12,5 ₽", "100 USDT", "1 234,50"). What is
// read is an optional sign, digits with at most one point and an optional decimal exponent right
// after them ("1e5", "-2.5E+3"). Nothing for a text with a letter between digits ("0x10",
// "12abc34"), an "e" alone against the digits ("1e", "e5"), a second point ("1,234.56"), a sign
// inside, or a value beyond the range of a double. Zero reads as 0.
std::optional<double> read_number(std::string_view value);

// As read_number, but empty text, zero and anything unreadable give `fallback`.
double number(std::string_view value, double fallback = 0.0);
// The same for a JSON value: null gives `fallback`, a number is read from its shortest decimal
// text (1e-05 gives 0.00001), anything else by its text.
double number(const boost::json::value& value, double fallback = 0.0);

// A date-time as local ISO text, followed by the zone offset (+HH:MM or -HH:MM) when the input
// carried one. Reads ISO 8601 (calendar or week dates, basic or extended, times with or without
// colons, fractions after "." or ",", "Z" and offsets) and DD.MM.YYYY HH:MM:SS[.f],
// YYYY-MM-DD HH:MM:SS[.f]. Throws Refusal "Не удалось распознать время: " + value.
std::string timestamp(std::string_view value);

// As timestamp(), but a time with a zone offset is converted to the journal's local wall clock
// and written without an offset, so that it compares with every other stored time.
std::string local_timestamp(std::string_view value);

// +1 for the buy words, -1 for the sell words (compared after norm). Throws Refusal
// "Неизвестное направление: " + value.
int signed_side(std::string_view value);

}  // namespace kavrel::journal
