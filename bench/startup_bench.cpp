// Start-up time and idle memory of kavrel-studio: the time from spawn to the first healthy
// /api/health answer, and the resident memory (VmRSS) about a second later.
//
//   kavrel_startup_bench [RUNS]     (10 runs by default)
//
// Two series: a first start (a fresh install each run: token, data folder and journal are
// created) and a restart of one install that already has them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "median.h"

namespace {

using namespace kavrel::e2e;

struct Run {
  double startup_ms = 0;
  double idle_rss_mb = 0;
};

Run measure(const Workspace& workspace, int index) {
  Program program(workspace, free_port(), "bench-" + std::to_string(index));
  const auto healthy = program.wait_healthy(30s, 1ms);
  std::this_thread::sleep_for(1s);
  Run run;
  run.startup_ms = std::chrono::duration<double, std::milli>(healthy).count();
  run.idle_rss_mb = static_cast<double>(program.status_field("VmRSS").value_or(0)) / 1024.0;
  program.stop();
  if (const auto report = program.sanitizer_report()) std::printf("  sanitizer report:\n%s\n", report->c_str());
  return run;
}

using kavrel::bench::median;

void report(const char* title, const std::vector<Run>& runs) {
  std::printf("%s\n", title);
  std::vector<double> startup;
  std::vector<double> rss;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::printf("  run %2zu: healthy after %7.1f ms, idle RSS %6.1f MB\n", i + 1, runs[i].startup_ms,
                runs[i].idle_rss_mb);
    startup.push_back(runs[i].startup_ms);
    rss.push_back(runs[i].idle_rss_mb);
  }
  std::printf("  median: healthy after %7.1f ms (target < 100 ms), idle RSS %6.1f MB (target < 20 MB)\n\n",
              median(startup), median(rss));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100) : 10;
  std::printf("kavrel-studio start-up, %d runs per series\n%s\n\n", count, KAVREL_STUDIO_BINARY);
  try {
    std::vector<Run> fresh;
    for (int i = 0; i < count; ++i) {
      const Workspace workspace(KAVREL_STUDIO_BINARY);
      fresh.push_back(measure(workspace, i));
    }
    report("first start (fresh install each run)", fresh);

    const Workspace workspace(KAVREL_STUDIO_BINARY);
    measure(workspace, -1);  // creates what the restarts find
    std::vector<Run> restarts;
    for (int i = 0; i < count; ++i) restarts.push_back(measure(workspace, i));
    report("restart (existing install)", restarts);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark stopped: %s\n", error.what());
    return 1;
  }
  return 0;
}
