// The analysis service client and the coaching views of the state answer. The client sends the
// service a reduced view of the trades, keeps its last answer for a minute and records trainings
// of the personal model; for the state answer it asks the service on a thread of its own, so that
// the state never waits on the network. The views (training readiness, coach, consilium) are built
// from its answer or, whenever the service cannot be used (or has not answered yet), from their
// fixed fallbacks.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/local_time.h"

namespace kavrel::journal {
class Connection;
}

namespace kavrel::cloud {

class TokenSource;

inline constexpr std::string_view kSignInFirst = "Войдите в аккаунт Kavrel";
// The reason the views give while the service has not answered the current trade list yet.
inline constexpr std::string_view kAnalysisPending = "Закрытый аналитический сервер ещё не ответил";

using TradeRecords = std::vector<boost::json::object*>;

// Asks the analysis service about the trades and returns its answer; throws any error (a Refusal
// carries the text the trader sees).
using AnalysisCall = std::function<boost::json::value(const TradeRecords& trades)>;

// The shape used in place of an answer: `mode`, `models`, `agents`, `verdict` = the error's text,
// `risk_profile`, `training`, `disclaimer`.
boost::json::object unavailable_analysis(std::string_view error);

// The three views of the state answer, made from one answer of the call.
struct AnalysisReports {
  boost::json::value training;
  boost::json::object coach;
  boost::json::object consilium;
};

// The three producers of the state answer. Each turns every failure of the call (an error, an
// answer that is not a JSON object) into its own fallback, so that the state always answers.
class AnalysisViews {
 public:
  // Without a call every analysis fails with "Войдите в аккаунт Kavrel".
  explicit AnalysisViews(AnalysisCall call = {});

  // The three views below from a single call, as the state answer uses them.
  AnalysisReports reports(const TradeRecords& trades) const;

  // The answer's `training` when present and not empty, else the fallback's `training`.
  boost::json::value training_readiness(const TradeRecords& trades) const;
  // `readiness`, `insights` (one per agent), `coverage`.
  boost::json::object coach_report(const TradeRecords& trades) const;
  // The answer with `models` (one per agent) and a `risk_profile` holding `components`.
  boost::json::object consilium_report(const TradeRecords& trades) const;

 private:
  AnalysisCall call_;
};

// The analysis payload: `schema_version` 1 and `trades`, one object per record in the given order
// with exactly `entry_at`, `exit_at`, `direction`, `entry_price`, `exit_price`, `net_pnl`,
// `gross_pnl`, `fee`, `rapid_after_loss`, `venue`, `review` (`pattern`, `setup_quality`,
// `execution_quality`) and `layers` (the market context's seven analysis keys), each null when the
// record lacks it. Nothing else of a record leaves the PC.
boost::json::object blackbox_payload(const TradeRecords& trades);

// How long the client's calls may take; the tests shorten them.
struct AnalysisTimings {
  // Each `/v1/analyze` request.
  std::chrono::milliseconds request_timeout{12000};
  // How long current_analysis waits for a fetch it has nothing else to show for, counted from
  // when that fetch was asked for: a service that answers at once is shown by the same state.
  std::chrono::milliseconds state_wait{300};
};

// The client of the analysis service (`/v1/analyze`, `/v1/train`) for one base URL and account.
// Any thread may call it. Its cache and the fetch of the state answer are guarded by mutex_; the
// token is read through the account, never while mutex_ is held (a refresh holds the account's
// lock through its request and then empties this cache). The fetching thread is started at the
// first fetch and ended by the destructor, which waits for a request under way (at most its
// time-out).
class AnalysisClient {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{12};
  static constexpr std::chrono::seconds kTrainTimeout{60};
  static constexpr std::chrono::seconds kCacheLifetime{60};

  // `base_url` without a trailing "/"; `tokens` must outlive the client.
  AnalysisClient(
      std::string base_url, TokenSource& tokens,
      std::function<Clock::time_point()> now = [] { return Clock::now(); },
      AnalysisTimings timings = {});
  ~AnalysisClient();
  AnalysisClient(const AnalysisClient&) = delete;
  AnalysisClient& operator=(const AnalysisClient&) = delete;

  // POSTs the payload of `trades` to base URL + `endpoint` with the access token and answers the
  // service's JSON. A 401 is answered by a refresh of the session and the same request with the
  // new token. Throws Refusal "Войдите в аккаунт Kavrel" (no token or no base URL), "Сессия
  // истекла. Войдите в аккаунт снова" (401 without a successful refresh, 403), "Лимит анализов
  // временно исчерпан" (429), "Аналитический сервер временно недоступен" (any other status), "Нет
  // связи с закрытым аналитическим сервером" (no answer in time); FormatError for a 2xx body that
  // is not JSON.
  boost::json::value blackbox_request(std::string_view endpoint, const TradeRecords& trades,
                                      std::chrono::milliseconds timeout = kDefaultTimeout);

  // The answer of `/v1/analyze`, served from the cache when it holds a non-empty answer for the
  // same signature (count, first and last `entry_at`, count of reviews with a pattern) stored less
  // than a minute ago. Failures throw as blackbox_request does and are not cached.
  boost::json::value cloud_analysis(const TradeRecords& trades);

  // The analysis for the state answer, which never waits on the network: the last outcome of
  // `/v1/analyze` for the same signature since the last sign-in or sign-out, the service's answer
  // or the error it gave (thrown again, as a Refusal or a Failure with the same text). When that
  // outcome is a failure, an empty answer or older than a minute, it is still given while a fetch
  // in the background asks again; a later call has the new one. Without such an outcome a fetch
  // is asked for and waited for up to AnalysisTimings::state_wait from when it was asked; after
  // that it throws Refusal kAnalysisPending. Throws Refusal "Войдите в аккаунт Kavrel" at once
  // when signed out or without a base URL. One fetch runs at a time; of the lists asked for
  // while one is under way, the latest is fetched next.
  boost::json::value current_analysis(const TradeRecords& trades);

  // Empties the cache and forgets a fetch asked for; the outcome of one under way is dropped.
  // Called on every sign-in and sign-out.
  void clear_cache();

  // current_analysis as the views' call. The client must outlive it.
  AnalysisCall call();

  // Trains the personal model on `/v1/train` (time-out one minute), records the run in
  // `model_runs` on `db` and commits it; `db` must have no open transaction. Answers `id`,
  // `status`, `metrics`, `train_count`, `test_count` and `engine_version`. Throws what
  // blackbox_request throws, FormatError for an answer without `model_id`, DatabaseError for a
  // model id already stored.
  boost::json::object train_personal_model(journal::Connection& db, const TradeRecords& trades);

 private:
  // What `/v1/analyze` gave for a trade list: an answer (asked for at `at`) or a failure, kept as
  // its text (an exception object is never shared between threads).
  struct Outcome {
    std::uint64_t generation = 0;
    boost::json::value signature;
    Clock::time_point at{};
    boost::json::value answer;
    std::optional<std::string> failure;  // what() of the error
    bool refused = false;                // the error was a Refusal
  };
  // A fetch asked for by current_analysis.
  struct Fetch {
    std::uint64_t generation = 0;
    boost::json::value signature;
    std::chrono::steady_clock::time_point asked{};
    Clock::time_point asked_at{};  // on the client's clock
    boost::json::object payload;
  };

  boost::json::value request(std::string_view endpoint, const boost::json::object& payload,
                             std::chrono::milliseconds timeout);
  // Whether the account holds a session, known once per generation; called without mutex_.
  bool signed_in();
  // The fetch of (generation_, signature) asked for or under way; nothing when there is none.
  // mutex_ held.
  std::optional<std::chrono::steady_clock::time_point> fetch_asked(
      const boost::json::value& signature) const;
  // The fetching thread: takes the fetch asked for, one at a time, until the stop.
  void fetch_loop(std::stop_token stop);

  std::string base_url_;
  TokenSource& tokens_;
  std::function<Clock::time_point()> now_;
  AnalysisTimings timings_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;  // a fetch asked for, an outcome stored, the cache emptied
  // State below is guarded by mutex_.
  std::uint64_t generation_ = 0;  // counts the sign-ins and sign-outs (clear_cache)
  std::optional<std::uint64_t> signed_in_generation_;
  bool signed_in_ = false;          // for signed_in_generation_
  std::optional<Outcome> outcome_;  // of generation_ only
  std::optional<Fetch> wanted_;     // asked for, not yet taken by the thread
  std::optional<Fetch> under_way_;  // taken by the thread (its payload moved out)
  std::jthread fetcher_;            // last: ended before the state it uses goes
};

}  // namespace kavrel::cloud
