// One worker thread that runs slow device listings one at a time, in the order
// asked, so the main loop never blocks on them and two never run at once.
#pragma once

#include <chrono>
#include <functional>

namespace tolvan {

// Callable from any thread; returns at once. The job must not be empty.
void runOnDeviceScanThread(std::function<void()> job);

// Drops every queued job unrun and waits up to `timeout` for the running one.
// Jobs queued afterwards still run.
void finishDeviceScans(std::chrono::milliseconds timeout);

}  // namespace tolvan
