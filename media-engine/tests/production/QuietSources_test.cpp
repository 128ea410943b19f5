// Sources that may fall quiet while their picture stays valid (a screen, an
// NDI receiver, a mirror), in a production engine in this process on a
// clock the test moves: once quiet for more than 400 ms, every watchdog tick
// pushes their last frame into production again, and silence never fails
// them; one without a first frame is never repeated, and a screen without
// one fails after 15 s like any other input. A source falls quiet by a probe
// on its hand-off. Its own process: the registry, the plug-in path and the
// X display are set before GStreamer starts.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/LeanRegistry.h"
#include "support/MainLoopPump.h"
#include "support/TestNdi.h"
#include "support/XvfbDisplay.h"

namespace tolvan {
namespace {

using test::pumpUntil;

constexpr int64_t kMs = 1'000'000;

// The lean registry with the test NDI plug-in and runtime, and an X display,
// for the whole process.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto env = test::registryProfileEnv("lean", test::leanPlugins());
    test::addTestNdi(env, true, "Quiet=silent");
    test::useRegistryProfileHere(env);
    display_ = std::make_unique<test::XvfbDisplay>(640, 360);
    ASSERT_FALSE(display_->name().empty()) << "Xvfb didn't start";
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<test::XvfbDisplay> display_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);
const auto* const kGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Counts the buffers a pad passes on, or drops them, while it exists.
class PadCount {
 public:
  PadCount(GstElement* element, const char* pad, bool drop) : drop_(drop) {
    pad_ = gst_element_get_static_pad(element, pad);
    EXPECT_NE(pad_, nullptr);
    if (!pad_) return;
    probe_ = gst_pad_add_probe(
        pad_, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          auto* self = static_cast<PadCount*>(data);
          self->count.fetch_add(1);
          return self->drop_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        this, nullptr);
  }
  ~PadCount() {
    if (!pad_) return;
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
  }
  PadCount(const PadCount&) = delete;
  PadCount& operator=(const PadCount&) = delete;

  std::atomic<int> count{0};

 private:
  const bool drop_;
  GstPad* pad_ = nullptr;
  gulong probe_ = 0;
};

// Silences the input from its hand-off on.
std::unique_ptr<PadCount> silence(const ProductionEngine::Input& input) {
  GstElement* handoff = gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline->pipeline), "handoff");
  EXPECT_NE(handoff, nullptr);
  if (!handoff) return nullptr;
  auto probe = std::make_unique<PadCount>(handoff, "sink", true);
  gst_object_unref(handoff);
  return probe;
}

class QuietSources : public ::testing::Test {
 protected:
  void SetUp() override { h = std::make_unique<test::Harness>(clock.clock()); }
  void TearDown() override { h.reset(); }

  ProductionEngine& engine() { return *h->engine; }

  // Adds an input of that kind: a screen, an NDI receiver of `name`, or a
  // mirror of a running test signal.
  ProductionEngine::Input* add(int32_t kind, const std::string& id, const std::string& name = "") {
    std::string error;
    bool added = false;
    if (kind == InputSource::kScreen) {
      ScreenConfig screen;
      screen.fps = 30;
      added = engine().addScreen(id, screen, error, false);
    } else if (kind == InputSource::kNdi) {
      added = engine().addNdi(id, NdiConfig{name, ""}, error, false);
    } else {
      if (!engine().hasInput("a")) {
        EXPECT_TRUE(engine().addTestSignal("a", TestSignalConfig{320, 180, 30, "smpte", 0},
                                           std::nullopt, error));
      }
      added = engine().addMirror(id, "a", error);
    }
    EXPECT_TRUE(added) << error;
    return engine().find(id);
  }
  // Moves the clock on and runs the watchdog once.
  void tick(int64_t ms) {
    clock.steadyNs += ms * kMs;
    engine().checkInputs();
  }

  test::TestClock clock;
  std::unique_ptr<test::Harness> h;
};

TEST_F(QuietSources, AQuietLiveSourceIsRepeatedEachTickAndNeverFailed) {
  struct Case {
    const char* name;
    int32_t kind;
  };
  const Case cases[] = {
      {"screen", InputSource::kScreen},
      {"ndi", InputSource::kNdi},
      {"mirror", InputSource::kMirror},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductionEngine::Input* input = add(c.kind, c.name, "Studio");
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return input->state == "live" && input->appsrc; },
                          std::chrono::seconds(20)));
    auto quiet = silence(*input);
    ASSERT_TRUE(pumpUntil([&] { return quiet->count.load() >= 1; }));
    // Frames before the probe have reached production's appsrc; once it has
    // passed them all on, the clock starts from the last.
    ASSERT_TRUE(pumpUntil([&] {
      guint64 queued = 1;
      g_object_get(input->appsrc, "current-level-buffers", &queued, nullptr);
      return queued == 0;
    }));
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    clock.steadyNs = input->frameBridge->lastArrivalNs.load();
    PadCount intoProduction(input->appsrc, "src", false);

    tick(400);
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(intoProduction.count.load(), 0) << "not at 400 ms";
    const auto started = std::chrono::steady_clock::now();
    for (int repeat = 1; repeat <= 24; ++repeat) {
      const int before = intoProduction.count.load();
      tick(500);
      ASSERT_TRUE(pumpUntil([&] { return intoProduction.count.load() > before; }))
          << "repeat " << repeat;
    }
    EXPECT_EQ(input->state, "live") << "12 s of silence";
    // The engine's own 500 ms watchdog timer ticks too, on the same clock.
    const auto ownTicks = (std::chrono::steady_clock::now() - started) / std::chrono::milliseconds(500);
    EXPECT_LE(intoProduction.count.load(), 24 + ownTicks + 1) << "one repeat a tick";

    ASSERT_TRUE(engine().removeInput(c.name));
    quiet.reset();
    ASSERT_TRUE(pumpUntil([&] { return !engine().hasRetiringPipelines(); }));
  }
}

// An NDI source that never sends and a mirror of it have their signal absent:
// nothing repeated and nothing failed. A screen is failed after 15 s.
TEST_F(QuietSources, WithoutAFirstFrameNothingIsRepeated) {
  ProductionEngine::Input* ndi = add(InputSource::kNdi, "quiet", "Quiet");
  ASSERT_NE(ndi, nullptr);
  std::string error;
  ASSERT_TRUE(engine().addMirror("m", "quiet", error)) << error;
  ProductionEngine::Input* mirror = engine().find("m");
  // The screen sends at once: its hand-off is silenced before its first
  // frame, trying again should a frame slip through first.
  ProductionEngine::Input* screen = nullptr;
  std::unique_ptr<PadCount> quiet;
  for (int attempt = 0; attempt < 5 && !quiet; ++attempt) {
    screen = add(InputSource::kScreen, "s" + std::to_string(attempt));
    ASSERT_TRUE(pumpUntil([&] { return screen->pipeline != nullptr; }));
    quiet = silence(*screen);
    if (screen->frameBridge->lastArrivalNs.load() == 0) break;
    quiet.reset();
    engine().removeInput(screen->id);
  }
  ASSERT_TRUE(quiet) << "every screen delivered before it could be silenced";
  ASSERT_TRUE(pumpUntil([&] { return quiet->count.load() >= 1; }));
  ASSERT_TRUE(pumpUntil([&] { return ndi->appsrc && mirror->appsrc && screen->appsrc; }));
  PadCount ndiInto(ndi->appsrc, "src", false);
  PadCount mirrorInto(mirror->appsrc, "src", false);
  PadCount screenInto(screen->appsrc, "src", false);

  for (int i = 0; i < 30; ++i) tick(500);
  pumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(screen->state, "starting") << "kept at exactly 15 s";
  tick(500);
  EXPECT_EQ(screen->state, "error");
  EXPECT_EQ(screen->error, "no picture within 15 s of opening — trying again in 1 s");
  for (const ProductionEngine::Input* input : {ndi, mirror}) {
    EXPECT_EQ(input->state, "starting") << input->id;
    EXPECT_EQ(input->signal, false) << input->id;
  }
  EXPECT_EQ(ndiInto.count.load() + mirrorInto.count.load() + screenInto.count.load(), 0);
}

}  // namespace
}  // namespace tolvan
