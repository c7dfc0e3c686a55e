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

// The number a text holds, leniently: spaces and no-break spaces removed, commas become points,
// every character but digits, ".", "-" and "+" dropped, then an optional sign, digits and at most
// one point. Empty text, zero and anything unreadable give `fallback`.
double number(std::string_view value, double fallback = 0.0);
// The same for a JSON value: null gives `fallback`, a number is first written in its shortest
// decimal form (so 1e-05 gives `fallback`), anything else by its text.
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
