// Whether the recorder keeps up, judged from the progress FFmpeg writes to its standard error:
// blocks of key=value lines every half second ("frame=412", …), each closed by
// "progress=continue" ("progress=end" after the last).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "recording/ffmpeg.h"

namespace kavrel::recording {

using PaceClock = std::chrono::steady_clock;

// The pace below which a recorder counts as behind: half the capture's frames a second. Every
// frame of the video sits at its capture time, but below this the picture between two frames is
// more than a tenth of a second old, and a trade's frame may show the screen before the fill.
inline constexpr double kBehindFramesPerSecond = kCaptureFramesPerSecond / 2.0;
// How long a recorder must stay below that pace, or send no progress, to count as behind.
inline constexpr std::chrono::seconds kBehindFor{3};
// How long after its start a recorder may take to send its first progress.
inline constexpr std::chrono::seconds kFirstProgressWithin{5};

// True for a line of a progress block: a key of lower-case letters, digits and underscores, "="
// and a value without spaces. FFmpeg's warnings never look like that.
bool is_progress_line(std::string_view line);

// Reads FFmpeg's standard error line by line and tells the frames encoded so far at the end of
// each progress block. Not thread-safe.
class ProgressReader {
 public:
  // The frame count the block names when `line` closes it; nothing for other lines.
  std::optional<std::int64_t> read_line(std::string_view line);

 private:
  std::optional<std::int64_t> frames_;  // of the block being read
};

// The judgement over one recorder's progress; a watch that was never started judges nothing.
// Not thread-safe: keep it under a lock.
class PaceWatch {
 public:
  // Watches a recorder from `at` on, forgetting anything earlier.
  void start(PaceClock::time_point at);
  // A progress block arrived at `at` with `frames` frames encoded since the start.
  void progress(std::int64_t frames, PaceClock::time_point at);
  // The recorder is done at `at`: what is judged afterwards stays as it was then.
  void finish(PaceClock::time_point at);
  // True once the recorder has, between its start and `now` (or its finish), encoded fewer than
  // kBehindFramesPerSecond over a stretch of kBehindFor, or sent no progress for kBehindFor
  // (kFirstProgressWithin after its start). Stays true until the next start.
  bool fell_behind(PaceClock::time_point now);

 private:
  struct Sample {
    PaceClock::time_point at;
    std::int64_t frames = 0;
  };
  void judge_silence(PaceClock::time_point now);

  PaceClock::time_point started_{};
  // Watching nothing until the first start.
  std::optional<PaceClock::time_point> finished_ = PaceClock::time_point{};
  // The newest sample at least kBehindFor old, then the later ones.
  std::deque<Sample> samples_;
  bool fell_behind_ = false;
};

}  // namespace kavrel::recording
