#include "recording/linking.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/local_time.h"

namespace kavrel::recording {
namespace {

// How far past the PC clock the live recording still covers an entry: a fill stamped a little
// ahead of the clock links to it all the same.
constexpr double kLiveSlackSec = 5.0;

struct Video {
  std::string id;
  std::int64_t start_micros = 0;
  double duration = 0;
};

struct Link {
  std::string video_id;
  double entry_sec = 0;
  double exit_sec = 0;
};

// Wall-clock microseconds of a stored time. A time that is not zone-less local ISO text (a time
// with an offset, or damaged text) cannot be compared with the others and takes no part.
std::optional<std::int64_t> micros_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto time = parse_local_iso(*text);
  if (!time) return std::nullopt;
  return wall_clock_micros(*time);
}

// Rounds to 3 decimals the way decimal rounding of the exact binary value does.
double round3(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return std::strtod(buffer, nullptr);
}

}  // namespace

void sync_videos(journal::Connection& db, const journal::JournalContext& context) {
  db.begin();
  std::vector<Video> videos;
  {
    auto rows = db.prepare("SELECT id, started_at, duration FROM videos ORDER BY started_at");
    while (rows.step()) {
      const auto start = micros_of(rows.text(1));
      if (!start) continue;
      videos.push_back({rows.text(0).value_or(""), *start, rows.real(2).value_or(0)});
    }
  }
  const journal::LiveVideo live = context.live_video();
  const std::int64_t now_micros = wall_clock_micros(to_local(context.now()));

  std::vector<std::pair<std::string, std::optional<Link>>> links;
  {
    auto trades = db.prepare("SELECT id, entry_at, exit_at, video_id FROM trades");
    while (trades.step()) {
      std::optional<Link> match;
      const auto entry = micros_of(trades.text(1));
      const auto exit = micros_of(trades.text(2));
      if (entry) {
        for (const Video& video : videos) {
          const double sec = static_cast<double>(*entry - video.start_micros) / 1e6;
          const bool is_live = live.active && live.video_id == video.id;
          const double live_length =
              is_live ? static_cast<double>(now_micros - video.start_micros) / 1e6 + kLiveSlackSec : 0;
          const bool covers = sec >= 0 && ((video.duration > 0 && sec <= video.duration) ||
                                           (is_live && sec <= live_length));
          // No break: among overlapping videos the one that started last wins.
          if (covers) {
            const double exit_sec =
                exit ? static_cast<double>(*exit - video.start_micros) / 1e6 : sec;
            match = Link{video.id, round3(sec), round3(exit_sec)};
          }
        }
      }
      // A trade that stays without a video needs no write (a rebuild leaves every link empty).
      if (!match && trades.is_null(3)) continue;
      links.emplace_back(trades.text(0).value_or(""), std::move(match));
    }
  }

  auto update = db.prepare(
      "UPDATE trades SET video_id = ?1, video_entry_sec = ?2, video_exit_sec = ?3 WHERE id = ?4");
  for (const auto& [trade_id, link] : links) {
    update.reset();
    if (link) {
      update.bind(1, link->video_id);
      update.bind(2, link->entry_sec);
      update.bind(3, link->exit_sec);
    } else {
      update.bind(1, nullptr);
      update.bind(2, nullptr);
      update.bind(3, nullptr);
    }
    update.bind(4, trade_id);
    update.run();
  }
  db.commit();
}

}  // namespace kavrel::recording
