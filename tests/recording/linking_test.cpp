// Covered: coverage at the edges of a video, the live recording and its 5-second slack, videos
// without a duration, overlapping videos, exits beyond the end, times that cannot be compared.
#include "recording/linking.h"

#include <boost/json.hpp>

#include "../journal/journal_fixture.h"

namespace kavrel::recording {
namespace {

// Seeds videos and trades and reads the links back. The clock now_ and the live recording live_
// are inherited; tests change them and pass the same context_ to sync_videos, which is expected to
// see the new values.
class SyncVideos : public journal::testing::JournalTest {
 protected:
  // An empty duration is stored as NULL, which stands for a video whose length is not known.
  void add_video(const std::string& id, const std::string& started_at, std::optional<double> duration) {
    auto insert = db_.prepare("INSERT INTO videos (id, started_at, duration) VALUES (?1, ?2, ?3)");
    insert.bind(1, id);
    insert.bind(2, started_at);
    insert.bind(3, duration);
    insert.run();
  }
  // Each trade starts with a link to "old" at 1 and 2 seconds. A row that sync_videos left
  // untouched would therefore match neither linked() nor unlinked().
  void add_trade(const std::string& id, const std::string& entry_at, const std::string& exit_at) {
    auto insert = db_.prepare("INSERT INTO trades (id, entry_at, exit_at, video_id, video_entry_sec, "
                              "video_exit_sec) VALUES (?1, ?2, ?3, 'old', 1, 2)");
    insert.bind(1, id);
    insert.bind(2, entry_at);
    insert.bind(3, exit_at);
    insert.run();
  }
  boost::json::object link(const std::string& trade_id) {
    auto select = db_.prepare(
        "SELECT video_id, video_entry_sec, video_exit_sec FROM trades WHERE id = ?1");
    select.bind(1, trade_id);
    select.step();
    return select.row_object();
  }
  // The seconds are doubles because Boost.JSON does not hold a double equal to an integer of the
  // same value.
  static boost::json::object linked(const char* video, double entry, double exit) {
    return {{"video_id", video}, {"video_entry_sec", entry}, {"video_exit_sec", exit}};
  }
  static boost::json::object unlinked() {
    return {{"video_id", nullptr}, {"video_entry_sec", nullptr}, {"video_exit_sec", nullptr}};
  }
};

TEST_F(SyncVideos, LinksEntriesWithinAVideo) {
  add_video("v", "2024-03-05T10:00:00", 60.0);
  add_trade("at_start", "2024-03-05T10:00:00", "2024-03-05T10:00:10.5");
  // Both edges belong to the video: 60 seconds in is still linked, 60.001 is not. Only the entry
  // decides; the exit at 90 seconds is kept.
  add_trade("at_end", "2024-03-05T10:01:00", "2024-03-05T10:01:30");
  add_trade("just_after", "2024-03-05T10:01:00.001", "2024-03-05T10:01:30");
  add_trade("before", "2024-03-05T09:59:59", "2024-03-05T10:00:30");
  // Positions are rounded to milliseconds: 1.23456 becomes 1.235 and 2.0004 becomes 2.0.
  add_trade("fraction", "2024-03-05T10:00:01.23456", "2024-03-05T10:00:02.0004");
  sync_videos(db_, context_);
  EXPECT_EQ(link("at_start"), linked("v", 0.0, 10.5));
  EXPECT_EQ(link("at_end"), linked("v", 60.0, 90.0));
  EXPECT_EQ(link("just_after"), unlinked());
  EXPECT_EQ(link("before"), unlinked());
  EXPECT_EQ(link("fraction"), linked("v", 1.235, 2.0));
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(SyncVideos, TheLiveRecordingCoversUpToFiveSecondsAhead) {
  // At this time the live recording is 600 seconds long, so with the slack it covers 605: an entry
  // at 603 is linked, one at 606 is not.
  now_ = from_local(*parse_local_iso("2024-03-05T10:10:00"));
  add_video("live", "2024-03-05T10:00:00", std::nullopt);
  add_video("broken", "2024-03-05T09:00:00", std::nullopt);
  add_trade("three_ahead", "2024-03-05T10:10:03", "2024-03-05T10:10:20");
  add_trade("six_ahead", "2024-03-05T10:10:06", "2024-03-05T10:10:20");
  add_trade("in_broken", "2024-03-05T09:30:00", "2024-03-05T09:31:00");
  live_ = {true, "live"};
  sync_videos(db_, context_);
  EXPECT_EQ(link("three_ahead"), linked("live", 603.0, 620.0));
  EXPECT_EQ(link("six_ahead"), unlinked());
  EXPECT_EQ(link("in_broken"), unlinked());
  // Once the recording is no longer live, a video without a duration links nothing.
  live_ = {};
  sync_videos(db_, context_);
  EXPECT_EQ(link("three_ahead"), unlinked());
}

TEST_F(SyncVideos, TheLaterOfOverlappingVideosWinsAndExitsMayPassTheEnd) {
  // The later video is inserted first, so the result cannot come from insertion order. An entry at
  // 10:40 lies in both and counts 600 seconds from 10:30, not 2400 from 10:00.
  add_video("upload", "2024-03-05T10:30:00", 3600.0);
  add_video("recording", "2024-03-05T10:00:00", 3600.0);
  add_trade("t1040", "2024-03-05T10:40:00", "2024-03-05T10:41:00");
  add_trade("t1020", "2024-03-05T10:20:00", "2024-03-05T11:00:30");
  add_trade("late_exit", "2024-03-05T11:29:00", "2024-03-05T11:30:30");
  sync_videos(db_, context_);
  EXPECT_EQ(link("t1040"), linked("upload", 600.0, 660.0));
  EXPECT_EQ(link("t1020"), linked("recording", 1200.0, 3630.0));
  EXPECT_EQ(link("late_exit"), linked("upload", 3540.0, 3630.0));
}

TEST_F(SyncVideos, TimesThatCannotBeComparedAndNoVideosUnlink) {
  add_video("v", "2024-03-05T10:00:00+03:00", 60.0);
  add_trade("offset_video", "2024-03-05T10:00:10", "2024-03-05T10:00:20");
  // Entry and video can be compared here, but the exit has no offset. The entry is then not linked
  // on its own either.
  add_trade("offset_trade", "2024-03-05T10:00:10+03:00", "2024-03-05T10:00:20");
  sync_videos(db_, context_);
  EXPECT_EQ(link("offset_video"), unlinked());
  EXPECT_EQ(link("offset_trade"), unlinked());
  db_.execute("DELETE FROM videos");
  sync_videos(db_, context_);
  EXPECT_EQ(link("offset_video"), unlinked());
}

}  // namespace
}  // namespace kavrel::recording
