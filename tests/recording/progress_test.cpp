// Covered: which lines of FFmpeg's standard error belong to its progress blocks, the frame count
// each block ends with, and the judgement of a recorder's pace over a stretch of blocks: keeping
// up, below the pace, a dip, silence before the first block and between blocks, the finish and a
// new start.
#include "recording/progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace kavrel::recording {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLines, AreKeyValueLinesWithoutSpaces) {
  const struct {
    std::string_view line;
    bool progress;
  } cases[] = {
      {"frame=412", true},
      {"out_time=00:00:20.600000", true},
      {"stream_0_0_q=23.0", true},
      {"speed=1.01x", true},
      {"progress=continue", true},
      {"bitrate=N/A", true},
      {"[x11grab @ 0x55d0] Stream #0: not enough frames to estimate rate", false},
      {"Past duration 0.999992 too large", false},
      {"frame=  412 fps= 20 q=23.0 size=    1024kB", false},
      {"Error opening input file :99.", false},
      {"=412", false},
      {"Frame=412", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_progress_line(c.line), c.progress);
  }
}

TEST(ProgressReader, HandsOutTheFrameCountOfEachWholeBlock) {
  ProgressReader reader;
  std::vector<std::optional<std::int64_t>> ends;
  for (const std::string_view line :
       {"frame=12", "fps=20.0", "[libx264 @ 0x1] a warning in between", "progress=continue",
        "fps=20.0", "progress=continue",  // a block that names no frames
        "frame=N/A", "progress=continue", "frame=52", "out_time_us=2600000", "progress=end"}) {
    if (line.starts_with("progress=")) {
      ends.push_back(reader.read_line(line));
    } else {
      EXPECT_EQ(reader.read_line(line), std::nullopt) << line;
    }
  }
  EXPECT_EQ(ends, (std::vector<std::optional<std::int64_t>>{12, std::nullopt, std::nullopt, 52}));
}

// A watch started at 0 that got a block every half second up to `until`, its frames growing by
// `per_block` (a block at 0.5 s has `per_block` frames).
struct Paced {
  PaceWatch watch;
  PaceClock::time_point zero{};
  PaceClock::time_point at(std::chrono::milliseconds offset) const { return zero + offset; }
  void blocks(std::chrono::milliseconds from, std::chrono::milliseconds until, int per_block,
              std::int64_t& frames) {
    for (auto t = from; t <= until; t += 500ms) watch.progress(frames += per_block, at(t));
  }
};

TEST(PaceWatch, KeepingUpIsNeverBehind) {
  Paced paced;
  paced.watch.start(paced.at(0ms));
  std::int64_t frames = 0;
  paced.blocks(500ms, 10000ms, 10, frames);  // twenty frames a second
  EXPECT_FALSE(paced.watch.fell_behind(paced.at(10200ms)));
}

TEST(PaceWatch, BelowHalfThePaceForThreeSecondsIsBehindFromThenOn) {
  Paced paced;
  paced.watch.start(paced.at(0ms));
  std::int64_t frames = 0;
  paced.blocks(500ms, 3000ms, 4, frames);  // eight frames a second
  EXPECT_FALSE(paced.watch.fell_behind(paced.at(3100ms))) << "not three seconds of blocks yet";
  paced.blocks(3500ms, 3500ms, 4, frames);
  EXPECT_TRUE(paced.watch.fell_behind(paced.at(3600ms)));
  paced.blocks(4000ms, 9000ms, 10, frames);
  EXPECT_TRUE(paced.watch.fell_behind(paced.at(9100ms))) << "stays said for the session";
}

TEST(PaceWatch, ABriefDipInAStretchAtPaceIsNotBehind) {
  Paced paced;
  paced.watch.start(paced.at(0ms));
  std::int64_t frames = 0;
  paced.blocks(500ms, 2000ms, 10, frames);
  paced.blocks(2500ms, 2500ms, 2, frames);  // one slow half second (a key frame, say)
  paced.blocks(3000ms, 8000ms, 10, frames);
  EXPECT_FALSE(paced.watch.fell_behind(paced.at(8100ms)));
}

TEST(PaceWatch, SilenceIsBehind) {
  const struct {
    std::string_view name;
    std::chrono::milliseconds last_block;  // 0: none at all
    std::chrono::milliseconds still_fine, behind;
  } cases[] = {
      {"no first block within five seconds", 0ms, 4900ms, 5000ms},
      {"no block for three seconds", 2000ms, 4900ms, 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paced paced;
    paced.watch.start(paced.at(0ms));
    std::int64_t frames = 0;
    if (c.last_block > 0ms) paced.blocks(500ms, c.last_block, 10, frames);
    EXPECT_FALSE(paced.watch.fell_behind(paced.at(c.still_fine)));
    EXPECT_TRUE(paced.watch.fell_behind(paced.at(c.behind)));
  }
}

TEST(PaceWatch, AFinishedWatchJudgesNoMoreAndANewStartForgetsTheLastSession) {
  Paced paced;
  EXPECT_FALSE(paced.watch.fell_behind(paced.at(60000ms))) << "never started";
  paced.watch.start(paced.at(0ms));
  std::int64_t frames = 0;
  paced.blocks(500ms, 2000ms, 10, frames);
  paced.watch.finish(paced.at(2200ms));
  EXPECT_FALSE(paced.watch.fell_behind(paced.at(60000ms))) << "the silence after the stop";
  paced.watch.start(paced.at(70000ms));
  EXPECT_FALSE(paced.watch.fell_behind(paced.at(74900ms)));
  EXPECT_TRUE(paced.watch.fell_behind(paced.at(75000ms)));
  paced.watch.finish(paced.at(75100ms));
  EXPECT_TRUE(paced.watch.fell_behind(paced.at(90000ms))) << "the finished session's judgement";
  paced.watch.start(paced.at(100000ms));
  EXPECT_FALSE(paced.watch.fell_behind(paced.at(100100ms)));
}

}  // namespace
}  // namespace kavrel::recording
