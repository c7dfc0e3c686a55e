/*
 * Turns a support message into one POST and translates the failures of that call into texts for
 * the trader. The token is asked for first, so a missing sign-in ends the call before the
 * diagnostic report is built. Failures other than the two caught kinds, such as the FormatError
 * for a 2xx body that is not JSON, pass through unchanged.
 */
#include "cloud/support.h"

#include <optional>

#include "app/paths.h"
#include "cloud/account.h"
#include "cloud/client.h"
#include "common/errors.h"

namespace kavrel::cloud {

SupportClient::SupportClient(std::string base_url, const TokenSource& tokens,
                             std::function<boost::json::object()> diagnostic_report)
    : base_url_(std::move(base_url)),
      tokens_(tokens),
      diagnostic_report_(std::move(diagnostic_report)) {}

boost::json::value SupportClient::cloud_support_ticket(const std::string& subject,
                                                       const std::string& message,
                                                       bool include_diagnostics) const {
  std::optional<std::string> token = tokens_.access_token();
  if (!token) throw Refusal("Сначала войдите в аккаунт");

  boost::json::object payload{
      {"subject", subject},
      {"message", message},
      {"app_version", app::kAppVersion},
  };
  if (include_diagnostics) payload["diagnostics"] = diagnostic_report_();

  CloudCall call;
  call.base_url = base_url_;
  call.endpoint = "/v1/support/tickets";
  // CloudCall keeps only a pointer, so `payload` has to stay alive until cloud_http returns.
  call.payload = &payload;
  call.token = std::move(token);
  call.timeout = kTimeout;
  try {
    return cloud_http(call);
  } catch (const CloudStatusError& error) {
    // An expired token is not refreshed here: the service's own text tells the trader.
    throw Refusal(error.error_text().value_or("Не удалось отправить обращение"));
  } catch (const CloudConnectionError&) {
    throw Refusal("Нет связи с сервером поддержки");
  }
}

}  // namespace kavrel::cloud
