// The program's life from outside: the browser opened with the launch link, the end on an interrupt
// signal, the hand-over to an instance that already runs, and a port some other program holds.
#include <signal.h>

#include <string>

#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

using ProgramLifecycle = ProgramTest;

TEST_F(ProgramLifecycle, LaunchLinkIsOpenedOnceAfterStart) {
  Program& program = start_healthy();
  const auto links = workspace().wait_for_opened_links(1);
  ASSERT_EQ(links.size(), 1u) << "the opener was not called";
  EXPECT_EQ(links[0].arguments, program.launch_link().value_or("(no link printed)"));
  // A browser the opener starts lives on after the program; a listening socket it inherited would
  // keep the port taken and make the next start fail.
  EXPECT_EQ(links[0].inherited_sockets, 0);
  const double delay = links[0].at - std::chrono::duration<double>(program.spawned_at().time_since_epoch()).count();
  RecordProperty("open_delay_ms", std::to_string(static_cast<int>(delay * 1000)));

  EXPECT_EQ(program.stop().code, 0);
  EXPECT_EQ(workspace().opened_links().size(), 1u);
}

TEST_F(ProgramLifecycle, InterruptSignalsEndTheProgramCleanly) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    Program& program = start_healthy();
    // A client that never finishes its request must not hold up the end (the server would wait
    // 10 s for its head).
    const Socket silent = connect_loopback(port());
    EXPECT_EQ(request(port(), "GET", "/api/health").status, 200);
    program.signal(number);
    const auto status = program.wait_exit(8s);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(status->exited && status->code == 0) << describe(*status);
    EXPECT_FALSE(port_accepts_connections(port()));
  }
}

TEST_F(ProgramLifecycle, SecondInstanceOpensTheFirstOneAndEnds) {
  Program& first = start_healthy();
  ASSERT_EQ(workspace().wait_for_opened_links(1).size(), 1u);
  const auto link = first.launch_link();
  ASSERT_TRUE(link);

  Program& second = start();
  const auto status = second.wait_exit(20s);
  ASSERT_TRUE(status) << "the second instance keeps running";
  EXPECT_TRUE(status->exited && status->code == 0) << describe(*status) << "\n" << second.stderr_text();
  EXPECT_EQ(second.launch_link(), link);
  const auto links = workspace().wait_for_opened_links(2);
  ASSERT_EQ(links.size(), 2u) << "the second instance did not open the first one";
  EXPECT_EQ(links[1].arguments, *link);

  EXPECT_TRUE(first.running());
  EXPECT_EQ(request(port(), "GET", "/api/health").status, 200);
}

TEST_F(ProgramLifecycle, PortHeldByAnotherProgramEndsTheStartWithAMessage) {
  const Socket holder = listen_loopback(port());  // listens but never answers
  Program& program = start();
  const auto status = program.wait_exit(20s);
  ASSERT_TRUE(status) << "still running on a taken port";
  EXPECT_TRUE(status->exited && status->code != 0) << describe(*status);
  const std::string expected = "Порт " + std::to_string(port()) +
                               " занят другой программой. Закройте старую версию Kavrel и запустите снова.";
  EXPECT_NE(program.stderr_text().find(expected), std::string::npos) << program.stderr_text();
  EXPECT_EQ(program.launch_link(), std::nullopt);
  EXPECT_TRUE(workspace().opened_links().empty());
}

}  // namespace
}  // namespace kavrel::e2e
