// Snapshot images at the end of a recording: ensure_snapshots_of_trades for 40 trades of one
// two-minute 1920×1080 recording at 20 frames per second (200 images), with one worker thread and
// with the default pool (one per core). Each run starts from an empty snapshot folder and a fresh
// journal; the two series alternate so that both see the same machine state.
//
//   kavrel_snapshot_bench [--runs 3] [--workers N] [--cache DIR]
//
// The recording is made once with FFmpeg's test source, encoded as a real recording is (libx264
// veryfast, crf 19, zerolatency, fragmented MP4), and kept in DIR between runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>
#include <unistd.h>

#include "journal/database.h"
#include "platform/process.h"
#include "recording/media.h"
#include "median.h"

namespace {

namespace fs = std::filesystem;
namespace journal = kavrel::journal;
namespace recording = kavrel::recording;
using namespace std::chrono_literals;

constexpr int kVideoSeconds = 120;
constexpr int kTrades = 40;
constexpr std::string_view kVideoId = "b0000000000000000000000000000001";

struct Options {
  int runs = 3;
  unsigned workers = recording::default_snapshot_workers();
  fs::path cache = fs::temp_directory_path() / "kavrel-bench-cache";
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string flag = argv[index];
    const std::string value = argv[index + 1];
    if (flag == "--runs") {
      options.runs = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--workers") {
      options.workers = static_cast<unsigned>(std::max(1, std::atoi(value.c_str())));
    } else if (flag == "--cache") {
      options.cache = value;
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  return options;
}

// The cached recording, made first when it is missing.
fs::path cached_recording(const fs::path& cache) {
  fs::create_directories(cache);
  const fs::path file = cache / "snapshot-bench-1920x1080-20fps-120s.mp4";
  if (fs::exists(file)) return file;
  std::printf("making the %d-second 1920x1080 recording in %s ...\n", kVideoSeconds, cache.c_str());
  std::fflush(stdout);
  const fs::path partial = file.string() + ".partial-" + std::to_string(::getpid());
  const auto made =
      kavrel::platform::run_process({"ffmpeg",    "-hide_banner",
                                     "-loglevel", "error",
                                     "-f",        "lavfi",
                                     "-i",        "testsrc=size=1920x1080:rate=20",
                                     "-t",        std::to_string(kVideoSeconds),
                                     "-c:v",      "libx264",
                                     "-preset",   "veryfast",
                                     "-crf",      "19",
                                     "-tune",     "zerolatency",
                                     "-pix_fmt",  "yuv420p",
                                     "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                                     "-f",        "mp4",
                                     "-y",        partial.string()},
                                    30min);
  if (made.exit_code != 0) {
    fs::remove(partial);
    throw std::runtime_error("ffmpeg could not make the recording");
  }
  fs::rename(partial, file);
  return file;
}

// A fresh data folder holding the recording and 40 trades linked to it; returns the trades rows.
std::vector<boost::json::object> prepare(const recording::MediaFolders& folders,
                                         journal::Connection& db, const fs::path& video) {
  fs::create_directories(folders.media);
  const fs::path linked = folders.media / (std::string(kVideoId) + ".mp4");
  std::error_code error;
  fs::create_hard_link(video, linked, error);
  if (error) fs::create_symlink(video, linked);

  db.begin();
  db.execute(
      "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
      "VALUES ('" +
      std::string(kVideoId) + "', 'bench.mp4', '" + std::string(kVideoId) +
      ".mp4', '2024-03-05T10:00:00', 120, 0, '2024-03-05T10:02:00');"
      "INSERT INTO video_settings (video_id, context_after_sec) VALUES ('" +
      std::string(kVideoId) + "', 60)");
  auto insert = db.prepare(
      "INSERT INTO trades (id, symbol, direction, qty, entry_at, exit_at, source, video_id, "
      "video_entry_sec, video_exit_sec, created_at) VALUES (?1, 'SBER', 'LONG', 1, "
      "'2024-03-05T10:00:00', '2024-03-05T10:00:00', 'bench', ?2, ?3, ?4, '2024-03-05T10:02:00')");
  for (int index = 0; index < kTrades; ++index) {
    // Entries spread over the recording, each trade held 2 to 20 seconds.
    const double entry = 2.0 + index * 2.85;
    insert.reset();
    insert.bind(1, "bench-trade-" + std::to_string(index));
    insert.bind(2, kVideoId);
    insert.bind(3, entry);
    insert.bind(4, entry + 2.0 + (index * 7) % 19);
    insert.run();
  }
  db.commit();

  std::vector<boost::json::object> trades;
  auto select = db.prepare("SELECT * FROM trades ORDER BY id");
  while (select.step()) trades.push_back(select.row_object());
  return trades;
}

// Seconds for one run of ensure_snapshots_of_trades from an empty snapshot folder.
double measure(const fs::path& video, unsigned workers) {
  const fs::path data =
      fs::temp_directory_path() /
      ("kavrel-snapshot-bench-" + std::to_string(::getpid()) + "-" + std::to_string(workers));
  fs::remove_all(data);
  fs::create_directories(data);
  const recording::MediaFolders folders{data / "app", data / "media", data / "snapshots",
                                        data / "clips", data / "kavrel.sqlite3"};
  double seconds = 0;
  std::size_t images = 0;
  {
    journal::Connection db = journal::connect(folders.db);
    const auto trades = prepare(folders, db, video);
    const auto begin = std::chrono::steady_clock::now();
    recording::ensure_snapshots_of_trades(folders, db, trades, workers);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    auto count = db.prepare("SELECT COUNT(*) FROM trade_artifacts");
    count.step();
    images = static_cast<std::size_t>(count.integer(0).value_or(0));
  }
  fs::remove_all(data);
  if (images != kTrades * 5u) {
    std::printf("  warning: %zu snapshot rows instead of %d\n", images, kTrades * 5);
  }
  return seconds;
}

using kavrel::bench::median;

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = read_options(argc, argv);
    const fs::path video = cached_recording(options.cache);
    std::printf("%d trades, %d snapshots of a %d s 1920x1080 20 fps recording; %d runs\n", kTrades,
                kTrades * 5, kVideoSeconds, options.runs);

    std::vector<double> sequential, pooled;
    for (int run = 0; run < options.runs; ++run) {
      // Alternating which series goes first keeps a warming cache from favouring one of them.
      if (run % 2 == 0) {
        sequential.push_back(measure(video, 1));
        pooled.push_back(measure(video, options.workers));
      } else {
        pooled.push_back(measure(video, options.workers));
        sequential.push_back(measure(video, 1));
      }
      std::printf("  run %d: 1 worker %.2f s, %u workers %.2f s\n", run + 1, sequential.back(),
                  options.workers, pooled.back());
      std::fflush(stdout);
    }
    const double one = median(sequential);
    const double many = median(pooled);
    std::printf(
        "median: 1 worker %.2f s (%.1f ms per image), %u workers %.2f s (%.1f ms per "
        "image)\n",
        one, one * 1000 / (kTrades * 5), options.workers, many, many * 1000 / (kTrades * 5));
    std::printf("speed-up %.1fx (target: at least 3x)\n", one / many);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kavrel_snapshot_bench: %s\n", error.what());
    return 1;
  }
}
