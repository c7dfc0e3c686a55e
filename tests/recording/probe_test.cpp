// Covered: the duration probe on a real MP4, on a file that is no video and on a missing file; the
// child-process runner it stands on (exit codes, captured output and its cap, programs that cannot
// start, time-outs, several runs at once).
#include "recording/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "../support/temp_folder.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kavrel::recording {
namespace {

using namespace std::chrono_literals;
using platform::run_process;

TEST(Probe, ReadsTheDurationOfARealVideoAndNothingOfAnythingElse) {
  if (!platform::find_on_path("ffmpeg") || !platform::find_on_path("ffprobe")) {
    GTEST_SKIP() << "ffmpeg and ffprobe are needed on PATH";
  }
  kavrel::testing::TempFolder folder;
  const auto video = folder / "two-seconds.mp4";
  // ffmpeg draws the clip from its own test pattern, so no video file has to be stored: 2 seconds
  // at 10 frames a second gives 20 frames.
  const auto made =
      run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc=size=64x48:rate=10", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", "-preset", "ultrafast", "-y", video.string()},
                  60s);
  ASSERT_EQ(made.exit_code, 0);

  const auto duration = probe(video);
  ASSERT_TRUE(duration.has_value());
  // The tolerance is half of one frame, which lasts 0.1 s here.
  EXPECT_NEAR(*duration, 2.0, 0.05);
  // A value such as 2.0004 would fail: times 1000 it is 2000.4, which rounds to 2000 and comes
  // back as 2.0.
  EXPECT_EQ(*duration, std::round(*duration * 1000) / 1000) << "rounded to 3 decimals";

  // The content is a plausible duration on purpose: a probe that took a number from plain text
  // would return 2.5 instead of nothing.
  const auto text = folder / "notes.txt";
  kavrel::testing::write_text(text, "2.5\n");
  EXPECT_EQ(probe(text), std::nullopt);
  EXPECT_EQ(probe(folder / "missing.mp4"), std::nullopt);
}

TEST(RunProcess, ReportsExitCodeAndOutput) {
  struct Case {
    std::string_view name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;
  };
  // The first case also shows that standard error stays out of `output` and that no newline is
  // added after "b". `cat` returns only at the end of its input, so an input left open would hold
  // it until the 10 s limit. A shell that kills itself yields -1 although it started and did not
  // time out.
  const Case cases[] = {
      {"output and exit code",
       {"sh", "-c", "printf 'a\\nb'; echo to-stderr >&2; exit 3"},
       3,
       "a\nb"},
      {"a path rather than a name", {"/bin/sh", "-c", "echo ok"}, 0, "ok\n"},
      {"standard input is empty", {"cat"}, 0, ""},
      {"ended by a signal", {"sh", "-c", "kill -9 $$"}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_process(c.arguments, 10s);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST(RunProcess, KeepsAtMost16MiBOfOutputAndStillWaitsForTheEnd) {
  // The cap is 16,777,216 bytes, so 3,222,784 of the 20,000,000 are dropped. They must still be
  // read: if the pipe were closed or left full at the cap, `head` could not finish with exit code
  // 0.
  const auto result = run_process({"head", "-c", "20000000", "/dev/zero"}, 30s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output.size(), 16u * 1024 * 1024);
}

TEST(RunProcess, AProgramThatCannotStartIsReportedNotThrown) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"kavrel-no-such-program"},
        {"/nonexistent/ffprobe", "-v"},
        std::vector<std::string>{}}) {
    const auto result = run_process(arguments, 5s);
    // -1 also stands for a death by signal and for a time-out, so only `started` tells a failed
    // launch apart.
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.exit_code, -1);
  }
}

TEST(RunProcess, KillsAProgramThatOutlivesItsTimeOut) {
  struct Case {
    std::string_view name;
    std::vector<std::string> arguments;
  };
  // In the last case the shell itself exits at once with 0, yet the run counts as timed out with
  // -1, because the output has not ended.
  const Case cases[] = {
      {"silent", {"sleep", "30"}},
      // Its output ends at once, but the program does not.
      {"closes its output early", {"sh", "-c", "exec >&-; sleep 30"}},
      // The child of the program holds the output open after the program is gone.
      {"leaves a child behind", {"sh", "-c", "sleep 30 & echo started"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto begin = std::chrono::steady_clock::now();
    const auto result = run_process(c.arguments, 300ms);
    // The bound is loose enough for a slow machine but well under the 30 s sleeps, so a run that
    // waited for them would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
  }
}

TEST(RunProcess, RunsFromSeveralThreadsAtOnce) {
  std::vector<std::future<platform::ProcessResult>> runs;
  for (int index = 0; index < 8; ++index) {
    // `index` is captured by value because the loop changes it while the threads run. The short
    // sleep makes the eight children overlap.
    runs.push_back(std::async(std::launch::async, [index] {
      return run_process({"sh", "-c", "sleep 0.1; echo " + std::to_string(index)}, 10s);
    }));
  }
  for (int index = 0; index < 8; ++index) {
    // Run 3 must return exactly "3\n"; output mixed up between runs would show here.
    const auto result = runs[index].get();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, std::to_string(index) + "\n");
  }
}

}  // namespace
}  // namespace kavrel::recording
