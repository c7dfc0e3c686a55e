/*
 * Fetches the minimum step and step price of traded futures from ISS and stores them in the
 * journal. One pass lists the symbols still to price, asks for each, and writes either the figures
 * or a note that the symbol was checked. A background thread runs a pass whenever one is pending
 * and carries along a map of symbols whose request failed, with the time until which each is left
 * alone.
 */
#include "market/point_values.h"

#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/text.h"
#include "journal/database.h"
#include "journal/money.h"
#include "journal/readers.h"
#include "market/workers.h"
#include "platform/https.h"

namespace kavrel::market {
namespace {

constexpr std::string_view kSecuritiesQuery =
    "iss.meta=off&iss.only=securities&securities.columns=SECID,MINSTEP,STEPPRICE";

struct StepFigures {
  double min_step = 0;
  double step_price = 0;
};

// The contract's figures from its ISS securities answer: the row of the symbol itself, else the
// only row. Nothing when the answer has no such row or a figure is missing or not positive.
// Throws HttpError for no answer or an error status.
std::optional<StepFigures> request_step_figures(const std::string& symbol, const PointValueOptions& options) {
  boost::json::value answer;
  try {
    answer = iss_get(options.moex_iss_url + "/iss/engines/futures/markets/forts/securities/" +
                         text::ascii_lower(symbol) + ".json?" + std::string(kSecuritiesQuery),
                     options.timeout);
  } catch (const FormatError&) {
    return std::nullopt;  // an answer, but not one to read figures from
  }
  const std::vector<boost::json::object> rows = iss_block(answer, "securities");
  // A sole row is accepted whatever its SECID; among several, only a match ignoring ASCII case
  // counts.
  const boost::json::object* row = rows.size() == 1 ? &rows.front() : nullptr;
  for (const boost::json::object& candidate : rows) {
    const auto* secid = candidate.if_contains("SECID");
    if (secid != nullptr && secid->is_string() && text::ascii_lower(std::string_view(secid->get_string())) == text::ascii_lower(symbol)) {
      row = &candidate;
    }
  }
  if (row == nullptr) return std::nullopt;
  const auto figure = [row](std::string_view key) {
    const auto* value = row->if_contains(key);
    return value == nullptr ? 0.0 : journal::number(*value, 0.0);
  };
  StepFigures figures{figure("MINSTEP"), figure("STEPPRICE")};
  // Written as negated comparisons so that NaN is refused too, along with the 0 of a missing
  // figure.
  if (!(figures.min_step > 0) || !(figures.step_price > 0)) return std::nullopt;
  return figures;
}

}  // namespace

int refresh_point_values(const PointValueOptions& options, std::map<std::string, Clock::time_point>& unanswered) {
  const Clock::time_point now = options.now();
  const std::string today = to_iso(to_local(now)).substr(0, 10);
  std::vector<std::string> symbols;
  {
    // This connection closes with the block, so none is held during the requests; each result
    // opens its own.
    auto db = journal::connect(options.db);
    symbols = journal::futures_symbols_to_price(db, today);
  }
  int stored = 0;
  for (const std::string& symbol : symbols) {
    if (const auto waiting = unanswered.find(symbol); waiting != unanswered.end()) {
      // With a 15 minute retry, a failure in a pass begun at 10:00 keeps the symbol out until
      // 10:15.
      if (now < waiting->second) continue;
      unanswered.erase(waiting);
    }
    std::optional<StepFigures> figures;
    try {
      figures = request_step_figures(symbol, options);
    } catch (const HttpError&) {
      // Offline, or the exchange is down: the trades stay in points until an answer comes.
      unanswered[symbol] = now + options.retry_after;
      continue;
    }
    const std::string at = to_iso(to_local(options.now()));
    auto db = journal::connect(options.db);
    journal::Transaction transaction(db, journal::TransactionKind::Immediate);
    if (figures) {
      journal::store_iss_point_value(db, symbol, figures->min_step, figures->step_price, at);
      ++stored;
    } else {
      journal::note_point_value_checked(db, symbol, at);
    }
    transaction.commit();
  }
  return stored;
}

PointValueFetcher::PointValueFetcher(PointValueOptions options) : options_(std::move(options)) {}

// thread_ is declared last and so destroyed first: it requests a stop and joins while the mutex
// and condition still exist. A pass already running is finished first.
PointValueFetcher::~PointValueFetcher() = default;

void PointValueFetcher::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void PointValueFetcher::wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  woken_.notify_all();
}

void PointValueFetcher::run(std::stop_token stop) {
  std::map<std::string, Clock::time_point> unanswered;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // Returns false only on a stop with nothing pending; a refresh already asked for still runs.
      if (!woken_.wait(lock, stop, [this] { return pending_; })) return;
      // Cleared before the pass, so a wake during it leads to another one; several such wakes
      // merge.
      pending_ = false;
    }
    try {
      refresh_point_values(options_, unanswered);
    } catch (const std::exception& error) {
      // An exception leaving the thread would terminate the program. The failed pass is not
      // repeated until the next wake.
      if (options_.log_error) options_.log_error("point_values", error);
    }
  }
}

}  // namespace kavrel::market
