// The test cloud service as a program, for tests in other processes (the page tests): prints
// "URL CA_FILE" on one line (the service's https base and the certificate authority to trust),
// then serves until its standard input reaches end of file. Tests drive it through the control
// requests under "/test/" (test_cloud.h).
#include <csignal>
#include <iostream>
#include <limits>

#include "test_cloud.h"

int main() {
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  kavrel::testing::TestCloud cloud;
  std::cout << cloud.url() << ' ' << kavrel::testing::TestCertificates::get().ca_file.string()
            << std::endl;
  std::cin.ignore(std::numeric_limits<std::streamsize>::max());
  return 0;
}
