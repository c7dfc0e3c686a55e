// The coaching views of the state answer (training readiness, coach, consilium), built from the
// analysis service's answer or, whenever the service cannot be used, from its fixed fallbacks.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kavrel::cloud {

inline constexpr std::string_view kSignInFirst = "Войдите в аккаунт Kavrel";

using TradeRecords = std::vector<boost::json::object*>;

// Asks the analysis service about the trades and returns its answer; throws any error (a Refusal
// carries the text the trader sees).
using AnalysisCall = std::function<boost::json::value(const TradeRecords& trades)>;

// The shape used in place of an answer: `mode`, `models`, `agents`, `verdict` = the error's text,
// `risk_profile`, `training`, `disclaimer`.
boost::json::object unavailable_analysis(std::string_view error);

// The three producers of the state answer. Each turns every failure of the call (an error, an
// answer that is not a JSON object) into its own fallback, so that the state always answers.
class AnalysisViews {
 public:
  // Without a call every analysis fails with "Войдите в аккаунт Kavrel".
  explicit AnalysisViews(AnalysisCall call = {});

  // The answer's `training` when present and not empty, else the fallback's `training`.
  boost::json::value training_readiness(const TradeRecords& trades) const;
  // `readiness`, `insights` (one per agent), `coverage`.
  boost::json::object coach_report(const TradeRecords& trades) const;
  // The answer with `models` (one per agent) and a `risk_profile` holding `components`.
  boost::json::object consilium_report(const TradeRecords& trades) const;

 private:
  // The answer as an object; throws for anything else.
  boost::json::object analysis(const TradeRecords& trades) const;

  AnalysisCall call_;
};

}  // namespace kavrel::cloud
