// The once-a-second measurement of the inputs, how reports name them and
// whether they are held to their rate, and Preview's caps following the
// divisor, with real production pipelines in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::pumpUntil;
using Input = ProductionEngine::Input;

// Sets the variable before the base class starts GStreamer, and leaves it set for every test in
// the process.
class WithCpuComposition : public test::StartGStreamer {
 public:
  void SetUp() override {
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
    test::StartGStreamer::SetUp();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WithCpuComposition);

// A made-up present passed to rateBound, so the signal's age is exact and does not depend on a
// real clock.
constexpr int64_t kNowNs = 100'000'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;

// Each case changes only the fields it names, so the rest show the defaults. A name is put in
// quotes, while an input without one goes by its bare id. The signal's age is inclusive: 9 s back
// is not yet held to its rate, exactly 10 s is.
TEST(ProductionMeasure, InputsAreLabelledByNameAndKindAndHeldToTheirRateByKind) {
  struct Case {
    std::function<void(Input&)> setUp;
    std::string label;
    bool rateBound;
  } cases[] = {
      {[](Input& i) { i.source.device.name = "Cam A"; i.source.device.backend = "platform"; },
       "\"Cam A\" (camera)", true},
      {[](Input& i) { i.source.device.name = "Deck 1"; i.source.device.backend = "decklink"; },
       "\"Deck 1\" (capture)", true},
      {[](Input& i) { i.source.kind = InputSource::kTestSignal; }, "in1 (testSignal)", true},
      {[](Input& i) {
         // The label keeps only the last part of the path; the image case below checks the same
         // with backslashes.
         i.source.kind = InputSource::kFile; i.source.file.path = "/media/clips/show.mp4";
       },
       "\"show.mp4\" (file)", false},  // a file opens paused
      {[](Input& i) {
         i.source.kind = InputSource::kFile; i.source.file.path = "clip.mov";
         i.source.file.paused = false;
       },
       "\"clip.mov\" (file)", true},
      {[](Input& i) {
         // Playing but ended: no more frames are due, so the file is no longer held to its rate.
         i.source.kind = InputSource::kFile; i.source.file.path = "clip.mov";
         i.source.file.paused = false; i.ended = true;
       },
       "\"clip.mov\" (file)", false},
      {[](Input& i) {
         // `paused` keeps its default here, which would exempt a video file, yet an image is still
         // held to its rate.
         i.source.kind = InputSource::kFile; i.source.file.path = "C:\\pics\\logo.png";
         i.source.file.image = true;
       },
       "\"logo.png\" (image)", true},
      {[](Input& i) { i.source.kind = InputSource::kShared; i.source.shared.name = "Lower third"; },
       "\"Lower third\" (graphic)", true},
      {[](Input& i) { i.source.kind = InputSource::kScreen; i.source.screen.name = "Display 1"; },
       "\"Display 1\" (screen)", false},
      {[](Input& i) { i.source.kind = InputSource::kNdi; i.source.ndi.name = "STUDIO (Cam)"; },
       "\"STUDIO (Cam)\" (ndi)", false},
      {[](Input& i) { i.source.kind = InputSource::kNetwork; }, "in1 (network)", true},
      {[](Input& i) { i.source.kind = InputSource::kMirror; }, "in1 (virtual)", false},
      // The signal: absent, back for less than 10 s, back for longer, or
      // present without ever having reported a time.
      {[](Input& i) { i.signal = false; }, "in1 (capture)", false},
      {[](Input& i) { i.signal = true; i.signalSinceNs = kNowNs - 9 * kSecondNs; },
       "in1 (capture)", false},
      {[](Input& i) { i.signal = true; i.signalSinceNs = kNowNs - 10 * kSecondNs; },
       "in1 (capture)", true},
      {[](Input& i) { i.signal = true; }, "in1 (capture)", true},
  };
  for (const Case& c : cases) {
    Input input;
    input.id = "in1";
    c.setUp(input);
    EXPECT_EQ(ProductionEngine::inputLabel(input), c.label);
    EXPECT_EQ(ProductionEngine::rateBound(input, kNowNs), c.rateBound) << c.label;
  }
}

// Reads the rate set on Preview's caps filter, which is what was asked for and not what flows.
// Gives {0, 0} when there is no filter or its caps have no structure to read.
std::pair<int, int> previewCapsRate(const ProductionEngine& engine) {
  GstElement* filter = engine.output(ProductionEngine::kPreview).capsFilter;
  if (!filter) return {0, 0};
  GstCaps* caps = nullptr;
  // g_object_get returns a reference of its own, which is released below.
  g_object_get(filter, "caps", &caps, nullptr);
  gint num = 0, den = 0;
  if (caps && gst_caps_get_size(caps) > 0) {
    gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den);
  }
  if (caps) gst_caps_unref(caps);
  return {num, den};
}

// Production at 640x360@30, held by a key, with its own once-a-second
// watch off so that the test alone measures.
bool runProduction(ProductionEngine& engine) {
  engine.configure({640, 360, 30});
  // Production comes up without inputs because of this key, so tests can add theirs to a running
  // pipeline.
  engine.setKeepAlive("test", true);
  if (!pumpUntil([&] { return engine.productionPipeline() != nullptr; })) return false;
  // Each measurement is taken against the one before, so a second caller would shift the baseline
  // between the test's own calls.
  engine.productionPipeline()->setStatsExtender(nullptr);
  return true;
}

// True means only that the input was accepted; goesLive waits for it to run. The error text is
// dropped.
bool addTestSignal(ProductionEngine& engine, const std::string& id) {
  TestSignalConfig signal;
  signal.width = 320;
  signal.height = 180;
  std::string error;
  return engine.addTestSignal(id, signal, std::nullopt, error);
}

bool goesLive(ProductionEngine& engine, const std::string& id) {
  return pumpUntil([&] { return engine.find(id)->state == "live"; });
}

TEST(ProductionMeasure, PreviewsCapsFollowTheDivisorAndKeepItAcrossARebuild) {
  test::Harness h;
  ProductionEngine& engine = *h.engine;
  ASSERT_TRUE(runProduction(engine));
  EXPECT_EQ(previewCapsRate(engine), std::make_pair(30, 1));
  // 30 fps divided by 2 is 15/1, and the filter has it as soon as the call returns.
  engine.setPreviewDivisor(2, "test");
  EXPECT_EQ(previewCapsRate(engine), std::make_pair(15, 1));
  const Json preview = engine.describe()["outputs"]["preview"];
  EXPECT_EQ(preview["fps"], 15.0);
  EXPECT_EQ(preview["eased"], true);
  // The running Preview follows: its frames arrive with the new rate.
  std::mutex mutex;
  // Starts as {0, 0}, so the wait below cannot succeed before a frame has come. The mutex guards
  // it between the tap's callback and the waiting predicate.
  std::pair<int, int> delivered;
  // The final `true` subscribes as a low-rate consumer, which takes Preview as it is. A full-rate
  // one would bring the divisor back to 1 and undo what is being tested.
  const int watch = engine.previewTap()->subscribe(
      [&](GstBuffer*, GstCaps* caps, uint64_t) {
        gint num = 0, den = 0;
        gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den);
        std::lock_guard<std::mutex> lock(mutex);
        delivered = {num, den};
      },
      true);
  EXPECT_TRUE(pumpUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered == std::make_pair(15, 1);
  }));
  // The callback holds references to `mutex` and `delivered`, which are destroyed before the
  // engine, so it has to be gone by then.
  engine.previewTap()->unsubscribe(watch);

  // A new frame rate rebuilds production, and the divisor of 2 must survive it. The rate stays an
  // exact fraction: 25/2, not a rounded 12 or 13.
  engine.configure({640, 360, 25});
  ASSERT_TRUE(pumpUntil([&] {
    return engine.productionPipeline() && engine.productionPipeline()->state == PipelineState::PLAYING;
  }));
  EXPECT_EQ(previewCapsRate(engine), std::make_pair(25, 2));
  // Divisors stop at 4, so 9 becomes 4 and the caps read 25/4, which is 6.25 fps.
  engine.setPreviewDivisor(9, "test");
  EXPECT_EQ(engine.previewDivisor(), 4);
  EXPECT_EQ(previewCapsRate(engine), std::make_pair(25, 4));
}

// The result points into `records` and is valid only while that vector lives unchanged; null when
// the id has no record.
const SlowdownLog::InputSecond* recordOf(const std::vector<SlowdownLog::InputSecond>& records,
                                         const std::string& id) {
  for (const auto& record : records) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

// The predicate is never true, so this pumps the main loop for the full 200 ms.
void letFramesArrive() {
  pumpUntil([] { return false; }, std::chrono::milliseconds(200));
}

TEST(ProductionMeasure, OnlyLiveInputsMeasuredASecondAgoGiveARecord) {
  test::Harness h;
  ProductionEngine& engine = *h.engine;
  ASSERT_TRUE(runProduction(engine));
  ASSERT_TRUE(addTestSignal(engine, "a"));
  const Json noDrops = Json::object();
  // Starting: measured, but no record.
  EXPECT_TRUE(engine.measureInputs(noDrops, 1.0, true).empty());
  // The call before has set a baseline, so what holds back a record now is the state: nothing was
  // pumped in between and the input is still starting.
  EXPECT_TRUE(engine.measureInputs(noDrops, 1.0, true).empty());
  ASSERT_TRUE(goesLive(engine, "a"));

  // Drop counts are running totals per appsrc, keyed by "input:" and the id.
  Json stats = {{"drops", {{"input:a", 5}}}};
  std::vector<SlowdownLog::InputSecond> records = engine.measureInputs(stats, 1.0, true);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].label, "a (testSignal)");
  EXPECT_EQ(records[0].nominalFps, 30.0) << "from its caps";
  EXPECT_TRUE(records[0].rateBound);
  EXPECT_FALSE(records[0].onProgram);

  // A second input yields nothing in its first measured second.
  ASSERT_TRUE(addTestSignal(engine, "b"));
  ASSERT_TRUE(goesLive(engine, "b"));
  engine.setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  stats["drops"]["input:a"] = 12;
  letFramesArrive();
  // "b" is live but is measured for the first time, which only sets its baseline, so the single
  // record is that of "a".
  records = engine.measureInputs(stats, 2.0, true);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "a");
  EXPECT_TRUE(records[0].onProgram);
  // The total went from 5 to 12, so at least 7 belong to this measurement; overruns in the
  // branches may add more.
  EXPECT_GE(records[0].drops, 7u) << "the appsrc's drops, and its branches' overruns";
  EXPECT_GT(records[0].fps, 0.0);
  EXPECT_GT(records[0].longestWaitMs, 0.0);
  letFramesArrive();
  records = engine.measureInputs(stats, 1.0, true);
  ASSERT_EQ(records.size(), 2u);
  ASSERT_NE(recordOf(records, "b"), nullptr);
  EXPECT_FALSE(recordOf(records, "b")->onProgram);

  EXPECT_TRUE(engine.measureInputs(stats, 0.0, true).empty()) << "no time has passed";
}

TEST(ProductionMeasure, ARateIsLearnedOnlyInSteadySecondsWhenTheCapsGiveNone) {
  test::Harness h;
  ProductionEngine& engine = *h.engine;
  ASSERT_TRUE(runProduction(engine));
  ASSERT_TRUE(addTestSignal(engine, "a"));
  ASSERT_TRUE(goesLive(engine, "a"));
  // Stands in for caps without a frame rate, which leaves the engine to learn the nominal rate
  // from what it measures.
  engine.find("a")->frameBridge->fps.store(0.0);  // as if its caps carried no rate
  const Json stats = Json::object();
  engine.measureInputs(stats, 1.0, true);  // the baseline

  // Lets frames arrive for 200 ms and reports 0.2 s as elapsed, so the measured fps is close to
  // the real rate. An empty result fails the check but returns a default record instead of
  // indexing an empty vector.
  auto next = [&](bool steady) {
    letFramesArrive();
    const std::vector<SlowdownLog::InputSecond> records = engine.measureInputs(stats, 0.2, steady);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? SlowdownLog::InputSecond{} : records[0];
  };
  const SlowdownLog::InputSecond unsteady = next(false);
  EXPECT_GT(unsteady.fps, 0.0);
  EXPECT_EQ(unsteady.nominalFps, 0.0) << "nothing learned while Program is not steady";
  // With a nominal rate of 0 there is nothing to fall behind.
  EXPECT_FALSE(SlowdownLog::behind(unsteady));

  const SlowdownLog::InputSecond first = next(true);
  EXPECT_DOUBLE_EQ(first.nominalFps, first.fps);
  const SlowdownLog::InputSecond second = next(true);
  // The first steady measurement is taken as it is; later ones move it by a fifth. A learned 30
  // followed by a measured 25 gives 0.8 * 30 + 0.2 * 25 = 29.
  EXPECT_DOUBLE_EQ(second.nominalFps, 0.8 * first.nominalFps + 0.2 * second.fps);
  // An unsteady second keeps using the learned rate but does not change it.
  EXPECT_DOUBLE_EQ(next(false).nominalFps, second.nominalFps);
}

}  // namespace
}  // namespace tolvan
