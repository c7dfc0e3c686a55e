// Outgoing HTTP(S) requests against the local HTTP server.
//   Exchange: the answer returned and the request as the server saw it, over http and https.
//   Failures: a certificate from an unknown authority, a dropped connection, a late answer.
//   Concurrency: an answer waiting in its delay does not hold up another request.
#include "platform/https.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/local_servers.h"
#include "common/errors.h"

namespace kavrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::HttpAnswer;
using testing::HttpRequestSeen;
using testing::LocalHttpServer;
using testing::Transport;

// Only the drop flag is set; status and body keep the defaults of HttpAnswer.
HttpAnswer dropped() {
  HttpAnswer answer;
  answer.drop = true;
  return answer;
}

HttpAnswer delayed(std::string body, milliseconds delay) {
  HttpAnswer answer;
  answer.body = std::move(body);
  answer.delay = delay;
  return answer;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Runs once per transport. gtest builds a new fixture for each run, so trust_ exists before
// SetUp() and lasts until the test body has ended.
class Exchange : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { init_http_client(); }
  testing::TrustTestAuthority trust_;
};

TEST_P(Exchange, TheServerSeesTheRequestAsSentAndItsAnswerComesBack) {
  LocalHttpServer server(GetParam(), [](const HttpRequestSeen&) {
    return HttpAnswer{.status = 201, .body = R"({"ok":true})"};
  });
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/api/v3/klines?symbol=BTCUSDT&limit=2";
  request.headers = {{"X-First", "1"}, {"X-Second", "two words"}};
  request.body = "payload";

  const HttpResponse response = fetch(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"ok":true})");

  // The size is asserted before seen[0] is read, because an ASSERT leaves the test on failure
  // while an EXPECT would go on to index an empty list.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v3/klines?symbol=BTCUSDT&limit=2");
  EXPECT_EQ(seen[0].body, "payload");
  // Only the X- headers are compared, so headers the client adds by itself do not matter; the
  // vector keeps their order, which must match too.
  std::vector<std::pair<std::string, std::string>> custom;
  for (const auto& header : seen[0].headers) {
    if (header.first.starts_with("X-")) custom.push_back(header);
  }
  EXPECT_EQ(custom, (testing::HeaderList{{"X-First", "1"}, {"X-Second", "two words"}}));
}

INSTANTIATE_TEST_SUITE_P(Transports, Exchange, ::testing::Values(Transport::plain, Transport::tls),
                         [](const auto& info) {
                           return std::string(info.param == Transport::plain ? "http" : "https");
                         });

TEST(Fetch, FailuresThrowHttpError) {
  init_http_client();
  testing::TrustTestAuthority trust;
  struct Case {
    const char* name;
    Transport transport;
    HttpAnswer answer;
  };
  const Case cases[] = {
      {"unknown authority", Transport::tls_untrusted, HttpAnswer{}},
      {"dropped", Transport::plain, dropped()},
      {"too late", Transport::tls, delayed("late", milliseconds(3000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference, which is sound because the server is destroyed at the end
    // of each pass, before c moves on.
    LocalHttpServer server(c.transport, [&](const HttpRequestSeen&) { return c.answer; });
    HttpRequest request = get(server.url() + "/");
    // The late answer comes after 3000 ms, the time-out is 500 ms and the bound below is 2500 ms,
    // so a fetch that sat out the delay would fail the test.
    request.timeout = milliseconds(500);
    const auto started = steady_clock::now();
    EXPECT_THROW(fetch(request), HttpError);
    EXPECT_LT(steady_clock::now() - started, milliseconds(2500));
  }
}

TEST(LocalHttpServer, AnAnswerInItsDelayDoesNotHoldUpAnotherRequest) {
  init_http_client();
  // Declared before the server so that it outlives the handler using it. A second /slow request
  // would make set_value() throw, so the test sends just one.
  std::promise<void> slow_arrived;
  LocalHttpServer server(Transport::plain, [&](const HttpRequestSeen& seen) {
    if (seen.target != "/slow") return delayed("fast", milliseconds(0));
    slow_arrived.set_value();
    return delayed("slow", milliseconds(1500));
  });
  // Declared after the server: the future from std::async blocks in its destructor, so even an
  // early return from the ASSERT waits for this request before the server goes.
  auto slow =
      std::async(std::launch::async, [&] { return fetch(get(server.url() + "/slow")).body; });
  // Once the handler has run for /slow, its 1500 ms delay is what the fast request has to get
  // past.
  ASSERT_EQ(slow_arrived.get_future().wait_for(milliseconds(5000)), std::future_status::ready);

  const auto started = steady_clock::now();
  EXPECT_EQ(fetch(get(server.url() + "/fast")).body, "fast");
  EXPECT_LT(steady_clock::now() - started, milliseconds(1000));
  // Still pending here, so the fast answer really overtook the slow one; get() then waits out the
  // rest.
  EXPECT_EQ(slow.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(slow.get(), "slow");
}

}  // namespace
}  // namespace kavrel::platform
