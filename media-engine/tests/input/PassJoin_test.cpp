// The pass join ("tolvanpassjoin") of a media file's input pipeline in this
// process, with the real main loop: an operator scrubbing a looping clip.
// Seeks just before the out point and to the in point, the loop set again,
// pauses and plays come every few milliseconds on the main loop while the
// join's own next-pass seeks, their flushes and the kept sound's replay run
// on GStreamer's threads. Every control returns at once; no flush leaves
// the join but the app's seeks' (the join's own never do); after the last
// seek the clip plays from where it landed, each picture of the stretch in
// turn, and no picture from outside the stretch ever shows; GLib logs no
// critical. The thread sanitizer's build runs it (`make tsan`). An app's
// seek that met the join's own once stopped the main loop for good.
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

#include "input/InputPipeline.h"
#include "support/FileRig.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/SanitizerSlowdown.h"
#include "support/TestMedia.h"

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

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.container << " " << row.inMs << "-" << row.outMs << " ms";
}

class PassJoinStorm : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    criticals = 0;
    handler_ = g_log_set_handler("GStreamer", G_LOG_LEVEL_CRITICAL, countCriticals, nullptr);
  }
  void TearDown() override {
    rig.reset();
    test::settleTeardowns();
    g_log_remove_handler("GStreamer", handler_);
  }

  // Paced, as the engine plays it.
  void open() {
    const Row row = GetParam();
    rig = std::make_unique<test::FileRig>(test::FileRig::Options{
        test::tonedCountedClip(row.container), row.inMs, row.outMs, true, false, true});
  }
  // Waits until the position went back `count` times.
  bool wraps(int count, std::chrono::milliseconds bound) {
    int seen = 0;
    int64_t last = -1;
    return test::pumpUntil(
        [&] {
          const int64_t position = rig->positionMs();
          if (position >= 0 && last >= 0 && position < last) ++seen;
          if (position >= 0) last = position;
          return seen >= count;
        },
        bound);
  }
  // The picture a time in the clip shows.
  static int pictureAt(int64_t ms) { return static_cast<int>(ms * 30 / 1000); }

  std::unique_ptr<test::FileRig> rig;
  guint handler_ = 0;
};

TEST_P(PassJoinStorm, ControlsReturnAtOnceAndTheLoopPlaysOn) {
  const Row row = GetParam();
  open();
  InputPipeline& input = rig->input();
  ASSERT_TRUE(wraps(3, 20s * test::kSanitizerSlowdown))
      << "it never looped: " << input.playback().dump() << " pictures " << rig->pictureCount();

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
  // The app's seeks: each flushes what is after the join once. The join's
  // own seeks' flushes never leave it.
  const size_t flushesBefore = rig->pictureFlushes().size();
  int seeks = 0;
  const auto until = Clock::now() + 6s;
  while (Clock::now() < until) {
    // Streaming threads and the pool run meanwhile; the main loop's own
    // jobs too.
    const auto next = Clock::now() + std::chrono::milliseconds(1 + random() % 20);
    test::pumpUntil([&] { return Clock::now() >= next; }, 100ms);
    const unsigned pick = random() % 100;
    if (pick < 70) {
      const int64_t ms = row.outMs - 1 - static_cast<int64_t>(random() % 33);
      control("a seek before the out point", [&] { input.seek(ms * kNsPerMs); });
      ++seeks;
    } else if (pick < 85) {
      control("a seek to the in point", [&] { input.seek(row.inMs * kNsPerMs); });
      ++seeks;
    } else if (pick < 93) {
      control("the loop set again", [&] { input.setLoop(true); });
    } else {
      control("a pause", [&] { input.setPaused(true); });
      const auto held = Clock::now() + std::chrono::milliseconds(1 + random() % 20);
      test::pumpUntil([&] { return Clock::now() >= held; }, 100ms);
      control("a play", [&] { input.setPaused(false); });
    }
  }
  EXPECT_LE(slowest, bound) << "the slowest control took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                            << " ms";

  // It plays on from where the last seek landed: a picture into the
  // stretch, then each in turn, looping.
  const int64_t landingMs = row.inMs + 40;
  const size_t flushesAtLast = rig->pictureFlushes().size();
  control("a play from into the stretch", [&] {
    input.setPaused(false);
    input.seek(landingMs * kNsPerMs);
  });
  ++seeks;
  const size_t picturesBefore = rig->pictureCount();
  EXPECT_TRUE(wraps(2, 20s * test::kSanitizerSlowdown)) << "it did not play on";
  EXPECT_TRUE(test::pumpUntil([&] { return rig->pictureCount() > picturesBefore + 20; }))
      << "its pictures stopped";
  EXPECT_EQ(input.playback()["ended"], false);
  control("the stop", [&] { input.stop("test done"); });

  const std::vector<size_t> flushes = rig->pictureFlushes();
  const std::vector<test::FileRig::Picture> pictures = rig->pictures();
  EXPECT_LE(static_cast<int>(flushes.size() - flushesBefore), seeks)
      << "flushes left the join that no seek of the app's made";
  ASSERT_GT(flushes.size(), flushesAtLast) << "the last seek flushed nothing";
  const size_t from = flushes.back();
  ASSERT_LT(from, pictures.size()) << "no picture came after the last seek";
  int expected = pictureAt(landingMs);
  const int first = pictureAt(row.inMs);
  const int last = pictureAt(row.outMs - 1);
  for (size_t i = from; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i].number, expected) << "picture " << i - from << " after the last seek";
    expected = pictures[i].number >= last ? first : pictures[i].number + 1;
  }
  int outside = 0;
  for (const test::FileRig::Picture& picture : pictures) {
    outside += picture.number < first || picture.number > last;
  }
  EXPECT_EQ(outside, 0) << "pictures from outside the stretch, of " << pictures.size();
  rig.reset();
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
