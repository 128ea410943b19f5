// Jobs that run at a wall-clock time given in milliseconds since the Unix
// epoch: the moment of a cut, a gain change, a playback start.
#pragma once

#include <cstdint>
#include <functional>

namespace tolvan {

// The system clock in epoch milliseconds, with microsecond resolution.
double epochMsNow();

// Moves the wall clock that epochMsNow() reads by `ms`, as a step of the
// system clock would; lets tests of the engine binary step it.
void shiftWallClock(double ms);

// Names a job handed to runAtEpochMs, to take it back; 0 names none.
using TimedActionId = uint64_t;

// Runs `job` no earlier than `epochMs` (at once when that is not in the
// future), on the one timer thread, never on the main loop. The delay is
// measured when the job is queued and the queue is ordered by it, so a
// wall-clock step afterwards neither moves this job nor holds another
// behind it. Jobs asked for the same time run in the order queued. A job
// must only post itself to its owner's main loop, guarded by the owner's
// alive flag: it runs on a thread shared with every other timed job.
TimedActionId runAtEpochMs(double epochMs, std::function<void()> job);

// Takes a job that has not started back out of the queue and destroys it
// (on the calling thread); nothing when it ran, runs, or `id` is 0.
void cancelTimedAction(TimedActionId id);

}  // namespace tolvan
