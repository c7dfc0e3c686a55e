// The program in window mode on a virtual display (Xvfb, started by each test), looked at from the
// outside as a window manager would: the window with the page, its title and sizes; the ways it
// ends (POST /api/shutdown, closing the window during a recording); the hand-over of a second
// start; the port-busy dialog; and browser mode when no display can be used.
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "../support/x11_test_display.h"
#include "journal/database.h"
#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

using boost::json::object;
using kavrel::testing::WindowInfo;
using kavrel::testing::XvfbDisplay;

// The tests find the window by this exact title, and the line below repeats the version; both have
// to change together with the program's version.
const std::string kTitle = "Kavrel Studio 3.2.8";
constexpr std::string_view kLoadedLine = "Kavrel Studio 3.2.8: страница открыта в окне";

// Gives each test an X server of its own, so a search by title cannot find a window left by
// another test.
class ProgramWindow : public ProgramTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so display() is not reached while the
    // display is still empty.
    if (!KAVREL_HAS_WINDOW) GTEST_SKIP() << "built without the desktop window";
    display_.emplace();
  }

  const std::string& display() const { return display_->name(); }

  // Starts the program on the test display in window mode and waits for its window to show the
  // page; the window as the X server sees it.
  WindowInfo start_window(Program** started = nullptr) {
    // Both variables have to be in the workspace before the start, because a process receives its
    // environment when it is launched.
    workspace().set_environment("DISPLAY", display());
    workspace().set_environment("KVR_WINDOW", "1");
    Program& program = start_healthy();
    if (started != nullptr) *started = &program;
    // The printed line shows that the page has loaded, and the search that follows shows that the
    // X server has the window. Failures throw, since a function that returns a value cannot use
    // ASSERT.
    wait_for_output(program, kLoadedLine);
    const auto window = kavrel::testing::wait_for_window(display(), kTitle, 20s);
    if (!window) throw std::runtime_error("no window titled " + kTitle + "\n" + program.stderr_text());
    return *window;
  }

  // Polls the collected output every 20 ms. The text is searched before the program's state is
  // checked, so a line that is already there counts even if the program has ended since. An early
  // end fails at once instead of using up the time-out.
  static void wait_for_output(Program& program, std::string_view line, Milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (program.stdout_text().find(line) == std::string::npos) {
      if (!program.running() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("no line \"" + std::string(line) + "\" on stdout:\n" + program.stdout_text() +
                                 "\nstderr:\n" + program.stderr_text());
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  HttpResponse post(Program& program, std::string_view target, std::string_view body = "{}") {
    return request(port(), "POST", target, {session_cookie(program.token())}, body, 60s);
  }
  object recording_status(Program& program) {
    return boost::json::parse(request(port(), "GET", "/api/recording/status", {session_cookie(program.token())}).body)
        .as_object();
  }

 private:
  // Optional, so that a build without the window skips its tests without starting an X server.
  std::optional<XvfbDisplay> display_;
};

TEST_F(ProgramWindow, ShowsThePageInItsWindowAndEndsWithinASecondOfTheShutdownRequest) {
  Program* program = nullptr;
  const WindowInfo window = start_window(&program);
  EXPECT_EQ(window.width, 1440);
  EXPECT_EQ(window.height, 920);
  EXPECT_EQ(window.min_width, 1000);
  EXPECT_EQ(window.min_height, 700);
  EXPECT_EQ(window.wm_class, "kavrel-studio");
  // The window must belong to the started program itself, not to a helper process.
  EXPECT_EQ(window.pid, program->pid());
  EXPECT_EQ(kavrel::testing::find_windows(display(), kTitle).size(), 1u);

  // The page draws itself once the state answer is in: many colours, not the bare background.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t colours = 0;
  // The colours are counted again on each round until there are 100 or 20 seconds have passed. The
  // loop does not tell which of the two ended it, so the count is checked once more below.
  while ((colours = kavrel::testing::distinct_colours(display(), window)) < 100 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(colours, 100u) << "the window shows no page";
  std::this_thread::sleep_for(1s);  // the state answer fills in the cards
  kavrel::testing::save_screenshot(display(), window, fs::path(KAVREL_ARTIFACTS_DIR) / "window.png");
  EXPECT_TRUE(workspace().opened_links().empty()) << "window mode opened the browser too";

  const HttpResponse answer = post(*program, "/api/shutdown");
  // Taken after the answer has arrived, so the time of the request itself does not count towards
  // the one second.
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(boost::json::parse(answer.body), (object{{"ok", true}}));
  // Waits longer than the second allowed, so that a slow end is reported with its time in
  // milliseconds and not just as still running.
  const auto ended = program->wait_exit(5s);
  const auto took = std::chrono::steady_clock::now() - answered;
  ASSERT_TRUE(ended) << "still running";
  EXPECT_TRUE(ended->exited && ended->code == 0) << describe(*ended);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(kavrel::testing::find_windows(display(), kTitle).empty());
}

// Closing the window has to do the same work as an orderly stop: end the recording, complete its
// row in the journal and remove the file that marks a recording in progress.
TEST_F(ProgramWindow, ClosingTheWindowDuringARecordingFinalisesIt) {
  Program* program = nullptr;
  const WindowInfo window = start_window(&program);
  const HttpResponse started = post(*program, "/api/recording/start", R"({"monitors": [0]})");
  ASSERT_EQ(started.status, 201) << started.body;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Two seconds of elapsed time make sure that there is something to finalise. The ASSERT inside
  // ends the test if the recording stands still for 30 seconds.
  while (recording_status(*program).at("elapsed").to_number<double>() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recording does not advance";
    std::this_thread::sleep_for(100ms);
  }

  kavrel::testing::request_close(display(), window.id);
  // Allows 60 seconds, far more than the other tests, since the recording is finalised before the
  // program ends.
  const auto ended = program->wait_exit(60s);
  ASSERT_TRUE(ended) << "closing the window did not end the program";
  EXPECT_TRUE(ended->exited && ended->code == 0) << describe(*ended);
  EXPECT_FALSE(fs::exists(workspace().config_dir() / "recording-in-progress.json"));
  auto db = journal::connect(workspace().default_data_dir() / "kavrel.sqlite3");
  auto videos = db.prepare("SELECT stored_name, duration, size FROM videos");
  ASSERT_TRUE(videos.step()) << "no videos row";
  const auto row = videos.row_object();
  ASSERT_TRUE(row.at("duration").is_number()) << "the recording was not finalised";
  // About two seconds were asked for; a loaded machine starts FFmpeg late, so less is captured.
  EXPECT_GT(row.at("duration").to_number<double>(), 0.5);
  const fs::path file = workspace().default_data_dir() / "media" / std::string(row.at("stored_name").as_string());
  // The stored size must equal the file on disk, so it has to be taken after the last byte of the
  // recording was written.
  EXPECT_EQ(row.at("size"), static_cast<std::int64_t>(fs::file_size(file)));
}

TEST_F(ProgramWindow, ASecondStartHandsOverToTheRunningWindowAndEnds) {
  Program* first = nullptr;
  const WindowInfo window = start_window(&first);
  // Uses start and not start_healthy, because this process must not become a server of its own: it
  // finds the first one, passes on and ends with code 0.
  Program& second = start();
  const auto ended = second.wait_exit(10s);
  ASSERT_TRUE(ended) << "the second start keeps running";
  EXPECT_TRUE(ended->exited && ended->code == 0) << describe(*ended);
  const auto links = workspace().wait_for_opened_links(1);
  ASSERT_EQ(links.size(), 1u);
  // The link opened is that of the first program, so it leads to the server that is already
  // running. Window mode opens no link itself, so the single one comes from the second start.
  EXPECT_EQ(links[0].arguments, first->launch_link());
  EXPECT_EQ(kavrel::testing::find_windows(display(), kTitle).size(), 1u) << "a second window opened";

  // The trader closes the window: the program ends in order.
  kavrel::testing::request_close(display(), window.id);
  const auto closed = first->wait_exit(10s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->exited && closed->code == 0) << describe(*closed);
}

TEST_F(ProgramWindow, ATakenPortShowsTheErrorDialogAndEndsOnceItIsDismissed) {
  // Holds the port until the end of the test. Because it does not answer, the program cannot take
  // it for a running copy of itself and hand over, as in the test above.
  const Socket holder = listen_loopback(port());  // listens but never answers
  workspace().set_environment("DISPLAY", display());
  workspace().set_environment("KVR_WINDOW", "1");
  Program& program = start();
  const auto dialog = kavrel::testing::wait_for_window(display(), "Kavrel Studio", 30s);
  ASSERT_TRUE(dialog) << "no dialog\n" << program.stderr_text();
  ASSERT_TRUE(dialog->pid);
  const std::string text = "Порт " + std::to_string(port()) +
                           " занят другой программой. Закройте старую версию Kavrel и запустите снова.";
  // The dialog is a separate process, and its kind and text are read from its command line. The
  // same text must also reach stderr.
  const auto arguments = kavrel::testing::process_arguments(*dialog->pid);
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--error"), arguments.end());
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--text=" + text), arguments.end());
  EXPECT_NE(program.stderr_text().find(text), std::string::npos) << program.stderr_text();
  EXPECT_TRUE(program.running()) << "the program did not wait for the dialog";

  kavrel::testing::request_close(display(), dialog->id);
  const auto ended = program.wait_exit(10s);
  ASSERT_TRUE(ended) << "still running after the dialog was dismissed";
  // A taken port is a failure, so the exit code must not be zero, even though the user dismissed
  // the dialog in the normal way.
  EXPECT_TRUE(ended->exited && ended->code != 0) << describe(*ended);
  EXPECT_TRUE(kavrel::testing::find_windows(display(), kTitle).empty());
  EXPECT_EQ(program.launch_link(), std::nullopt);
}

// KVR_WINDOW still asks for the window, so browser mode has to come from the program's own
// fallback. The two rounds are no DISPLAY at all and a display name with no server behind it.
TEST_F(ProgramWindow, WithoutAUsableDisplayTheSameProgramRunsInBrowserMode) {
  for (const std::optional<std::string>& display_name : {std::optional<std::string>(), std::optional<std::string>(":4242")}) {
    SCOPED_TRACE(display_name.value_or("no DISPLAY"));
    // A workspace for each round keeps the environment and the list of opened links apart. Both
    // rounds use the same port, so the first program has to end before the second one starts.
    Workspace& space = new_workspace();
    space.set_environment("KVR_WINDOW", "1");
    if (display_name) space.set_environment("DISPLAY", *display_name);
    Program& program = start_healthy(&space);
    const auto links = space.wait_for_opened_links(1);
    ASSERT_EQ(links.size(), 1u) << "the browser was not opened\n" << program.stderr_text();
    EXPECT_EQ(links[0].arguments, program.launch_link());
    EXPECT_EQ(program.stdout_text().find(kLoadedLine), std::string::npos);

    EXPECT_EQ(request(port(), "POST", "/api/shutdown", {session_cookie(program.token())}, "{}").status, 200);
    const auto ended = program.wait_exit(5s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited && ended->code == 0) << describe(*ended);
  }
}

}  // namespace
}  // namespace kavrel::e2e
