// UDP ports that nothing on this machine is bound to right now, for tests
// that listen or send on loopback (SRT runs over UDP).
#pragma once

#include <cstdint>
#include <vector>

namespace tolvan::test {

// `count` distinct ports; empty when the system gives none.
std::vector<uint16_t> freeUdpPorts(int count);

}  // namespace tolvan::test
