// What the engine's stall probe (TOLVAN_ENGINE_TEST_STALL_PROBE_MS) logged:
// its "Main loop stalled for N ms" lines, for tests and benchmarks of the
// binary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/EngineProcess.h"

namespace tolvan::test {

// The longest stall the probe logged from log line `from` on, in ms; 0 when
// it logged none.
int64_t longestStall(const EngineProcess& engine, size_t from);

}  // namespace tolvan::test
