// Jobs that run at a wall-clock time given in milliseconds since the Unix
// epoch: the moment of a cut, a gain change, a playback start.
#pragma once

#include <functional>

namespace tolvan {

// The system clock in epoch milliseconds, with microsecond resolution.
double epochMsNow();

// Runs `job` no earlier than `epochMs` (at once when that is not in the
// future), on the one timer thread, never on the main loop. The delay is
// measured when the job is queued, so a wall-clock change afterwards does not
// move it. Jobs due at the same moment run in the order queued. A job must
// only post itself to its owner's main loop, guarded by the owner's alive
// flag: it runs on a thread shared with every other timed job.
void runAtEpochMs(double epochMs, std::function<void()> job);

}  // namespace tolvan
