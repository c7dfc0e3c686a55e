// Covered: the long-running child process the recorder is: its input stream and the diagnostics
// kept from its standard error (the last bytes only, drained while it runs) and handed out line by
// line, ending it (quit on input, time-outs, the kill of its whole group, the destructor), a
// session of its own with no blocked or ignored signal and no inherited descriptor, launch
// failures, and the one interrupt it gets when this process dies, also when the subreaper that
// adopts orphans dies right after.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_folder.h"
#include "common/errors.h"

namespace kavrel::platform {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True when no live process has this pid (it is gone, or a zombie waiting for its new parent).
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

TEST(ChildProcess, ReadsItsInputAndKeepsWhatItWritesToStandardError) {
  ChildProcess child({"sh", "-c", "read line; echo \"got $line\" >&2; echo more >&2; exit 4"});
  EXPECT_TRUE(child.write_stdin("q\n"));
  ASSERT_TRUE(child.wait_for(10s));
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.exit_code(), 4);
  EXPECT_EQ(child.diagnostics(), "got q\nmore\n");
}

TEST(ChildProcess, KeepsTheLastBytesOfAChattyChildThatNeverBlocks) {
  // Three megabytes to standard error before it reads its input: without the drain the child
  // would block on the full pipe and never see the "q".
  ChildOptions options;
  options.diagnostics_bytes = 1000;
  ChildProcess child(
      {"sh", "-c", "head -c 3000000 /dev/zero | tr '\\000' a >&2; printf END >&2; read x; exit 0"},
      options);
  EXPECT_TRUE(child.write_stdin("q\n"));
  ASSERT_TRUE(child.wait_for(20s));
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_EQ(child.diagnostics(), std::string(997, 'a') + "END");
}

TEST(ChildProcess, HandsOutEachLineOfStandardErrorWholeAndInOrderAsItArrives) {
  // A line split over two writes comes out once, whole; a reader that throws stops nothing.
  std::mutex mutex;
  std::vector<std::string> lines;
  ChildOptions options;
  options.interrupt_when_parent_dies = true;
  options.on_error_line = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    if (line == "one") throw std::runtime_error("a reader's own trouble");
  };
  ChildProcess child({"sh", "-c",
                      "printf 'one\\ntw' >&2; sleep 0.2; printf 'o\\r\\n\\nthree\\n' >&2; read x; "
                      "printf 'no end' >&2"},
                     options);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return lines.size() == 4;
  }));
  EXPECT_TRUE(child.write_stdin("q\n"));
  ASSERT_TRUE(child.wait_for(10s));
  EXPECT_EQ(child.diagnostics(), "one\ntwo\r\n\nthree\nno end");
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(ChildProcess, WritingToAChildThatEndedFailsWithoutASignal) {
  ChildProcess child({"sh", "-c", "exit 0"});
  ASSERT_TRUE(child.wait_for(10s));
  EXPECT_EQ(child.exit_code(), 0);
  // A pipe would raise SIGPIPE here and end this test program.
  EXPECT_FALSE(child.write_stdin("q\n"));
  EXPECT_FALSE(child.write_stdin(std::string(1 << 20, 'x')));
}

TEST(ChildProcess, WaitRunsOutAndTerminateKillsTheWholeGroup) {
  ChildProcess child({"sh", "-c", "sleep 60 & echo $! >&2; wait"});
  ASSERT_TRUE(eventually([&] { return child.diagnostics().find('\n') != std::string::npos; }));
  const int grandchild = std::stoi(child.diagnostics());
  EXPECT_FALSE(child.wait_for(100ms));
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.exit_code(), std::nullopt);

  child.terminate();
  ASSERT_TRUE(child.wait_for(5s));
  EXPECT_EQ(child.exit_code(), -1);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 5s));
  child.terminate();  // nothing left to kill
}

TEST(ChildProcess, RunsInASessionOfItsOwnWithPlainSignalsAndNoInheritedDescriptors) {
  // This program ignores SIGPIPE and blocks its shutdown signals; the child must have neither.
  const auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int leaked = ::fcntl(null_fd, F_DUPFD, 100);  // without close-on-exec
  ASSERT_GE(leaked, 100);

  // `exec` keeps the pid, so /proc/self is the process that was started and nothing of sh's own
  // signal handling comes between.
  ChildProcess signals({"sh", "-c", "exec grep -E '^(SigBlk|SigIgn)' /proc/self/status >&2"});
  ChildProcess descriptors({"sh", "-c", "exec ls /proc/self/fd >&2"});
  ChildProcess session({"sleep", "60"});
  ASSERT_TRUE(signals.wait_for(10s));
  ASSERT_TRUE(descriptors.wait_for(10s));
  EXPECT_EQ(::getsid(session.pid()), session.pid());
  EXPECT_NE(::getpgid(session.pid()), ::getpgrp());

  ::close(leaked);
  ::close(null_fd);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  std::signal(SIGPIPE, previous_pipe);

  EXPECT_EQ(signals.diagnostics(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // 0, 1 and 2, and the listing's own handle of the folder.
  EXPECT_EQ(descriptors.diagnostics(), "0\n1\n2\n3\n");
}

TEST(ChildProcess, TheDestructorKillsAndReapsAChildThatStillRuns) {
  int pid = 0;
  {
    ChildProcess child({"sleep", "60"});
    pid = child.pid();
    EXPECT_TRUE(child.running());
  }
  // Reaped, not a zombie: the pid names no process at all.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, AProgramThatCannotStartThrows) {
  kavrel::testing::TempFolder folder;
  const auto not_executable = folder / "notes.txt";
  kavrel::testing::write_text(not_executable, "echo hi\n");
  const std::vector<std::vector<std::string>> cases = {
      {"kavrel-no-such-program"},
      {(folder / "missing").string()},
      {not_executable.string()},
      {},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments[0]);
    EXPECT_THROW(ChildProcess child(arguments), ProcessError);
  }
}

// The stand-in recorder of the death tests: notes its pid, appends a line to `flag` for every
// SIGINT and runs on (so that a second interrupt would show), until it is killed.
std::string interrupt_counter(const std::string& flag) {
  return "echo $$ > \"" + flag + ".pid\"; trap 'echo yes >> \"" + flag +
         "\"' INT; echo ready >&2; while :; do sleep 0.05; done";
}

// Starts the stand-in as the recorder is started, waits until its trap is set, and dies as a
// crash ends a process: every thread at once.
[[noreturn]] void start_counter_and_die(const std::string& flag) {
  ChildOptions options;
  options.interrupt_when_parent_dies = true;
  // Left running on purpose: only the death of this process may end it.
  auto* child = new ChildProcess({"sh", "-c", interrupt_counter(flag)}, options);
  eventually([&] { return child->diagnostics() == "ready\n"; });
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

TEST(ChildProcessDeathTest, IsInterruptedOnceWhenTheProcessThatStartedItDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new copy of the program; the folder of the flags
  // comes to that copy through the environment.
  std::optional<kavrel::testing::TempFolder> folder;
  if (std::getenv("KVR_TEST_INTERRUPT_FLAGS") == nullptr) {
    folder.emplace();
    ::setenv("KVR_TEST_INTERRUPT_FLAGS", folder->path().c_str(), 1);
  }
  const std::string flags = std::getenv("KVR_TEST_INTERRUPT_FLAGS");
  enum class Death { Program, ProgramThenItsAdopter };
  const struct {
    std::string_view name;
    Death death;
  } cases[] = {
      {"the program", Death::Program},
      // A launcher that adopts orphans (a subreaper: a session manager, a container's first
      // process) and ends with the program, as at a log-out: each parent an orphan is handed to on
      // the way out sends it the death signal again.
      {"the program, then the subreaper that adopted its orphans", Death::ProgramThenItsAdopter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string flag = flags + "/" + std::to_string(static_cast<int>(c.death));
    EXPECT_EXIT(
        {
          if (c.death == Death::Program) start_counter_and_die(flag);
          ::prctl(PR_SET_CHILD_SUBREAPER, 1);
          for (int n = 0; n < 4; ++n) std::thread([] { ::pause(); }).detach();
          const pid_t program = ::fork();
          if (program == 0) start_counter_and_die(flag);
          int status = 0;
          ::waitpid(program, &status, 0);
          eventually([&] { return kavrel::testing::read_text(flag) == "yes\n"; });
          ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_TRUE(eventually([&] { return kavrel::testing::read_text(flag) == "yes\n"; }));
    // Once: a second SIGINT makes FFmpeg quit without finishing its file. The trap keeps the
    // shell running, so it is ended here.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(kavrel::testing::read_text(flag), "yes\n");
    const std::string pid = kavrel::testing::read_text(flag + ".pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  ::unsetenv("KVR_TEST_INTERRUPT_FLAGS");
}

}  // namespace
}  // namespace kavrel::platform
