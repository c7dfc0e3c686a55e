// The journal state of a signed-in trader whose analysis service cannot be used, through the
// program: the state answers at once while the service stays silent or refuses connections, asks
// the service once however many states come meanwhile, carries the analysis once it has come, and
// forgets it at the sign-out.
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "local_servers.h"
#include "program_fixture.h"
#include "test_cloud.h"

namespace kavrel::e2e {
namespace {

using boost::json::object;

// A loose bound on a state answer, far below the 12 s an analysis request may take.
constexpr Milliseconds kPromptState = 2s;
constexpr std::string_view kPending = "Закрытый аналитический сервер ещё не ответил";

class OfflineCloud : public ProgramTest {
 protected:
  OfflineCloud() {
    workspace().set_environment("KVR_BLACKBOX_URL", cloud_.url());
    workspace().set_environment("SSL_CERT_FILE",
                                kavrel::testing::TestCertificates::get().ca_file.string());
  }

  // Starts the program in the test's workspace and registers a new account through it.
  Program& signed_in_program() {
    Program& program = start_healthy();
    const HttpResponse answer = request(
        port(), "POST", "/api/account/register", {session_cookie(program.token())},
        R"({"email": "offline@kavrel.test", "password": "password-of-ten", "name": "Трейдер",
                    "accepted_offer": true, "accepted_privacy": true})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(boost::json::parse(answer.body).at("authenticated"), true) << answer.body;
    return program;
  }

  struct TimedState {
    object state;
    Milliseconds took{0};
  };
  TimedState state_of(Program& program) {
    const auto asked = std::chrono::steady_clock::now();
    // The client waits longer than a state could ever take: a slow one is measured, not cut off.
    const HttpResponse answer =
        request(port(), "GET", "/api/state", {session_cookie(program.token())}, {}, 60s);
    TimedState timed;
    timed.took = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(answer.status, 200) << answer.body;
    timed.state = boost::json::parse(answer.body).as_object();
    return timed;
  }

  // The coach's first insight, as "title: text".
  static std::string coach_line(const object& state) {
    const auto& insight = state.at("coach").at("insights").at(0);
    return std::string(insight.at("title").as_string()) + ": " +
           std::string(insight.at("text").as_string());
  }

  std::size_t analyses() const {
    std::size_t count = 0;
    for (const auto& seen : cloud_.requests()) count += seen.target == "/v1/analyze";
    return count;
  }

  kavrel::testing::TestCloud cloud_;
};

TEST_F(OfflineCloud, TheStateAnswersAtOnceWhileTheServiceStaysSilent) {
  kavrel::testing::TestCloud::Override silent;
  silent.path = "/v1/analyze";
  silent.times = 0;
  silent.delay = 60s;
  cloud_.override_path(silent);
  Program& program = signed_in_program();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const TimedState timed = state_of(program);
    EXPECT_LT(timed.took, kPromptState);
    EXPECT_EQ(timed.state.at("coach").at("readiness"), "Сервер недоступен");
    EXPECT_EQ(coach_line(timed.state), "Закрытая аналитика: " + std::string(kPending));
    EXPECT_EQ(timed.state.at("consilium").at("verdict").as_string(), kPending);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(analyses(), 1u);
}

TEST_F(OfflineCloud, TheStateAnswersAtOnceWhenTheServiceRefusesConnections) {
  // Signed in while the service could be reached; the saved session then meets an address where
  // nothing listens.
  signed_in_program().stop();
  Workspace& offline = new_workspace();
  offline.set_environment("KVR_BLACKBOX_URL", kavrel::testing::unreachable_url("https"));
  fs::create_directories(offline.config_dir());
  for (const char* name : {".cloud_session.dpapi", ".cloud_session.key", ".device_id"}) {
    fs::copy_file(workspace().config_dir() / name, offline.config_dir() / name);
  }
  Program& program = start(&offline);
  program.wait_healthy();

  bool refused_shown = false;
  for (int round = 0; round < 5 && !refused_shown; ++round) {
    SCOPED_TRACE(round);
    const TimedState timed = state_of(program);
    EXPECT_LT(timed.took, kPromptState);
    EXPECT_EQ(timed.state.at("coach").at("readiness"), "Сервер недоступен");
    refused_shown =
        timed.state.at("consilium").at("verdict") == "Нет связи с закрытым аналитическим сервером";
    if (!refused_shown) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(refused_shown);
}

TEST_F(OfflineCloud, AnAnalysisThatComesLateIsCarriedByALaterStateAndForgottenAtTheSignOut) {
  kavrel::testing::TestCloud::Override late;
  late.path = "/v1/analyze";
  late.body = R"({"agents": [{"name": "Риск", "summary": "поздний ответ"}], "verdict": "пришёл"})";
  late.delay = 3s;
  cloud_.override_path(late);
  Program& program = signed_in_program();
  const TimedState first = state_of(program);
  EXPECT_LT(first.took, kPromptState);
  EXPECT_EQ(first.state.at("consilium").at("verdict").as_string(), kPending);

  object carried;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    const TimedState timed = state_of(program);
    EXPECT_LT(timed.took, kPromptState);
    if (timed.state.at("coach").at("readiness") == "Закрытый сервер подключён") {
      carried = timed.state;
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(carried.empty()) << "no state carried the analysis";
  EXPECT_EQ(coach_line(carried), "Риск: поздний ответ");
  EXPECT_EQ(carried.at("consilium").at("verdict"), "пришёл");
  EXPECT_EQ(analyses(), 1u);

  const HttpResponse out =
      request(port(), "POST", "/api/account/logout", {session_cookie(program.token())}, "");
  EXPECT_EQ(out.status, 200) << out.body;
  const TimedState signed_out = state_of(program);
  EXPECT_LT(signed_out.took, kPromptState);
  EXPECT_EQ(coach_line(signed_out.state), "Закрытая аналитика: Войдите в аккаунт Kavrel");
}

}  // namespace
}  // namespace kavrel::e2e
