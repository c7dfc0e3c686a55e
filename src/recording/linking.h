// Video linking: each trade is tied to the video that shows its entry, with the positions of its
// entry and exit in that video.
#pragma once

#include "journal/context.h"
#include "journal/database.h"

namespace kavrel::recording {

// Rewrites video_id, video_entry_sec and video_exit_sec of every trade from the videos as they
// are now (the live recording counts up to 5 seconds past `context.now()`), then commits.
void sync_videos(journal::Connection& db, const journal::JournalContext& context);

}  // namespace kavrel::recording
