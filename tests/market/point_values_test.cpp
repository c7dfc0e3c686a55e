// The point values of futures read from a local ISS server: what is asked and stored, an answer
// without the figures, no answer at all, and the fetcher thread woken after imports.
#include "market/point_values.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "../journal/journal_fixture.h"
#include "../support/eventually.h"
#include "../support/local_servers.h"
#include "journal/money.h"

namespace kavrel::market {
namespace {

using namespace std::chrono_literals;
using kavrel::testing::eventually;
using kavrel::testing::HttpAnswer;
using kavrel::testing::HttpRequestSeen;
using kavrel::testing::LocalHttpServer;
using kavrel::testing::Transport;

// Compared with the full request target, so the order of parameters and columns counts.
constexpr std::string_view kQuery = "?iss.meta=off&iss.only=securities&securities.columns=SECID,MINSTEP,STEPPRICE";

// Each row gives SECID, MINSTEP and STEPPRICE in that order, as raw JSON.
std::string securities(std::string_view rows) {
  return R"({"securities": {"columns": ["SECID", "MINSTEP", "STEPPRICE"], "data": )" + std::string(rows) + "}}";
}

// The symbol is used as given, so callers pass it in lower case, the form in which the requests
// arrive.
std::string path_of(std::string_view symbol) {
  return "/iss/engines/futures/markets/forts/securities/" + std::string(symbol) + ".json";
}

// Tests put trades into the journal, set the server's answers, and then run the refresh by hand or
// through the fetcher. Time is now_, so a day or a retry delay passes by adding to it, without
// waiting.
class PointValuesTest : public journal::testing::JournalTest {
 protected:
  PointValuesTest()
      : server_(Transport::plain, [this](const HttpRequestSeen& request) {
          std::lock_guard lock(mutex_);
          const auto found = answers_.find(request.target.substr(0, request.target.find('?')));
          // A path without an answer gets a 404, so a test has to register each contract it
          // expects to be read.
          return found == answers_.end() ? HttpAnswer{404, "{}"} : found->second;
        }) {
    options_.db = context_.db;
    options_.moex_iss_url = server_.url();
    options_.timeout = 2s;
    options_.now = [this] { return now_; };
  }

  void answer(std::string_view symbol, HttpAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[path_of(symbol)] = std::move(answer);
  }

  // Adds both an execution and a profile for the symbol. The asset class is the same for all of
  // them, so in the first test SBER differs from the futures by its symbol alone. The execution id
  // is built from the symbol, so a second call for the same one would repeat it.
  void traded(const std::string& symbol, const std::string& venue = "MOEX") {
    add_execution("e-" + symbol, symbol, "BUY", 1, 100, "2024-03-05T10:00:00");
    auto insert = db_.prepare(
        "INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at) "
        "VALUES (?1, ?2, 'moex', 'RUB', '2024-03-05T10:00:00')");
    insert.bind(1, symbol);
    insert.bind(2, venue);
    insert.run();
  }

  std::vector<std::string> asked() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) targets.push_back(request.target);
    return targets;
  }

  std::mutex mutex_;
  // Used by the server's handler together with mutex_, so both are declared before server_ and
  // outlive it.
  std::map<std::string, HttpAnswer> answers_;
  LocalHttpServer server_;
  PointValueOptions options_;
};

TEST_F(PointValuesTest, AsksForEachFuturesWithoutAValueOnceADayAndStoresItsStepPrice) {
  traded("BRF5");
  traded("SIH5");
  traded("RIH5");
  traded("SBER");
  // The first row belongs to another contract, so taking row 0 would give the wrong figures. The
  // step is text with a decimal comma: 7.5 / 0.01 gives the 750 checked below.
  answer("brf5", {200, securities(R"([["BRZ4", 0.01, 7.1], ["BRF5", "0,01", 7.5]])")});
  answer("sih5", {200, securities("[]")});  // nothing known of it
  // A step price of 0 counts as no value.
  answer("rih5", {200, securities(R"([["RIH5", 10, 0]])")});
  std::map<std::string, Clock::time_point> unanswered;
  // Three symbols are asked, but the result counts those that gained a value, here BRF5.
  EXPECT_EQ(refresh_point_values(options_, unanswered), 1);
  // Requests go out in symbol order, not in the order of the trades. SBER is absent.
  EXPECT_EQ(asked(), (std::vector<std::string>{path_of("brf5") + std::string(kQuery), path_of("rih5") + std::string(kQuery),
                                               path_of("sih5") + std::string(kQuery)}));
  const journal::PointValues values = journal::read_point_values(db_);
  EXPECT_DOUBLE_EQ(*values.at("BRF5").value(), 750);
  // An answer without usable figures still leaves an entry, one with no value; that entry is what
  // holds back a second request on the same day.
  EXPECT_FALSE(values.at("RIH5").value());
  EXPECT_FALSE(values.at("SIH5").value());
  // The map is for symbols that got no answer at all, so an answer without figures does not belong
  // in it.
  EXPECT_TRUE(unanswered.empty());

  // The same day nothing is asked again; the next day only the symbols still without a value.
  EXPECT_EQ(refresh_point_values(options_, unanswered), 0);
  EXPECT_EQ(server_.requests().size(), 3u);
  now_ += 24h;
  // The mixed-case SiH5 must still match the traded SIH5.
  answer("sih5", {200, securities(R"([["SiH5", 1, 1]])")});
  EXPECT_EQ(refresh_point_values(options_, unanswered), 1);
  // SIH5 and RIH5 are asked again, BRF5 is not: 3 + 2 = 5. RIH5 still has a step price of 0, so
  // the count above is 1.
  EXPECT_EQ(server_.requests().size(), 5u);
  EXPECT_EQ(journal::read_point_values(db_).at("SIH5").value(), 1.0);
}

TEST_F(PointValuesTest, NoAnswerIsTriedAgainOnlyAfterAWhileAndStoresNothing) {
  traded("BRF5");
  HttpAnswer dropped;
  dropped.drop = true;
  for (const HttpAnswer& failure : {HttpAnswer{500, "oops"}, dropped}) {
    SCOPED_TRACE(failure.status);
    answer("brf5", failure);
    // A new map for each failure, so the entry left by the first does not hold back the second.
    std::map<std::string, Clock::time_point> unanswered;
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(refresh_point_values(options_, unanswered), 0);
    EXPECT_TRUE(journal::read_point_values(db_).empty());
    ASSERT_EQ(unanswered.count("BRF5"), 1u);
    // With the clock unmoved, the entry in unanswered suppresses the request, as the server's
    // count confirms.
    EXPECT_EQ(refresh_point_values(options_, unanswered), 0);
    EXPECT_EQ(server_.requests().size(), before + 1);

    // Moving on by exactly retry_after is enough: the limit itself already allows the next
    // attempt.
    now_ += options_.retry_after;
    answer("brf5", {200, securities(R"([["BRF5", 0.01, 7.5]])")});
    EXPECT_EQ(refresh_point_values(options_, unanswered), 1);
    // Without this the second round would find a stored value and ask nothing.
    db_.execute("DELETE FROM point_values");
  }
}

TEST_F(PointValuesTest, TheFetcherAsksAtItsStartAndWhenWokenAfterAnImport) {
  answer("brf5", {200, securities(R"([["BRF5", 0.01, 7.5]])")});
  answer("sih5", {200, securities(R"([["SIH5", 1, 1]])")});
  traded("BRF5");
  PointValueFetcher fetcher(options_);
  fetcher.start();
  ASSERT_TRUE(eventually([&] { return journal::read_point_values(db_).count("BRF5") == 1; }));
  // The trade has to be in the journal before the wake, because the woken thread looks there for
  // symbols to ask about. Waiting for BRF5 first separates this pass from the one at the start.
  traded("SIH5");
  fetcher.wake();
  ASSERT_TRUE(eventually([&] { return journal::read_point_values(db_).count("SIH5") == 1; }));
}

}  // namespace
}  // namespace kavrel::market
