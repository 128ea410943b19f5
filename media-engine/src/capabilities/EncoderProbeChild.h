// The encoder probe in a child copy of the engine: the child probes one
// encoder and prints one JSON line; the parent starts it, bounds it in time,
// can stop it, and turns whatever happened into a ProbeOutcome.
#pragma once

#include <atomic>
#include <string>

#include "capabilities/EncoderCatalogue.h"
#include "core/Log.h"

namespace tolvan {

// Runs `executablePath --probe-encoder <element> --log-level <level>` and
// blocks the calling thread until it reports, fails, runs past
// `timeLimitMs` or `cancel` is set (both noticed within about 50 ms and both
// kill the child). Never throws; every failure is an outcome. Uses a private
// GLib main context, so it may run on any thread but the engine's main loop.
ProbeOutcome probeEncoderInChildProcess(const std::string& executablePath,
                                        const EncoderInfo& encoder, int timeLimitMs,
                                        const std::atomic<bool>& cancel, LogLevel logLevel);

// The child's whole life: never returns, leaves with 0 after printing its
// result line, 4 when GStreamer cannot start, 5 when its watchdog fires.
[[noreturn]] void runProbeChild(const std::string& element, LogLevel logLevel);

}  // namespace tolvan
