// Recording playback throughput of GET /media/ID on a 1 GiB file, beside `dd` reading the same file
// in the same run: the whole file without a Range header, with "Range: bytes=0-", and 256 MiB from
// the middle of the file. Each answer is read on a plain socket and its bytes counted and dropped.
//
//   kavrel_media_bench [--runs 3] [--cache DIR]
//
// The file (random bytes, written once) is kept in DIR between runs. The page cache is not
// dropped, which needs root: a first dd pass warms it, so dd and the program both read from memory.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/hex_id.h"
#include "common/local_time.h"
#include "harness.h"
#include "journal/database.h"
#include "state_data.h"
#include "stream_client.h"
#include "median.h"

extern char** environ;

namespace {

using namespace kavrel::e2e;
using kavrel::bench::Streamed;
using kavrel::bench::stream_get;
namespace journal = kavrel::journal;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileBytes = 1024 * kMiB;
constexpr std::uint64_t kMiddleRangeBytes = 256 * kMiB;
constexpr std::string_view kStoredName = "bench-1gib.mp4";
// Without bytes for this long the answer counts as stalled.
constexpr Milliseconds kIdleTimeout = 60s;

struct Options {
  int runs = 3;
  fs::path cache = kavrel::bench::default_cache_dir();
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string flag = argv[index];
    if (flag == "--runs") {
      options.runs = std::clamp(std::atoi(argv[index + 1]), 1, 100);
    } else if (flag == "--cache") {
      options.cache = argv[index + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
    }
  }
  return options;
}

using kavrel::bench::median;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// MB/s as dd counts them (10^6 bytes).
double mb_per_second(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

// The 1 GiB media file in the cache, written first when absent: pseudo-random bytes (xorshift), so
// that neither a file system nor a transport can compress or skip them, and no holes.
fs::path cached_media_file(const fs::path& cache_dir) {
  fs::create_directories(cache_dir);
  const fs::path file = cache_dir / "media-1gib-v1.bin";
  if (fs::exists(file) && fs::file_size(file) == kFileBytes) return file;

  const fs::path partial = file.string() + ".partial-" + std::to_string(::getpid());
  std::printf("writing the 1 GiB media file %s\n", file.string().c_str());
  std::fflush(stdout);
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(kMiB / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < kFileBytes; written += kMiB) {
      for (std::uint64_t& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kMiB));
    }
    if (!out) throw std::runtime_error("cannot write " + partial.string());
  }
  fs::rename(partial, file);
  return file;
}

struct DdRun {
  double seconds = 0;
  std::string summary;  // dd's own last line
  bool ok = false;
};

// `dd if=FILE of=/dev/null bs=1M`, timed from spawn to exit.
DdRun run_dd(const fs::path& file, const fs::path& output) {
  std::vector<std::string> arguments = {"dd", "if=" + file.string(), "of=/dev/null", "bs=1M"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  DdRun run;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = ::posix_spawnp(&pid, "dd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.summary = "cannot start dd";
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.seconds = seconds_since(start);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string text = read_text(output);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  run.summary = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return run;
}

// The transport's ceiling for comparison: a thread of this program answers one GET on a loopback
// socket with the file, read and sent in 1 MiB pieces as the program sends it, with a minimal head.
class ReferenceSender {
 public:
  explicit ReferenceSender(fs::path file)
      : file_(std::move(file)), port_(free_port()), listener_(listen_loopback(port_)) {}
  int port() const { return port_; }

  // Serves one connection on a thread of its own; joined when the answer is sent.
  std::jthread serve_one() {
    return std::jthread([this] {
      // Bounded, so that a client that never connects cannot hold up the join.
      pollfd waiting{listener_.fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 10'000) != 1) return;
      const Socket connection(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      std::string head;
      char byte = 0;
      while (head.find("\r\n\r\n") == std::string::npos &&
             ::recv(connection.fd(), &byte, 1, 0) == 1)
        head += byte;
      std::ifstream in(file_, std::ios::binary);
      const std::uint64_t size = fs::file_size(file_);
      connection.send_all("HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n");
      std::vector<char> piece(kMiB);
      while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        connection.send_all(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
      }
      ::shutdown(connection.fd(), SHUT_WR);
    });
  }

 private:
  fs::path file_;
  int port_;
  Socket listener_;
};

struct Scenario {
  std::string name;
  std::optional<std::string> range;  // the Range header's value
  std::uint64_t expected_bytes;
  int expected_status;
  std::vector<double> rates;  // MB/s of complete answers
  std::string problem;        // the first unexpected status or failure
  bool copy_body = false;     // the client copies the body into its own memory
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  try {
    const fs::path media_file = cached_media_file(options.cache);
    const Workspace workspace(KAVREL_STUDIO_BINARY);
    const fs::path media_dir = workspace.default_data_dir() / "media";
    fs::create_directories(media_dir);
    const fs::path stored = media_dir / std::string(kStoredName);
    // The program only reads the file, so a link to the cached file does; another file system needs
    // a copy.
    std::error_code link_error;
    fs::create_hard_link(media_file, stored, link_error);
    if (link_error) fs::copy_file(media_file, stored);

    const std::string video_id = kavrel::uuid4_hex();
    {
      journal::Connection db = journal::connect(workspace.default_data_dir() / "kavrel.sqlite3");
      auto insert = db.prepare(
          "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      const std::string now = kavrel::now_local_iso();
      insert.bind(1, video_id);
      insert.bind(2, kStoredName);
      insert.bind(3, kStoredName);
      insert.bind(4, now);
      insert.bind(5, 3600.0);
      insert.bind(6, static_cast<std::int64_t>(kFileBytes));
      insert.bind(7, now);
      insert.run();
      db.commit();
    }

    Program program(workspace, free_port(), "media");
    program.wait_healthy(60s);
    const auto cookie = session_cookie(program.token());
    const std::string target = "/media/" + video_id;

    std::printf(
        "kavrel-studio GET /media/ID of a 1 GiB file, %d runs each, medians in MB/s (10^6 "
        "bytes/s)\n%s\n",
        options.runs, KAVREL_STUDIO_BINARY);
    std::printf("file: %s\n", media_file.string().c_str());
    const fs::path dd_output = workspace / "dd.out";
    const DdRun warm_up = run_dd(stored, dd_output);
    std::printf(
        "warm-up dd (fills the page cache, so every reader below reads from memory): %s\n\n",
        warm_up.summary.c_str());

    const std::uint64_t middle_start = (kFileBytes - kMiddleRangeBytes) / 2;
    std::vector<Scenario> scenarios = {
        {"GET without Range (200)", std::nullopt, kFileBytes, 200, {}, {}},
        {"Range: bytes=0- (206)", "bytes=0-", kFileBytes, 206, {}, {}},
        {"Range: 256 MiB from the middle (206)",
         "bytes=" + std::to_string(middle_start) + "-" +
             std::to_string(middle_start + kMiddleRangeBytes - 1),
         kMiddleRangeBytes,
         206,
         {},
         {}},
        {"GET without Range, client copying (200)", std::nullopt, kFileBytes, 200, {}, {}, true},
    };
    ReferenceSender reference(stored);
    std::vector<double> reference_rates;
    std::vector<double> dd_rates;
    std::string dd_problem = warm_up.ok ? "" : warm_up.summary;
    for (int run = 0; run < options.runs; ++run) {
      const DdRun dd = run_dd(stored, dd_output);
      if (dd.ok) {
        dd_rates.push_back(mb_per_second(kFileBytes, dd.seconds));
      } else if (dd_problem.empty()) {
        dd_problem = dd.summary;
      }
      try {
        std::jthread sender = reference.serve_one();
        const Streamed answer = stream_get(reference.port(), "/", {});
        if (answer.body_bytes == kFileBytes)
          reference_rates.push_back(mb_per_second(answer.body_bytes, answer.seconds));
      } catch (const std::exception& error) {
        std::printf("loopback reference failed: %s\n", error.what());
      }
      for (Scenario& scenario : scenarios) {
        Fields headers = {cookie};
        if (scenario.range) headers.emplace_back("Range", *scenario.range);
        try {
          const Streamed answer = stream_get(program.port(), target, headers, scenario.copy_body);
          if (answer.status != scenario.expected_status && scenario.problem.empty()) {
            scenario.problem = "status " + answer.status_line;
          }
          if (answer.body_bytes == scenario.expected_bytes) {
            scenario.rates.push_back(mb_per_second(answer.body_bytes, answer.seconds));
          } else if (scenario.problem.empty()) {
            scenario.problem = "received " + std::to_string(answer.body_bytes) + " of " +
                               std::to_string(scenario.expected_bytes) + " bytes (" +
                               answer.status_line + ")";
          }
          if (run == 0) {
            std::printf(
                "%s: %s, Content-Length %s, Content-Range %s\n", scenario.name.c_str(),
                answer.status_line.c_str(),
                answer.content_length ? std::to_string(*answer.content_length).c_str() : "(none)",
                answer.content_range ? answer.content_range->c_str() : "(none)");
          }
        } catch (const std::exception& error) {
          if (scenario.problem.empty()) scenario.problem = error.what();
        }
      }
    }

    std::printf("\n");
    const double dd_median = dd_rates.empty() ? 0 : median(dd_rates);
    if (dd_rates.empty()) {
      std::printf("%-40s no figure: %s\n", "dd if=FILE of=/dev/null bs=1M", dd_problem.c_str());
    } else {
      std::printf("%-40s %8.0f MB/s\n", "dd if=FILE of=/dev/null bs=1M", dd_median);
    }
    const double reference_median = reference_rates.empty() ? 0 : median(reference_rates);
    if (reference_median > 0) {
      const double rate = reference_median;
      std::printf("%-40s %8.0f MB/s", "loopback reference (1 MiB read+send)", rate);
      if (dd_median > 0) std::printf("   ratio to dd %.2f", rate / dd_median);
      std::printf("\n");
    }
    for (const Scenario& scenario : scenarios) {
      if (scenario.rates.empty()) {
        std::printf("%-40s no figure: %s\n", scenario.name.c_str(), scenario.problem.c_str());
        continue;
      }
      const double rate = median(scenario.rates);
      std::printf("%-40s %8.0f MB/s", scenario.name.c_str(), rate);
      if (dd_median > 0) std::printf("   ratio to dd %.2f", rate / dd_median);
      if (reference_median > 0)
        std::printf(", to the loopback reference %.2f", rate / reference_median);
      if (!scenario.problem.empty()) std::printf("   (%s)", scenario.problem.c_str());
      std::printf("\n");
    }
    std::printf("target: at least half the dd figure (ratio >= 0.50)\n");
    std::printf("program peak RSS (VmHWM): %.1f MB\n",
                static_cast<double>(program.status_field("VmHWM").value_or(0)) / 1024.0);
    program.stop();
    if (const auto report = program.sanitizer_report())
      std::printf("sanitizer report:\n%s\n", report->c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark stopped: %s\n", error.what());
    return 1;
  }
  return 0;
}
