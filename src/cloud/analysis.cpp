#include "cloud/analysis.h"

#include <cmath>
#include <exception>
#include <string>

#include "common/errors.h"

namespace kavrel::cloud {
namespace {

// JavaScript-like truth of a JSON value, as "present and not empty" means for an answer field.
bool truthy(const boost::json::value* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case boost::json::kind::null: return false;
    case boost::json::kind::bool_: return value->get_bool();
    case boost::json::kind::int64: return value->get_int64() != 0;
    case boost::json::kind::uint64: return value->get_uint64() != 0;
    case boost::json::kind::double_: return value->get_double() != 0;
    case boost::json::kind::string: return !value->get_string().empty();
    case boost::json::kind::array: return !value->get_array().empty();
    case boost::json::kind::object: return !value->get_object().empty();
  }
  return false;
}

std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

// The agent's `key` when it is a non-empty value, else `fallback`.
boost::json::value agent_field(const boost::json::value& agent, std::string_view key,
                               std::string_view fallback) {
  if (agent.is_object()) {
    const auto* value = agent.get_object().if_contains(key);
    if (truthy(value)) return *value;
  }
  return boost::json::string(fallback);
}

boost::json::array agents_of(const boost::json::object& answer) {
  const auto* agents = answer.if_contains("agents");
  if (agents != nullptr && agents->is_array()) return agents->get_array();
  return {};
}

bool has_pattern(const boost::json::object& trade) {
  const auto* review = trade.if_contains("review");
  if (review == nullptr || !review->is_object()) return false;
  return truthy(review->get_object().if_contains("pattern"));
}

}  // namespace

boost::json::object unavailable_analysis(std::string_view error) {
  return {
      {"mode", "server_blackbox_unavailable"},
      {"models", boost::json::array()},
      {"agents", boost::json::array()},
      {"verdict", error},
      {"risk_profile",
       {
           {"role", "Ожидание сервера"},
           {"score", nullptr},
           {"confidence", "нет данных"},
           {"sample", 0},
           {"components", boost::json::array()},
           {"interpretation",
            "Локальная запись продолжает работать; закрытые расчёты выполняются только на сервере."},
           {"recommendations", boost::json::array()},
       }},
      {"training",
       {
           {"ready", false},
           {"score", 0},
           {"checks", boost::json::array()},
           {"message", "Готовность рассчитывается закрытым сервером"},
       }},
      {"disclaimer", "Проприетарные модели отсутствуют в клиентском EXE."},
  };
}

AnalysisViews::AnalysisViews(AnalysisCall call) : call_(std::move(call)) {}

boost::json::object AnalysisViews::analysis(const TradeRecords& trades) const {
  if (!call_) throw Refusal(std::string(kSignInFirst));
  boost::json::value answer = call_(trades);
  if (!answer.is_object()) throw FormatError("the analysis answer is not a JSON object");
  return std::move(answer.get_object());
}

boost::json::value AnalysisViews::training_readiness(const TradeRecords& trades) const {
  try {
    const boost::json::object answer = analysis(trades);
    if (const auto* training = answer.if_contains("training"); truthy(training)) return *training;
  } catch (...) {
  }
  return unavailable_analysis("").at("training");
}

boost::json::object AnalysisViews::coach_report(const TradeRecords& trades) const {
  try {
    const boost::json::object answer = analysis(trades);
    boost::json::array insights;
    for (const auto& agent : agents_of(answer)) {
      insights.push_back(boost::json::object{
          {"title", agent_field(agent, "name", "Агент")},
          {"text", agent_field(agent, "summary", "")},
          {"sample", static_cast<std::int64_t>(trades.size())},
          {"confidence", agent_field(agent, "confidence", "нет данных")},
          {"kind", "info"},
      });
    }
    std::size_t patterns = 0;
    for (const auto* trade : trades) patterns += has_pattern(*trade) ? 1 : 0;
    const double share = static_cast<double>(patterns) /
                         static_cast<double>(std::max<std::size_t>(trades.size(), 1)) * 100.0;
    return {
        {"readiness", "Закрытый сервер подключён"},
        {"insights", std::move(insights)},
        {"coverage", std::round(share * 10.0) / 10.0},
    };
  } catch (...) {
    return {
        {"readiness", "Сервер недоступен"},
        {"insights", boost::json::array{boost::json::object{
                         {"title", "Закрытая аналитика"},
                         {"text", error_text(std::current_exception())},
                         {"sample", 0},
                         {"confidence", "нет данных"},
                         {"kind", "warning"},
                     }}},
        {"coverage", 0},
    };
  }
}

boost::json::object AnalysisViews::consilium_report(const TradeRecords& trades) const {
  try {
    boost::json::object answer = analysis(trades);
    boost::json::array models;
    for (const auto& agent : agents_of(answer)) {
      models.push_back(boost::json::object{
          {"name", agent_field(agent, "name", "Агент")},
          {"role", "закрытая серверная модель"},
          {"text", agent_field(agent, "summary", "")},
          {"evidence", "проверенные факты торгового журнала"},
          {"confidence", agent_field(agent, "confidence", "нет данных")},
      });
    }
    answer["models"] = std::move(models);
    boost::json::value& risk = answer["risk_profile"];
    if (!risk.is_object()) risk = boost::json::object();
    boost::json::value& components = risk.get_object()["components"];
    if (!components.is_array()) components = boost::json::array();
    return answer;
  } catch (...) {
    return unavailable_analysis(error_text(std::current_exception()));
  }
}

}  // namespace kavrel::cloud
