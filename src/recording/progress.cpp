// The recorder's progress lines and the judgement whether it keeps up.
#include "recording/progress.h"

#include <algorithm>
#include <charconv>

namespace kavrel::recording {

bool is_progress_line(std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  const std::string_view key = line.substr(0, equals);
  const bool plain_key = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain_key && line.find(' ', equals) == std::string_view::npos;
}

std::optional<std::int64_t> ProgressReader::read_line(std::string_view line) {
  if (!is_progress_line(line)) return std::nullopt;
  const std::size_t equals = line.find('=');
  const std::string_view key = line.substr(0, equals);
  const std::string_view value = line.substr(equals + 1);
  if (key == "frame") {
    std::int64_t frames = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), frames);
    // The number must fill the whole value: "412" counts, while "41x" parses as 41 but stops early
    // and is refused.
    if (error == std::errc() && end == value.data() + value.size()) {
      frames_ = frames;
    } else {
      frames_.reset();
    }
    return std::nullopt;
  }
  if (key != "progress") return std::nullopt;
  const std::optional<std::int64_t> frames = frames_;
  // Cleared so that a following block without a frame line yields nothing instead of this block's
  // count.
  frames_.reset();
  return frames;
}

void PaceWatch::start(PaceClock::time_point at) {
  started_ = at;
  finished_.reset();
  samples_.clear();
  fell_behind_ = false;
}

void PaceWatch::progress(std::int64_t frames, PaceClock::time_point at) {
  if (finished_) return;
  // Must run before the new sample is stored, since that sample moves the deadline forward and
  // would hide the gap just ended.
  judge_silence(at);
  samples_.push_back({at, frames});
  while (samples_.size() >= 2 && samples_[1].at <= at - kBehindFor) samples_.pop_front();
  // With samples at 0, 1, 2, 3 and 4 s and `at` = 4 s, the loop drops the one at 0 and measures
  // from 1 s.
  const Sample& oldest = samples_.front();
  // Too little history yet to judge the pace; until then only silence can count as behind.
  if (oldest.at > at - kBehindFor) return;
  const double seconds = std::chrono::duration<double>(at - oldest.at).count();
  if (static_cast<double>(frames - oldest.frames) < kBehindFramesPerSecond * seconds) {
    fell_behind_ = true;
  }
}

void PaceWatch::finish(PaceClock::time_point at) {
  if (finished_) return;
  // A silence that ran out before the finish still counts, because later calls no longer judge it.
  judge_silence(at);
  finished_ = at;
}

bool PaceWatch::fell_behind(PaceClock::time_point now) {
  if (!finished_) judge_silence(now);
  return fell_behind_;
}

void PaceWatch::judge_silence(PaceClock::time_point now) {
  // Silence is measured from the newest sample, or from the start with the longer allowance while
  // there is none; reaching the deadline exactly already counts.
  const PaceClock::time_point deadline =
      samples_.empty() ? started_ + kFirstProgressWithin : samples_.back().at + kBehindFor;
  if (now >= deadline) fell_behind_ = true;
}

}  // namespace kavrel::recording
