// The engine binary on the lean registry with the helpers of the audio feed
// tests: requests that must succeed, feeds to a test listener, the sound a
// listener got, and the program mix's retirement.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/SoundChecks.h"
#include "support/TestListener.h"

namespace tolvan::test {

inline constexpr const char* kNothingLeft =
    "nothing records the program mix and no audio sources are left";

class FeedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = startedEngine({});
    ASSERT_NE(engine, nullptr);
  }

  Json ok(const std::string& command, const Json& params = Json::object()) {
    return okResult(*engine, command, params);
  }
  // "audio.feed" of `id` to the listener, with the token "tok" and `extra`.
  Json feed(const std::string& id, const TestListener& listener, Json extra = Json::object()) {
    extra["feedId"] = id;
    extra["port"] = listener.port();
    extra["token"] = "tok";
    return engine->call("audio.feed", extra);
  }
  // The 1000 Hz test tone "t" at 0.5, once its ramp has landed in the mix.
  void addTone() {
    ok("audio.addSource", {{"sourceId", "t"}, {"testTone", Json::object()}});
    ASSERT_TRUE(engine->waitForEvent("audio.levels", kWait, [](const Json& d) {
      return d["program"]["peak"] == Json{-6.0, -6.0};
    }));
  }
  Json feeds() { return ok("audio.getState")["feeds"]; }
  // The program mix stopped for want of anything needing it, from message
  // `from` on.
  bool mixRetires(size_t from) {
    return engine
        ->waitForEvent(
            "pipeline.stateChanged", kWait,
            [](const Json& d) {
              return d["pipelineId"] == "program-audio" && d["state"] == "stopping" &&
                     d["reason"] == kNothingLeft;
            },
            from)
        .has_value();
  }
  // WARNING lines whose message starts with `prefix`.
  std::vector<std::string> warnings(const std::string& prefix) const {
    return engine->warnings(prefix);
  }

  std::unique_ptr<EngineProcess> engine;
};

// Bytes a second that each listener's first connection brings over the
// same `window`.
inline std::vector<double> bytesPerSecond(const std::vector<const TestListener*>& listeners,
                                          std::chrono::milliseconds window) {
  using Clock = std::chrono::steady_clock;
  std::vector<size_t> first;
  for (const TestListener* listener : listeners) first.push_back(listener->received(0).size());
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(window);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> rates;
  for (size_t i = 0; i < listeners.size(); ++i) {
    rates.push_back(static_cast<double>(listeners[i]->received(0).size() - first[i]) / seconds);
  }
  return rates;
}

}  // namespace tolvan::test
