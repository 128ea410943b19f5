// Audio feeds in this process, on a real main loop and the mixer's program
// tap: a failed write's one report and a replaced feed's late failure,
// pushes racing a stop, and an app that never reads.
#include "output/AudioFeeds.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/MixerHarness.h"
#include "support/LogCapture.h"
#include "support/TestListener.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::TestListener;
using Clock = std::chrono::steady_clock;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// The mixer with the feeds on it; the feeds go first.
struct FeedRig {
  test::MixerHarness h;
  AudioFeeds feeds{*h.mixer, [this](const std::string& id) { return h.recorders[id].callbacks(); }};

  AudioFeedSpec spec(const TestListener& listener, int32_t rate = 24000, int32_t channels = 1) {
    return {static_cast<uint16_t>(listener.port()), "tok", rate, channels};
  }
  uint64_t bytes(const std::string& id) {
    const AudioFeed* feed = feeds.find(id);
    return feed ? feed->describe()["bytes"].get<uint64_t>() : 0;
  }
};

// Waits off the main loop: nothing posted to it runs meanwhile.
bool waitWithoutMainLoop(const std::function<bool()>& condition,
                         std::chrono::milliseconds bound = 10s) {
  const auto deadline = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(AudioFeed, AFailedWriteReportsOnceAndALateReportRemovesNoReplacement) {
  test::LogCapture log;
  FeedRig rig;
  auto closing = std::make_unique<TestListener>();
  TestListener reading;
  std::string error;
  ASSERT_TRUE(rig.feeds.set("f", rig.spec(*closing), error)) << error;
  const AudioFeed* first = rig.feeds.find("f");
  // Playing, its bus drained: what its pipeline posts next is seen at once.
  ASSERT_TRUE(test::pumpUntil([&] {
    return first->pipeline()->state == PipelineState::PLAYING && rig.bytes("f") > 0;
  }));
  closing.reset();  // the app closes its end
  ASSERT_TRUE(waitWithoutMainLoop([&] { return first->describe()["broken"] == true; }));
  // The window in which a failed write that returned an error flow would
  // have its pipeline post "Internal data stream error." as well.
  std::this_thread::sleep_for(300ms);

  // The report runs, and its removal is held back behind the replacement.
  const std::string warningPrefix = "Audio feed f stopped: The app stopped taking sound: ";
  auto reported = [&] {
    for (const auto& line : log.lines()) {
      if (line.message.rfind(warningPrefix, 0) == 0) return true;
    }
    return false;
  };
  const auto deadline = Clock::now() + 10s;
  while (!reported() && Clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(reported());
  ASSERT_TRUE(rig.feeds.set("f", rig.spec(reading), error)) << error;

  test::flushMainLoop();
  const uint64_t before = rig.bytes("f");
  ASSERT_TRUE(test::pumpUntil(
      [&] { return rig.bytes("f") > before + 4800 && reading.received(0).size() > 4; }));
  ASSERT_NE(rig.feeds.find("f"), nullptr);
  EXPECT_EQ(rig.feeds.find("f")->describe()["broken"], false);
  EXPECT_EQ(reading.received(0).rfind("tok\n", 0), 0u);
  int reports = 0;
  for (const auto& line : log.lines()) reports += line.message.rfind(warningPrefix, 0) == 0;
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(rig.h.recorders["audiofeed-f"].errors.empty()) << "one failure, one report";
}

TEST(AudioFeed, PushesRacingStopNeverReachAReleasedAppsrc) {
  // A push into a released appsrc shows as a critical before it crashes.
  const GLogLevelFlags fatal = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  auto tap = std::make_shared<MediaTap>();
  GstCaps* caps = gst_caps_from_string(
      "audio/x-raw, format=F32LE, rate=48000, channels=2, layout=interleaved");
  std::atomic<bool> pushing{true};
  std::atomic<uint64_t> pushes{0};
  std::thread producer([&] {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 480 * 8, nullptr);
    gst_buffer_memset(buffer, 0, 0, 480 * 8);
    GST_BUFFER_DURATION(buffer) = 10'000'000;
    uint64_t time = 1'000'000'000;
    while (pushing.load()) {
      tap->push(buffer, caps, time += 10'000'000);
      pushes.fetch_add(1);
    }
    gst_buffer_unref(buffer);
  });

  TestListener listener;
  constexpr int kCycles = 60;
  for (int i = 0; i < kCycles; ++i) {
    AudioFeed feed("f", {static_cast<uint16_t>(listener.port()), "tok", 48000, 2}, tap, {}, {});
    std::string error;
    ASSERT_TRUE(feed.start(error)) << error;
    const uint64_t mark = pushes.load();
    while (pushes.load() < mark + 50) std::this_thread::yield();
    // Most stops race the feed's first pushes; every fourth waits until
    // sound flows, so stops also race pushes that reach the app.
    if (i % 4 == 3) {
      ASSERT_TRUE(waitWithoutMainLoop([&] {
        return listener.connections() > static_cast<size_t>(i) &&
               listener.received(static_cast<size_t>(i)).size() > 4;
      }));
    }
    feed.stop(i % 2 == 0);
  }
  pushing = false;
  producer.join();
  // The background stops finish on the main loop.
  ASSERT_TRUE(test::pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
  test::flushMainLoop();
  gst_caps_unref(caps);
  g_log_set_always_fatal(fatal);

  EXPECT_EQ(listener.connections(), static_cast<size_t>(kCycles));
  size_t withSound = 0;
  for (size_t i = 0; i < listener.connections(); ++i) {
    withSound += listener.received(i).size() > 4;
  }
  EXPECT_GT(withSound, 0u) << "pushes reached the feeds";
}

TEST(AudioFeed, AnAppThatNeverReadsCostsOldSoundNeverTheTapsTime) {
  FeedRig rig;
  // Brackets the feed's consumer on the tap's thread: subscribed before
  // and after it, so the gap between the two is the feed's push.
  std::atomic<int64_t> enteredNs{0};
  std::atomic<int64_t> longestNs{0};
  std::atomic<int> timed{0};
  auto now = [] { return Clock::now().time_since_epoch().count(); };
  const std::shared_ptr<MediaTap>& tap = rig.h.mixer->programTap();
  const int before = tap->subscribe([&](GstBuffer*, GstCaps*, uint64_t) { enteredNs = now(); },
                                    false);
  TestListener stalled({TestListener::Mode::NEVER_READ});
  std::string error;
  ASSERT_TRUE(rig.feeds.set("f", rig.spec(stalled, 48000, 2), error)) << error;
  const int after = tap->subscribe(
      [&](GstBuffer*, GstCaps*, uint64_t) {
        const int64_t took = now() - enteredNs.load();
        if (took > longestNs.load()) longestNs = took;
        timed.fetch_add(1);
      },
      false);

  test::CallbackRecorder& recorder = rig.h.recorders["audiofeed-f"];
  auto queueDrops = [&] {
    if (recorder.stats.empty()) return uint64_t{0};
    const Json& drops = recorder.stats.back()["drops"];
    return drops.contains("queue") ? drops["queue"].get<uint64_t>() : uint64_t{0};
  };
  // The socket holds a fifth of a second and the listener's kernel a little
  // more; after that the leaky queue drops. At least a second of pushes is
  // timed, through the filling and past it.
  ASSERT_TRUE(test::pumpUntil([&] { return queueDrops() > 0 && timed.load() > 100; }, 40s))
      << "the leaky queue drops once the socket is full: "
      << (recorder.stats.empty() ? Json() : recorder.stats.back()).dump()
      << rig.feeds.find("f")->describe().dump();
  tap->unsubscribe(before);
  tap->unsubscribe(after);

  // A blocked write would hold the tap for up to 5 s; a push is a copy.
  EXPECT_LT(longestNs.load(), std::chrono::nanoseconds(250ms).count());
  EXPECT_EQ(rig.feeds.find("f")->describe()["broken"], false)
      << "sound is dropped before the write gives up";
}

}  // namespace
}  // namespace tolvan
