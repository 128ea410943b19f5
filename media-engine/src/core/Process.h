// Process-wide operations whose implementation is the platform's.
#pragma once

namespace tolvan {

// Flushes standard output, then standard error, and ends the process at once
// with `status`: no destructors, no exit handlers.
[[noreturn]] void forceExit(int status);

// Asks the system not to throttle the engine; nothing to do on this platform.
void requestFullSpeed();

}  // namespace tolvan
