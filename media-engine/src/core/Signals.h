// Process signals, noticed on a thread of their own rather than on the main
// loop, so that a busy main loop can't keep one from being honoured.
#pragma once

#include <functional>
#include <vector>

namespace tolvan {

// Blocks `signals` in the calling thread, and so in every thread it starts
// afterwards, and starts one thread that waits for them and calls
// `onSignal` with each that arrives. Call once, from the main thread, before
// any other thread exists.
void watchSignals(const std::vector<int>& signals, std::function<void(int)> onSignal);

// Lets `signals` through again in the calling thread: a process started
// with them blocked (they are inherited) gets their default action back.
void unblockSignals(const std::vector<int>& signals);

}  // namespace tolvan
