// The pass join ("tolvanpassjoin") of a media file's input pipeline in this
// process, with the real main loop: an operator scrubbing a looping clip.
// Seeks just before the out point and to the in point, the loop set again,
// pauses and plays come every few milliseconds on the main loop while the
// join's own next-pass seeks, their flushes and the kept sound's replay run
// on GStreamer's threads. Every control returns at once, the clip plays on
// afterwards and GLib logs no critical; the thread sanitizer's build runs it
// (`make tsan`). An app's seek that met the join's own once stopped the main
// loop for good.
#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "audio/AudioBridge.h"
#include "composition/CompositionBackend.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/SanitizerSlowdown.h"
#include "support/TestMedia.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int64_t kNsPerMs = 1'000'000;

// GLib's criticals, counted: a flush stop passed on alone once left
// pictures without a segment ("gst_segment_to_stream_time: assertion
// 'segment->format == format' failed").
std::atomic<int> criticals{0};

void countCriticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & G_LOG_LEVEL_CRITICAL) {
    ++criticals;
    std::fprintf(stderr, "critical: %s: %s\n", domain ? domain : "", message);
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

// Aborts the test process when a control has not returned for `bound`: a
// main loop stopped for good would otherwise hang the run to its timeout.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds bound)
      : bound_(bound), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void enter(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    since_ = Clock::now();
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = nullptr;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      changed_.wait_for(lock, 100ms);
      if (what_ && Clock::now() - since_ > bound_) {
        std::fprintf(stderr, "%s did not return within %lld ms: the main loop waits for good\n",
                     what_, static_cast<long long>(bound_.count()));
        std::abort();
      }
    }
  }
  const std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* what_ = nullptr;
  Clock::time_point since_;
  bool done_ = false;
  std::thread thread_;
};

struct Row {
  const char* container;
  int64_t inMs;
  int64_t outMs;
};

class PassJoinStorm : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    criticals = 0;
    handler_ = g_log_set_handler("GStreamer", G_LOG_LEVEL_CRITICAL, countCriticals, nullptr);
  }
  void TearDown() override {
    if (input) input->stop("test done");
    test::settleTeardowns();
    g_log_remove_handler("GStreamer", handler_);
  }

  void open() {
    const Row row = GetParam();
    InputSource source;
    source.kind = InputSource::kFile;
    source.file.path = test::tonedCountedClip(row.container);
    source.file.paused = false;
    source.file.loop = true;
    source.file.inMs = row.inMs;
    source.file.outMs = row.outMs;
    input = std::make_unique<InputPipeline>("f", std::move(source),
                                            *findCompositionBackend("cpu"), test::gstreamer(),
                                            surfaces, frames, sound);
    InputPipeline::Events events;
    events.failed = [](const std::string& message) { ADD_FAILURE() << message; };
    PipelineError error;
    ASSERT_TRUE(input->start({}, std::move(events), error)) << error.message;
  }
  int64_t positionMs() const {
    const Json report = input->playback();
    return report["positionMs"].is_number() ? report["positionMs"].get<int64_t>() : -1;
  }
  // Waits until the position went back `count` times.
  bool wraps(int count, std::chrono::milliseconds bound) {
    int seen = 0;
    int64_t last = -1;
    return test::pumpUntil(
        [&] {
          const int64_t position = positionMs();
          if (position >= 0 && last >= 0 && position < last) ++seen;
          if (position >= 0) last = position;
          return seen >= count;
        },
        bound);
  }

  VideoSurfaceManager surfaces;
  std::shared_ptr<FrameBridge> frames = std::make_shared<FrameBridge>();
  std::shared_ptr<AudioBridge> sound = std::make_shared<AudioBridge>();
  std::unique_ptr<InputPipeline> input;
  guint handler_ = 0;
};

TEST_P(PassJoinStorm, ControlsReturnAtOnceAndTheLoopPlaysOn) {
  const Row row = GetParam();
  open();
  ASSERT_TRUE(wraps(3, 20s * test::kSanitizerSlowdown))
      << "it never looped: " << input->playback().dump() << " frames " << frames->frames.load();

  const auto bound = std::chrono::milliseconds(1000 * test::kSanitizerSlowdown);
  Watchdog watchdog(20s * test::kSanitizerSlowdown);
  std::mt19937 random(7);
  auto slowest = Clock::duration::zero();
  auto control = [&](const char* what, auto&& call) {
    watchdog.enter(what);
    const auto began = Clock::now();
    call();
    slowest = std::max(slowest, Clock::now() - began);
    watchdog.leave();
  };
  const auto until = Clock::now() + 6s;
  while (Clock::now() < until) {
    // Streaming threads and the pool run meanwhile; the main loop's own
    // jobs too.
    const auto next = Clock::now() + std::chrono::milliseconds(1 + random() % 20);
    test::pumpUntil([&] { return Clock::now() >= next; }, 100ms);
    const unsigned pick = random() % 100;
    if (pick < 70) {
      const int64_t ms = row.outMs - 1 - static_cast<int64_t>(random() % 33);
      control("a seek before the out point", [&] { input->seek(ms * kNsPerMs); });
    } else if (pick < 85) {
      control("a seek to the in point", [&] { input->seek(row.inMs * kNsPerMs); });
    } else if (pick < 93) {
      control("the loop set again", [&] { input->setLoop(true); });
    } else {
      control("a pause", [&] { input->setPaused(true); });
      const auto held = Clock::now() + std::chrono::milliseconds(1 + random() % 20);
      test::pumpUntil([&] { return Clock::now() >= held; }, 100ms);
      control("a play", [&] { input->setPaused(false); });
    }
  }
  EXPECT_LE(slowest, bound) << "the slowest control took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                            << " ms";

  // It plays on from its in point, looping.
  control("a play from the in point", [&] {
    input->setPaused(false);
    input->seek(row.inMs * kNsPerMs);
  });
  const uint64_t framesBefore = frames->frames.load();
  EXPECT_TRUE(wraps(2, 20s * test::kSanitizerSlowdown)) << "it did not play on";
  EXPECT_TRUE(test::pumpUntil([&] { return frames->frames.load() > framesBefore + 20; }))
      << "its pictures stopped";
  EXPECT_EQ(input->playback()["ended"], false);
  control("the stop", [&] { input->stop("test done"); });
  input.reset();
  EXPECT_EQ(criticals.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, PassJoinStorm,
    ::testing::Values(Row{"mp4", 2000, 2300}, Row{"mkv", 2000, 2300}, Row{"webm", 2000, 2300},
                      Row{"ts", 2000, 2300}, Row{"mkv", 2000, 2100}),
    [](const auto& info) {
      return std::string(info.param.container) + "_" +
             std::to_string(info.param.outMs - info.param.inMs) + "ms";
    });

}  // namespace
}  // namespace tolvan
