// The futures stream worker: events read from messages and written in batches, and its connection
// kept up against a local WebSocket server; a stop keeps every event that had arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "../journal/journal_fixture.h"
#include "../support/eventually.h"
#include "../support/local_servers.h"
#include "common/errors.h"
#include "market/workers.h"

namespace kavrel::market {
namespace {

using namespace std::chrono_literals;
using kavrel::testing::eventually;
using kavrel::testing::LocalWebSocketServer;
using kavrel::testing::Transport;
using kavrel::testing::TrustTestAuthority;
using kavrel::testing::WebSocketPeer;

// Written with spaces on purpose. The stored payload has to be the compact form below, so a raw
// copy of the message would not pass.
constexpr std::string_view kAggTrade =
    R"({"e": "aggTrade", "E": 1700000000123, "s": "BTCUSDT", "a": 5, "p": "37000.1", "q": "0.005", "T": 1700000000120, "m": true})";
// The same event without spaces. Keys keep their order, and prices sent as strings stay strings.
constexpr std::string_view kAggTradePayload =
    R"({"e":"aggTrade","E":1700000000123,"s":"BTCUSDT","a":5,"p":"37000.1","q":"0.005","T":1700000000120,"m":true})";

// Builds the envelope of a combined stream, with the event under "data". Both parts are pasted in
// unescaped, so the event must already be valid JSON.
std::string wrapped(std::string_view stream, std::string_view event) {
  return R"({"stream": ")" + std::string(stream) + R"(", "data": )" + std::string(event) + "}";
}

// Gives a batch or a worker a database, a session record and a clock that reads now_. Tests look
// at two results: the rows in market_events and the counters and errors in the status.
class StreamTest : public journal::testing::JournalTest {
 protected:
  StreamTest() {
    context_.record = std::make_shared<MarketRecord>();
    context_.session = context_.record->begin_session({});
    context_.options.db = folder_ / "kavrel.sqlite3";
    context_.options.now = [this] { return now_; };
  }

  // Sorted by id, so the rows appear in the order in which they were inserted.
  std::vector<boost::json::object> events() {
    return rows("SELECT session_id, symbol, event_type, exchange_time_ms, received_at, payload "
                "FROM market_events ORDER BY id");
  }
  MarketStatus status() const { return context_.record->status(); }

  WorkerContext context_;
};

TEST_F(StreamTest, EventsBecomeRowsWithTheirTimeAndTheirOwnTextWrittenBackCompact) {
  now_ = from_local(LocalTime{2024, 3, 5, 10, 0, 0, 250000});
  // The time expected for an event that carries no usable time of its own: the local clock in
  // milliseconds.
  const std::int64_t local_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  StreamBatch batch(context_, "video-1");
  struct Case {
    std::string message;
    std::string symbol, event_type;
    std::int64_t time;
    std::string payload;
  };
  // The first two cases show that an enveloped and a bare event give the same row. The rest walk
  // through the choice of time: a missing or null E falls back to T, and with E at 0 and no T the
  // local clock is used. The symbol column is upper case, or empty if the event has none, while
  // the payload keeps the sender's spelling. A T of 1.7e12 is a floating-point number, so it is
  // written back as 1700000000000.0.
  const Case cases[] = {
      {wrapped("btcusdt@aggTrade", kAggTrade), "BTCUSDT", "trade", 1700000000123, std::string(kAggTradePayload)},
      {std::string(kAggTrade), "BTCUSDT", "trade", 1700000000123, std::string(kAggTradePayload)},
      {R"({"e":"bookTicker","T":1700000000200,"s":"ethusdt","b":"2000.5","a":"2000.6"})", "ETHUSDT", "quote",
       1700000000200, R"({"e":"bookTicker","T":1700000000200,"s":"ethusdt","b":"2000.5","a":"2000.6"})"},
      {R"({"e":"depthUpdate","E":0,"s":"BTCUSDT","b":[["1.5","2"]],"a":[]})", "BTCUSDT", "depth", local_ms,
       R"({"e":"depthUpdate","E":0,"s":"BTCUSDT","b":[["1.5","2"]],"a":[]})"},
      {R"({"e":"aggTrade","E":null,"T":1.7e12,"p":"1"})", "", "trade", 1700000000000,
       R"({"e":"aggTrade","E":null,"T":1700000000000.0,"p":"1"})"},
  };
  for (const Case& c : cases) batch.on_message(c.message);
  // Events of other kinds count nowhere.
  batch.on_message(R"({"stream":"btcusdt@markPrice","data":{"e":"markPriceUpdate","E":1,"s":"BTCUSDT"}})");
  // A reply without an event type is passed over quietly, unlike the malformed messages of the
  // next test.
  batch.on_message(R"({"result":null,"id":1})");
  EXPECT_EQ(batch.pending(), std::size(cases));
  // Five rows are far below the fifty that start a commit, so they are forced out. The rows are
  // read straight afterwards, which means a forced flush returns after the write.
  batch.flush(true);

  const auto stored = events();
  ASSERT_EQ(stored.size(), std::size(cases));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(cases[i].message);
    EXPECT_EQ(stored[i].at("session_id"), "video-1");
    EXPECT_EQ(stored[i].at("symbol"), boost::json::value(cases[i].symbol));
    EXPECT_EQ(stored[i].at("event_type"), boost::json::value(cases[i].event_type));
    EXPECT_EQ(stored[i].at("exchange_time_ms"), cases[i].time);
    // The fraction of the second appears with six digits.
    EXPECT_EQ(stored[i].at("received_at"), "2024-03-05T10:00:00.250000");
  }
  EXPECT_EQ(stored[0].at("payload"), boost::json::value(kAggTradePayload));
  EXPECT_EQ(stored[1].at("payload"), boost::json::value(kAggTradePayload));
  EXPECT_EQ(stored[2].at("payload"), boost::json::value(cases[2].payload));
  EXPECT_EQ(stored[3].at("payload"), boost::json::value(cases[3].payload));
  EXPECT_EQ(stored[4].at("payload"), boost::json::value(cases[4].payload));
  EXPECT_EQ(status().events, static_cast<std::int64_t>(std::size(cases)));
}

// The cases are cut-off JSON, data that is an array, a root that is a string, and an E that is
// text or a boolean. A null or zero E falls back to another time, but one of the wrong type is
// refused.
TEST_F(StreamTest, BadMessagesAreRefusedAndAddNothing) {
  StreamBatch batch(context_, "video-1");
  for (const std::string_view message :
       {std::string_view(R"({"e":"aggTrade",)"), std::string_view(R"({"stream":"x","data":[1,2]})"),
        std::string_view(R"("text")"), std::string_view(R"({"e":"aggTrade","E":"soon"})"),
        std::string_view(R"({"e":"aggTrade","E":true})")}) {
    SCOPED_TRACE(message);
    EXPECT_THROW(batch.on_message(message), FormatError);
  }
  // Refusal comes before anything is queued, so no half-read event is left to be written with the
  // next batch.
  EXPECT_EQ(batch.pending(), 0u);
}

TEST_F(StreamTest, BatchesCommitAtFiftyRowsOrASecondAfterTheLastCommitAndOnAForcedFlush) {
  StreamBatch batch(context_, "video-1");
  std::vector<std::size_t> commits;
  std::mutex mutex;
  // The hook is set after the batch was built, so the test relies on the batch looking it up in
  // context_ when it commits. The lock allows the call to come from another thread.
  context_.options.on_commit = [&](std::size_t rows) {
    std::lock_guard lock(mutex);
    commits.push_back(rows);
  };
  const auto committed = [&] {
    // settle() comes first so that a commit already under way is counted; without it the copy
    // could be taken too early.
    batch.settle();
    std::lock_guard lock(mutex);
    return commits;
  };
  // One short of the limit. The next message is the fiftieth and starts the commit by itself.
  for (int i = 0; i < 49; ++i) batch.on_message(kAggTrade);
  EXPECT_EQ(committed(), std::vector<std::size_t>{});
  EXPECT_EQ(batch.pending(), 49u);
  batch.on_message(kAggTrade);
  EXPECT_EQ(committed(), std::vector<std::size_t>{50});
  EXPECT_EQ(events().size(), 50u);
  EXPECT_EQ(status().events, 50);

  // A lone event waits through the silence after it, until the next message comes a second after
  // the last commit, or the stop forces it out.
  batch.on_message(kAggTrade);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(committed().size(), 1u);
  // More than a second has passed since the commit of fifty, so this message takes the waiting one
  // with it, giving a batch of 2.
  batch.on_message(kAggTrade);
  EXPECT_EQ(committed(), (std::vector<std::size_t>{50, 2}));
  // The commit just made restarts the second, so this event stays pending until the forced flush.
  batch.on_message(kAggTrade);
  EXPECT_EQ(batch.pending(), 1u);
  batch.flush(true);
  EXPECT_EQ(committed(), (std::vector<std::size_t>{50, 2, 1}));
  // 50 + 2 + 1 rows: none lost and none written twice.
  EXPECT_EQ(events().size(), 53u);
  EXPECT_EQ(status().events, 53);
}

TEST_F(StreamTest, RowsOfAFailedCommitStayPendingForTheNextOne) {
  StreamBatch batch(context_, "video-1");
  batch.on_message(kAggTrade);
  batch.flush(true);  // the writer's connection is open now, and stays
  // With the table renamed the insert fails although the connection is good. Renaming it back
  // later repairs the database without reopening it.
  db_.execute("ALTER TABLE market_events RENAME TO market_events_away");
  batch.on_message(kAggTrade);
  // The failure does not come out as an exception: it is put in the status, and the row stays in
  // the batch.
  batch.flush(true);
  EXPECT_EQ(batch.pending(), 1u);
  EXPECT_EQ(status().error.value_or("").rfind("DatabaseError: ", 0), 0u) << status().error.value_or("");
  // The counter covers stored rows, so it still shows the one from the first flush.
  EXPECT_EQ(status().events, 1);
  db_.execute("ALTER TABLE market_events_away RENAME TO market_events");
  // The kept row and this one are written together, which brings the table from 1 row to 3.
  batch.on_message(kAggTrade);
  batch.flush(true);
  EXPECT_EQ(batch.pending(), 0u);
  EXPECT_EQ(events().size(), 3u);
  EXPECT_EQ(status().events, 3);
}

TEST(StreamUrl, NamesThreeStreamsPerSymbolInOrder) {
  EXPECT_EQ(stream_url("wss://host:9443", {"BTCUSDT", "ETHUSDT"}),
            "wss://host:9443/stream?streams=btcusdt@depth10@500ms/btcusdt@bookTicker/btcusdt@aggTrade/"
            "ethusdt@depth10@500ms/ethusdt@bookTicker/ethusdt@aggTrade");
  // With no symbols there is nothing to subscribe to, and the result is an empty string, not an
  // address without streams.
  EXPECT_EQ(stream_url("wss://host", {}), "");
}

// The worker against a server: its connection, reconnects and stop.
class StreamWorkerTest : public StreamTest {
 protected:
  // The address is written to the shared options before the thread starts, so the worker sees it
  // from its first attempt.
  void start(const std::string& url, std::vector<std::string> symbols = {"BTCUSDT"}) {
    context_.options.binance_ws_url = url;
    worker_ = std::jthread([this, symbols = std::move(symbols)](std::stop_token stop) {
      stream_worker("video-1", symbols, stop, context_);
      // Taken as the last act of the thread, so stop() measures the worker's own end.
      ended_ = std::chrono::steady_clock::now();
    });
  }
  // Requests the stop and answers how long the worker took to end.
  std::chrono::milliseconds stop() {
    const auto asked = std::chrono::steady_clock::now();
    worker_.request_stop();
    // The join must precede the reading of ended_: it makes the worker's write visible here
    // without a lock.
    worker_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - asked);
  }

  TrustTestAuthority trust_;
  std::jthread worker_;
  std::chrono::steady_clock::time_point ended_;
};

TEST_F(StreamWorkerTest, StoresEventsOfAllStreamsAndAStopClosesAtOnceWritingWhatIsPending) {
  // The unreadable message sits between two good ones to show that it costs neither the connection
  // nor the events around it.
  LocalWebSocketServer server(Transport::tls, [](WebSocketPeer& peer) {
    peer.send(wrapped("btcusdt@aggTrade", kAggTrade));
    peer.send("not json");
    peer.send(R"({"stream":"ethusdt@bookTicker","data":{"e":"bookTicker","E":1700000000300,"s":"ETHUSDT","b":"1","a":"2"}})");
  });
  start(server.url(), {"BTCUSDT", "ETHUSDT"});
  // Both conditions together mean that the worker has reached the bad message and is still
  // connected.
  ASSERT_TRUE(eventually([&] { return status().connected && status().error.has_value(); }));
  EXPECT_TRUE(status().active);
  EXPECT_EQ(status().symbols, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(status().error->rfind("FormatError: malformed JSON", 0), 0u) << *status().error;
  ASSERT_EQ(server.targets().size(), 1u);
  EXPECT_EQ(server.targets()[0],
            "/stream?streams=btcusdt@depth10@500ms/btcusdt@bookTicker/btcusdt@aggTrade/"
            "ethusdt@depth10@500ms/ethusdt@bookTicker/ethusdt@aggTrade");
  EXPECT_EQ(events().size(), 0u);  // both wait for the next message

  // The stop has to write the two pending events, which are too few and too recent for an ordinary
  // commit, and still end quickly.
  EXPECT_LT(stop(), 1000ms);
  const auto stored = events();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].at("payload"), boost::json::value(kAggTradePayload));
  EXPECT_EQ(stored[1].at("event_type"), "quote");
  EXPECT_FALSE(status().active);
  EXPECT_FALSE(status().connected);
  EXPECT_EQ(status().events, 2);
}

TEST_F(StreamWorkerTest, EventsThatArrivedJustBeforeTheStopAreStored) {
  // The gathering interval outlasts the steps below, so the two events are still in the socket
  // when the stop comes; the unreadable first message shows that the worker has read and waits.
  context_.options.stream.read_gather = 1s;
  // go holds the server back until the worker has handled the first message; sent tells the test
  // that both events have left.
  std::promise<void> go, sent;
  LocalWebSocketServer server(Transport::tls, [&](WebSocketPeer& peer) {
    peer.send("not json");
    // The wait is bounded so that a test failing earlier cannot hold the server's handler for
    // good.
    go.get_future().wait_for(5s);
    peer.send(wrapped("btcusdt@aggTrade", kAggTrade));
    peer.send(
        R"({"stream":"btcusdt@bookTicker","data":{"e":"bookTicker","E":1700000000300,"s":"BTCUSDT","b":"1","a":"2"}})");
    sent.set_value();
  });
  start(server.url());
  EXPECT_TRUE(eventually([&] { return status().error.has_value(); }));
  go.set_value();
  EXPECT_EQ(sent.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);  // on loopback the bytes are here by now

  // The limit is as long as the gathering interval: the stop has to cut the gathering short and
  // yet read what already lies in the socket.
  EXPECT_LT(stop(), 1000ms);
  const auto stored = events();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].at("event_type"), "trade");
  EXPECT_EQ(stored[1].at("event_type"), "quote");
  EXPECT_EQ(status().events, 2);
}

TEST_F(StreamWorkerTest, ADroppedConnectionIsMadeAgainTwoSecondsLater) {
  // The handler runs for each connection, so every one delivers a single event and is then cut
  // off.
  LocalWebSocketServer server(Transport::plain, [](WebSocketPeer& peer) {
    peer.send(kAggTrade);
    peer.drop();
  });
  start(server.url());
  ASSERT_TRUE(eventually([&] { return server.accepted().size() >= 2; }, 6s));
  const auto accepted = server.accepted();
  // Measured from one accept to the next. The bounds leave 100 ms below the two-second delay for
  // timer differences and more above it for a slow machine.
  const auto gap = accepted[1] - accepted[0];
  EXPECT_GE(gap, 1900ms);
  EXPECT_LT(gap, 3500ms);
  std::this_thread::sleep_for(300ms);  // the second connection's event arrives
  stop();
  // One event from each connection: the first is not lost with the drop and not stored again after
  // the reconnect.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(StreamWorkerTest, AServerThatStopsAnsweringPingsLosesTheConnectionAndIsTriedAgain) {
  // Short intervals bring the loss of the connection forward to a fraction of a second: a ping
  // after 300 ms, then 300 ms in which no answer comes.
  context_.options.stream.ping_interval = 300ms;
  context_.options.stream.ping_timeout = 300ms;
  LocalWebSocketServer server(Transport::tls, [](WebSocketPeer& peer) { peer.stop_answering_pings(); });
  start(server.url());
  // The error stays for the two seconds until the next connection opens.
  ASSERT_TRUE(eventually([&] { return status().error.value_or("").find("ping") != std::string::npos; }, 3s))
      << status().error.value_or("");
  EXPECT_FALSE(status().connected);
  // Losing the connection this way leads to a new attempt, just as a drop by the server does.
  ASSERT_TRUE(eventually([&] { return server.accepted().size() >= 2; }, 6s));
  stop();
}

TEST_F(StreamWorkerTest, AnEndpointThatCannotBeReachedIsTriedEveryTwoSeconds) {
  start(kavrel::testing::unreachable_url("wss"));
  ASSERT_TRUE(eventually([&] { return status().error.has_value(); }));
  EXPECT_FALSE(status().connected);
  // A worker that keeps trying counts as active even while it has no connection.
  EXPECT_TRUE(status().active);
  // The stop arrives between attempts, so a pause of two seconds that could not be interrupted
  // would break this limit.
  EXPECT_LT(stop(), 1000ms);

  // A server whose certificate nobody trusts: every attempt is refused, about two seconds apart.
  LocalWebSocketServer untrusted(Transport::tls_untrusted, [](WebSocketPeer&) {});
  worker_ = {};
  start(untrusted.url());
  // Three attempts give two gaps of about two seconds to check, well within the eight seconds
  // allowed.
  ASSERT_TRUE(eventually([&] { return untrusted.accepted().size() >= 3; }, 8s));
  const auto accepted = untrusted.accepted();
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    EXPECT_GE(accepted[i] - accepted[i - 1], 1900ms);
    EXPECT_LT(accepted[i] - accepted[i - 1], 3500ms);
  }
  EXPECT_FALSE(status().connected);
  // The reason for the refusal must reach the status, so that a certificate problem can be told
  // from an unreachable host.
  EXPECT_NE(status().error.value_or("").find("certificate"), std::string::npos) << status().error.value_or("");
  stop();
  EXPECT_FALSE(status().active);
}

}  // namespace
}  // namespace kavrel::market
