// Request throughput of kavrel-studio under wrk (4 threads, 64 connections, 5 s per scenario),
// with the server's peak thread count and peak resident memory (VmHWM) sampled meanwhile.
//
//   kavrel_throughput_bench
//
// Skips, saying so, when wrk is not on PATH.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

extern char** environ;

namespace {

using namespace kavrel::e2e;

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
  bool finished = false;
};

// Runs wrk to its end (bounded: killed after a minute) while sampling the server's threads.
Outcome run_wrk(const fs::path& wrk, const Workspace& workspace, Program& program,
                const Scenario& scenario) {
  std::vector<std::string> arguments = {wrk.string(), "-t4", "-c64", "-d5s"};
  arguments.insert(arguments.end(), scenario.extra.begin(), scenario.extra.end());
  arguments.push_back("http://127.0.0.1:" + std::to_string(program.port()) + scenario.target);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const fs::path output = workspace / "wrk.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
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

std::string line_with(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t start = text.rfind('\n', at) + 1;
  const std::size_t end = text.find('\n', at);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

}  // namespace

int main() {
  const auto wrk = find_on_path("wrk");
  if (!wrk) {
    std::printf("wrk not found on PATH; throughput benchmark skipped\n");
    return 0;
  }
  try {
    const Workspace workspace(KAVREL_STUDIO_BINARY);
    Program program(workspace, free_port(), "bench");
    program.wait_healthy();
    const std::string token = program.token();
    const std::vector<Scenario> scenarios = {
        {"GET /api/health", "/api/health", {}},
        {"GET /api/nothing with session (404)", "/api/nothing", {"-H", "Cookie: kvr_session=" + token}},
    };
    std::printf("kavrel-studio throughput: wrk -t4 -c64 -d5s, HTTP/1.0 (one request per connection)\n");
    std::printf("%s\n\n", KAVREL_STUDIO_BINARY);
    long peak_threads = 0;
    for (const Scenario& scenario : scenarios) {
      const Outcome outcome = run_wrk(*wrk, workspace, program, scenario);
      peak_threads = std::max(peak_threads, outcome.peak_threads);
      const std::string rate = line_with(outcome.output, "Requests/sec:");
      std::printf("%s\n", scenario.name.c_str());
      std::printf("  %s\n", rate.empty() ? "no Requests/sec figure (see wrk output below)" : rate.c_str());
      for (const char* marker : {"Latency", "requests in", "Non-2xx", "Socket errors"}) {
        const std::string line = line_with(outcome.output, marker);
        if (!line.empty()) std::printf("  %s\n", line.c_str());
      }
      std::printf("  peak server threads during the run: %ld\n", outcome.peak_threads);
      if (!outcome.finished || rate.empty()) std::printf("--- wrk output ---\n%s\n", outcome.output.c_str());
      std::printf("\n");
    }
    std::printf("server peak threads: %ld\n", peak_threads);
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
