// What the frame surface tests through the binary share: an engine composing
// on the CPU with a test-signal input that keeps Program up, frame surfaces
// to test listeners, and readers of the records a listener got.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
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

struct FrameRecord {
  uint64_t time = 0;
  std::string jpeg;
};

// The records after the token line; a record cut short at the end is left
// out. `token` gets the first line.
inline std::vector<FrameRecord> recordsOf(const std::string& received, std::string* token = nullptr) {
  std::vector<FrameRecord> records;
  const size_t newline = received.find('\n');
  if (newline == std::string::npos) return records;
  if (token) *token = received.substr(0, newline);
  size_t at = newline + 1;
  auto number = [&](size_t offset, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(received[offset + i]);
    return value;
  };
  while (at + 12 <= received.size()) {
    const uint64_t length = number(at, 4);
    if (at + 12 + length > received.size()) break;
    records.push_back({number(at + 4, 8), received.substr(at + 12, length)});
    at += 12 + length;
  }
  return records;
}

// The size jpegdec decodes the image to; 0x0 when it can't.
inline std::pair<int, int> decodedSize(const std::string& jpeg) {
  GstElement* pipeline =
      gst_parse_launch("appsrc name=src caps=image/jpeg ! jpegdec ! appsink name=sink", nullptr);
  if (!pipeline) return {0, 0};
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBuffer* buffer = gst_buffer_new_memdup(jpeg.data(), jpeg.size());
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(src, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  g_signal_emit_by_name(src, "end-of-stream", &flow);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(sink, "try-pull-sample", static_cast<GstClockTime>(5 * GST_SECOND), &sample);
  std::pair<int, int> size{0, 0};
  if (sample) {
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gst_structure_get_int(s, "width", &size.first);
    gst_structure_get_int(s, "height", &size.second);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return size;
}

// Waits until the listener's first connection has at least `count` records.
inline bool waitForRecords(const TestListener& listener, size_t count,
                           std::chrono::milliseconds bound = 20s) {
  return eventually([&] { return recordsOf(listener.received(0)).size() >= count; }, bound);
}

}  // namespace tolvan::test
