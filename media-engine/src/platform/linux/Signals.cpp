/*
 * Blocks the given signals and collects them with sigwait on a detached thread, which runs the
 * callback for one signal at a time.
 */
#include "core/Signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace tolvan {
namespace {

sigset_t setOf(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void watchSignals(const std::vector<int>& signals, std::function<void(int)> onSignal) {
  const sigset_t set = setOf(signals);
  // Comes before the thread starts, since a new thread inherits its creator's mask and sigwait
  // needs these signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached: it waits until the process ends.
  std::thread([set, onSignal = std::move(onSignal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) onSignal(sig);
    }
  }).detach();
}

void unblockSignals(const std::vector<int>& signals) {
  const sigset_t set = setOf(signals);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tolvan
