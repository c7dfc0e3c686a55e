// The rouble value of one point of the MOEX futures the trader trades, read from the exchange's ISS
// (the contract's minimum step and step price) in the background after imports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/local_time.h"

namespace kavrel::market {

struct PointValueOptions {
  std::filesystem::path db;
  std::string moex_iss_url = "https://iss.moex.com";  // + "/iss/engines/futures/…"
  std::chrono::milliseconds timeout{7000};
  // A symbol whose request got no answer is not asked again for this long.
  std::chrono::milliseconds retry_after{std::chrono::minutes(15)};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::string_view operation, const std::exception&)> log_error = {};
};

// Asks ISS once for every MOEX futures symbol of the journal that has no point value and was not
// asked today, and stores what it answers; an answer without the step figures marks the symbol as
// asked today. A symbol in `unanswered` whose time has not come is left out; one whose request got
// no answer is put there. Returns the number of point values stored. Throws DatabaseError.
int refresh_point_values(const PointValueOptions& options,
                         std::map<std::string, Clock::time_point>& unanswered);

// A background thread that runs refresh_point_values once when it starts and again whenever it
// is woken (after each import that added executions). Errors go to `log_error` and never end it.
class PointValueFetcher {
 public:
  explicit PointValueFetcher(PointValueOptions options);
  ~PointValueFetcher();
  PointValueFetcher(const PointValueFetcher&) = delete;
  PointValueFetcher& operator=(const PointValueFetcher&) = delete;

  // Starts the thread; call once. Wakes before it are kept for it.
  void start();
  // Asks for a refresh; returns at once. Safe on any thread.
  void wake();

 private:
  void run(std::stop_token stop);

  PointValueOptions options_;
  std::mutex mutex_;
  std::condition_variable_any woken_;
  bool pending_ = true;  // guarded by mutex_
  std::jthread thread_;
};

}  // namespace kavrel::market
