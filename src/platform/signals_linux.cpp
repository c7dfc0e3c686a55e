#include "platform/signals.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <thread>

namespace kavrel::platform {
namespace {

// Counts the signals that arrived and were not yet handled. The handler may run on any thread:
// libraries can start threads of their own before main (the web view's script engine does), and
// those threads do not block the signals.
sem_t arrived;

void note_arrival(int) { sem_post(&arrived); }

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_interrupt_signals() {
  sem_init(&arrived, 0, 0);
  struct sigaction action {};
  action.sa_handler = note_arrival;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_interrupt_signals(std::function<void()> on_signal) {
  std::thread([on_signal = std::move(on_signal)] {
    // This thread takes the signals that every other thread of the program blocks.
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    while (true) {
      if (sem_wait(&arrived) == 0) on_signal();
    }
  }).detach();
}

}  // namespace kavrel::platform
