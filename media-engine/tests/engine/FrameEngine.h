// What the frame surface tests through the binary share: an engine composing
// on the CPU with a test-signal input that keeps Program up, frame surfaces
// to test listeners, and readers of the records a listener got.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/FrameRecords.h"
#include "support/JpegPicture.h"
#include "support/TestListener.h"

namespace tolvan::test {

using namespace std::chrono_literals;

class FrameEngine {
 public:
  explicit FrameEngine(EngineOptions options = {}) {
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine = std::make_unique<EngineProcess>(std::move(options));
    EXPECT_TRUE(engine->start());
    EXPECT_EQ(engine->hello()["success"], true);
  }

  // A test signal of that size, once it is live.
  void addInput(const std::string& id, int width = 640, int height = 360) {
    ASSERT_EQ(engine->call("input.addTestSignal",
                           {{"inputId", id}, {"width", width}, {"height", height}})["success"],
              true);
    ASSERT_TRUE(waitForInputState(*engine, id, "live", 30s));
  }
  // "surface.frames" of `id` to the listener with the token "tok" and `extra`.
  Json frames(const std::string& id, const TestListener& listener, Json extra = Json::object()) {
    extra["surfaceId"] = id;
    extra["port"] = listener.port();
    extra["token"] = "tok";
    return engine->call("surface.frames", std::move(extra), 30s);
  }
  // WARNING lines whose message starts with `prefix`.
  std::vector<std::string> warnings(const std::string& prefix) const {
    return engine->warnings(prefix);
  }
  bool pipelineMade(const std::string& pipelineId) const {
    for (const Json& data : engine->events("pipeline.stateChanged")) {
      if (data["pipelineId"] == pipelineId) return true;
    }
    return false;
  }

  std::unique_ptr<EngineProcess> engine;
};

// The size jpegdec decodes the image to; 0x0 when it can't.
inline std::pair<int, int> decodedSize(const std::string& jpeg) {
  const JpegPicture picture(jpeg);
  return {picture.width(), picture.height()};
}

// Waits until the listener's first connection has at least `count` records.
inline bool waitForRecords(const TestListener& listener, size_t count,
                           std::chrono::milliseconds bound = 20s) {
  return eventually([&] { return recordsOf(listener.received(0)).size() >= count; }, bound);
}

}  // namespace tolvan::test
