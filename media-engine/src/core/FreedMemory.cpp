#include "core/FreedMemory.h"

#include <atomic>

#include "core/MainLoop.h"

namespace tolvan {
namespace {

// Long enough for a teardown's last buffers to come back to their pools.
constexpr unsigned kSettleMs = 2000;

std::atomic<bool> g_returnPending{false};

}  // namespace

void returnFreedMemorySoon() {
  if (g_returnPending.exchange(true)) return;
  postToMainLoopAfter(kSettleMs, [] {
    // Cleared first: a release during the return asks for one more.
    g_returnPending.store(false);
    returnFreedMemory();
  });
}

}  // namespace tolvan
