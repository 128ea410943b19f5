// Hands work from any thread to the engine's one GLib main loop.
#pragma once

#include <functional>

namespace tolvan {

// Runs `job` once on GLib's default main context from a one-shot idle source
// at default priority, after the current dispatch and in posting order with
// other default-priority work. Callable from any thread; never blocks and
// never runs the job itself. The job checks its owner's alive flag.
void postToMainLoop(std::function<void()> job);

// Runs `job` once on the default main context after `delayMs`, from a
// one-shot timeout at default priority. Callable from any thread; it cannot be
// cancelled, so the job checks its owner's alive flag.
void postToMainLoopAfter(unsigned delayMs, std::function<void()> job);

}  // namespace tolvan
