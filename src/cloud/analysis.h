// The analysis service client and the coaching views of the state answer. The client sends the
// service a reduced view of the trades, keeps its last answer for a minute and records trainings
// of the personal model; the views (training readiness, coach, consilium) are built from its
// answer or, whenever the service cannot be used, from their fixed fallbacks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/guarded.h"
#include "common/local_time.h"

namespace kavrel::journal {
class Connection;
}

namespace kavrel::cloud {

class TokenSource;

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

// The analysis payload: `schema_version` 1 and `trades`, one object per record in the given order
// with exactly `entry_at`, `exit_at`, `direction`, `entry_price`, `exit_price`, `net_pnl`,
// `gross_pnl`, `fee`, `rapid_after_loss`, `venue`, `review` (`pattern`, `setup_quality`,
// `execution_quality`) and `layers` (the market context's seven analysis keys), each null when the
// record lacks it. Nothing else of a record leaves the PC.
boost::json::object blackbox_payload(const TradeRecords& trades);

// The client of the analysis service (`/v1/analyze`, `/v1/train`) for one base URL and account.
// Any thread may call it; the cache is behind its own lock, the token is read through the account.
class AnalysisClient {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{12};
  static constexpr std::chrono::seconds kTrainTimeout{60};
  static constexpr std::chrono::seconds kCacheLifetime{60};

  // `base_url` without a trailing "/"; `tokens` must outlive the client.
  AnalysisClient(std::string base_url, TokenSource& tokens,
                 std::function<Clock::time_point()> now = [] { return Clock::now(); });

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

  // Empties the cache; called on every sign-in and sign-out.
  void clear_cache();

  // cloud_analysis as the views' call. The client must outlive it.
  AnalysisCall call();

  // Trains the personal model on `/v1/train` (time-out one minute), records the run in
  // `model_runs` on `db` and commits it; `db` must have no open transaction. Answers `id`,
  // `status`, `metrics`, `train_count`, `test_count` and `engine_version`. Throws what
  // blackbox_request throws, FormatError for an answer without `model_id`, DatabaseError for a
  // model id already stored.
  boost::json::object train_personal_model(journal::Connection& db, const TradeRecords& trades);

 private:
  struct Cache {
    Clock::time_point at{};
    boost::json::value signature;
    boost::json::value result;
  };

  std::string base_url_;
  TokenSource& tokens_;
  std::function<Clock::time_point()> now_;
  Guarded<Cache> cache_;
};

}  // namespace kavrel::cloud
