#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace kavrel::platform {
namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_interrupt_signals() {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_interrupt_signals(std::function<void()> on_signal) {
  std::thread([on_signal = std::move(on_signal)] {
    const sigset_t set = interrupt_signals();
    while (true) {
      int received = 0;
      if (sigwait(&set, &received) == 0) on_signal();
    }
  }).detach();
}

}  // namespace kavrel::platform
