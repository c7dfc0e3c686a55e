// The desktop window on a virtual X display of its own, looked at from outside the way the trader
// and a window manager see it. Its pages come from a local server whose origin is the window's
// home; a second server plays another site. The page polls its server for script to run, so a test
// steers it step by step, and reports what it sees back with a POST to /report.
//   Window: title, size, smallest size and class; the first load reported once; closing from
//     another thread and by the window manager; a close with no window open stops the next
//     window, and only that one.
//   WindowDownloads: attachments land in the download folder under the server's name, numbered
//     when the name is taken (also by a download still under way), and the page stays; a file the
//     page made itself, saved through a link.
//   WindowNavigation: a script cannot take the view to another site or open one; a click on a
//     link to one hands it to the browser; a clicked file: link does nothing.
#include "platform/window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.h"
#include "../support/local_servers.h"
#include "../support/temp_folder.h"
#include "../support/x11_test_display.h"

namespace kavrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::eventually;
using testing::HttpAnswer;
using testing::HttpRequestSeen;
using testing::LocalHttpServer;
using testing::read_text;
using testing::TempFolder;
using testing::Transport;

constexpr const char* kTitle = "Kavrel Studio";
// The window and its web process start slowly on a virtual display, the more so under the
// sanitizers; a test that works takes a fraction of this.
constexpr auto kStartLimit = 30s;
constexpr auto kStepLimit = 15s;
// How long a test waits for something that must not happen before it says it did not.
constexpr auto kQuietPeriod = 800ms;

// ---------------------------------------------------------------------------------------------
// The display

// The virtual display of this test program. open_window_display may be called once per process,
// on the main thread and before other threads exist, so it happens before the first test and the
// display stays for the whole program.
class WindowDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (display_) return;
    display_ = std::make_unique<testing::XvfbDisplay>(1920, 1080);
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    // Only the virtual display: no compositor of a desktop session, no accessibility bus.
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(open_window_display()) << "no window display on " << display_->name();
    name_ = display_->name();
  }

  static const std::string& name() { return name_; }

 private:
  std::unique_ptr<testing::XvfbDisplay> display_;
  static inline std::string name_;
};

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new WindowDisplay);

// ---------------------------------------------------------------------------------------------
// The pages

// Runs what the test hands it: GET /command answers the next piece of script or nothing.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>page</title></head>
<body style="margin:0;background:#1d6f4a;color:#f4e9c8;font:32px sans-serif">
<a id="link" href="/" style="display:block;width:100vw;height:100vh;color:inherit">
Сделки, нарезки и отчёты · 0123456789 · ABCDEFGHIJ</a>
<script>
function report(text) { return fetch('/report', {method: 'POST', body: String(text)}); }
const link = document.getElementById('link');
link.addEventListener('click', () => report('clicked ' + link.href));
async function obey() {
  for (;;) {
    try {
      const code = await (await fetch('/command')).text();
      if (code) await (0, eval)('(async () => {' + code + '})()');
    } catch (error) {
      report('error ' + error);
    }
    await new Promise(done => setTimeout(done, 40));
  }
}
addEventListener('load', () => { report('loaded ' + location.href); obey(); });
</script></body></html>)";

HttpAnswer page(std::string html) {
  return HttpAnswer{.body = std::move(html), .content_type = "text/html; charset=utf-8"};
}

HttpAnswer attachment(std::string body, const std::string& type, const std::string& name) {
  return HttpAnswer{.body = std::move(body),
                    .content_type = type,
                    .headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}}};
}

// Bytes of every value, so that a download written as text or cut at a zero shows.
std::string binary_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<char>((index * 7 + 3) % 256);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The fixture

// What the window's callbacks saw; they run on the window's thread, the test reads on its own.
struct Seen {
  mutable std::mutex mutex;
  int first_loads = 0;
  std::vector<std::string> outside;
  std::vector<fs::path> saved;
  std::vector<std::string> failed;
};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest()
      : home_(Transport::plain, [this](const HttpRequestSeen& request) { return answer(request); }),
        other_(Transport::plain, [](const HttpRequestSeen&) { return page("<p>another site</p>"); }) {
    serve("/", page(kPage));
  }

  void SetUp() override { ASSERT_FALSE(WindowDisplay::name().empty()) << "the display did not start"; }

  const std::string& display() const { return WindowDisplay::name(); }

  void serve(const std::string& path, HttpAnswer answer) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(answer);
  }

  // Hands script to the page; it runs in an async function, so it may await.
  void run_in_page(std::string script) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(script));
  }

  std::vector<std::string> reports() const {
    std::vector<std::string> bodies;
    for (const auto& request : home_.requests()) {
      if (request.method == "POST" && request.target == "/report") bodies.push_back(request.body);
    }
    return bodies;
  }

  bool wait_for_report(const std::string& text, std::chrono::milliseconds limit = kStepLimit) const {
    const bool arrived = eventually(
        [&] {
          for (const auto& report : reports()) {
            if (report == text) return true;
          }
          return false;
        },
        limit);
    if (!arrived) {
      std::string all;
      for (const auto& report : reports()) all += "\n  " + report;
      ADD_FAILURE() << "the page did not report \"" << text << "\"; it reported:" << all;
    }
    return arrived;
  }

  // The page's own address as the page sees it.
  std::string home_page() const { return home_.url() + "/"; }

  WindowOptions options() {
    WindowOptions options;
    options.title = kTitle;
    options.start_url = home_page();
    options.home_origin = home_.url();
    options.download_folder = downloads_.path();
    options.open_outside = [this](const std::string& url) {
      std::lock_guard lock(seen_.mutex);
      seen_.outside.push_back(url);
    };
    options.on_first_load = [this] {
      std::lock_guard lock(seen_.mutex);
      ++seen_.first_loads;
    };
    options.on_download_saved = [this](const fs::path& file) {
      std::lock_guard lock(seen_.mutex);
      seen_.saved.push_back(file);
    };
    options.on_download_failed = [this](const std::string& url, const std::string& error) {
      std::lock_guard lock(seen_.mutex);
      seen_.failed.push_back(url + ": " + error);
    };
    return options;
  }

  template <typename Read>
  auto seen(Read read) const {
    std::lock_guard lock(seen_.mutex);
    return read(seen_);
  }

  // Runs the window here, on gtest's main thread, while `check` looks at it from another thread,
  // and closes it once `check` returns (a check that closes the window itself waits for
  // run_window to return, since a close asked for while no window is open outlives the call). A
  // window that does not go away then is a failure; one that cannot be ended at all ends the
  // program instead of hanging it.
  void run(const WindowOptions& window, const std::function<void()>& check) {
    returned_ = false;
    std::thread outside([&] {
      try {
        check();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the check threw: " << error.what();
      }
      if (!returned_) close_window();
      if (eventually([&] { return returned_.load(); }, 10s)) return;
      ADD_FAILURE() << "run_window did not return after close_window";
      for (const auto& open : testing::find_windows(display(), kTitle)) testing::request_close(display(), open.id);
      if (eventually([&] { return returned_.load(); }, 10s)) return;
      std::fprintf(stderr, "run_window does not return: ending the test program\n");
      std::abort();
    });
    run_window(window);
    returned_at_ = steady_clock::now();
    returned_ = true;
    outside.join();
  }

  std::atomic<bool> returned_{false};
  steady_clock::time_point returned_at_{};
  TempFolder downloads_;
  Seen seen_;

 private:
  HttpAnswer answer(const HttpRequestSeen& request) {
    std::lock_guard lock(mutex_);
    if (request.method == "POST" && request.target == "/report") {
      return HttpAnswer{.body = "", .content_type = "text/plain"};
    }
    if (request.target == "/command") {
      std::string script;
      if (!commands_.empty()) {
        script = std::move(commands_.front());
        commands_.pop_front();
      }
      return HttpAnswer{.body = std::move(script), .content_type = "text/plain; charset=utf-8"};
    }
    const auto found = pages_.find(request.target.substr(0, request.target.find('?')));
    if (found == pages_.end()) return HttpAnswer{.status = 404, .body = "", .content_type = "text/plain"};
    return found->second;
  }

  std::mutex mutex_;
  std::map<std::string, HttpAnswer> pages_;  // guarded by mutex_
  std::deque<std::string> commands_;         // guarded by mutex_

 protected:
  // Last, so that they stop answering before what their handler uses goes.
  LocalHttpServer home_;
  LocalHttpServer other_;
};

// ---------------------------------------------------------------------------------------------
// Window

using Window = WindowTest;

TEST_F(Window, OpensWithItsTitleSizesAndClassAndClosesFromAnotherThreadWithinASecond) {
  // The start page moves on to a second page of the server: a load, but not the first.
  serve("/second", page(R"(<body><script>
    addEventListener('load', () => setTimeout(() => fetch('/report', {method: 'POST', body: 'second'}), 300));
  </script></body>)"));
  steady_clock::time_point asked{};
  run(options(), [&] {
    const auto window = testing::wait_for_window(display(), kTitle, kStartLimit);
    ASSERT_TRUE(window) << "no window titled " << kTitle;
    EXPECT_EQ(testing::find_windows(display(), kTitle).size(), 1u);
    EXPECT_EQ(window->width, 1440);
    EXPECT_EQ(window->height, 920);
    EXPECT_EQ(window->min_width, 1000);
    EXPECT_EQ(window->min_height, 700);
    EXPECT_EQ(window->wm_class, "kavrel-studio");  // the desktop file's StartupWMClass
    EXPECT_EQ(window->pid, ::getpid());

    ASSERT_TRUE(wait_for_report("loaded " + home_page(), kStartLimit));
    EXPECT_TRUE(eventually([&] { return seen([](const Seen& s) { return s.first_loads; }) == 1; }, kStepLimit));
    // The page is drawn: text on a coloured ground, not an empty window.
    EXPECT_TRUE(eventually([&] { return testing::distinct_colours(display(), *window) > 16; }, kStepLimit));

    run_in_page("location.href = '/second';");
    ASSERT_TRUE(wait_for_report("second"));
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(seen([](const Seen& s) { return s.first_loads; }), 1);

    asked = steady_clock::now();
    close_window();
    EXPECT_LT(steady_clock::now() - asked, 1s) << "close_window returned late";
    EXPECT_TRUE(eventually([&] { return returned_.load(); }, 2s)) << "run_window did not return";
    EXPECT_TRUE(eventually([&] { return testing::find_windows(display(), kTitle).empty(); }, 2s))
        << "the window is still on the screen";
  });
  ASSERT_NE(asked, steady_clock::time_point{});
  EXPECT_LT(returned_at_ - asked, 1s) << "run_window returned late after close_window";
}

TEST_F(Window, TheWindowManagersCloseEndsTheEventLoop) {
  run(options(), [&] {
    const auto window = testing::wait_for_window(display(), kTitle, kStartLimit);
    ASSERT_TRUE(window) << "no window titled " << kTitle;
    ASSERT_TRUE(wait_for_report("loaded " + home_page(), kStartLimit));
    testing::request_close(display(), window->id);
    EXPECT_TRUE(eventually([&] { return returned_.load(); }, 5s)) << "run_window did not return";
  });
  EXPECT_TRUE(testing::find_windows(display(), kTitle).empty());
}

TEST_F(Window, ACloseWithNoWindowOpenReturnsAtOnceAndKeepsTheNextWindowFromOpening) {
  // A shutdown asked for while the program is still starting: the window must not open after it.
  for (const bool from_main_thread : {true, false}) {
    SCOPED_TRACE(from_main_thread ? "on the main thread" : "on another thread");
    steady_clock::duration took{};
    auto close_and_time = [&] {
      const auto start = steady_clock::now();
      close_window();
      took = steady_clock::now() - start;
    };
    if (from_main_thread) {
      close_and_time();
    } else {
      std::thread(close_and_time).join();
    }
    EXPECT_LT(took, 200ms);

    const auto start = steady_clock::now();
    run(options(), [&] {
      EXPECT_TRUE(eventually([&] { return returned_.load(); }, 5s)) << "run_window opened the window";
    });
    EXPECT_LT(returned_at_ - start, 1s);
    EXPECT_TRUE(home_.requests().empty()) << "the start page was asked for";
  }
  // The request was used up by the run it stopped: the next window opens.
  run(options(), [&] {
    EXPECT_TRUE(testing::wait_for_window(display(), kTitle, kStartLimit)) << "no window titled " << kTitle;
  });
}

// ---------------------------------------------------------------------------------------------
// Downloads

using WindowDownloads = WindowTest;

TEST_F(WindowDownloads, AttachmentsLandInTheDownloadFolderUnderTheServersNameAndThePageStays) {
  const std::string clip = binary_bytes(300000);
  const std::string csv = "trade_id;symbol;pnl\r\n1;SBER;-12,5\r\n2;BTCUSDT;40\r\n";
  serve("/api/clips/export", attachment(clip, "video/mp4", "kvr-trade.mp4"));
  serve("/api/dataset", attachment(csv, "text/csv; charset=utf-8", "kvr-dataset.csv"));
  const fs::path first = downloads_ / "kvr-trade.mp4";
  const fs::path second = downloads_ / "kvr-trade (1).mp4";
  const fs::path table = downloads_ / "kvr-dataset.csv";
  auto saved = [&] { return seen([](const Seen& s) { return s.saved; }); };

  run(options(), [&] {
    ASSERT_TRUE(wait_for_report("loaded " + home_page(), kStartLimit));

    run_in_page("location.href = '/api/clips/export?trade_id=7&pre=5';");
    ASSERT_TRUE(eventually([&] { return saved().size() == 1; }, kStepLimit)) << "no download was saved";
    EXPECT_EQ(saved()[0], first);
    EXPECT_EQ(read_text(first), clip);

    run_in_page("location.href = '/api/clips/export?trade_id=7&pre=5';");
    ASSERT_TRUE(eventually([&] { return saved().size() == 2; }, kStepLimit)) << "the second download was not saved";
    EXPECT_EQ(saved()[1], second);
    EXPECT_EQ(read_text(second), clip);
    EXPECT_EQ(read_text(first), clip) << "the first download was overwritten";

    // The view shows a CSV file; as an attachment it is saved instead, and the page goes on.
    run_in_page("location.href = '/api/dataset';");
    ASSERT_TRUE(eventually([&] { return saved().size() == 3; }, kStepLimit)) << "the CSV was not saved";
    EXPECT_EQ(saved()[2], table);
    EXPECT_EQ(read_text(table), csv);
    run_in_page("report('still ' + location.href);");
    EXPECT_TRUE(wait_for_report("still " + home_page()));
  });
  EXPECT_EQ(seen([](const Seen& s) { return s.failed; }), std::vector<std::string>{});
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(downloads_.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<fs::path> expected = {first, second, table};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected) << "stray files in the download folder";
}

TEST_F(WindowDownloads, TwoDownloadsOfOneNameAtOnceBothLand) {
  // A second click on a download while the first file is still being written: two downloads of
  // one name under way at once (two frames here, so that neither navigation cancels the other).
  const std::string clip = binary_bytes(200000);
  HttpAnswer late = attachment(clip, "video/mp4", "kvr-trade.mp4");
  late.delay = 300ms;
  serve("/api/clips/export", late);
  run(options(), [&] {
    ASSERT_TRUE(wait_for_report("loaded " + home_page(), kStartLimit));
    run_in_page(R"(
      for (const pre of [5, 6]) {
        const frame = document.createElement('iframe');
        frame.src = '/api/clips/export?trade_id=7&pre=' + pre;
        document.body.appendChild(frame);
      }
      report('both asked for');
    )");
    ASSERT_TRUE(wait_for_report("both asked for"));
    EXPECT_TRUE(eventually([&] { return seen([](const Seen& s) { return s.saved.size() + s.failed.size(); }) >= 2; },
                           kStepLimit));
  });
  EXPECT_EQ(seen([](const Seen& s) { return s.failed; }), std::vector<std::string>{});
  auto saved = seen([](const Seen& s) { return s.saved; });
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<fs::path>{downloads_ / "kvr-trade (1).mp4", downloads_ / "kvr-trade.mp4"}));
  for (const auto& file : saved) EXPECT_EQ(read_text(file), clip) << file;
}

TEST_F(WindowDownloads, AFileThePageMadeIsSavedThroughALinkWithTheDownloadAttribute) {
  // What the page does when the window cannot share a file: the bytes it fetched become a File
  // and a link to its object address with the download attribute is clicked by the script.
  run(options(), [&] {
    ASSERT_TRUE(wait_for_report("loaded " + home_page(), kStartLimit));
    run_in_page(R"(
      const bytes = new Uint8Array(70000);
      for (let index = 0; index < bytes.length; ++index) bytes[index] = (index * 7 + 3) % 256;
      const file = new File([bytes], 'kvr-period.mp4', {type: 'video/mp4'});
      const can_share = typeof navigator.canShare === 'function' ? String(navigator.canShare({files: [file]})) : 'absent';
      await report('share ' + typeof navigator.share + ', canShare ' + can_share);
      const save = document.createElement('a');
      save.href = URL.createObjectURL(file);
      save.download = file.name;
      document.body.appendChild(save);
      save.click();
      await report('link clicked');
    )");
    ASSERT_TRUE(wait_for_report("link clicked"));
    const fs::path file = downloads_ / "kvr-period.mp4";
    ASSERT_TRUE(eventually([&] { return !seen([](const Seen& s) { return s.saved; }).empty(); }, kStepLimit))
        << "the file was not saved";
    EXPECT_EQ(seen([](const Seen& s) { return s.saved; }), std::vector<fs::path>{file});
    EXPECT_EQ(read_text(file), binary_bytes(70000));
    run_in_page("report('still ' + location.href);");
    EXPECT_TRUE(wait_for_report("still " + home_page()));
  });
  // The page takes the fallback only when the window cannot share files; say what it found.
  for (const auto& report : reports()) {
    if (report.starts_with("share ")) std::printf("the page found: %s\n", report.c_str());
  }
  EXPECT_EQ(seen([](const Seen& s) { return s.failed; }), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Navigation

using WindowNavigation = WindowTest;

TEST_F(WindowNavigation, AScriptCannotTakeTheViewToAnotherSiteNorOpenOne) {
  const std::string away = other_.url() + "/away";
  run(options(), [&] {
    ASSERT_TRUE(wait_for_report("loaded " + home_page(), kStartLimit));
    run_in_page("location.href = '" + away + "';"
                "await new Promise(done => setTimeout(done, 800));"
                "report('after location ' + location.href);");
    EXPECT_TRUE(wait_for_report("after location " + home_page()));
    run_in_page("const opened = window.open('" + away + "');"
                "await new Promise(done => setTimeout(done, 800));"
                "report('after window.open ' + location.href);");
    EXPECT_TRUE(wait_for_report("after window.open " + home_page()));
    std::this_thread::sleep_for(kQuietPeriod);
  });
  EXPECT_TRUE(other_.requests().empty()) << "the other site was asked for " << other_.requests()[0].target;
  EXPECT_EQ(seen([](const Seen& s) { return s.outside; }), std::vector<std::string>{});
  EXPECT_TRUE(testing::find_windows(display(), kTitle).empty());
}

TEST_F(WindowNavigation, AClickedLinkToAnotherSiteGoesToTheBrowserAndAFileLinkNowhere) {
  const std::string away = other_.url() + "/clicked?from=window";
  run(options(), [&] {
    const auto window = testing::wait_for_window(display(), kTitle, kStartLimit);
    ASSERT_TRUE(window) << "no window titled " << kTitle;
    ASSERT_TRUE(wait_for_report("loaded " + home_page(), kStartLimit));
    const int middle_x = window->x + window->width / 2;
    const int middle_y = window->y + window->height / 2;

    run_in_page("link.href = '" + away + "'; report('armed ' + link.href);");
    ASSERT_TRUE(wait_for_report("armed " + away));
    testing::click_at(display(), middle_x, middle_y);
    ASSERT_TRUE(wait_for_report("clicked " + away)) << "the click did not reach the page";
    EXPECT_TRUE(eventually([&] { return !seen([](const Seen& s) { return s.outside; }).empty(); }, kStepLimit));
    EXPECT_EQ(seen([](const Seen& s) { return s.outside; }), std::vector<std::string>{away});
    run_in_page("report('after the click ' + location.href);");
    EXPECT_TRUE(wait_for_report("after the click " + home_page()));

    run_in_page("link.href = 'file:///etc/hostname'; report('armed ' + link.href);");
    ASSERT_TRUE(wait_for_report("armed file:///etc/hostname"));
    testing::click_at(display(), middle_x, middle_y);
    ASSERT_TRUE(wait_for_report("clicked file:///etc/hostname")) << "the click did not reach the page";
    std::this_thread::sleep_for(kQuietPeriod);
    run_in_page("report('after the file click ' + location.href);");
    EXPECT_TRUE(wait_for_report("after the file click " + home_page()));
  });
  EXPECT_EQ(seen([](const Seen& s) { return s.outside; }), std::vector<std::string>{away});
  EXPECT_TRUE(other_.requests().empty()) << "the other site was asked for " << other_.requests()[0].target;
}

}  // namespace
}  // namespace kavrel::platform
