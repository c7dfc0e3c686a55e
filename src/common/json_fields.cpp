/*
 * Reads JSON fields without throwing when a key is missing or holds another type; the caller gets
 * an empty text, no number or 0.0 instead.
 */
#include "common/json_fields.h"

namespace kavrel::json {

std::string_view text_at(const boost::json::object& record, std::string_view key) {
  const boost::json::value* value = record.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  // The view points into `record`, so it must not outlive that string.
  return value->get_string();
}

std::optional<double> number_value(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(value->get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value->get_uint64());
    case boost::json::kind::double_:
      return value->get_double();
    default:
      return std::nullopt;
  }
}

double number_at(const boost::json::object& record, std::string_view key) {
  // A missing field and a stored 0 look alike here; number_value tells them apart.
  return number_value(record.if_contains(key)).value_or(0.0);
}

boost::json::value optional_text(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

}  // namespace kavrel::json
