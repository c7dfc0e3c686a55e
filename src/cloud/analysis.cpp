/*
 * Trades are reduced to a payload, posted to the service, and the answer or the error is shaped
 * into the views. On the state path, current_analysis looks for an outcome matching the signature
 * of the list and, when it needs a new one, puts a fetch in wanted_. The thread in fetch_loop
 * moves it to under_way_, sends it without holding mutex_ and stores the result in outcome_, while
 * changed_ wakes whoever waits. generation_ ties each of these to one session, so clear_cache
 * makes late results worthless. AnalysisViews sees only the call: source_of catches what it
 * throws, and the builders work from the answer or the failure.
 */
#include "cloud/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>

#include "cloud/account.h"
#include "cloud/client.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "journal/database.h"

namespace kavrel::cloud {
namespace {

// JavaScript-like truth of a JSON value, as "present and not empty" means for an answer field.
bool truthy(const boost::json::value* value) {
  // A missing key counts as empty, so the pointer from if_contains can be passed in unchecked.
  if (value == nullptr) return false;
  switch (value->kind()) {
    case boost::json::kind::null: return false;
    case boost::json::kind::bool_: return value->get_bool();
    case boost::json::kind::int64: return value->get_int64() != 0;
    case boost::json::kind::uint64: return value->get_uint64() != 0;
    case boost::json::kind::double_: return value->get_double() != 0;
    // Only the length counts: the string "0" is true, while the number 0 is false.
    case boost::json::kind::string: return !value->get_string().empty();
    case boost::json::kind::array: return !value->get_array().empty();
    case boost::json::kind::object: return !value->get_object().empty();
  }
  return false;
}

// An exception_ptr can be read only by throwing it again. The pointer must not be null; the views
// call this only when source_of stored a failure.
std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

// The agent's `key` when it is a non-empty value, else `fallback`.
boost::json::value agent_field(const boost::json::value& agent, std::string_view key,
                               std::string_view fallback) {
  // An agent that is not an object, such as a bare string in the list, gets the fallback for each
  // field instead of raising an error. A value that is found keeps its JSON type, so the result
  // need not be a string.
  if (agent.is_object()) {
    const auto* value = agent.get_object().if_contains(key);
    if (truthy(value)) return *value;
  }
  return boost::json::string(fallback);
}

// Returns a copy, so the caller may change the answer afterwards. A missing or wrongly typed
// `agents` reads as no agents.
boost::json::array agents_of(const boost::json::object& answer) {
  const auto* agents = answer.if_contains("agents");
  if (agents != nullptr && agents->is_array()) return agents->get_array();
  return {};
}

bool has_pattern(const boost::json::object& trade) {
  const auto* review = trade.if_contains("review");
  if (review == nullptr || !review->is_object()) return false;
  return truthy(review->get_object().if_contains("pattern"));
}

boost::json::value field_or_null(const boost::json::object& record, std::string_view key) {
  const auto* field = record.if_contains(key);
  return field != nullptr ? *field : boost::json::value(nullptr);
}

// The record's nested object under `key` reduced to `keys`, each null when missing.
template <std::size_t N>
boost::json::object reduced(const boost::json::object& record, std::string_view key,
                            const std::string_view (&keys)[N]) {
  // Static because `source` may refer to it: a record without the nested object still yields all
  // the keys, each null, so the service sees the same shape for every trade.
  static const boost::json::object kEmpty;
  const auto* nested = record.if_contains(key);
  const boost::json::object& source =
      nested != nullptr && nested->is_object() ? nested->get_object() : kEmpty;
  boost::json::object out;
  for (const std::string_view name : keys) out[name] = field_or_null(source, name);
  return out;
}

// These three lists decide what is sent: blackbox_payload copies by key from them and ignores the
// rest of the record. A key added here is sent for every trade, so the list in the header has to
// change with it.
constexpr std::string_view kPayloadTradeKeys[] = {
    "entry_at", "exit_at",   "direction", "entry_price",      "exit_price",
    "net_pnl",  "gross_pnl", "fee",       "rapid_after_loss", "venue"};
constexpr std::string_view kPayloadReviewKeys[] = {"pattern", "setup_quality", "execution_quality"};
constexpr std::string_view kPayloadLayerKeys[] = {
    "market_data_available", "entry_mid_bps", "pre_volatility_bps", "pre_return_bps",
    "pre_spread_bps",        "pre_delta",     "prior_day_pnl"};

// Count, first and last `entry_at` (null for no trades), count of reviews with a pattern.
boost::json::value signature_of(const TradeRecords& trades) {
  // Three trades of which one has a pattern give [3, first entry_at, last entry_at, 1]; marking a
  // second one changes the last number to 2 and so asks for a new analysis. Lists that agree in
  // all four values share one outcome, and the order of the list matters, since first and last are
  // taken by position.
  std::int64_t patterns = 0;
  for (const auto* trade : trades) patterns += has_pattern(*trade) ? 1 : 0;
  return boost::json::array{
      static_cast<std::int64_t>(trades.size()),
      trades.empty() ? boost::json::value(nullptr) : field_or_null(*trades.front(), "entry_at"),
      trades.empty() ? boost::json::value(nullptr) : field_or_null(*trades.back(), "entry_at"),
      patterns,
  };
}

// A service that keeps answering 401 although every refresh succeeds would otherwise hold the
// request (and the state answer) in a loop; after this many refreshes the session counts as
// expired.
constexpr int kMaxRefreshes = 3;

// Stored JSON columns have spaced separators; `metrics_json` also escapes non-ASCII characters.
constexpr json::WriteOptions kSpacedAscii{true, true, 0};

}  // namespace

// Has the keys the views read from a real answer, so a reader of the state needs no separate case
// for failure. training_of takes `training` from here with at(), which throws if that key is
// removed.
boost::json::object unavailable_analysis(std::string_view error) {
  return {
      {"mode", "server_blackbox_unavailable"},
      {"models", boost::json::array()},
      {"agents", boost::json::array()},
      {"verdict", error},
      {"risk_profile",
       {
           {"role", "Ожидание сервера"},
           {"score", nullptr},
           {"confidence", "нет данных"},
           {"sample", 0},
           {"components", boost::json::array()},
           {"interpretation",
            "Локальная запись продолжает работать; закрытые расчёты выполняются только на сервере."},
           {"recommendations", boost::json::array()},
       }},
      {"training",
       {
           {"ready", false},
           {"score", 0},
           {"checks", boost::json::array()},
           {"message", "Готовность рассчитывается закрытым сервером"},
       }},
      {"disclaimer", "Проприетарные модели отсутствуют в клиентском EXE."},
  };
}

boost::json::object blackbox_payload(const TradeRecords& trades) {
  boost::json::array sent;
  sent.reserve(trades.size());
  for (const auto* record : trades) {
    boost::json::object trade;
    // Room for the ten plain keys plus `review` and `layers`, twelve in all, so that adding them
    // does not grow the object step by step.
    trade.reserve(std::size(kPayloadTradeKeys) + 2);
    for (const std::string_view key : kPayloadTradeKeys) trade[key] = field_or_null(*record, key);
    trade["review"] = reduced(*record, "review", kPayloadReviewKeys);
    trade["layers"] = reduced(*record, "layers", kPayloadLayerKeys);
    sent.push_back(std::move(trade));
  }
  return {{"schema_version", 1}, {"trades", std::move(sent)}};
}

AnalysisClient::AnalysisClient(std::string base_url, TokenSource& tokens,
                               std::function<Clock::time_point()> now, AnalysisTimings timings)
    : base_url_(std::move(base_url)), tokens_(tokens), now_(std::move(now)), timings_(timings) {}

AnalysisClient::~AnalysisClient() = default;

boost::json::value AnalysisClient::blackbox_request(std::string_view endpoint,
                                                    const TradeRecords& trades,
                                                    std::chrono::milliseconds timeout) {
  return request(endpoint, blackbox_payload(trades), timeout);
}

boost::json::value AnalysisClient::request(std::string_view endpoint,
                                           const boost::json::object& payload,
                                           std::chrono::milliseconds timeout) {
  // With kMaxRefreshes at 3, a service that keeps answering 401 gets at most four requests:
  // refreshes 0, 1 and 2 each lead to a new try, and the fourth 401 ends in the refusal. The token
  // is read again on each pass, which is how the refreshed one gets used.
  for (int refreshes = 0;; ++refreshes) {
    std::optional<std::string> token = tokens_.access_token();
    if (!token || base_url_.empty()) throw Refusal("Войдите в аккаунт Kavrel");
    CloudCall call;
    call.base_url = base_url_;
    call.endpoint = std::string(endpoint);
    // Only a pointer is handed over; `payload` belongs to the caller and outlives the call because
    // cloud_http returns before this function does.
    call.payload = &payload;
    call.token = std::move(token);
    call.timeout = timeout;
    try {
      return cloud_http(call);
    } catch (const CloudStatusError& error) {
      const long status = error.status();
      // The limit is tested before refresh(), so no further refresh is made once it is reached. A
      // 403 never leads here: a new token is tried for 401 alone.
      if (status == 401 && refreshes < kMaxRefreshes && tokens_.refresh()) continue;
      if (status == 401 || status == 403) throw Refusal("Сессия истекла. Войдите в аккаунт снова");
      if (status == 429) throw Refusal("Лимит анализов временно исчерпан");
      throw Refusal("Аналитический сервер временно недоступен");
    } catch (const CloudConnectionError&) {
      throw Refusal("Нет связи с закрытым аналитическим сервером");
    }
  }
}

boost::json::value AnalysisClient::cloud_analysis(const TradeRecords& trades) {
  const boost::json::value signature = signature_of(trades);
  // The generation is read under the same lock as the cache and compared again after the request,
  // which runs unlocked. An answer that arrives after a sign-in or sign-out is still returned to
  // this caller but not stored for the next session.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    // No generation test is needed here, since clear_cache empties outcome_ whenever it moves the
    // generation on. An answer that is empty or exactly 60 seconds old is asked for again.
    if (outcome_ && !outcome_->failure && outcome_->signature == signature &&
        now_() - outcome_->at < kCacheLifetime && truthy(&outcome_->answer)) {
      return outcome_->answer;
    }
  }
  boost::json::value answer = blackbox_request("/v1/analyze", trades, timings_.request_timeout);
  std::lock_guard lock(mutex_);
  if (generation == generation_) {
    outcome_ = Outcome{generation, signature, now_(), answer, std::nullopt, false};
  }
  changed_.notify_all();
  return answer;
}

bool AnalysisClient::signed_in() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // signed_in_generation_ starts without a value, so the first call asks the account even at
    // generation 0. After that the account is asked again only when clear_cache has moved the
    // generation on.
    if (signed_in_generation_ == generation_) return signed_in_;
    generation = generation_;
  }
  // A sign-in or sign-out replaces the session before it empties the cache, so what is read here
  // holds for `generation` unless the generation has moved on meanwhile.
  const bool has_session = !base_url_.empty() && tokens_.access_token().has_value();
  std::lock_guard lock(mutex_);
  if (generation == generation_) {
    signed_in_generation_ = generation;
    signed_in_ = has_session;
  }
  // If the generation moved on meanwhile, this result is returned without being remembered;
  // current_analysis compares the generation itself and starts over.
  return has_session;
}

std::optional<std::chrono::steady_clock::time_point> AnalysisClient::fetch_asked(
    const boost::json::value& signature) const {
  // At most one of the two can match, because current_analysis sets wanted_ only after finding no
  // match in either. Fetches from before the last clear_cache are passed over by their generation.
  for (const std::optional<Fetch>* fetch : {&under_way_, &wanted_}) {
    if (*fetch && (*fetch)->generation == generation_ && (*fetch)->signature == signature) {
      return (*fetch)->asked;
    }
  }
  return std::nullopt;
}

boost::json::value AnalysisClient::current_analysis(const TradeRecords& trades) {
  const boost::json::value signature = signature_of(trades);
  std::unique_lock lock(mutex_);
  const std::uint64_t generation = generation_;
  // Both lambdas read outcome_ and so need mutex_ held. `given` also needs current() to be true at
  // that moment, as it dereferences outcome_ without a test.
  const auto current = [&] {
    return outcome_ && outcome_->generation == generation && outcome_->signature == signature;
  };
  const auto given = [&]() -> boost::json::value {
    // The stored text is thrown as a new exception, and `refused` restores its type, so callers on
    // this thread can still tell a Refusal from other failures.
    if (outcome_->failure && outcome_->refused) throw Refusal(*outcome_->failure);
    if (outcome_->failure) throw Failure(*outcome_->failure);
    return outcome_->answer;
  };

  // A failure or an empty answer is never fresh, whatever its age, so each call that finds one
  // asks again unless a fetch for the same list is already pending.
  bool fresh = false;
  if (current()) {
    fresh =
        !outcome_->failure && truthy(&outcome_->answer) && now_() - outcome_->at < kCacheLifetime;
  } else {
    // Only without an outcome of this session is the account asked, and never under mutex_.
    lock.unlock();
    if (!signed_in()) throw Refusal(std::string(kSignInFirst));
    lock.lock();
    if (generation != generation_) {
      // Signed in or out meanwhile: answer for the session that is current now.
      lock.unlock();
      return current_analysis(trades);
    }
  }

  if (!fresh && !fetch_asked(signature)) {
    lock.unlock();
    boost::json::object payload = blackbox_payload(trades);
    lock.lock();
    // Tested a second time because the lock was released while the payload was built: another
    // thread may have asked for the same list, or the session may have changed.
    if (generation == generation_ && !fetch_asked(signature)) {
      // A fetch asked for earlier and not yet begun gives way to this one: its list is older.
      wanted_ = Fetch{generation, signature, std::chrono::steady_clock::now(), now_(),
                      std::move(payload)};
      // Started under mutex_, so two callers cannot both start it. The new thread blocks on the
      // mutex until this call waits or returns, and then finds wanted_ already set.
      if (!fetcher_.joinable()) {
        fetcher_ = std::jthread([this](std::stop_token stop) { fetch_loop(stop); });
      }
      changed_.notify_all();
    }
  }
  // An old outcome is returned without waiting; only a caller with nothing to show goes on to the
  // wait below.
  if (current()) return given();

  const auto asked = fetch_asked(signature);
  if (asked) {
    // The limit runs from when the fetch was asked for, not from this call. With 300 ms, a call
    // 100 ms after the asking waits at most 200 ms more, and one 500 ms after it does not wait at
    // all, so repeated state requests do not add up delays on a slow service.
    changed_.wait_until(lock, *asked + timings_.state_wait,
                        [&] { return current() || generation != generation_; });
    if (current()) return given();
  }
  throw Refusal(std::string(kAnalysisPending));
}

void AnalysisClient::fetch_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!changed_.wait(lock, stop, [this] { return wanted_.has_value(); })) return;
    // Set before the lock is released, so that a caller asking for the same list during the
    // request finds it here and queues no second one.
    under_way_ = std::move(wanted_);
    // Moving from an optional leaves it holding a moved-from value; without the reset the loop
    // would take the same fetch again.
    wanted_.reset();
    // Moved into a local so that the request can read it without mutex_.
    const boost::json::object payload = std::move(under_way_->payload);
    const Clock::time_point asked_at = under_way_->asked_at;
    lock.unlock();

    Outcome outcome;
    // Everything is caught, because an exception leaving a thread's function ends the process. The
    // error is kept as text plus a flag for `given` to rebuild.
    try {
      outcome.answer = request("/v1/analyze", payload, timings_.request_timeout);
    } catch (const std::exception& error) {
      outcome.failure = error.what();
      outcome.refused = is_refusal(error);
    } catch (...) {
      outcome.failure = "unknown error";
    }
    // The answer's age counts from the question, on the clock of the thread that asked.
    outcome.at = asked_at;

    lock.lock();
    // Kept only for the session it was asked in: a sign-in or sign-out meanwhile drops it.
    if (under_way_->generation == generation_) {
      outcome.generation = under_way_->generation;
      outcome.signature = std::move(under_way_->signature);
      outcome_ = std::move(outcome);
    }
    // Cleared under the same lock that stored the outcome, so no caller can see neither the fetch
    // nor its result and ask twice.
    under_way_.reset();
    changed_.notify_all();
  }
}

void AnalysisClient::clear_cache() {
  std::lock_guard lock(mutex_);
  // under_way_ is left alone because fetch_loop still reads it after its request; the new number
  // makes that thread drop the result. The notification wakes callers waiting for the old session,
  // which then give up at once.
  ++generation_;
  outcome_.reset();
  wanted_.reset();
  changed_.notify_all();
}

AnalysisCall AnalysisClient::call() {
  return [this](const TradeRecords& trades) { return current_analysis(trades); };
}

boost::json::object AnalysisClient::train_personal_model(journal::Connection& db,
                                                         const TradeRecords& trades) {
  // The request comes before the transaction, so the database is not locked for writing during a
  // call that may take a minute. A failed request or an unusable answer therefore leaves
  // `model_runs` untouched.
  const boost::json::value answer = blackbox_request("/v1/train", trades, kTrainTimeout);
  if (!answer.is_object()) throw FormatError("the training answer is not a JSON object");
  const boost::json::object& result = answer.get_object();
  const auto* model_id = result.if_contains("model_id");
  // An id of 0 or "" is refused like a missing one.
  if (!truthy(model_id)) throw FormatError("the training answer has no model_id");
  const auto count_of = [&](std::string_view key) {
    const auto* count = result.if_contains(key);
    // Only a missing or null count becomes 0; other values are stored and returned as the service
    // gave them.
    return count != nullptr && !count->is_null() ? *count : boost::json::value(0);
  };
  const boost::json::value train_count = count_of("train_count");
  const boost::json::value test_count = count_of("test_count");
  const auto* given_metrics = result.if_contains("metrics");
  const boost::json::value metrics = truthy(given_metrics) ? *given_metrics : boost::json::object();
  const auto* given_status = result.if_contains("status");
  const boost::json::value status =
      truthy(given_status) ? *given_status : boost::json::value("unknown");

  // In SQLite an immediate transaction takes the write lock at its start, so a competing writer
  // shows up here and not at the insert.
  journal::Transaction transaction(db, journal::TransactionKind::Immediate);
  auto insert = db.prepare(
      "INSERT INTO model_runs (id, created_at, feature_version, train_count, test_count, "
      "metrics_json, model_json, status) VALUES (?1, ?2, 1, ?3, ?4, ?5, '{}', ?6)");
  insert.bind_json(1, *model_id);
  insert.bind(2, to_iso(to_local(now_())));
  insert.bind_json(3, train_count);
  insert.bind_json(4, test_count);
  insert.bind(5, json::write(metrics, kSpacedAscii));
  insert.bind_json(6, status);
  insert.run();
  transaction.commit();

  boost::json::object trained;
  trained["id"] = *model_id;
  trained["status"] = status;
  trained["metrics"] = metrics;
  trained["train_count"] = train_count;
  trained["test_count"] = test_count;
  trained["engine_version"] = field_or_null(result, "engine_version");
  return trained;
}

AnalysisViews::AnalysisViews(AnalysisCall call) : call_(std::move(call)) {}

namespace {

// The call's answer as an object, or the reason there is none.
struct ViewSource {
  std::optional<boost::json::object> answer;
  std::exception_ptr failure;
};

// Falls back on its own: an answer that came but lacks `training`, or has it empty, gets the fixed
// one while the other views still use the answer.
boost::json::value training_of(const ViewSource& source) {
  if (source.answer) {
    if (const auto* training = source.answer->if_contains("training"); truthy(training))
      return *training;
  }
  return unavailable_analysis("").at("training");
}

boost::json::object coach_of(const ViewSource& source, const TradeRecords& trades) {
  if (!source.answer) {
    return {
        {"readiness", "Сервер недоступен"},
        {"insights", boost::json::array{boost::json::object{
                         {"title", "Закрытая аналитика"},
                         {"text", error_text(source.failure)},
                         {"sample", 0},
                         {"confidence", "нет данных"},
                         {"kind", "warning"},
                     }}},
        {"coverage", 0},
    };
  }
  boost::json::array insights;
  for (const auto& agent : agents_of(*source.answer)) {
    insights.push_back(boost::json::object{
        {"title", agent_field(agent, "name", "Агент")},
        {"text", agent_field(agent, "summary", "")},
        {"sample", static_cast<std::int64_t>(trades.size())},
        {"confidence", agent_field(agent, "confidence", "нет данных")},
        {"kind", "info"},
    });
  }
  std::size_t patterns = 0;
  for (const auto* trade : trades) patterns += has_pattern(*trade) ? 1 : 0;
  // Share of trades with a pattern in percent, rounded to one decimal below: 1 of 3 gives 33.33,
  // times 10 rounds to 333, and so 33.3. The lower bound of 1 keeps an empty list from dividing by
  // zero and gives 0.
  const double share = static_cast<double>(patterns) /
                       static_cast<double>(std::max<std::size_t>(trades.size(), 1)) * 100.0;
  return {
      {"readiness", "Закрытый сервер подключён"},
      {"insights", std::move(insights)},
      {"coverage", std::round(share * 10.0) / 10.0},
  };
}

// Takes the source by value because it edits the answer and moves it out; fields it does not touch
// pass through as the service sent them.
boost::json::object consilium_of(ViewSource source) {
  if (!source.answer) return unavailable_analysis(error_text(source.failure));
  boost::json::object& answer = *source.answer;
  boost::json::array models;
  for (const auto& agent : agents_of(answer)) {
    models.push_back(boost::json::object{
        {"name", agent_field(agent, "name", "Агент")},
        {"role", "закрытая серверная модель"},
        {"text", agent_field(agent, "summary", "")},
        {"evidence", "проверенные факты торгового журнала"},
        {"confidence", agent_field(agent, "confidence", "нет данных")},
    });
  }
  answer["models"] = std::move(models);
  // Taken only after `models` is in place: inserting a key can move the object's elements and
  // would leave this reference dangling. Both [] accesses create a missing key as null, which the
  // type tests then replace.
  boost::json::value& risk = answer["risk_profile"];
  if (!risk.is_object()) risk = boost::json::object();
  boost::json::value& components = risk.get_object()["components"];
  if (!components.is_array()) components = boost::json::array();
  return std::move(answer);
}

// The call's answer when it is an object, else the failure that stands in for it.
ViewSource source_of(const AnalysisCall& call, const TradeRecords& trades) {
  ViewSource source;
  try {
    // Thrown inside the try so that a missing call takes the same path as a failed one and ends up
    // in `failure`.
    if (!call) throw Refusal(std::string(kSignInFirst));
    boost::json::value answer = call(trades);
    if (!answer.is_object()) throw FormatError("the analysis answer is not a JSON object");
    source.answer = std::move(answer.get_object());
  } catch (...) {
    source.failure = std::current_exception();
  }
  return source;
}

}  // namespace

AnalysisReports AnalysisViews::reports(const TradeRecords& trades) const {
  // One call feeds all three views, so they agree with each other and the wait for a pending fetch
  // happens once. The consilium comes last because it takes `given` apart.
  ViewSource given = source_of(call_, trades);
  AnalysisReports reports;
  reports.training = training_of(given);
  reports.coach = coach_of(given, trades);
  reports.consilium = consilium_of(std::move(given));
  return reports;
}

boost::json::value AnalysisViews::training_readiness(const TradeRecords& trades) const {
  return training_of(source_of(call_, trades));
}

boost::json::object AnalysisViews::coach_report(const TradeRecords& trades) const {
  return coach_of(source_of(call_, trades), trades);
}

boost::json::object AnalysisViews::consilium_report(const TradeRecords& trades) const {
  return consilium_of(source_of(call_, trades));
}

}  // namespace kavrel::cloud
