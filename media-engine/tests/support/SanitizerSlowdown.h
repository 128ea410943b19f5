// How many times slower a sanitized build of the tests runs the engine: the
// address sanitizer unwinds a whole stack at every allocation, the thread
// sanitizer watches every access. Waits for an event and bounds on a real-time
// cost grow by it; nothing else does.
#pragma once

namespace tolvan::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace tolvan::test
