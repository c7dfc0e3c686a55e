// Covered: the long-running child process the recorder is: its input stream and the diagnostics
// kept from its standard error (the last bytes only, drained while it runs), ending it (quit on
// input, time-outs, the kill of its whole group, the destructor), a session of its own with no
// blocked or ignored signal and no inherited descriptor, launch failures, and the interrupt it gets
// when this process dies.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

TEST(ChildProcessDeathTest, IsInterruptedWhenTheProcessThatStartedItDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new copy of the program; the flag's path comes to
  // that copy through the environment.
  std::optional<kavrel::testing::TempFolder> folder;
  if (std::getenv("KVR_TEST_INTERRUPT_FLAG") == nullptr) {
    folder.emplace();
    ::setenv("KVR_TEST_INTERRUPT_FLAG", (*folder / "interrupted").c_str(), 1);
  }
  const std::string flag = std::getenv("KVR_TEST_INTERRUPT_FLAG");
  EXPECT_EXIT(
      {
        ChildOptions options;
        options.interrupt_when_parent_dies = true;
        // Left running on purpose: only the death of this process may end it, once its trap
        // is set.
        auto* child = new ChildProcess({"sh", "-c",
                                        "echo $$ > \"" + flag + ".pid\"; trap 'echo yes >> \"" +
                                            flag + "\"' INT; "
                                            "echo ready >&2; while :; do sleep 0.05; done"},
                                       options);
        eventually([&] { return child->diagnostics() == "ready\n"; });
        // Killed, as a crash ends it: every thread of the process goes at once.
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("KVR_TEST_INTERRUPT_FLAG");
  EXPECT_TRUE(eventually([&] { return kavrel::testing::read_text(flag) == "yes\n"; }));
  // Once: a second SIGINT makes FFmpeg quit without finishing its file. The trap keeps the shell
  // running, so it is ended here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(kavrel::testing::read_text(flag), "yes\n");
  const std::string pid = kavrel::testing::read_text(flag + ".pid");
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace kavrel::platform
