// Request throughput of kavrel-studio under wrk (4 threads, 64 connections, 5 s per scenario),
// with the server's peak thread count and peak resident memory (VmHWM) sampled meanwhile; then,
// without wrk, the server under hostile clients: the time of a fresh GET /api/health while 1,000
// connections trickle their heads beside the same request on an idle server, and the resident
// memory while 16 connections announce bodies of 128 MiB and send one byte.
//
//   kavrel_throughput_bench
//
// Skips the wrk scenarios, saying so, when wrk is not on PATH.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

// Puts one server process through several loads in turn and reads its status fields from outside
// while each load runs. Load comes from sockets held open here, from a helper thread, or from wrk
// as a child process whose output goes to a workspace file and is then searched for marked lines.
// Because main passes the same program to each step, later steps meet a server that has already
// been through the earlier ones. A failed wrk run is printed and the next scenario follows, while
// an exception caught in main ends the benchmark with status 1.
extern char** environ;

namespace {

using namespace kavrel::e2e;

// An empty PATH entry stands for the current directory, as in a shell. Directories can pass the
// X_OK test too, since for them it means search permission, so the regular-file test is needed as
// well. The first match wins.
std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

struct Scenario {
  std::string name;
  std::string target;
  std::vector<std::string> extra;  // further wrk arguments
};

struct Outcome {
  std::string output;
  long peak_threads = 0;
  // True only when wrk exited by itself with status 0; a failed start, a signal or the kill at the
  // deadline leaves it false.
  bool finished = false;
};

// Runs wrk to its end (bounded: killed after a minute) while sampling the server's threads.
Outcome run_wrk(const fs::path& wrk, const Workspace& workspace, Program& program,
                const Scenario& scenario) {
  std::vector<std::string> arguments = {wrk.string(), "-t4", "-c64", "-d5s"};
  arguments.insert(arguments.end(), scenario.extra.begin(), scenario.extra.end());
  arguments.push_back("http://127.0.0.1:" + std::to_string(program.port()) + scenario.target);
  // These pointers refer to the characters inside the strings of arguments, so that vector must
  // stay unchanged until the spawn. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const fs::path output = workspace / "wrk.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to follow the open of descriptor 1: it makes stderr share that open file and its offset,
  // so the two streams don't overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno. On failure there is no child,
  // so the function returns before any waitpid.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) {
    outcome.output = "cannot start wrk";
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while wrk is still running, which lets the loop go on to sample threads
    // every 20 ms. A matching pid also means the child has been reaped.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      outcome.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    outcome.peak_threads = std::max(outcome.peak_threads, program.status_field("Threads").value_or(0));
    std::this_thread::sleep_for(20ms);
  }
  outcome.output = read_text(output);
  return outcome;
}

// Returns the whole line around the first marker, without leading spaces, or an empty string. In
// "a\n  Latency 5ms\n" the marker is at 4, the line runs from 2 to 15, and "Latency 5ms" remains.
// For a marker on the first line rfind gives npos, and adding 1 wraps to 0, the start of the text.
std::string line_with(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t start = text.rfind('\n', at) + 1;
  const std::size_t end = text.find('\n', at);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

// Times of fresh GET /api/health requests, each from connect to the server's close, in ms.
std::vector<double> fresh_health_ms(int port, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const HttpResponse answer = request(port, "GET", "/api/health", {}, {}, 30s);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // -1 marks an answer other than 200; a measured time can't be negative because the clock is
    // steady.
    times.push_back(answer.status == 200 ? ms : -1);
  }
  std::sort(times.begin(), times.end());
  return times;
}

void print_times(const char* what, const std::vector<double>& times) {
  // Needs sorted, non-empty times. With 50 of them, 0.5 picks index 25 and 0.95 gives 47.5, cut to
  // index 47; the min keeps a share of 1 inside the range.
  const auto at = [&](double share) { return times[std::min(times.size() - 1, static_cast<std::size_t>(share * times.size()))]; };
  std::printf("  %-44s median %7.2f ms   p95 %7.2f ms   max %7.2f ms\n", what, at(0.5), at(0.95), times.back());
}

// A fresh request beside 1,000 connections that send one byte of their head after another.
void slow_head_figures(Program& program) {
  constexpr int kSlow = 1000;
  constexpr int kRequests = 50;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Each slow connection holds a descriptor in this process, and 256 more are left for everything
  // else. A soft limit of 1024 is below 1256 and is raised to it if the hard limit allows; with a
  // hard limit of 1000 the second check skips the measurement.
  if (limit.rlim_cur < kSlow + 256) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kSlow + 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < kSlow + 256) {
    std::printf("slow heads: the descriptor limit allows fewer than %d connections; skipped\n\n", kSlow);
    return;
  }
  std::printf("fresh GET /api/health, %d requests each\n", kRequests);
  print_times("idle server (anchor)", fresh_health_ms(program.port(), kRequests));
  std::vector<Socket> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(connect_loopback(program.port()));
    // The header value is left open and no blank line follows, so the head stays incomplete and
    // every later "a" merely lengthens the value.
    slow.back().send_all("GET /api/health HTTP/1.0\r\nX-Slow: ");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // With a 200 µs pause per socket, a round over 1,000 takes at least 0.2 s, so a connection
    // gets at most about five bytes a second. Testing stop inside the round spares the join from
    // waiting for its end.
    while (!stop) {
      for (const Socket& socket : slow) {
        if (stop) break;
        socket.send_all("a");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  std::this_thread::sleep_for(500ms);
  print_times("with 1000 connections trickling their heads", fresh_health_ms(program.port(), kRequests));
  std::printf("  server threads meanwhile: %ld\n\n", program.status_field("Threads").value_or(0));
  stop = true;
  // The thread uses slow and stop by reference, so it must end before they go out of scope.
  trickle.join();
}

// Resident memory while connections announce large bodies and send almost nothing.
void announced_body_figures(Program& program) {
  constexpr int kConnections = 16;
  const long before_kb = program.status_field("VmRSS").value_or(0);
  std::vector<Socket> senders;
  for (int i = 0; i < kConnections; ++i) {
    senders.push_back(connect_loopback(program.port()));
    // Announces 134,217,728 bytes but sends only "{", so the server is left waiting for the rest.
    // The sockets stay open in senders until the function returns.
    senders.back().send_all(format_request("POST", "/api/import",
                                           {session_cookie(program.token()), {"Content-Length", std::to_string(128 << 20)}}) +
                            "{");
  }
  long peak_kb = before_kb;
  // VmRSS is a current value, so the peak is the largest of the samples taken every 20 ms for 1.5
  // s; a shorter spike between two samples can go unseen.
  for (const auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
    peak_kb = std::max(peak_kb, program.status_field("VmRSS").value_or(0));
    std::this_thread::sleep_for(20ms);
  }
  std::printf("resident memory (VmRSS) with %d bodies of 128 MiB announced, 1 byte sent each\n", kConnections);
  std::printf("  before %.1f MB (anchor), peak meanwhile %.1f MB\n\n", before_kb / 1024.0, peak_kb / 1024.0);
}

}  // namespace

int main() {
  const auto wrk = find_on_path("wrk");
  try {
    const Workspace workspace(KAVREL_STUDIO_BINARY);
    Program program(workspace, free_port(), "bench");
    program.wait_healthy();
    const std::string token = program.token();
    const std::vector<Scenario> scenarios = {
        {"GET /api/health", "/api/health", {}},
        {"GET /api/nothing with session (404)", "/api/nothing", {"-H", "Cookie: kvr_session=" + token}},
    };
    std::printf("%s\n\n", KAVREL_STUDIO_BINARY);
    slow_head_figures(program);
    announced_body_figures(program);
    if (!wrk) std::printf("wrk not found on PATH; throughput scenarios skipped\n");
    if (wrk) std::printf("kavrel-studio throughput: wrk -t4 -c64 -d5s, HTTP/1.0 (one request per connection)\n\n");
    long peak_threads = 0;
    // Without wrk an empty list takes the place of the scenarios, so wrk is never dereferenced
    // when unset.
    for (const Scenario& scenario : wrk ? scenarios : std::vector<Scenario>{}) {
      const Outcome outcome = run_wrk(*wrk, workspace, program, scenario);
      peak_threads = std::max(peak_threads, outcome.peak_threads);
      const std::string rate = line_with(outcome.output, "Requests/sec:");
      std::printf("%s\n", scenario.name.c_str());
      std::printf("  %s\n", rate.empty() ? "no Requests/sec figure (see wrk output below)" : rate.c_str());
      // wrk prints the last two only when such answers or errors occurred, so absent markers are
      // passed over. The 404 scenario is expected to show a Non-2xx line.
      for (const char* marker : {"Latency", "requests in", "Non-2xx", "Socket errors"}) {
        const std::string line = line_with(outcome.output, marker);
        if (!line.empty()) std::printf("  %s\n", line.c_str());
      }
      std::printf("  peak server threads during the run: %ld\n", outcome.peak_threads);
      if (!outcome.finished || rate.empty()) std::printf("--- wrk output ---\n%s\n", outcome.output.c_str());
      std::printf("\n");
    }
    std::printf("server peak threads: %ld\n", peak_threads);
    // The kernel keeps VmHWM over the whole life of the process, so this peak includes the slow
    // heads and announced bodies, whereas peak_threads comes from the wrk runs alone. It is read
    // before stop, while the process still exists.
    std::printf("server peak RSS (VmHWM): %.1f MB\n",
                static_cast<double>(program.status_field("VmHWM").value_or(0)) / 1024.0);
    std::printf("server still answering: %s\n", program.running() ? "yes" : "NO, it ended");
    program.stop();
    if (const auto report = program.sanitizer_report()) std::printf("sanitizer report:\n%s\n", report->c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark stopped: %s\n", error.what());
    return 1;
  }
  return 0;
}
