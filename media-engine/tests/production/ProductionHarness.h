// A production engine in this test process, with the runtime's callables
// replaced by recorders and, when a test wants, clocks it moves by hand; and
// a watcher of what a media tap delivers.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gst/GStreamerRuntime.h"
#include "production/ProductionEngine.h"
#include "support/CallbackRecorder.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan::test {

// Clocks a test moves by hand: the steady and the wall clock, and the timed
// jobs handed to it, which run when the test says so. Frame bridges read the
// steady clock on streaming threads.
struct TestClock {
  struct Job {
    TimedActionId id;
    double due;
    std::function<void()> run;
  };
  std::atomic<int64_t> steadyNs = 1'000'000'000;
  double epochMs = 1.7e12;
  std::vector<Job> jobs;  // in the order handed over
  TimedActionId lastId = 0;

  ProductionClock clock() {
    return {[this] { return steadyNs.load(); }, [this] { return epochMs; },
            [this](double at, std::function<void()> job) {
              jobs.push_back({++lastId, at, std::move(job)});
              return lastId;
            },
            [this](TimedActionId id) {
              std::erase_if(jobs, [id](const Job& job) { return job.id == id; });
            }};
  }
  void advanceMs(double ms) {
    steadyNs += static_cast<int64_t>(ms * 1e6);
    epochMs += ms;
  }
  // Runs, in the order handed over, the jobs due by now; each posts itself
  // to the main loop.
  void runDueJobs() {
    std::vector<std::function<void()>> due;
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (it->due <= epochMs) {
        due.push_back(std::move(it->run));
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& job : due) job();
  }
};

// The software-only answer of a machine with a graphics card, so that the
// backends keep the table's order whatever machine runs the test.
inline std::shared_ptr<const RenderingCheck> graphicsCard() {
  return RenderingCheck::settled({false, "GL renders on a test card"});
}

struct Harness {
  explicit Harness(ProductionClock clock = {},
                   std::shared_ptr<const RenderingCheck> rendering = graphicsCard()) {
    engine = std::make_unique<ProductionEngine>(
        gstreamer(), surfaces,
        [this](const char* event, Json data) {
          events.push_back({event, std::move(data)});
        },
        [this](const std::string& id) {
          requestedIds.push_back(id);
          return recorders[id].callbacks();
        },
        std::move(rendering), std::move(clock));
  }
  ~Harness() {
    engine.reset();
    settleTeardowns();
  }

  std::unique_ptr<ProductionEngine::Input> input(const std::string& id, int32_t kind = 1) {
    auto record = std::make_unique<ProductionEngine::Input>();
    record->id = id;
    record->source.kind = kind;
    return record;
  }

  VideoSurfaceManager surfaces;
  std::map<std::string, CallbackRecorder> recorders;
  std::vector<std::string> requestedIds;
  std::vector<std::pair<std::string, Json>> events;
  std::unique_ptr<ProductionEngine> engine;
};

// What a tap delivered: how many buffers, the last caps and the first bytes
// of the last picture.
class TapWatch {
 public:
  explicit TapWatch(std::shared_ptr<MediaTap> tap) : tap_(std::move(tap)) {
    id_ = tap_->subscribe(
        [this](GstBuffer* buffer, GstCaps* caps, uint64_t) {
          std::lock_guard<std::mutex> lock(mutex_);
          gst_caps_replace(&caps_, caps);
          GstMapInfo map;
          if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            firstBytes_.assign(map.data, map.data + std::min<size_t>(map.size, 4));
            gst_buffer_unmap(buffer, &map);
          }
          ++buffers_;
        },
        false);
  }
  ~TapWatch() {
    tap_->unsubscribe(id_);
    if (caps_) gst_caps_unref(caps_);
  }
  int buffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    buffers_ = 0;
    if (caps_) gst_caps_unref(caps_);
    caps_ = nullptr;
  }
  // "video/x-raw, ..." of the last buffer, without memory features.
  std::string capsText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!caps_ || gst_caps_get_size(caps_) == 0) return {};
    gchar* text = gst_structure_to_string(gst_caps_get_structure(caps_, 0));
    std::string out = text;
    g_free(text);
    return out;
  }
  int intField(const char* name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    gint value = 0;
    if (caps_ && gst_caps_get_size(caps_) > 0) {
      gst_structure_get_int(gst_caps_get_structure(caps_, 0), name, &value);
    }
    return value;
  }
  std::pair<int, int> framerate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    gint num = 0, den = 0;
    if (caps_ && gst_caps_get_size(caps_) > 0) {
      gst_structure_get_fraction(gst_caps_get_structure(caps_, 0), "framerate", &num, &den);
    }
    return {num, den};
  }
  std::vector<uint8_t> firstBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstBytes_;
  }

 private:
  std::shared_ptr<MediaTap> tap_;
  int id_ = 0;
  mutable std::mutex mutex_;
  int buffers_ = 0;
  GstCaps* caps_ = nullptr;
  std::vector<uint8_t> firstBytes_;
};

}  // namespace tolvan::test
