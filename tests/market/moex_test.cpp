// The ISS poller: its readers of the answer, and the worker against a local ISS server.
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "../journal/journal_fixture.h"
#include "../support/eventually.h"
#include "../support/local_servers.h"
#include "market/workers.h"

namespace kavrel::market {
namespace {

using namespace std::chrono_literals;
using kavrel::testing::eventually;
using kavrel::testing::HttpAnswer;
using kavrel::testing::HttpRequestSeen;
using kavrel::testing::LocalHttpServer;
using kavrel::testing::Transport;

// The first test compares a whole request target with this text, so both the order of the
// parameters and the order of the columns inside them are fixed.
constexpr std::string_view kQuery =
    "?iss.meta=off&iss.only=securities,marketdata&securities.columns=SECID,LOTSIZE,MINSTEP"
    "&marketdata.columns=SECID,BID,OFFER,LAST,UPDATETIME,SYSTIME";

// Rows are pasted in as raw JSON and must follow the column order written here. Market rows run
// SECID, BID, OFFER, LAST, UPDATETIME, SYSTIME, so in ["SBER", 0, 285.5, null, ...] the bid is 0
// and the last price is null.
std::string iss_answer(std::string_view market_rows, std::string_view security_rows = R"([["X", 10, 0.01]])") {
  return R"({"securities": {"columns": ["SECID", "LOTSIZE", "MINSTEP"], "data": )" + std::string(security_rows) +
         R"(}, "marketdata": {"columns": ["SECID", "BID", "OFFER", "LAST", "UPDATETIME", "SYSTIME"], "data": )" +
         std::string(market_rows) + "}}";
}

TEST(IssBlock, RowsBecomeRecordsByColumnAndAnythingMissingGivesNone) {
  // The row mixes a whole number, a fraction, a null and strings, so the checks below show that
  // values keep their JSON type and that a null stays present as a key.
  const auto answer = boost::json::parse(iss_answer(R"([["SBER", 285, 285.5, null, "10:00:00", "2024-03-05 10:00:01"]])"));
  const auto market = iss_block(answer, "marketdata");
  ASSERT_EQ(market.size(), 1u);
  EXPECT_EQ(market[0].at("SECID"), "SBER");
  EXPECT_EQ(market[0].at("OFFER"), 285.5);
  EXPECT_TRUE(market[0].at("LAST").is_null());
  // In turn: no block at all, a block without data, one without columns, one with no rows, and an
  // answer whose root is an array. All of them must give an empty list and not throw.
  for (const char* text : {R"({})", R"({"marketdata": {"columns": ["A"]}})", R"({"marketdata": {"data": [[1]]}})",
                           R"({"marketdata": {"columns": ["A"], "data": []}})", R"([1])"}) {
    EXPECT_TRUE(iss_block(boost::json::parse(text), "marketdata").empty()) << text;
  }
}

TEST(QuotePriceText, ShortestDecimalWithoutAFractionForWholeNumbersAndEmptyForNothing) {
  // Zero stands for "no price" just as null and the empty string do, which is why "0" and "0.0"
  // give empty text. A text price may carry a decimal comma: "12,5" becomes "12.5".
  const std::pair<const char*, std::string> cases[] = {
      {"285", "285"}, {"285.0", "285"}, {"285.5", "285.5"}, {"0.0001", "0.0001"}, {"0", ""},
      {"0.0", ""},   {"null", ""},     {"\"\"", ""},       {"\"12,5\"", "12.5"},
  };
  for (const auto& [json, text] : cases) {
    const auto value = boost::json::parse(json);
    EXPECT_EQ(quote_price_text(&value), text) << json;
  }
  // A null pointer is accepted as well as a JSON null, and both mean that there is no price.
  EXPECT_EQ(quote_price_text(nullptr), "");
}

TEST(MoscowWallClock, ATenOClockSampleIsStampedSevenOClockUtcWhateverTheZone) {
  // 2024-03-05T07:00:00Z.
  EXPECT_EQ(moscow_wall_clock_ms(LocalTime{2024, 3, 5, 10, 0, 0, 0}), 1709622000000);
  // Microseconds are cut to milliseconds, not rounded: 999999 gives 999 and does not carry into
  // the next second.
  EXPECT_EQ(moscow_wall_clock_ms(LocalTime{2024, 3, 5, 10, 0, 0, 999999}), 1709622000999);
}

// A stand-in ISS: answers from a table of path → body, records what was asked.
class MoexWorkerTest : public journal::testing::JournalTest {
 protected:
  // The handler runs for requests made while the test itself changes answers_, so both sides take
  // mutex_. The clock handed to the worker reads now_ at the time of the call and not a copy of
  // it.
  MoexWorkerTest()
      : server_(Transport::tls, [this](const HttpRequestSeen& request) {
          std::lock_guard lock(mutex_);
          // The table is keyed by the path alone, so a test need not repeat the query string when
          // it sets an answer.
          const std::string path = request.target.substr(0, request.target.find('?'));
          if (const auto found = answers_.find(path); found != answers_.end()) return found->second;
          // An unlisted path gets a well-formed answer with no market rows. That is how a route
          // says it does not know the symbol, so the worker moves on to the next route without an
          // error.
          return HttpAnswer{200, iss_answer("[]")};
        }) {
    context_.record = std::make_shared<MarketRecord>();
    context_.session = context_.record->begin_session({});
    context_.options.db = folder_ / "kavrel.sqlite3";
    context_.options.moex_iss_url = server_.url();
    context_.options.now = [this] { return now_; };
    now_ = from_local(LocalTime{2024, 3, 5, 10, 0, 0, 0});
  }
  // Assigning an empty jthread requests a stop and joins, so the worker has ended before the
  // server and the context it uses are destroyed.
  ~MoexWorkerTest() override { worker_ = {}; }

  // May be called while the worker runs; the new body is served from the next request for that
  // path on.
  void answer(const std::string& path, HttpAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  // The thread owns its copy of the symbols but uses context_ through this, so options have to be
  // set before the call.
  void start(std::vector<std::string> symbols) {
    worker_ = std::jthread([this, symbols = std::move(symbols)](std::stop_token stop) {
      moex_worker("video-1", symbols, stop, context_);
    });
  }
  // Paths come in the order the server saw the requests, which lets a test check the order in
  // which routes were tried.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.target.substr(0, request.target.find('?')));
    return out;
  }
  MarketStatus status() const { return context_.record->status(); }

  kavrel::testing::TrustTestAuthority trust_;
  // The mutex and the table are declared before server_ because its handler uses them: they are
  // built earlier and destroyed later. worker_ comes last, so it is the first member to go.
  std::mutex mutex_;
  std::map<std::string, HttpAnswer> answers_;
  LocalHttpServer server_;
  WorkerContext context_;
  std::jthread worker_;
};

constexpr const char* kSberShare = "/iss/engines/stock/markets/shares/boards/tqbr/securities/sber.json";
constexpr const char* kSiShare = "/iss/engines/stock/markets/shares/boards/tqbr/securities/siz4.json";
constexpr const char* kSiFutures = "/iss/engines/futures/markets/forts/boards/rfud/securities/siz4.json";

// The first cycle needs three requests: SBER is found among the shares, while SIZ4 gets an empty
// answer there and is found among the futures. The second cycle asks just the two routes that were
// found, which makes five.
TEST_F(MoexWorkerTest, FindsEachSymbolsRouteOnceAndStoresItsQuoteWithTheProfile) {
  // The bid of 0 and the null last price are deliberate: the payload below must show the bid as
  // empty text and the last price as null.
  answer(kSberShare, {200, iss_answer(R"([["SBER", 0, 285.5, null, "10:00:00", "2024-03-05 10:00:01"]])",
                                      R"([["SBER", 10, 0.01]])")});
  // The server spells the symbol SiZ4 while the worker was asked for SIZ4, so rows have to match
  // whatever the case. The lot size comes as text and the price step as 0, to be stored as 1.0 and
  // null.
  answer(kSiFutures, {200, iss_answer(R"([["SiZ4", 91000, null, 91001, "10:00:00", null]])", R"([["SiZ4", "1", 0]])")});
  // A profile that exists beforehand shows which columns an update replaces: the asset class and
  // the time change, the tick value of 7 has no source in the answer and must survive.
  db_.execute("INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, tick_value, updated_at) "
              "VALUES ('SBER', 'MOEX', 'moex_shares', 'RUB', 7, '2024-01-01T00:00:00')");
  start({"SBER", "SIZ4"});
  // Two symbols give two quotes a cycle, so four events mean that the second cycle, the one using
  // the remembered routes, has been stored.
  ASSERT_TRUE(eventually([&] { return status().moex_events >= 4; }, 8s));
  worker_ = {};

  const auto asked = paths();
  // A further cycle may have begun before the stop, hence a lower bound and a comparison of the
  // first five requests alone.
  ASSERT_GE(asked.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 5),
            (std::vector<std::string>{kSberShare, kSiShare, kSiFutures, kSberShare, kSiFutures}));
  const auto first = server_.requests().front();
  EXPECT_EQ(first.target, std::string(kSberShare) + std::string(kQuery));
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.header("User-Agent"), "Kavrel/1.1");
  EXPECT_EQ(first.header("Accept"), "application/json");

  const auto samples = rows("SELECT session_id, symbol, event_type, exchange_time_ms, received_at, payload "
                            "FROM market_events ORDER BY id LIMIT 2");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].at("session_id"), "video-1");
  EXPECT_EQ(samples[0].at("symbol"), "SBER");
  EXPECT_EQ(samples[0].at("event_type"), "quote");
  // This is 10:00:00 Moscow time, or 07:00:00 UTC. Had SYSTIME been used, the value would be a
  // second later.
  EXPECT_EQ(samples[0].at("exchange_time_ms"), 1709622000000);
  EXPECT_EQ(samples[0].at("received_at"), "2024-03-05T10:00:00");
  EXPECT_EQ(samples[0].at("payload"),
            R"({"e":"moexMarketdata","s":"SBER","b":"","a":"285.5","last":null,"board":"tqbr",)"
            R"("systime":"2024-03-05 10:00:01","source":"MOEX ISS"})");
  // The symbol is the one asked for, not the server's spelling. Bid and offer are written as text,
  // while the last price keeps its JSON form.
  EXPECT_EQ(samples[1].at("payload"),
            R"({"e":"moexMarketdata","s":"SIZ4","b":"91000","a":"","last":91001,"board":"rfud",)"
            R"("systime":null,"source":"MOEX ISS"})");

  const auto profiles = rows("SELECT symbol, venue, asset_class, currency, board, lot_size, tick_size, tick_value, "
                             "updated_at FROM instrument_profiles ORDER BY symbol");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].at("symbol"), "SBER");
  EXPECT_EQ(profiles[0].at("asset_class"), "shares");
  EXPECT_EQ(profiles[0].at("board"), "tqbr");
  EXPECT_EQ(profiles[0].at("lot_size"), 10.0);
  EXPECT_EQ(profiles[0].at("tick_size"), 0.01);
  EXPECT_EQ(profiles[0].at("tick_value"), 7.0);  // left as it was
  EXPECT_EQ(profiles[0].at("updated_at"), "2024-03-05T10:00:00");
  EXPECT_EQ(profiles[1].at("asset_class"), "futures");
  EXPECT_EQ(profiles[1].at("board"), "rfud");
  EXPECT_EQ(profiles[1].at("currency"), "RUB");
  EXPECT_EQ(profiles[1].at("lot_size"), 1.0);
  EXPECT_TRUE(profiles[1].at("tick_size").is_null());
  EXPECT_FALSE(status().moex_connected);  // after the end
}

TEST_F(MoexWorkerTest, FailuresNameTheSymbolAndLastUntilACycleSucceeds) {
  // Both routes fail in different ways. The error expected below is that of the futures route, the
  // last one tried.
  answer(kSberShare, {500, "{}"});
  answer("/iss/engines/futures/markets/forts/boards/rfud/securities/sber.json", {200, "not json"});
  start({"SBER"});
  ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 2; }, 8s));
  ASSERT_TRUE(eventually([&] { return status().moex_error.has_value(); }, 8s));
  // The second request has been seen, but the worker may still be handling its answer; the wait
  // lets the cycle finish before its state is read.
  std::this_thread::sleep_for(100ms);
  // rfind with position 0 is a prefix test, so the parser's own details may follow.
  EXPECT_EQ(status().moex_error->rfind("SBER: FormatError: malformed JSON", 0), 0u) << *status().moex_error;
  EXPECT_FALSE(status().moex_connected);

  // Empty time fields do not keep the quote from being stored.
  answer(kSberShare, {200, iss_answer(R"([["SBER", 1, 2, 3, "", ""]])")});
  ASSERT_TRUE(eventually([&] { return status().moex_connected; }, 8s));
  EXPECT_FALSE(status().moex_error.has_value());
  EXPECT_EQ(status().moex_events, 1);

  // A symbol that no route knows is no error, but the cycle stored nothing.
  answer(kSberShare, {200, iss_answer("[]")});
  // The futures path still holds the unreadable body, so the missing error depends on the worker
  // not asking it in this cycle.
  ASSERT_TRUE(eventually([&] { return !status().moex_connected; }, 8s));
  EXPECT_FALSE(status().moex_error.has_value());
}

TEST_F(MoexWorkerTest, AServerThatCannotBeReachedFailsEveryRouteAndAStopInThePauseEndsAtOnce) {
  context_.options.moex_iss_url = kavrel::testing::unreachable_url("https");
  start({"SBER"});
  ASSERT_TRUE(eventually([&] { return status().moex_error.has_value(); }, 8s));
  std::this_thread::sleep_for(200ms);  // in the pause now
  EXPECT_EQ(status().moex_error->rfind("SBER: HttpError: ", 0), 0u) << *status().moex_error;
  EXPECT_NE(status().moex_error->find("rfud"), std::string::npos) << "the second route failed last";
  const auto asked = std::chrono::steady_clock::now();
  // The assignment also joins, so the time measured covers the whole end of the worker. A pause
  // that ignored the stop would show up here.
  worker_ = {};
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_FALSE(status().moex_connected);
}

}  // namespace
}  // namespace kavrel::market
