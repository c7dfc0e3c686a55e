// What the journal's operations need from the running program: where the journal is, which video
// is being recorded right now, and the clock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/local_time.h"

namespace kavrel::journal {

// The recording that is running now, as video linking needs it.
struct LiveVideo {
  bool active = false;
  std::string video_id;
};

struct JournalContext {
  std::filesystem::path db;
  // Read at the moment of linking, from any thread; must be safe to call concurrently.
  std::function<LiveVideo()> live_video = [] { return LiveVideo{}; };
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Called by an import after it has committed new executions, on the import's thread; must
  // return at once (it may only wake a worker).
  std::function<void()> imported = [] {};
};

}  // namespace kavrel::journal
