// Support tickets: a signed-in trader's message to the service's support, sent with the
// application version and, unless the trader opts out, the diagnostic report of this installation.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kavrel::cloud {

class TokenSource;

class SupportClient {
 public:
  static constexpr std::chrono::seconds kTimeout{25};

  // `base_url` without a trailing "/"; `tokens` must outlive the client; `diagnostic_report`
  // produces the report at the moment a ticket carries it.
  SupportClient(std::string base_url, const TokenSource& tokens,
                std::function<boost::json::object()> diagnostic_report);

  // POSTs `subject`, `message`, `app_version` and, when `include_diagnostics`, `diagnostics` to
  // `/v1/support/tickets` with the access token (no refresh) and answers the service's JSON.
  // Throws Refusal "Сначала войдите в аккаунт" without a token (nothing is sent), the answer's
  // `error` text or "Не удалось отправить обращение" for a status outside 200–299, "Нет связи с
  // сервером поддержки" when no answer arrives in time; what the report throws when it cannot be
  // made.
  boost::json::value cloud_support_ticket(const std::string& subject, const std::string& message,
                                          bool include_diagnostics = true) const;

 private:
  std::string base_url_;
  const TokenSource& tokens_;
  std::function<boost::json::object()> diagnostic_report_;
};

}  // namespace kavrel::cloud
