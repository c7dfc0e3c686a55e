// Covered: the coaching views over a scripted call (fallbacks, answer shapes); the client against a
// local TLS service: the payload on the wire and its headers, the refusal texts as the views show
// them, the refresh on 401, the one-minute cache; the state's analysis fetched in the background
// (a silent service, one fetch at a time, an old answer or a failure shown until the new one,
// sign-in or sign-out dropping what was kept); training with its `model_runs` row and failures;
// the training route over a real journal.
#include "cloud/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "../api/fake_exchange.h"
#include "../support/eventually.h"
#include "../support/temp_folder.h"
#include "api/cloud_routes.h"
#include "app/error_log.h"
#include "common/errors.h"
#include "fake_tokens.h"
#include "journal/database.h"
#include "local_servers.h"

namespace kavrel::cloud {
namespace {

using boost::json::object;
using boost::json::parse;
using kavrel::testing::HttpAnswer;
using kavrel::testing::HttpRequestSeen;
using kavrel::testing::LocalHttpServer;
using kavrel::testing::Transport;
using testing::FakeTokens;

// The three records stand for the ways a review can hold a pattern: filled, missing, and present
// but empty. Only the first counts as covered, which is where the 33.3 in the answer test comes
// from.
class AnalysisViewsTest : public ::testing::Test {
 protected:
  AnalysisViewsTest() {
    records_ = {object{{"review", object{{"pattern", "пробой"}}}}, object{{"review", object()}},
                object{{"review", object{{"pattern", ""}}}}};
    // The trade list holds pointers into records_, so it is filled only once that vector is
    // complete. Adding a record later could move the objects and leave the pointers dangling.
    for (auto& record : records_) trades_.push_back(&record);
  }

  std::vector<object> records_;
  TradeRecords trades_;
};

// Three ways to have no analysis: an empty call, a call that throws a refusal, and a call whose
// answer has the wrong shape. The views let none of these out as an exception; they turn the
// reason into text instead.
TEST_F(AnalysisViewsTest, FailuresGiveEachViewItsFallbackWithTheReason) {
  struct Case {
    AnalysisCall call;
    std::string reason;
  };
  // A default-constructed call holds no function, and the views must read that as nobody being
  // signed in. The array case passes through the call without an error and is rejected only by the
  // check on the answer's shape.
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
    // Coverage is 0 here although one of the three trades has a pattern: on failure the coach
    // report is a fixed fallback with only the reason filled in, and the trades are not counted.
    EXPECT_EQ(coach, parse(R"({"readiness": "Сервер недоступен", "insights": [{"title": "Закрытая аналитика",
        "text": ")" + c.reason + R"(", "sample": 0, "confidence": "нет данных", "kind": "warning"}],
        "coverage": 0})"));
    EXPECT_EQ(views.consilium_report(trades_), unavailable_analysis(c.reason));
    // Compared with the fallback for an empty reason, which shows that the reason never reaches
    // the training view. The coach and consilium reports carry it.
    EXPECT_EQ(views.training_readiness(trades_), unavailable_analysis("").at("training"));
  }
  EXPECT_EQ(unavailable_analysis("x").at("training").at("message"), "Готовность рассчитывается закрытым сервером");
}

TEST_F(AnalysisViewsTest, AnswerBecomesInsightsModelsAndReadiness) {
  // The second agent has neither name nor confidence, and its summary is empty, so one answer
  // checks both the copied values and the defaults. The key "extra" is there to see what happens
  // to fields the views do not know.
  const auto answer = parse(R"({"training": {"ready": true, "score": 80},
      "agents": [{"name": "Риск", "summary": "ок", "confidence": "высокая"}, {"summary": ""}],
      "verdict": "v", "extra": 1})");
  const AnalysisViews views([&](const TradeRecords&) { return answer; });

  EXPECT_EQ(views.training_readiness(trades_), answer.at("training"));
  const auto coach = views.coach_report(trades_);
  EXPECT_EQ(coach.at("readiness"), "Закрытый сервер подключён");
  // One trade of three has a non-empty pattern: 100 * 1 / 3, rounded to one decimal place, gives
  // 33.3.
  EXPECT_EQ(coach.at("coverage"), 33.3);
  // Agents become insights in the order of the answer. The sample is the number of trades handed
  // to the view, 3 here, not something the service reports.
  EXPECT_EQ(coach.at("insights"), parse(R"([
      {"title": "Риск", "text": "ок", "sample": 3, "confidence": "высокая", "kind": "info"},
      {"title": "Агент", "text": "", "sample": 3, "confidence": "нет данных", "kind": "info"}])"));

  const auto consilium = views.consilium_report(trades_);
  // The consilium report keeps the service's own fields, unknown ones included, and adds what the
  // page needs: an empty risk profile when the answer has none, and a model entry built from each
  // agent.
  EXPECT_EQ(consilium.at("extra"), 1);
  EXPECT_EQ(consilium.at("risk_profile"), parse(R"({"components": []})"));
  EXPECT_EQ(consilium.at("models").at(1), parse(R"({"name": "Агент", "role": "закрытая серверная модель",
      "text": "", "evidence": "проверенные факты торгового журнала", "confidence": "нет данных"})"));

  // An empty training object is treated like a missing one. Passed on as it is, it would leave the
  // page without the ready, score, checks and message fields.
  const AnalysisViews without_training([](const TradeRecords&) { return parse(R"({"training": {}})"); });
  EXPECT_EQ(without_training.training_readiness(trades_), unavailable_analysis("").at("training"));
}

HttpAnswer json_answer(std::string body, int status = 200) {
  return HttpAnswer{status, std::move(body)};
}

// An upper bound, not a delay: the wait ends as soon as the fetch does, so tests with a quick
// local service do not take ten seconds.
constexpr AnalysisTimings kPatientViews{.state_wait = std::chrono::seconds(10)};

const std::string kUnavailableTraining =
    R"({"ready": false, "score": 0, "checks": [], "message": "Готовность рассчитывается закрытым сервером"})";

// A local analysis service, a signed-in account and a client on a clock the test moves.
class AnalysisService : public ::testing::Test {
 protected:
  // The first record fills every field, including those that must stay on this machine; the second
  // has no review, layers or exit. Together they show both what is left out and what is sent as
  // null. With one pattern in two trades, coverage is 50.0.
  AnalysisService() {
    records_ = {
        parse(R"({"id": "t1", "symbol": "SBER", "qty": 10, "entry_at": "2024-03-01T10:00:00",
            "exit_at": "2024-03-01T10:05:00", "direction": "LONG", "entry_price": 100.5, "exit_price": 101,
            "gross_pnl": 5, "fee": 0.5, "net_pnl": 4.5, "rapid_after_loss": true, "venue": "MOEX",
            "currency": "RUB", "session": "Утро", "video_id": "v1",
            "review": {"trade_id": "t1", "pattern": "пробой", "setup_quality": 4, "execution_quality": 3,
                       "emotion": "страх", "mistake": "ранний вход", "notes": "секрет", "tags": "a,b"},
            "layers": {"market_data_available": true, "entry_mid_bps": 1.5, "pre_volatility_bps": 2,
                       "pre_return_bps": -1, "pre_spread_bps": 0.5, "pre_delta": 3, "prior_day_pnl": -10,
                       "post_return_bps": 7, "book_imbalance": 0.1}})")
            .as_object(),
        parse(R"({"id": "t2", "symbol": "BTCUSDT", "entry_at": "2024-03-02T11:00:00"})")
            .as_object(),
    };
    for (auto& record : records_) trades_.push_back(&record);
  }

  // Body and status are captured by value because the handler runs long after this call has
  // returned. Only later requests are affected, and the server's list of requests seen goes on
  // growing, so tests that change the answer midway count from the start.
  void answer_with(std::string body, int status = 200) {
    server_.set_handler(
        [body, status](const HttpRequestSeen&) { return json_answer(body, status); });
  }

  // The order of these members matters. The client is built from the server's address and the
  // tokens, and its clock reads now_, so they stand above it; destruction runs the other way and
  // ends the client first.
  kavrel::testing::TrustTestAuthority trust_;
  LocalHttpServer server_{Transport::tls, [](const HttpRequestSeen&) { return json_answer("{}"); }};
  FakeTokens tokens_{"tok"};
  // Given in local time, since the journal stores local time: a training run made at this moment
  // has created_at "2024-03-05T12:30:00".
  Clock::time_point now_ = from_local(LocalTime{2024, 3, 5, 12, 30, 0});
  // The views wait for a fetch they have nothing else for until it ends: what they show does not
  // depend on the speed of the build.
  AnalysisClient client_{server_.url(), tokens_, [this] { return now_; }, kPatientViews};
  std::vector<object> records_;
  TradeRecords trades_;
};

// The body is compared as text, not as parsed JSON, so key order and number format are fixed too.
// It also shows that currency, session, post_return_bps and book_imbalance are left out, beside
// the fields named below.
TEST_F(AnalysisService, SendsOnlyTheReducedTradesWithTheAccountsToken) {
  answer_with(R"({"verdict": "ok"})");
  EXPECT_EQ(client_.blackbox_request("/v1/analyze", trades_), parse(R"({"verdict": "ok"})"));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequestSeen& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/analyze");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "KavrelStudio/3.2.8");
  // No id, symbol, quantity, notes, emotion, mistake, tags or recording; a record without review
  // or market context still sends both objects, full of nulls.
  EXPECT_EQ(
      sent.body,
      R"({"schema_version":1,"trades":[{"entry_at":"2024-03-01T10:00:00","exit_at":"2024-03-01T10:05:00",)"
      R"("direction":"LONG","entry_price":100.5,"exit_price":101,"net_pnl":4.5,"gross_pnl":5,"fee":0.5,)"
      R"("rapid_after_loss":true,"venue":"MOEX","review":{"pattern":"пробой","setup_quality":4,)"
      R"("execution_quality":3},"layers":{"market_data_available":true,"entry_mid_bps":1.5,)"
      R"("pre_volatility_bps":2,"pre_return_bps":-1,"pre_spread_bps":0.5,"pre_delta":3,"prior_day_pnl":-10}},)"
      R"({"entry_at":"2024-03-02T11:00:00","exit_at":null,"direction":null,"entry_price":null,)"
      R"("exit_price":null,"net_pnl":null,"gross_pnl":null,"fee":null,"rapid_after_loss":null,"venue":null,)"
      R"("review":{"pattern":null,"setup_quality":null,"execution_quality":null},)"
      R"("layers":{"market_data_available":null,"entry_mid_bps":null,"pre_volatility_bps":null,)"
      R"("pre_return_bps":null,"pre_spread_bps":null,"pre_delta":null,"prior_day_pnl":null}}]})");
}

// Each case asks for the state twice with one client. A failure is shown but does not count as an
// answer, so the second state must send its own request instead of relying on the first.
TEST_F(AnalysisService, ViewsShowWhyTheServiceCannotBeUsedAndTheNextStateTriesAgain) {
  struct Case {
    std::string_view name;
    std::optional<std::string> token;
    int status;  // 0: nothing listens at the address
    std::string text;
    std::size_t requests;  // per attempt
    int refreshes;         // per attempt
  };
  // Only 401 leads to a token refresh. With no further token to give, the refresh fails and the
  // request is not repeated: one request and one refresh per attempt. A 403 ends in the same text
  // without a refresh, and a signed-out account stops before any request.
  const Case cases[] = {
      {"signed out", std::nullopt, 200, "Войдите в аккаунт Kavrel", 0, 0},
      {"refused refresh", "tok", 401, "Сессия истекла. Войдите в аккаунт снова", 1, 1},
      {"forbidden", "tok", 403, "Сессия истекла. Войдите в аккаунт снова", 1, 0},
      {"rate limit", "tok", 429, "Лимит анализов временно исчерпан", 1, 0},
      {"server error", "tok", 502, "Аналитический сервер временно недоступен", 1, 0},
      {"unreachable", "tok", 0, "Нет связи с закрытым аналитическим сервером", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body claims that training is ready whatever the status. Should a view read the body of
    // an error answer, the comparison with the unavailable training below would fail.
    LocalHttpServer service(Transport::tls, [&](const HttpRequestSeen&) {
      return json_answer(R"({"error": "x", "training": {"ready": true}})", c.status);
    });
    FakeTokens tokens(c.token);
    // In the unreachable case the client is pointed away from the running service, whose request
    // count must then stay at 0. A new client for each case keeps one case's failure from being
    // shown in the next.
    AnalysisClient client(
        c.status == 0 ? kavrel::testing::unreachable_url("https") : service.url(), tokens,
        [] { return Clock::now(); }, kPatientViews);
    const AnalysisViews views(client.call());

    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(attempt);
      // One call builds all three views from a single analysis. The counts below rely on that: a
      // refused attempt adds one request, not three.
      const AnalysisReports reports = views.reports(trades_);
      EXPECT_EQ(reports.training, parse(kUnavailableTraining));
      EXPECT_EQ(reports.coach, parse(R"({"readiness": "Сервер недоступен", "insights": [
          {"title": "Закрытая аналитика", "text": ")" +
                                     c.text + R"(", "sample": 0,
           "confidence": "нет данных", "kind": "warning"}], "coverage": 0})"));
      EXPECT_EQ(reports.consilium.at("mode"), "server_blackbox_unavailable");
      EXPECT_EQ(reports.consilium.at("verdict").as_string(), c.text);
      // The first state waited for its fetch; the second shows that failure and asks again.
      EXPECT_TRUE(kavrel::testing::eventually([&] {
        // Polled because the second state may return while its own fetch is still running. For the
        // 401 case the counts must reach 1 request and 1 refresh after the first attempt, then 2
        // and 2 after the second.
        return service.requests().size() == c.requests * attempt &&
               tokens.refreshes() == c.refreshes * attempt;
      })) << service.requests().size()
          << " requests, " << tokens.refreshes() << " refreshes";
    }
  }
}

TEST_F(AnalysisService, AnswerWithoutTrainingOrAgentNamesFillsTheGaps) {
  answer_with(
      R"({"agents": [{"summary": "держать стоп"}, {"name": "Риск", "confidence": "высокая"}],
                  "verdict": "v"})");
  const AnalysisViews views(client_.call());

  EXPECT_EQ(views.training_readiness(trades_), parse(kUnavailableTraining));
  // The first agent lacks a name and the second a summary, and each gap is filled separately. One
  // of the two trades has a pattern, hence 50.0, and both count towards the sample.
  EXPECT_EQ(views.coach_report(trades_),
            parse(R"({"readiness": "Закрытый сервер подключён", "insights": [
      {"title": "Агент", "text": "держать стоп", "sample": 2, "confidence": "нет данных", "kind": "info"},
      {"title": "Риск", "text": "", "sample": 2, "confidence": "высокая", "kind": "info"}], "coverage": 50.0})"));
  const object consilium = views.consilium_report(trades_);
  EXPECT_EQ(consilium.at("verdict"), "v");
  EXPECT_EQ(consilium.at("models").at(0).at("name"), "Агент");
  EXPECT_EQ(consilium.at("risk_profile"), parse(R"({"components": []})"));
  // The three views asked once: the later two were served from the cache.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AnalysisService, ExpiredTokenIsRefreshedAndTheRequestRepeated) {
  // The answer depends on the token sent, so success proves that the repeated request carried the
  // refreshed token and not the old one.
  server_.set_handler([](const HttpRequestSeen& request) {
    return request.header("Authorization") == "Bearer new" ? json_answer(R"({"verdict": "ok"})")
                                                               : json_answer("{}", 401);
  });
  FakeTokens tokens("old", {"new"});
  AnalysisClient client(server_.url(), tokens);
  EXPECT_EQ(client.blackbox_request("/v1/analyze", trades_), parse(R"({"verdict": "ok"})"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer new");
  // The repeat must carry the same payload; only the authorization changes.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(tokens.refreshes(), 1);

  // A service that refuses every fresh token does not keep the request in a loop.
  answer_with("{}", 401);
  // Six fresh tokens are on offer, more than the client may use. What ends the exchange is
  // therefore the client's own limit and not a lack of tokens.
  FakeTokens endless("a", {"b", "c", "d", "e", "f", "g"});
  AnalysisClient stubborn(server_.url(), endless);
  try {
    stubborn.blackbox_request("/v1/analyze", trades_);
    ADD_FAILURE() << "no refusal";
  } catch (const Refusal& refusal) {
    EXPECT_STREQ(refusal.what(), "Сессия истекла. Войдите в аккаунт снова");
  }
  // Both clients used the same server. The first made 2 requests; the second made 4, its first
  // attempt and three repeats, before giving up.
  EXPECT_EQ(server_.requests().size(), 2u + 4u);
}

TEST_F(AnalysisService, NoAnswerInTimeIsNoConnection) {
  server_.set_handler([](const HttpRequestSeen&) {
    HttpAnswer late = json_answer("{}");
    // Far beyond the 300 ms limit passed below, so a slow machine cannot make the answer arrive in
    // time. A timeout must read the same to the user as an unreachable service.
    late.delay = std::chrono::seconds(5);
    return late;
  });
  try {
    client_.blackbox_request("/v1/analyze", trades_, std::chrono::milliseconds(300));
    ADD_FAILURE() << "no refusal";
  } catch (const Refusal& refusal) {
    EXPECT_STREQ(refusal.what(), "Нет связи с закрытым аналитическим сервером");
  }
}

TEST_F(AnalysisService, OneRequestPerMinuteForTheSameTradeList) {
  answer_with(R"({"verdict": "ok"})");
  // Counts every request the server has seen in this test, so the expected numbers below add up
  // and do not start again after the cache is cleared.
  const auto analyses = [&] { return server_.requests().size(); };
  EXPECT_EQ(client_.cloud_analysis(trades_), parse(R"({"verdict": "ok"})"));
  now_ += std::chrono::seconds(59);
  client_.cloud_analysis(trades_);
  EXPECT_EQ(analyses(), 1u);

  // A new review pattern changes the signature; the answer is stored anew at this moment.
  records_[1]["review"] = object{{"pattern", "откат"}};
  // trades_ points at the records, so the client sees the edited review without a new list. The
  // first answer is only 59 seconds old here and would still be valid; the changed signature alone
  // causes request 2.
  client_.cloud_analysis(trades_);
  EXPECT_EQ(analyses(), 2u);
  now_ += std::chrono::seconds(59);
  // This is 118 seconds after the first answer but 59 after the second, and there is no new
  // request: the minute runs from the latest stored answer.
  client_.cloud_analysis(trades_);
  EXPECT_EQ(analyses(), 2u);
  now_ += std::chrono::seconds(1);
  // The second answer is now exactly 60 seconds old and no longer served. An answer is valid for
  // less than a minute, not up to and including it.
  client_.cloud_analysis(trades_);
  EXPECT_EQ(analyses(), 3u);

  client_.clear_cache();
  client_.cloud_analysis(trades_);
  EXPECT_EQ(analyses(), 4u);

  // Neither a failure nor an empty answer is kept.
  client_.clear_cache();
  answer_with("{}", 500);
  // With the cache cleared there is nothing to fall back on, and a direct call passes the refusal
  // to its caller instead of turning it into a report as the views do.
  EXPECT_THROW(client_.cloud_analysis(trades_), Refusal);
  answer_with("{}");
  client_.cloud_analysis(trades_);
  client_.cloud_analysis(trades_);
  // Four requests before, then one for the failure and one for each of the two empty answers. Had
  // the first empty answer been cached, the count would be 6.
  EXPECT_EQ(analyses(), 7u);
}

// ---------------------------------------------------------------------------------------------
// The state's analysis, fetched in the background

// The service's answer names the number of trades it was sent and its own count of analyses.
HttpAnswer counting_answer(const HttpRequestSeen& request, int call,
                           std::chrono::milliseconds delay = {}) {
  const auto sent = parse(request.body).at("trades").as_array().size();
  // The list size goes into the agent's name and the call number into its summary, so one insight
  // tells both which list was sent and which fetch answered. Two trades on the first call are
  // shown as "сделок 2: ответ 1".
  HttpAnswer answer = json_answer(boost::json::serialize(object{
      {"agents", boost::json::array{object{{"name", "сделок " + std::to_string(sent)},
                                           {"summary", "ответ " + std::to_string(call)}}}}}));
  answer.delay = delay;
  return answer;
}

// Reduces a report to its first insight, so that answers, failures and the pending state can be
// compared as one string. It needs at least one insight, which the fallback reports have as well.
std::string shown(const AnalysisReports& reports) {
  const auto& insight = reports.coach.at("insights").at(0);
  return std::string(insight.at("title").as_string()) + ": " +
         std::string(insight.at("text").as_string());
}

constexpr std::string_view kPendingInsight =
    "Закрытая аналитика: Закрытый аналитический сервер ещё не ответил";

TEST_F(AnalysisService, ASilentServiceDoesNotHoldTheStateAndALaterStateShowsItsAnswer) {
  // Atomic because the server runs the handler on another thread while the test reads the count.
  std::atomic<int> calls{0};
  server_.set_handler([&](const HttpRequestSeen& request) {
    return counting_answer(request, ++calls, std::chrono::milliseconds(1500));
  });
  // The state waits 100 ms and the answer takes 1500 ms, so the first state must come back without
  // it. The real clock is used because the test waits in real time.
  AnalysisClient client(server_.url(), tokens_, [] { return Clock::now(); },
                        {.state_wait = std::chrono::milliseconds(100)});
  const AnalysisViews views(client.call());

  const auto asked = std::chrono::steady_clock::now();
  const AnalysisReports first = views.reports(trades_);
  // The bound lies between the two times: well above the 100 ms wait, to allow for a slow machine,
  // yet below the 1500 ms that waiting for the answer would take.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
  EXPECT_EQ(shown(first), kPendingInsight);
  EXPECT_EQ(first.coach.at("readiness"), "Сервер недоступен");
  EXPECT_EQ(first.consilium, unavailable_analysis(kAnalysisPending));
  EXPECT_EQ(first.training, parse(kUnavailableTraining));
  // A second state for the same list joins the fetch already under way and starts no other; the
  // count at the end confirms it.
  EXPECT_EQ(shown(views.reports(trades_)), kPendingInsight);

  EXPECT_TRUE(kavrel::testing::eventually(
      [&] { return shown(views.reports(trades_)) == "сделок 2: ответ 1"; }));
  EXPECT_EQ(views.reports(trades_).coach.at("readiness"), "Закрытый сервер подключён");
  // However many states asked meanwhile, one request was made.
  EXPECT_EQ(calls, 1);
}

TEST_F(AnalysisService, OneFetchAtATimeAndTheNewestTradeListIsFetchedNext) {
  std::atomic<int> calls{0};
  server_.set_handler([&](const HttpRequestSeen& request) {
    return counting_answer(request, ++calls, std::chrono::milliseconds(500));
  });
  // Each answer takes 500 ms and a state waits only 50, so all three lists can be asked for while
  // the first fetch is still running.
  AnalysisClient client(server_.url(), tokens_, [] { return Clock::now(); },
                        {.state_wait = std::chrono::milliseconds(50)});
  const AnalysisViews views(client.call());

  EXPECT_EQ(shown(views.reports(trades_)), kPendingInsight);
  // Two more lists while the first is under way: the second gives way to the third.
  TradeRecords one_trade = {trades_[0]};
  // Repeating a trade is enough to get a third length; the service counts what it is sent and does
  // not look for duplicates.
  TradeRecords three_trades = {trades_[0], trades_[1], trades_[1]};
  EXPECT_EQ(shown(views.reports(one_trade)), kPendingInsight);
  EXPECT_EQ(shown(views.reports(three_trades)), kPendingInsight);

  EXPECT_TRUE(kavrel::testing::eventually(
      [&] { return shown(views.reports(three_trades)) == "сделок 3: ответ 2"; }));
  // Three lists but two calls: the first was already running, the third replaced the second in the
  // single waiting place, and the one-trade list was never sent. Asking for the first list again
  // then shows it as pending, since its answer is no longer the one kept.
  EXPECT_EQ(calls, 2);
  // The answer of another list is never shown for this one.
  EXPECT_EQ(shown(views.reports(trades_)), kPendingInsight);
}

TEST_F(AnalysisService, AnOldAnswerOrAFailureIsShownUntilTheNewAnswerArrives) {
  struct Case {
    std::string_view name;
    int first_status;
    std::chrono::seconds later;
    std::string first_shown;
  };
  // Two reasons to fetch again: an answer that has passed its minute, for which the clock moves 61
  // seconds, and a failure, which is retried at once, so the clock stays still.
  const Case cases[] = {
      {"answer older than a minute", 200, std::chrono::seconds(61), "сделок 2: ответ 1"},
      {"failure", 502, std::chrono::seconds(0),
       "Закрытая аналитика: Аналитический сервер временно недоступен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    std::atomic<bool> released{false};
    server_.set_handler([&](const HttpRequestSeen& request) {
      const int call = ++calls;
      // Only the first call fails. The second succeeds in both cases, so both end with the same
      // answer.
      if (call == 1 && c.first_status != 200) return json_answer("{}", c.first_status);
      // The second answer waits for the test, so that what is shown meanwhile can be seen.
      while (call > 1 && !released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return counting_answer(request, call);
    });
    AnalysisClient client(
        server_.url(), tokens_, [this] { return now_; }, kPatientViews);
    const AnalysisViews views(client.call());

    EXPECT_EQ(shown(views.reports(trades_)), c.first_shown);
    now_ += c.later;
    // There is already something to show, so this state starts the second fetch in the background
    // and returns without waiting, although these timings would allow ten seconds.
    EXPECT_EQ(shown(views.reports(trades_)), c.first_shown);
    // Makes sure the second request has reached the handler, which holds it. Without this step the
    // next check could pass merely because the fetch had not begun.
    EXPECT_TRUE(kavrel::testing::eventually([&] { return calls == 2; }));
    EXPECT_EQ(shown(views.reports(trades_)), c.first_shown);
    released = true;
    EXPECT_TRUE(kavrel::testing::eventually(
        [&] { return shown(views.reports(trades_)) == "сделок 2: ответ 2"; }));
    // The many states polled above added no requests: while a fetch runs no other is started, and
    // its answer is then fresh by the test's clock.
    EXPECT_EQ(calls, 2);
  }
}

TEST_F(AnalysisService, SignInOrOutDropsTheKeptAnswerAndTheOneUnderWay) {
  std::atomic<int> calls{0};
  std::atomic<bool> slow{false};
  server_.set_handler([&](const HttpRequestSeen& request) {
    return counting_answer(request, ++calls, std::chrono::milliseconds(slow ? 400 : 0));
  });
  AnalysisClient client(
      server_.url(), tokens_, [] { return Clock::now(); }, kPatientViews);
  const AnalysisViews views(client.call());

  EXPECT_EQ(shown(views.reports(trades_)), "сделок 2: ответ 1");
  // The same call number again: this state was served from the kept answer.
  EXPECT_EQ(shown(views.reports(trades_)), "сделок 2: ответ 1");
  client.clear_cache();
  // After clearing, nothing old may be shown, so the state waits for a new fetch. Showing answer 1
  // here would put one session's analysis before the next.
  EXPECT_EQ(shown(views.reports(trades_)), "сделок 2: ответ 2");

  // A sign-out while an answer is on its way: that answer belongs to the old session.
  client.clear_cache();
  slow = true;
  // A separate client with its own cache and a short wait: its first state returns while call 3 is
  // still 400 ms from its answer, which leaves time to clear the cache in between.
  AnalysisClient hurried(server_.url(), tokens_, [] { return Clock::now(); },
                         {.state_wait = std::chrono::milliseconds(50)});
  const AnalysisViews hurried_views(hurried.call());
  EXPECT_EQ(shown(hurried_views.reports(trades_)), kPendingInsight);
  hurried.clear_cache();
  // The request must have reached the server before slow is switched off; otherwise call 3 could
  // be answered at once and the case of a late answer would not be tested.
  EXPECT_TRUE(kavrel::testing::eventually([&] { return calls == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the old answer has come back
  slow = false;
  // Kept, it would be shown from now on and never asked for again.
  EXPECT_TRUE(kavrel::testing::eventually(
      [&] { return shown(hurried_views.reports(trades_)) == "сделок 2: ответ 4"; }));
}

// A journal in a temporary folder beside the service.
class Training : public AnalysisService {
 protected:
  // Ordered by creation time, so the last row is the newest only if the test moves the clock
  // between runs.
  std::vector<object> model_runs() {
    std::vector<object> rows;
    auto select = db_.prepare("SELECT * FROM model_runs ORDER BY created_at");
    while (select.step()) rows.push_back(select.row_object());
    return rows;
  }

  kavrel::testing::TempFolder folder_;
  // Opened inside folder_, so it is declared after it and is closed before the folder object is
  // destroyed.
  journal::Connection db_ = journal::connect(folder_ / "kavrel.sqlite3");
};

TEST_F(Training, StoresTheRunAndAnswersItsResult) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::string result;
    std::string row;
  };
  // The result and the stored row differ on purpose. The engine version is returned but not
  // stored, "extra" goes nowhere, and metrics are stored as text with non-ASCII letters escaped
  // and a space after each colon and comma. With only a model id, status becomes "unknown", counts
  // 0 and metrics empty.
  const Case cases[] = {
      {"full answer",
       R"({"model_id": "m1", "metrics": {"точность": 0.75, "folds": [1, 2]}, "status": "trained",
           "train_count": 80, "test_count": 20, "engine_version": "e-2", "extra": true})",
       R"({"id": "m1", "status": "trained", "metrics": {"точность": 0.75, "folds": [1, 2]},
           "train_count": 80, "test_count": 20, "engine_version": "e-2"})",
       R"({"id": "m1", "created_at": "2024-03-05T12:30:00", "feature_version": 1, "train_count": 80,
           "test_count": 20,
           "metrics_json": "{\"\\u0442\\u043e\\u0447\\u043d\\u043e\\u0441\\u0442\\u044c\": 0.75, \"folds\": [1, 2]}",
           "model_json": "{}", "status": "trained"})"},
      {"only the model id", R"({"model_id": "m2"})",
       R"({"id": "m2", "status": "unknown", "metrics": {}, "train_count": 0, "test_count": 0,
           "engine_version": null})",
       R"({"id": "m2", "created_at": "2024-03-05T12:31:00", "feature_version": 1, "train_count": 0,
           "test_count": 0, "metrics_json": "{}", "model_json": "{}", "status": "unknown"})"},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.answer);
    EXPECT_EQ(client_.train_personal_model(db_, trades_), parse(c.result));
    const auto rows = model_runs();
    ASSERT_EQ(rows.size(), ++stored);
    EXPECT_EQ(rows.back(), parse(c.row));
    // The run must be committed by the time the call returns; a transaction left open would keep
    // the row from other connections to the journal.
    EXPECT_FALSE(db_.in_transaction());
    // Gives the next run a later created_at, 12:31 after 12:30, so that rows.back() is the run
    // just stored.
    now_ += std::chrono::minutes(1);
  }
  const auto requests = server_.requests();
  EXPECT_EQ(requests.back().target, "/v1/train");
  EXPECT_EQ(requests.back().body, requests.front().body);
}

TEST_F(Training, FailsWithoutModelIdOrForAStoredOne) {
  answer_with(R"({"status": "trained", "train_count": 5})");
  // The model id is the one field an answer cannot do without. The check comes before anything is
  // written, so no row is left behind.
  EXPECT_THROW(client_.train_personal_model(db_, trades_), FormatError);
  EXPECT_TRUE(model_runs().empty());

  answer_with(R"({"model_id": "m1", "status": "first"})");
  client_.train_personal_model(db_, trades_);
  answer_with(R"({"model_id": "m1", "status": "second"})");
  // The service accepts the second run, but the journal already has a row "m1". The insert fails
  // instead of replacing it, so the first status survives, and the failed write must not leave its
  // transaction open.
  EXPECT_THROW(client_.train_personal_model(db_, trades_), DatabaseError);
  const auto rows = model_runs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("status"), "first");
  EXPECT_FALSE(db_.in_transaction());

  answer_with("{}", 429);
  EXPECT_THROW(client_.train_personal_model(db_, trades_), Refusal);
}

TEST_F(Training, RouteSendsEveryTradeOldestFirstWithItsReviewAndVenue) {
  // The trades are inserted as b, a, c while their entry times run a, b, c, so neither insertion
  // order nor luck gives the expected result. Trade a closes at a loss at 10:00:00 and b opens at
  // 10:00:30. ETHUSDT has no instrument profile.
  db_.execute(R"(
    INSERT INTO trades (id, symbol, direction, qty, entry_price, exit_price, entry_at, exit_at, gross_pnl,
                        fee, net_pnl, source)
    VALUES ('b', 'SBER', 'LONG', 10, 250.5, 251, '2024-03-02T10:00:30', '2024-03-02T10:05:00', 5, 1, 4, 'CSV'),
           ('a', 'SBER', 'SHORT', 10, 252, 253, '2024-03-02T09:00:00', '2024-03-02T10:00:00', -10, 1, -11, 'CSV'),
           ('c', 'ETHUSDT', 'LONG', 1, 3000, 3010, '2024-03-03T12:00:00', '2024-03-03T12:01:00', 10, 0, 10, 'CSV');
    INSERT INTO reviews (trade_id, pattern, setup_quality, execution_quality, notes, updated_at)
    VALUES ('b', 'пробой', 5, 4, 'не отправлять', '2024-03-02T11:00:00');
    INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at)
    VALUES ('SBER', 'MOEX', 'stock', 'RUB', '2024-03-01T00:00:00');
  )");
  answer_with(R"({"model_id": "m1", "status": "trained", "train_count": 3})");

  // The same token goes to the router and into the cookie below; the request counts as signed in
  // only if the two match.
  const std::string session_token(64, 'T');
  app::ErrorLog log(folder_ / "logs" / "app-errors.jsonl");
  api::Services services;
  // The route is given the path of the journal, not the test's connection. The row counted through
  // db_ afterwards therefore shows that the run was really saved to the file.
  services.journal.db = folder_ / "kavrel.sqlite3";
  services.analysis_client = &client_;
  api::Router router;
  router.token = session_token;
  router.error_log = &log;
  api::add_cloud_routes(router, services);
  api::testing::FakeExchange exchange("POST", "/api/model/train",
                                      {{"Cookie", "kvr_session=" + session_token}});
  api::handle_request(exchange, router);

  EXPECT_EQ(exchange.status(), 201);
  // The service named no metrics, test count or engine version, so the route's answer shows the
  // same defaults as a direct call to the client.
  EXPECT_EQ(parse(exchange.answer_body()), parse(R"({"id": "m1", "status": "trained", "metrics": {},
      "train_count": 3, "test_count": 0, "engine_version": null})"));
  EXPECT_EQ(model_runs().size(), 1u);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto sent = parse(requests[0].body).at("trades").as_array();
  ASSERT_EQ(sent.size(), 3u);
  // Oldest entry first; rapid re-entry is not computed for training, so it travels as null even
  // for trade b, which began 30 seconds after a loss.
  const std::vector<std::string> entries = {"2024-03-02T09:00:00", "2024-03-02T10:00:30",
                                            "2024-03-03T12:00:00"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].at("entry_at").as_string(), entries[i]);
    EXPECT_TRUE(sent[i].at("rapid_after_loss").is_null());
    // False, not null: the journal's trades reach the client with a layers object that says there
    // is no market data, unlike a record with no layers at all.
    EXPECT_EQ(sent[i].at("layers").at("market_data_available"), false);
  }
  // The venue comes from the profile of the trade's symbol. ETHUSDT has none and is sent as
  // "UNKNOWN" instead of null.
  EXPECT_EQ(sent[0].at("venue"), "MOEX");
  EXPECT_EQ(sent[2].at("venue"), "UNKNOWN");
  EXPECT_EQ(sent[0].at("review"),
            parse(R"({"pattern": null, "setup_quality": null, "execution_quality": null})"));
  // Trade b's review also has notes in the journal. The comparison covers the whole object, so it
  // would fail if they were sent.
  EXPECT_EQ(sent[1].at("review"),
            parse(R"({"pattern": "пробой", "setup_quality": 5, "execution_quality": 4})"));
  EXPECT_EQ(sent[0].at("net_pnl"), -11.0);
}

}  // namespace
}  // namespace kavrel::cloud
