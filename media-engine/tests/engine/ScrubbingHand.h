// One operator's hand on a looping clip, for the storms through the binary:
// an "input.setPlayback" every 10 to 40 ms until told to stop, most of them
// seeks 1 to 33 ms before the out point, some to the in point, the loop set
// again, and a pause followed by a play.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "core/Json.h"

namespace tolvan::test {

inline void scrubLoop(unsigned seed, const std::atomic<bool>& stop, const std::string& inputId,
                      int64_t inMs, int64_t outMs, const std::function<void(const Json&)>& setPlayback) {
  std::mt19937 random(seed);
  auto pause = [&] { return std::chrono::milliseconds(10 + random() % 31); };
  while (!stop) {
    std::this_thread::sleep_for(pause());
    const unsigned pick = random() % 100;
    Json params = {{"inputId", inputId}};
    if (pick < 70) {
      params["positionMs"] = outMs - 1 - static_cast<int64_t>(random() % 33);
    } else if (pick < 85) {
      params["positionMs"] = inMs;
    } else if (pick < 93) {
      params["loop"] = true;
    } else {
      setPlayback({{"inputId", inputId}, {"paused", true}});
      std::this_thread::sleep_for(pause());
      params["paused"] = false;
    }
    setPlayback(params);
  }
}

}  // namespace tolvan::test
