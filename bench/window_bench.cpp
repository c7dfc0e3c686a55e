// The desktop window: the time from spawning kavrel-studio to the first page load finished in its
// window, and the memory of the whole program with its web view, on a virtual display (Xvfb) the
// benchmark starts itself.
//
//   kavrel_window_bench [RUNS]     (5 runs by default)
//
// The load is the line "… страница открыта в окне" that the program prints when the web view has
// finished loading the page. Memory is read three seconds later, once the page has drawn the state
// answer: VmRSS and the proportional set size (Pss, shared pages divided among their users) of the
// program and of every process below it (the web view's content and network processes).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/x11_test_display.h"
#include "harness.h"
#include "median.h"

namespace {

using namespace kavrel::e2e;

struct Run {
  double load_ms = 0;
  double rss_mb = 0;        // the program alone
  double tree_rss_mb = 0;   // with its child processes
  double tree_pss_mb = 0;
  int processes = 0;
};

// The parent of a process, from /proc/PID/stat (the field after the command in parentheses).
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// kB of a field ("VmRSS:", "Pss:") in a /proc file of the process.
long kilobytes(pid_t pid, const char* file, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

// The process and everything below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree = {root};
  std::vector<std::pair<pid_t, pid_t>> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    all.emplace_back(pid, parent_of(pid));
  }
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

Run measure(const std::string& display, int index) {
  Workspace workspace(KAVREL_STUDIO_BINARY);
  workspace.set_environment("DISPLAY", display);
  workspace.set_environment("KVR_WINDOW", "1");
  const auto spawned = std::chrono::steady_clock::now();
  Program program(workspace, free_port(), "bench-" + std::to_string(index));
  const auto deadline = spawned + std::chrono::seconds(60);
  while (program.stdout_text().find("страница открыта в окне") == std::string::npos) {
    if (!program.running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the window did not load the page:\n" + program.stderr_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Run run;
  run.load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - spawned).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  run.rss_mb = static_cast<double>(kilobytes(program.pid(), "status", "VmRSS:")) / 1024.0;
  for (const pid_t pid : process_tree(program.pid())) {
    run.tree_rss_mb += static_cast<double>(kilobytes(pid, "status", "VmRSS:")) / 1024.0;
    run.tree_pss_mb += static_cast<double>(kilobytes(pid, "smaps_rollup", "Pss:")) / 1024.0;
    ++run.processes;
  }
  program.stop();
  return run;
}

using kavrel::bench::median;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100) : 5;
  std::printf("kavrel-studio in its window, %d runs\n%s\n\n", count, KAVREL_STUDIO_BINARY);
  try {
    const kavrel::testing::XvfbDisplay display;
    std::vector<Run> runs;
    for (int i = 0; i < count; ++i) {
      runs.push_back(measure(display.name(), i));
      const Run& run = runs.back();
      std::printf("  run %2d: page loaded after %7.1f ms; RSS %6.1f MB alone, %6.1f MB with %d processes "
                  "(PSS %6.1f MB)\n",
                  i + 1, run.load_ms, run.rss_mb, run.tree_rss_mb, run.processes, run.tree_pss_mb);
    }
    const auto column = [&runs](double Run::*field) {
      std::vector<double> values;
      for (const Run& run : runs) values.push_back(run.*field);
      return median(values);
    };
    std::printf("  median: page loaded after %7.1f ms; RSS %6.1f MB alone, %6.1f MB whole program "
                "(PSS %6.1f MB)\n",
                column(&Run::load_ms), column(&Run::rss_mb), column(&Run::tree_rss_mb), column(&Run::tree_pss_mb));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark stopped: %s\n", error.what());
    return 1;
  }
  return 0;
}
