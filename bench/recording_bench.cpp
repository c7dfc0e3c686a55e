// The CPU time a recording session costs this program itself: the 4-second watcher importing a
// generated CScalp log folder and a status poll every second, per minute of recording, with a
// stand-in recorder (a shell script that waits for "q"; a child process, so its time is not ours).
// Three sessions, each over the same logs already imported once:
//   the logs unchanged (the watcher's rounds skip the import),
//   the same without the skip (every round imports, as a plain 4-second loop would),
//   the newest log growing by a line every second (the terminal writing while the trader trades).
// Then the start-up's sweep of the media folder for files without a videos row, over a folder of
// many recordings, beside a plain listing of the same folder with each file's time read.
// Options: --seconds 60 (per session) --log-mb 50 --fill-percent 3 --media-files 20000
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "journal/cscalp_import.h"
#include "journal/database.h"
#include "journal_data.h"
#include "market/collector.h"
#include "recording/session.h"
#include "recording/unlinked_media.h"

namespace {

namespace fs = std::filesystem;
using namespace kavrel;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// User and system CPU time of this process, all its threads, without its children.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

constexpr std::string_view kStandInRecorder = R"sh(#!/bin/sh
for last; do :; done
printf recorded > "$last"
while read -r line; do
  if [ "$line" = q ]; then exit 0; fi
done
)sh";

struct Figures {
  double cpu = 0;      // CPU seconds from just before the start to the end of the session
  double first = 0;    // CPU seconds of the start and the watcher's first round
  double seconds = 0;  // wall-clock length of the session
  int imports = 0;     // imports the watcher ran
};

// One session of `length`, polled every second; `grow` appends a terminal line to `growing` every
// second meanwhile.
Figures run_session(const fs::path& work, const fs::path& logs, bool skip_unchanged,
                    const fs::path& growing, std::chrono::seconds length) {
  const market::MarketCollector market;
  std::atomic<int> imports{0};
  journal::CscalpImporter* importer = nullptr;
  recording::RecorderOptions options;
  options.folders = {work / "app", work / "media", work / "snapshots", work / "clips",
                     work / "journal.sqlite3"};
  options.data_dir = work;
  options.marker = work / "recording-in-progress.json";
  options.journal.db = options.folders.db;
  options.monitors = [] {
    return boost::json::array{boost::json::object{{"id", 0},
                                                  {"name", "Монитор 1"},
                                                  {"x", 0},
                                                  {"y", 0},
                                                  {"width", 1920},
                                                  {"height", 1080},
                                                  {"primary", true}}};
  };
  options.disk = [](const fs::path&) {
    return platform::DiskSpace{500'000'000'000, 1'000'000'000'000};
  };
  options.import_cscalp = [&] {
    importer->import_cscalp_logs();
    ++imports;
  };
  options.cscalp_log_dir = skip_unchanged ? logs : fs::path();
  recording::Recorder recorder(std::move(options), market);
  journal::CscalpImporter cscalp(recorder.journal_context(), logs);
  importer = &cscalp;

  std::atomic<bool> writing{!growing.empty()};
  std::jthread writer;
  if (writing) {
    writer = std::jthread([&] {
      std::ofstream out(growing, std::ios::app | std::ios::binary);
      for (int line = 0; writing; ++line) {
        out << "<tr class=\"info\"><td>11:00:00.123</td><td>Layer (CCUR_FUT.BTCUSDT): Connector: "
               "Heartbeat received; Latency=3ms; Seq="
            << line << "</td></tr>\n"
            << std::flush;
        std::this_thread::sleep_for(1s);
      }
    });
  }

  Figures figures;
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  recorder.start_recording(boost::json::array{0}, {}, {}, 60);
  while (imports == 0) std::this_thread::sleep_for(1ms);
  figures.first = cpu_seconds() - cpu_before;
  const int imports_after_first = imports;
  while (std::chrono::steady_clock::now() - started < length) {
    recorder.recording_status(Clock::now());
    std::this_thread::sleep_for(1s);
  }
  figures.cpu = cpu_seconds() - cpu_before;
  figures.seconds = Seconds(std::chrono::steady_clock::now() - started).count();
  figures.imports = imports - imports_after_first + 1;
  writing = false;
  recorder.stop_recording();
  return figures;
}

void print(const char* name, const Figures& figures) {
  const double per_minute = figures.cpu / figures.seconds * 60;
  const double steady = (figures.cpu - figures.first) / figures.seconds * 60;
  std::printf(
      "  %-44s %6.3f s CPU per minute = %5.2f %% of one core   (steady state %.3f s/min "
      "= %.2f %%; start and first round %.3f s; imports: %d in %.0f s)\n",
      name, per_minute, per_minute / 60 * 100, steady, steady / 60 * 100, figures.first,
      figures.imports, figures.seconds);
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The sweep over `count` recordings with their rows and one in a hundred files without one: the
// first start after a crash (which moves those) and every later start (nothing to move), each
// beside the listing of the folder it has to make anyway.
void bench_sweep(const fs::path& work, int count) {
  const fs::path media = work / "sweep" / "media";
  const fs::path db_path = work / "sweep" / "journal.sqlite3";
  fs::create_directories(media);
  {
    journal::Connection db = journal::connect(db_path);
    journal::Transaction transaction(db);
    journal::Statement insert = db.prepare(
        "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
        "VALUES (?1, ?2, ?2, '2024-03-05T10:00:00', 60.0, 8, '2024-03-05T10:00:00')");
    for (int index = 0; index < count; ++index) {
      const std::string name =
          "session-20240305-100000-" + std::to_string(10'000'000 + index) + ".mp4";
      std::ofstream(media / name, std::ios::binary) << "recorded";
      if (index % 100 == 99) continue;  // no row: an upload a crash cut off
      insert.bind(1, "v" + std::to_string(index));
      insert.bind(2, name);
      insert.run();
      insert.reset();
    }
    transaction.commit();
  }
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  const auto listing = [&] {
    const auto start = std::chrono::steady_clock::now();
    std::size_t old = 0;
    for (const auto& entry : fs::directory_iterator(media)) {
      old += entry.is_regular_file() && entry.last_write_time() < later ? 1 : 0;
    }
    const double ms = milliseconds_since(start);
    return std::pair(ms, old);
  };
  const auto sweep = [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t moved = recording::set_aside_unlinked_media(media, db_path, later).size();
    return std::pair(milliseconds_since(start), moved);
  };
  const auto [first_list_ms, listed] = listing();
  const auto [first_ms, first_moved] = sweep();
  const auto [again_list_ms, listed_again] = listing();
  const auto [again_ms, again_moved] = sweep();
  std::printf("media folder of %zu files, %d rows:\n", listed, count - count / 100);
  std::printf("  sweep moving %zu files aside: %8.1f ms   (listing the folder: %6.1f ms)\n",
              first_moved, first_ms, first_list_ms);
  std::printf("  sweep with nothing to move:   %8.1f ms   (listing the folder: %6.1f ms, %zu files)\n",
              again_ms, again_list_ms, listed_again);
  if (again_moved != 0) std::printf("  unexpected: the second sweep moved %zu files\n", again_moved);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int seconds = 60;
  double log_mb = 50;
  double fill_percent = 3;
  int media_files = 20000;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string flag = argv[index];
    if (flag == "--media-files") media_files = std::max(100, std::atoi(argv[index + 1]));
    if (flag == "--seconds") seconds = std::max(8, std::atoi(argv[index + 1]));
    if (flag == "--log-mb") log_mb = std::atof(argv[index + 1]);
    if (flag == "--fill-percent") fill_percent = std::atof(argv[index + 1]);
  }
  const fs::path work =
      fs::temp_directory_path() / ("kavrel-recording-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "app" / "tools");
  { std::ofstream(work / "app" / "tools" / "ffmpeg", std::ios::binary) << kStandInRecorder; }
  fs::permissions(work / "app" / "tools" / "ffmpeg", fs::perms::owner_all);

  const fs::path logs = work / "logs";
  const auto stats = bench::write_cscalp_logs(
      logs, static_cast<std::uint64_t>(log_mb * 1024 * 1024), fill_percent);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(logs)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::printf(
      "CScalp logs: %.0f MB in %llu files, %llu fill lines; sessions of %d s, the watcher "
      "every 4 s, the status polled every second\n",
      static_cast<double>(stats.bytes) / (1024 * 1024),
      static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.fills),
      seconds);

  // The journal holds the logs already, as the background importer leaves it before a session.
  {
    journal::JournalContext context;
    context.db = work / "journal.sqlite3";
    journal::CscalpImporter importer(context, logs);
    const double before = cpu_seconds();
    importer.import_cscalp_logs();
    std::printf("  first import into an empty journal: %.3f s CPU\n", cpu_seconds() - before);
    const double again = cpu_seconds();
    importer.import_cscalp_logs();
    std::printf(
        "  one re-import of the unchanged logs: %.3f s CPU (what each watcher round costs "
        "when it imports)\n",
        cpu_seconds() - again);
  }

  const auto length = std::chrono::seconds(seconds);
  print("logs unchanged:", run_session(work, logs, true, {}, length));
  print("logs unchanged, every round importing:", run_session(work, logs, false, {}, length));
  print("newest log growing a line a second:", run_session(work, logs, true, files.back(), length));
  std::printf("  target: under 1 %% of one core (0.6 s CPU per minute)\n");
  bench_sweep(work, media_files);
  fs::remove_all(work);
  return 0;
}
