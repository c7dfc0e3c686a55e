// Sustained ingest of the futures stream worker: a local secure WebSocket server pushes events of
// 30 symbols × 3 streams to a collector session that writes them to a fresh journal.
//   flood: the server sends as fast as the connection takes them; figures: events committed per
//          second, the sizes of the committed batches, the worker thread's CPU per 1,000 events;
//   paced: the server sends 2,000 events per second; figure: the worker's CPU in % of one core.
// The server runs in a child process, so that this process's CPU time (getrusage) is the
// collector's own: the reading thread (TLS, WebSocket, JSON) and the writing thread (SQL).
// Options: --flood-seconds 30 --paced-seconds 20 --rate 2000 --runs 3 --gather MS (the stream's read
// gathering; the collector's own 250 ms when not given)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/local_servers.h"
#include "../tests/support/temp_folder.h"
#include "market/collector.h"
#include "median.h"

namespace {

using namespace kavrel;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

// User and system CPU time of this process, all its threads.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> bench_symbols() {
  std::vector<std::string> symbols;
  for (int n = 0; n < 30; ++n) symbols.push_back("SYM" + std::to_string(n) + "USDT");
  return symbols;
}

// One message per symbol and stream kind, as the combined stream wraps them; about the sizes the
// exchange sends (the book with ten levels a side).
std::vector<std::string> bench_messages(const std::vector<std::string>& symbols) {
  std::vector<std::string> messages;
  for (const std::string& symbol : symbols) {
    std::string lower = symbol;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string levels_b, levels_a;
    for (int level = 0; level < 10; ++level) {
      levels_b += std::string(level ? "," : "") + "[\"3700" + std::to_string(level) + ".10\",\"1.250\"]";
      levels_a += std::string(level ? "," : "") + "[\"3701" + std::to_string(level) + ".20\",\"0.730\"]";
    }
    messages.push_back(R"({"stream":")" + lower + R"(@depth10@500ms","data":{"e":"depthUpdate","E":1700000000123,"T":1700000000120,"s":")" +
                       symbol + R"(","U":390497796,"u":390497878,"pu":390497794,"b":[)" + levels_b + R"(],"a":[)" + levels_a + "]}}");
    messages.push_back(R"({"stream":")" + lower + R"(@bookTicker","data":{"e":"bookTicker","u":400900217,"E":1700000000123,"T":1700000000120,"s":")" +
                       symbol + R"(","b":"37000.10","B":"31.21","a":"37000.20","A":"40.66"}})");
    messages.push_back(R"({"stream":")" + lower + R"(@aggTrade","data":{"e":"aggTrade","E":1700000000123,"a":5933014,"s":")" + symbol +
                       R"(","p":"37000.10","q":"0.005","f":100,"l":105,"T":1700000000120,"m":true}})");
  }
  return messages;
}

struct Figures {
  double seconds = 0;
  std::int64_t events = 0;
  double worker_cpu = 0;
  std::vector<std::size_t> batches;
};

// The server process: a secure WebSocket server whose sessions send the bench messages at the rate
// named by the first segment of their target ("/rate/2000/stream?…"; 0: as fast as the connection
// takes them). Its URL goes to `out`; it ends when `in` reaches its end.
[[noreturn]] void serve(int in, int out) {
  const auto messages = bench_messages(bench_symbols());
  std::atomic<bool> sending{true};
  {
    testing::LocalWebSocketServer server(testing::Transport::tls, [&](testing::WebSocketPeer& peer) {
      const std::string target = peer.target();
      const int rate = std::atoi(target.substr(std::string("/rate/").size()).c_str());
      const auto begin = SteadyClock::now();
      for (std::size_t n = 0; sending; ++n) {
        if (rate > 0) {
          const auto due = begin + std::chrono::duration_cast<SteadyClock::duration>(Seconds(double(n) / rate));
          if (due > SteadyClock::now()) std::this_thread::sleep_until(due);
        }
        if (!peer.send(messages[n % messages.size()])) return;
      }
    });
    const std::string url = server.url() + "\n";
    if (::write(out, url.data(), url.size()) != static_cast<ssize_t>(url.size())) std::_Exit(1);
    char byte;
    while (::read(in, &byte, 1) > 0) {
    }
    sending = false;
  }
  std::_Exit(0);
}

struct ServerProcess {
  pid_t pid = -1;
  int to_server = -1;
  std::string url;
};

// Forked before this process starts any thread.
ServerProcess start_server() {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::exit(1);
  ServerProcess server;
  server.pid = ::fork();
  if (server.pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    serve(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  server.to_server = down[1];
  char c;
  while (::read(up[0], &c, 1) == 1 && c != '\n') server.url += c;
  ::close(up[0]);
  return server;
}

// A session of `length` against the server sending `rate` events per second (0: as fast as it can).
int gather_ms = -1;  // --gather: the stream's read gathering; -1 leaves the collector's own

Figures run(const std::string& server_url, std::chrono::milliseconds length, int rate) {
  const auto symbols = bench_symbols();
  testing::TempFolder folder;
  market::CollectorOptions options;
  options.db = folder / "kavrel.sqlite3";
  options.binance_ws_url = server_url + "/rate/" + std::to_string(rate);
  options.binance_rest_url = testing::unreachable_url("https");
  if (gather_ms >= 0) options.stream.read_gather = std::chrono::milliseconds(gather_ms);
  std::mutex mutex;
  std::vector<std::size_t> batches;
  options.on_commit = [&](std::size_t rows) {
    std::lock_guard lock(mutex);
    batches.push_back(rows);
  };
  market::MarketCollector collector(options);
  collector.start_market_collector("bench", symbols, {});
  // The figures count from the first commit on, when the connection is up.
  while (collector.status().events == 0) std::this_thread::sleep_for(1ms);
  const auto begin = SteadyClock::now();
  const double cpu_begin = cpu_seconds();
  const std::int64_t events_begin = collector.status().events;
  {
    std::lock_guard lock(mutex);
    batches.clear();
  }
  std::this_thread::sleep_for(length);
  Figures result;
  result.events = collector.status().events - events_begin;
  result.worker_cpu = cpu_seconds() - cpu_begin;
  result.seconds = Seconds(SteadyClock::now() - begin).count();
  {
    std::lock_guard lock(mutex);
    result.batches = batches;
  }
  collector.stop_market_collector();
  return result;
}

using kavrel::bench::median;

}  // namespace

int main(int argc, char** argv) {
  int flood_seconds = 30, paced_seconds = 20, rate = 2000, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--flood-seconds") flood_seconds = value;
    else if (option == "--paced-seconds") paced_seconds = value;
    else if (option == "--rate") rate = value;
    else if (option == "--runs") runs = value;
    else if (option == "--gather") gather_ms = value;
  }
  // The certificates are made before the fork, so that both processes hold the same authority.
  testing::TestCertificates::get();
  const ServerProcess server = start_server();
  testing::TrustTestAuthority trust;

  std::printf("flood: 30 symbols x 3 streams over wss, %d s per run, %d runs\n", flood_seconds, runs);
  std::vector<double> rates, cpu_per_thousand;
  for (int n = 0; n < runs; ++n) {
    const Figures figures = run(server.url, std::chrono::seconds(flood_seconds), 0);
    std::vector<std::size_t> sizes = figures.batches;
    std::sort(sizes.begin(), sizes.end());
    const double per_second = double(figures.events) / figures.seconds;
    const double per_thousand = figures.events ? figures.worker_cpu * 1000.0 / double(figures.events) * 1000.0 : 0;
    rates.push_back(per_second);
    cpu_per_thousand.push_back(per_thousand);
    std::printf("  run %d: %lld events in %.1f s = %.0f events/s committed; %zu batches, rows min %zu median %zu max %zu; "
                "collector CPU %.3f ms per 1,000 events (%.0f %% of one core)\n",
                n + 1, static_cast<long long>(figures.events), figures.seconds, per_second, sizes.size(),
                sizes.empty() ? 0 : sizes.front(), sizes.empty() ? 0 : sizes[sizes.size() / 2],
                sizes.empty() ? 0 : sizes.back(), per_thousand, 100 * figures.worker_cpu / figures.seconds);
  }
  std::printf("  median: %.0f events/s committed (target >= 50,000), %.3f ms CPU per 1,000 events\n", median(rates),
              median(cpu_per_thousand));

  std::printf("paced: %d events/s, %d s per run, %d runs\n", rate, paced_seconds, runs);
  std::vector<double> loads;
  for (int n = 0; n < runs; ++n) {
    const Figures figures = run(server.url, std::chrono::seconds(paced_seconds), rate);
    const double load = 100 * figures.worker_cpu / figures.seconds;
    loads.push_back(load);
    std::printf("  run %d: %lld events in %.1f s (%.0f/s), %zu batches; collector CPU %.3f s = %.2f %% of one core\n", n + 1,
                static_cast<long long>(figures.events), figures.seconds, double(figures.events) / figures.seconds,
                figures.batches.size(), figures.worker_cpu, load);
  }
  std::printf("  median: %.2f %% of one core (target < 5 %%)\n", median(loads));
  ::close(server.to_server);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  return 0;
}
