// The coaching views built from an analysis answer, and their fallbacks when there is none.
#include "cloud/analysis.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/errors.h"

namespace kavrel::cloud {
namespace {

using boost::json::object;
using boost::json::parse;

class AnalysisViewsTest : public ::testing::Test {
 protected:
  AnalysisViewsTest() {
    records_ = {object{{"review", object{{"pattern", "пробой"}}}}, object{{"review", object()}},
                object{{"review", object{{"pattern", ""}}}}};
    for (auto& record : records_) trades_.push_back(&record);
  }

  std::vector<object> records_;
  TradeRecords trades_;
};

TEST_F(AnalysisViewsTest, FailuresGiveEachViewItsFallbackWithTheReason) {
  struct Case {
    AnalysisCall call;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{}, "Войдите в аккаунт Kavrel"},
      {[](const TradeRecords&) -> boost::json::value { throw Refusal("Лимит анализов временно исчерпан"); },
       "Лимит анализов временно исчерпан"},
      {[](const TradeRecords&) { return boost::json::value(boost::json::array{1}); },
       "the analysis answer is not a JSON object"},
  };
  for (const Case& c : cases) {
    const AnalysisViews views(c.call);
    const auto coach = views.coach_report(trades_);
    EXPECT_EQ(coach, parse(R"({"readiness": "Сервер недоступен", "insights": [{"title": "Закрытая аналитика",
        "text": ")" + c.reason + R"(", "sample": 0, "confidence": "нет данных", "kind": "warning"}],
        "coverage": 0})"));
    EXPECT_EQ(views.consilium_report(trades_), unavailable_analysis(c.reason));
    EXPECT_EQ(views.training_readiness(trades_), unavailable_analysis("").at("training"));
  }
  EXPECT_EQ(unavailable_analysis("x").at("training").at("message"), "Готовность рассчитывается закрытым сервером");
}

TEST_F(AnalysisViewsTest, AnswerBecomesInsightsModelsAndReadiness) {
  const auto answer = parse(R"({"training": {"ready": true, "score": 80},
      "agents": [{"name": "Риск", "summary": "ок", "confidence": "высокая"}, {"summary": ""}],
      "verdict": "v", "extra": 1})");
  const AnalysisViews views([&](const TradeRecords&) { return answer; });

  EXPECT_EQ(views.training_readiness(trades_), answer.at("training"));
  const auto coach = views.coach_report(trades_);
  EXPECT_EQ(coach.at("readiness"), "Закрытый сервер подключён");
  EXPECT_EQ(coach.at("coverage"), 33.3);
  EXPECT_EQ(coach.at("insights"), parse(R"([
      {"title": "Риск", "text": "ок", "sample": 3, "confidence": "высокая", "kind": "info"},
      {"title": "Агент", "text": "", "sample": 3, "confidence": "нет данных", "kind": "info"}])"));

  const auto consilium = views.consilium_report(trades_);
  EXPECT_EQ(consilium.at("extra"), 1);
  EXPECT_EQ(consilium.at("risk_profile"), parse(R"({"components": []})"));
  EXPECT_EQ(consilium.at("models").at(1), parse(R"({"name": "Агент", "role": "закрытая серверная модель",
      "text": "", "evidence": "проверенные факты торгового журнала", "confidence": "нет данных"})"));

  const AnalysisViews without_training([](const TradeRecords&) { return parse(R"({"training": {}})"); });
  EXPECT_EQ(without_training.training_readiness(trades_), unavailable_analysis("").at("training"));
}

}  // namespace
}  // namespace kavrel::cloud
