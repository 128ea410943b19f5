// Media files in a production engine in this process, on a clock the test
// moves: which controls are refused, the "input.playback" reports, a resume
// at a wall-clock time, and the watchdog's file rules (a paused, ended or
// cued file is left alone; a sound-only file goes live after a second).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/MainLoop.h"
#include "production/ProductionHarness.h"
#include "support/BuildPaths.h"
#include "support/MainLoopPump.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using test::pumpUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

class ProductionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
    h = std::make_unique<test::Harness>(clock.clock());
  }
  void TearDown() override {
    h.reset();
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
  }

  ProductionEngine& engine() { return *h->engine; }
  ProductionEngine::Input& addFile(const std::string& id, const std::string& path,
                                   bool paused = true) {
    FileConfig settings;
    settings.path = path;
    settings.paused = paused;
    std::string error;
    EXPECT_TRUE(engine().addFile(id, settings, error)) << error;
    return *engine().find(id);
  }
  bool waitLive(const ProductionEngine::Input& input) {
    return pumpUntil([&] { return input.state == "live"; });
  }
  // Moves the clock on in steps of at most 2.5 s, the watchdog running after
  // each.
  void advanceMs(int64_t ms) {
    while (ms > 0) {
      const int64_t step = std::min<int64_t>(ms, 2500);
      ms -= step;
      clock.advanceMs(static_cast<double>(step));
      engine().checkInputs();
    }
  }
  size_t playbackEvents() const {
    size_t n = 0;
    for (const auto& [name, data] : h->events) n += name == "input.playback";
    return n;
  }
  Json lastPlayback() const {
    for (auto it = h->events.rbegin(); it != h->events.rend(); ++it) {
      if (it->first == "input.playback") return it->second;
    }
    return {};
  }

  test::TestClock clock;
  std::unique_ptr<test::Harness> h;
};

TEST_F(ProductionFiles, OnlyMediaFilesHavePlayback) {
  FileConfig still;
  still.path = test::stillPng();
  still.image = true;
  std::string error;
  ASSERT_TRUE(engine().addFile("still", still, error)) << error;
  EXPECT_FALSE(engine().find("still")->source.file.paused) << "a still is always shown";
  EXPECT_EQ(engine().find("still")->audioBridge, nullptr);
  ASSERT_TRUE(engine().addTestSignal("sig", TestSignalConfig{}, std::nullopt, error)) << error;
  for (const char* id : {"still", "sig", "nobody"}) {
    EXPECT_FALSE(engine().setPlayback(id, false, std::nullopt, std::nullopt, std::nullopt)) << id;
  }
  EXPECT_EQ(engine().find("still")->playbackSequence, 0u) << "nothing raised";
  EXPECT_EQ(playbackEvents(), 0u);

  EXPECT_FALSE(engine().addFile("still", still, error));
  EXPECT_EQ(error, "Input still already exists");
  FileConfig folder;
  folder.path = test::testBinaryDir();
  EXPECT_FALSE(engine().addFile("folder", folder, error));
  EXPECT_EQ(error, std::string("There's no file at ") + test::testBinaryDir());
  EXPECT_FALSE(engine().hasInput("folder"));
}

TEST_F(ProductionFiles, AnUnchangedReportIsSentOnceUnlessForcedAndEveryControlSendsOne) {
  ProductionEngine::Input& file = addFile("f", test::clipMp4());
  ASSERT_TRUE(waitLive(file));
  ASSERT_NE(file.audioBridge, nullptr);
  engine().reportPlayback(file, false);
  const size_t settled = playbackEvents();
  engine().reportPlayback(file, false);
  EXPECT_EQ(playbackEvents(), settled) << "paused, nothing changed";
  engine().reportPlayback(file, true);
  EXPECT_EQ(playbackEvents(), settled + 1);
  EXPECT_EQ(lastPlayback()["inputId"], "f");
  EXPECT_EQ(lastPlayback()["paused"], true);

  struct Control {
    std::optional<bool> paused;
    std::optional<bool> loop;
    std::optional<int64_t> positionMs;
  };
  const Control controls[] = {{std::nullopt, std::nullopt, std::nullopt},
                              {true, std::nullopt, std::nullopt},
                              {std::nullopt, true, std::nullopt},
                              {std::nullopt, std::nullopt, 500}};
  for (const Control& c : controls) {
    const size_t before = playbackEvents();
    EXPECT_TRUE(engine().setPlayback("f", c.paused, c.loop, c.positionMs, std::nullopt));
    EXPECT_EQ(playbackEvents(), before + 1);
  }
  EXPECT_EQ(lastPlayback()["loop"], true);
  EXPECT_TRUE(pumpUntil([&] {
    engine().reportPlayback(file, false);
    return lastPlayback()["positionMs"] == 500;
  })) << lastPlayback().dump();
}

TEST_F(ProductionFiles, AResumeAtATimeWaitsForItUnlessALaterControlComes) {
  ProductionEngine::Input& file = addFile("f", test::clipMp4(), false);
  ASSERT_TRUE(waitLive(file));
  for (bool overtaken : {false, true}) {
    SCOPED_TRACE(overtaken);
    ASSERT_TRUE(engine().setPlayback("f", false, std::nullopt, std::nullopt, clock.epochMs + 2000));
    EXPECT_TRUE(file.source.file.paused) << "held still until its time";
    EXPECT_TRUE(file.pipeline->startPaused);
    if (overtaken) {
      ASSERT_TRUE(engine().setPlayback("f", std::nullopt, false, std::nullopt, std::nullopt));
    }
    clock.advanceMs(2000);
    clock.runDueJobs();
    bool flushed = false;
    postToMainLoop([&] { flushed = true; });
    ASSERT_TRUE(pumpUntil([&] { return flushed; }));
    EXPECT_EQ(file.source.file.paused, overtaken) << "resumed unless overtaken";
  }
}

// A file that is paused, has ended or waits for its cued start is not failed
// for bringing no picture, live or opening; a cued one only until 10 s after
// its start. A control during the wait ends the wait where it stands: the
// file stays on its cued picture, paused, and is left alone as paused.
TEST_F(ProductionFiles, TheWatchdogLeavesPausedEndedAndCuedFilesAlone) {
  ProductionEngine::Input& paused = addFile("paused", test::clipMp4());
  ProductionEngine::Input& ended = addFile("ended", test::silentMp4(), false);
  ASSERT_TRUE(waitLive(paused));
  ASSERT_TRUE(pumpUntil([&] { return ended.ended; }));
  advanceMs(11'000);
  EXPECT_EQ(paused.state, "live");
  EXPECT_EQ(ended.state, "live");
  paused.state = "starting";  // as while opening
  advanceMs(16'000);
  EXPECT_EQ(paused.state, "starting");

  struct Case {
    const char* name;
    bool opening;
    bool controlAfter;  // a loop change during the wait
    int64_t keptMs;
    const char* failure;  // none: still kept after another second
  };
  const Case cases[] = {
      {"live", false, false, 24'500, "no picture for 10 s"},
      {"opening", true, false, 24'500, "no picture within 15 s of opening"},
      {"controlled", false, true, 24'500, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductionEngine::Input& cued = addFile("cued", test::clipMp4());
    ASSERT_TRUE(waitLive(cued));
    // Cued 15 s ahead on the test's clock: the pipeline holds it for 15 s
    // of real time, once its cued picture has landed.
    const uint64_t framesBefore = cued.frameBridge->frames.load();
    ASSERT_TRUE(engine().setPlayback("cued", false, std::nullopt, 0, clock.epochMs + 15'000));
    EXPECT_FALSE(cued.source.file.paused);
    ASSERT_TRUE(pumpUntil([&] { return cued.frameBridge->frames.load() > framesBefore; }));
    if (c.opening) {
      cued.state = "starting";
      cued.openedAtNs = clock.steadyNs.load();
    }
    if (c.controlAfter) {
      ASSERT_TRUE(engine().setPlayback("cued", std::nullopt, false, std::nullopt, std::nullopt));
      EXPECT_TRUE(cued.source.file.paused) << "the wait ends paused, on the cued picture";
    }
    advanceMs(c.keptMs);
    EXPECT_EQ(cued.state, c.opening ? "starting" : "live");
    advanceMs(1'000);
    if (c.failure) {
      EXPECT_EQ(cued.state, "error");
      EXPECT_EQ(cued.error.rfind(c.failure, 0), 0u) << cued.error;
    } else {
      EXPECT_EQ(cued.state, "live") << cued.error;
    }
    ASSERT_TRUE(engine().removeInput("cued"));
    ASSERT_TRUE(pumpUntil([&] { return !engine().hasRetiringPipelines(); }));
  }
}

TEST_F(ProductionFiles, ASoundOnlyFileGoesLiveASecondAfterOpening) {
  ProductionEngine::Input& tone = addFile("tone", test::toneMka());
  ASSERT_TRUE(pumpUntil([&] {
    return tone.pipeline && tone.pipeline->playback()["hasAudio"] == true;
  }));
  EXPECT_EQ(tone.state, "starting") << "paused, it has no first frame";
  const int64_t sinceOpening = clock.steadyNs.load() - tone.openedAtNs;
  clock.steadyNs += 1'000'000'000 - sinceOpening;
  engine().checkInputs();
  EXPECT_EQ(tone.state, "starting") << "a second exactly";
  clock.steadyNs += 1;
  const size_t before = playbackEvents();
  engine().checkInputs();
  EXPECT_EQ(tone.state, "live");
  EXPECT_EQ(playbackEvents(), before + 1);
  EXPECT_EQ(lastPlayback()["hasVideo"], false);
}

}  // namespace
}  // namespace tolvan
