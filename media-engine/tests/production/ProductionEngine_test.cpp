// The production engine with real production pipelines in this process:
// keep-alive keys, the black Preview and Program on their taps, format and
// portrait rebuilds, errors of input elements, and backends missing from
// the registry.
#include "production/ProductionEngine.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

using test::Harness;
using test::pumpUntil;
using test::TapWatch;

// Drives a real ProductionEngine through its public calls and checks the pipelines, taps, events
// and log lines that follow. The harness replaces the runtime's callbacks with recorders and,
// unless a test hands in its own check, a settled graphics-card answer that fixes the order of the
// backends. Setters take effect at once, but stops, retries and bus errors finish on the main
// loop, so tests call a setter, check the immediate state and then pump until a condition holds.
// TOLVAN_ENGINE_COMPOSITION is shared by the whole process, so tests that set it also remove it.
// GStreamer is started by the global environment registered here, before the first test runs.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);
using test::WithoutElements;


// Black after the background's conversion, which may round by a step or two.
bool isBlack(const std::vector<uint8_t>& pixel, const std::string& backend) {
  // TapWatch keeps at most four bytes, and none if no buffer could be mapped, so the length is
  // checked before indexing.
  if (pixel.size() < 4) return false;
  // Three steps either way: an expected 16 accepts 13 to 19, an expected 0 accepts 0 to 3.
  auto near = [](int value, int expected) { return value >= expected - 3 && value <= expected + 3; };
  if (backend == "gl") {  // RGBA
    return near(pixel[0], 0) && near(pixel[1], 0) && near(pixel[2], 0) && pixel[3] == 255;
  }
  // Alpha comes first here and last in RGBA. It must be exactly 255 in both, since rounding of the
  // colours does not excuse a translucent background.
  return pixel[0] == 255 && near(pixel[1], 16) && near(pixel[2], 128) && near(pixel[3], 128);  // AYUV
}

// Keeps the order of recording, so front() is the earliest reason. The result is empty if the
// state was not reached.
std::vector<std::string> transitionReasons(const test::CallbackRecorder& recorder,
                                           PipelineState state) {
  std::vector<std::string> reasons;
  for (const auto& t : recorder.transitions) {
    if (t.state == state) reasons.push_back(t.reason);
  }
  return reasons;
}

TEST(ProductionEngine, ANewEngineHasTheDefaultsAndNoPipeline) {
  Harness h;
  ProductionEngine& engine = *h.engine;
  EXPECT_EQ(engine.programFormat().toJson(), (Json{{"width", 1920}, {"height", 1080}, {"fps", 30}}));
  EXPECT_EQ(engine.productionPipeline(), nullptr);
  EXPECT_FALSE(engine.portraitFormat());
  EXPECT_EQ(engine.builtOutputs(),
            (std::vector<ProductionEngine::OutputIndex>{ProductionEngine::kPreview,
                                                        ProductionEngine::kProgram}));
  EXPECT_EQ(engine.inputTap("nobody"), nullptr);
  EXPECT_EQ(engine.inputSourceTap("nobody"), nullptr);
  EXPECT_EQ(engine.audioFeed("nobody"), nullptr);

  engine.setPortrait(std::make_pair(1080, 1920));
  ASSERT_TRUE(engine.portraitFormat());
  EXPECT_EQ(engine.portraitFormat()->toJson(), (Json{{"width", 1080}, {"height", 1920}, {"fps", 30}}));
  EXPECT_EQ(engine.formatOf(ProductionEngine::kPortrait).width, 1080);
  engine.setPortrait(std::nullopt);
  EXPECT_FALSE(engine.portraitFormat());
  // Without a portrait format, formatOf falls back to Program's width instead of failing.
  EXPECT_EQ(engine.formatOf(ProductionEngine::kPortrait).width, 1920);
  EXPECT_EQ(engine.productionPipeline(), nullptr) << "formats alone build nothing";
}

TEST(ProductionEngine, AKeepAliveKeyBuildsBlackPreviewAndProgramUntilTheLastKeyGoes) {
  Harness h;
  ProductionEngine& engine = *h.engine;
  // The taps exist before any pipeline does, so a watch can subscribe first and miss no early
  // buffer.
  TapWatch program(engine.programTap());
  TapWatch preview(engine.previewTap());

  engine.setKeepAlive("recordings", true);
  // Read without pumping: the first key builds production inside setKeepAlive.
  ManagedPipeline* pipeline = engine.productionPipeline();
  ASSERT_NE(pipeline, nullptr);
  ASSERT_TRUE(engine.compositionBackend());
  // Either backend may have been chosen, depending on the machine, and its id tells isBlack which
  // byte layout to expect.
  const std::string backend = engine.compositionBackend()->id;
  EXPECT_TRUE(engine.failedBackends().empty());

  ASSERT_TRUE(pumpUntil([&] { return program.buffers() >= 5 && preview.buffers() >= 5; }));
  for (const TapWatch* watch : {&program, &preview}) {
    EXPECT_EQ(watch->intField("width"), 1920);
    EXPECT_EQ(watch->intField("height"), 1080);
    EXPECT_EQ(watch->framerate(), std::make_pair(30, 1));
    EXPECT_TRUE(isBlack(watch->firstBytes(), backend)) << watch->capsText() << " " << testing::PrintToString(watch->firstBytes());
  }
  EXPECT_EQ(engine.output(ProductionEngine::kProgram).sinkName, "fakesink");
  EXPECT_FALSE(engine.output(ProductionEngine::kProgram).nativeSurface);

  // The runtime's callbacks for "production" report its states and statistics.
  test::CallbackRecorder& recorder = h.recorders["production"];
  // Statistics come through the main loop, so wait for the first before back() is read below.
  ASSERT_TRUE(pumpUntil([&] { return !recorder.stats.empty(); }));
  EXPECT_TRUE(recorder.reached(PipelineState::PLAYING));
  const Json& stats = recorder.stats.back();
  ASSERT_TRUE(stats.contains("points")) << stats.dump();
  EXPECT_TRUE(stats["points"].contains("preview"));
  EXPECT_TRUE(stats["points"].contains("program"));
  EXPECT_TRUE(stats["drops"].contains("program-tap"));

  // The second key is taken before the first is released. The other way round, no key would be
  // held for a moment and production would stop.
  engine.setKeepAlive("outputs", true);
  engine.setKeepAlive("recordings", false);
  EXPECT_EQ(engine.productionPipeline(), pipeline) << "other keys are still held";

  engine.setKeepAlive("outputs", false);
  // The engine lets go of the pipeline at once, while the pipeline itself goes on stopping as a
  // retiring one until the main loop has seen it finish.
  EXPECT_EQ(engine.productionPipeline(), nullptr);
  EXPECT_FALSE(engine.compositionBackend());
  EXPECT_TRUE(engine.hasRetiringPipelines());
  ASSERT_TRUE(pumpUntil([&] { return !engine.hasRetiringPipelines(); }));
  // Comparing the whole list also proves that production stopped exactly once.
  EXPECT_EQ(transitionReasons(recorder, PipelineState::STOPPED),
            std::vector<std::string>{"nothing records Program and no native inputs are left"});
  EXPECT_EQ(engine.productionPipeline(), nullptr) << "nothing wants production";
}

TEST(ProductionEngine, FormatAndPortraitChangesRebuildOnlyAfterTheOldStopCompleted) {
  Harness h;
  ProductionEngine& engine = *h.engine;
  // Addresses noted before any rebuild and compared at the end: the taps must outlive the
  // pipelines, or subscribers would be left on dead ones.
  const MediaTap* programTap = engine.programTap().get();
  const MediaTap* portraitTap = engine.portraitTap().get();
  TapWatch program(engine.programTap());
  engine.setKeepAlive("scenes", true);
  ASSERT_TRUE(pumpUntil([&] { return program.buffers() >= 1; }));

  // Unchanged values change nothing.
  ManagedPipeline* first = engine.productionPipeline();
  engine.configure(ProgramFormat{1920, 1080, 30});
  EXPECT_EQ(engine.productionPipeline(), first);

  bool overlapped = false;
  // Runs on each poll of the pump. The flag stays set once a new pipeline and a retiring one are
  // seen together, and it is checked after the last rebuild.
  auto rebuilt = [&] {
    if (engine.productionPipeline() && engine.hasRetiringPipelines()) overlapped = true;
    return engine.productionPipeline() != nullptr;
  };

  engine.configure(ProgramFormat{1280, 720, 25});
  EXPECT_EQ(engine.productionPipeline(), nullptr);
  EXPECT_TRUE(engine.rebuildPending());
  EXPECT_TRUE(engine.hasRetiringPipelines());
  ASSERT_TRUE(pumpUntil(rebuilt));
  // Drops the count and caps left by the 1920x1080 pipeline, so the three buffers awaited next
  // come from the new one.
  program.reset();
  ASSERT_TRUE(pumpUntil([&] { return program.buffers() >= 3; }));
  EXPECT_EQ(program.intField("width"), 1280);
  EXPECT_EQ(program.intField("height"), 720);
  EXPECT_EQ(program.framerate(), std::make_pair(25, 1));
  // The first STOPPING belongs to this change; the portrait changes below add their own later.
  EXPECT_EQ(transitionReasons(h.recorders["production"], PipelineState::STOPPING).front(),
            "program format changed");

  TapWatch portrait(engine.portraitTap());
  engine.setPortrait(std::make_pair(360, 640));
  // rebuilt is satisfied by any current pipeline, so this wait depends on setPortrait having
  // dropped the old one before returning.
  ASSERT_TRUE(pumpUntil(rebuilt));
  EXPECT_EQ(engine.builtOutputs().back(), ProductionEngine::kPortrait);
  ASSERT_TRUE(pumpUntil([&] { return portrait.buffers() >= 3; }));
  EXPECT_EQ(portrait.intField("width"), 360);
  EXPECT_EQ(portrait.intField("height"), 640);
  // setPortrait takes a size and no rate. The 25 fps comes from the program format configured
  // above.
  EXPECT_EQ(portrait.framerate(), std::make_pair(25, 1));
  // gst_bin_get_by_name returns a reference of its own, which has to be released, or null if there
  // is no such element.
  GstElement* portraitTee =
      gst_bin_get_by_name(GST_BIN(engine.productionPipeline()->pipeline), "portrait-background-tee");
  ASSERT_NE(portraitTee, nullptr);
  gst_object_unref(portraitTee);

  engine.setPortrait(std::nullopt);
  ASSERT_TRUE(pumpUntil(rebuilt));
  EXPECT_EQ(engine.builtOutputs().size(), 2u);
  GstElement* gone =
      gst_bin_get_by_name(GST_BIN(engine.productionPipeline()->pipeline), "portrait-compositor");
  EXPECT_EQ(gone, nullptr);
  if (gone) gst_object_unref(gone);

  EXPECT_FALSE(overlapped) << "a rebuild overlapped a pipeline still stopping";
  EXPECT_EQ(engine.programTap().get(), programTap);
  EXPECT_EQ(engine.portraitTap().get(), portraitTap);
}

TEST(ProductionEngine, AnInputKeepsProductionUpWhenTheLastKeyGoes) {
  Harness h;
  ProductionEngine& engine = *h.engine;
  engine.addInput(h.input("cam"));
  ASSERT_NE(engine.productionPipeline(), nullptr) << "the first input builds production";
  engine.setKeepAlive("outputs", true);
  // The same release stops production in the keep-alive test. Here the input alone is reason
  // enough to keep it.
  engine.setKeepAlive("outputs", false);
  EXPECT_NE(engine.productionPipeline(), nullptr);
  // Nothing retiring means that the pipeline was kept, not stopped and replaced.
  EXPECT_FALSE(engine.hasRetiringPipelines());

  const ProductionEngine::Input* cam = engine.find("cam");
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->number, 1);
  EXPECT_EQ(cam->state, "starting");
  EXPECT_EQ(engine.inputTap("cam"), cam->frameBridge->tap);
  EXPECT_EQ(engine.inputSourceTap("cam"), cam->frameBridge->sourceTap);
  EXPECT_TRUE(h.events.empty()) << "a new input reports nothing before it goes live or fails";
}

TEST(ProductionEngine, ErrorsOfAnExistingInputsElementsStayWithThatInput) {
  // What is checked is which element failed, not drawing: twelve inputs on
  // the software backend at a small size stay light enough for a sanitized
  // build, where twelve GL inputs into 1080p took tens of seconds to draw.
  struct SoftwareBackend {
    // Declared before the harness, so the variable outlasts the engine and is removed even if an
    // assertion ends the test early.
    SoftwareBackend() { setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1); }
    ~SoftwareBackend() { unsetenv("TOLVAN_ENGINE_COMPOSITION"); }
  } software;
  Harness h;
  ProductionEngine& engine = *h.engine;
  // Set before the first input, so production is built at this size straight away and needs no
  // rebuild.
  engine.configure(ProgramFormat{640, 360, 30});
  // Inputs are numbered in the order added. Going to twelve gives two-digit numbers, so that
  // "in12-" can be told from "in1-".
  for (int i = 1; i <= 12; ++i) engine.addInput(h.input("input" + std::to_string(i)));
  ASSERT_EQ(engine.find("input12")->number, 12);

  struct Case {
    const char* element;
    bool intercepted;
  };
  // A match needs "in", digits and a dash, and the number of an existing input. "in01-tee" reads
  // as input 1; 13 and 0 belong to nobody; "in1a-appsrc" and "in12" have no dash right after the
  // digits; 99999999999 does not fit 32 bits and must be refused, not wrapped.
  const Case cases[] = {
      {"in12-appsrc", true},   {"in1-queue", true},    {"in01-tee", true},
      {"in13-appsrc", false},  {"in0-appsrc", false},  {"input-queue", false},
      {"in-appsrc", false},    {"in1a-appsrc", false}, {"in12", false},
      {"program-compositor", false}, {"", false}, {"in99999999999-x", false},
  };
  for (const Case& c : cases) {
    PipelineError error{"STREAM_ERROR", "boom", c.element, "", "", true};
    EXPECT_EQ(engine.interceptProductionError(error), c.intercepted) << c.element;
  }

  // Through the bus: an input's element keeps production running, any other
  // element rebuilds it.
  TapWatch program(engine.programTap());
  // An error before Program's first frame counts as a backend that failed to start, which would
  // fill failedBackends and spoil the last check.
  ASSERT_TRUE(pumpUntil([&] { return program.buffers() >= 1; }));
  test::LogCapture logs;
  ManagedPipeline* pipeline = engine.productionPipeline();
  // The element is put in the pipeline's bin so that its message travels up to the pipeline's bus.
  // The bin takes over the floating reference, so nothing is released here.
  auto postError = [&](const char* name) {
    GstElement* element = gst_element_factory_make("identity", name);
    gst_bin_add(GST_BIN(pipeline->pipeline), element);
    GError* gerror = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "boom");
    // The message holds its own copy of the error, and posting takes over the message, so gerror
    // alone is left to free.
    gst_element_post_message(element,
                             gst_message_new_error(GST_OBJECT(element), gerror, "test"));
    g_error_free(gerror);
  };
  postError("in3-probe");
  ASSERT_TRUE(pumpUntil([&] {
    return logs.count(LogLevel::WARNING,
                      "[production] in3-probe: boom (handled; pipeline keeps running)") == 1;
  }));
  EXPECT_EQ(engine.productionPipeline(), pipeline);

  // This name lacks the "in", number and dash of an input, so the error counts as production's
  // own.
  postError("stray-probe");
  ASSERT_TRUE(pumpUntil([&] { return engine.productionPipeline() != pipeline; }));
  EXPECT_EQ(logs.count(LogLevel::ERROR,
                       "Production failed: boom — rebuilding it; inputs keep capturing"),
            1);
  // The wait above ended when the failed pipeline was dropped. Its replacement is due only after
  // the 1000 ms delay, so there is none yet.
  EXPECT_EQ(engine.productionPipeline(), nullptr);
  EXPECT_EQ(engine.productionRetryDelayMs(), 1000);
  ASSERT_FALSE(h.recorders["production"].errors.empty()) << "the app still sees the error";
  EXPECT_EQ(h.recorders["production"].errors.back().element, "stray-probe");
  ASSERT_TRUE(pumpUntil([&] { return engine.productionPipeline() != nullptr; }));
  EXPECT_TRUE(engine.failedBackends().empty()) << "a pipeline that delivered frames did not fail to start";
}

TEST(ProductionEngine, WithoutCompositorsEveryInputShowsWhyAndRetriesSlowDown) {
  unsetenv("TOLVAN_ENGINE_COMPOSITION");  // the table's order
  // Hidden until this object goes. It is declared before the harness, so the elements stay missing
  // for the engine's whole life.
  WithoutElements missing({"glvideomixer", "compositor"});
  test::LogCapture logs;
  Harness h;
  ProductionEngine& engine = *h.engine;
  engine.addInput(h.input("cam"));
  // Both backends are tried within addInput as one attempt, so the failures can be read without
  // pumping.
  EXPECT_EQ(engine.productionPipeline(), nullptr);
  ASSERT_EQ(engine.failedBackends().size(), 2u);
  EXPECT_EQ(engine.failedBackends()[0].backend, "gl");
  EXPECT_EQ(engine.failedBackends()[0].error, "not installed");
  EXPECT_EQ(engine.failedBackends()[1].backend, "cpu");
  EXPECT_EQ(engine.failedBackends()[1].error, "not installed");

  const std::string expected =
      "The media engine could not start Preview/Program (gl: not installed; cpu: not installed)";
  EXPECT_EQ(engine.find("cam")->state, "error");
  EXPECT_EQ(engine.find("cam")->error, expected);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].first, "input.stateChanged");
  EXPECT_EQ(h.events[0].second["error"], expected);
  EXPECT_EQ(h.events[0].second["state"], "error");
  // The input's event carries no retry time, although production does retry by itself.
  EXPECT_FALSE(h.events[0].second.contains("retryInMs"));

  EXPECT_EQ(engine.productionRetryDelayMs(), 1000);
  // The delay grows with each failed attempt: 1000 ms after the first, 2000 after the second, 5000
  // after the third. The failures therefore fall about 0, 1 and 3 s in, which makes three attempts
  // when 5000 appears.
  ASSERT_TRUE(pumpUntil([&] { return engine.productionRetryDelayMs() == 2000; }));
  ASSERT_TRUE(pumpUntil([&] { return engine.productionRetryDelayMs() == 5000; }));
  EXPECT_EQ(engine.productionAttempts(), 3);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("Production could not start"), std::string::npos)
        << "a backend that is not installed is only recorded";
  }
  // The second and third attempts fail with the same text, so the input's error does not change
  // and no event is sent.
  EXPECT_EQ(h.events.size(), 1u) << "the same error is not reported again";

  // The composed error text, in the order tried.
  EXPECT_EQ(ProductionEngine::productionFailureMessage(
                {{"gl", "not installed"}, {"cpu", "The pipeline refused to start"}}),
            "The media engine could not start Preview/Program (gl: not installed; cpu: The "
            "pipeline refused to start)");
}

TEST(ProductionEngine, ASoftwareOnlyMachineTriesCpuFirstUnlessABackendIsNamed) {
  // A named backend moves to the front and the other stays behind it as the fallback. Names must
  // match exactly: "GL" and "auto" match no backend, so the software-only answer decides, giving
  // cpu first for the one and gl first for the other.
  struct Case {
    bool softwareOnly;
    const char* named;  // TOLVAN_ENGINE_COMPOSITION; null: unset
    std::vector<std::string> order;
  } cases[] = {
      {false, nullptr, {"gl", "cpu"}}, {true, nullptr, {"cpu", "gl"}},
      {true, "gl", {"gl", "cpu"}},     {false, "cpu", {"cpu", "gl"}},
      {true, "GL", {"cpu", "gl"}},     {false, "auto", {"gl", "cpu"}},
  };
  for (const Case& c : cases) {
    if (c.named) {
      setenv("TOLVAN_ENGINE_COMPOSITION", c.named, 1);
    } else {
      unsetenv("TOLVAN_ENGINE_COMPOSITION");
    }
    // Built after the variable is set, which stays in place until backendOrder has been read.
    Harness h({}, RenderingCheck::settled({c.softwareOnly, "stand-in"}));
    std::vector<std::string> order;
    for (const CompositionBackend* row : h.engine->backendOrder()) order.push_back(row->id);
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
    EXPECT_EQ(order, c.order) << c.softwareOnly << " " << (c.named ? c.named : "<unset>");
    // Naming a backend changes the order, not the answer about the machine.
    EXPECT_EQ(h.engine->softwareRenderingOnly(), c.softwareOnly);
  }
}

TEST(ProductionEngine, ProductionIsBuiltOnceTheSoftwareOnlyAnswerIsIn) {
  unsetenv("TOLVAN_ENGINE_COMPOSITION");
  // The check answers only when the test lets it, after start-up's short wait.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    // Kept as a flag because a notification sent before the check starts to wait would be lost,
    // and because a wait can wake without one.
    bool open = false;
  };
  // Shared with the check's function, so the mutex and condition outlive whichever of the two
  // finishes first.
  auto gate = std::make_shared<Gate>();
  auto check = RenderingCheck::start(
      [gate]() -> SoftwareRendering {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->opened.wait(lock, [&gate] { return gate->open; });
        return {true, "No DRM render node under /stand-in/dri"};
      },
      std::chrono::seconds(60));
  // Started before the engine, so the line is caught whenever it is written.
  test::StderrCapture capture;
  Harness h({}, check);
  ProductionEngine& engine = *h.engine;
  EXPECT_FALSE(engine.renderingKnown());
  // The key is remembered though nothing can be built yet. Production follows from the answer
  // alone, without a second call.
  engine.setKeepAlive("recordings", true);
  EXPECT_EQ(engine.productionPipeline(), nullptr) << "the order of the backends is not known yet";
  {
    // The flag changes under the mutex that the waiting check uses, and the block ends before the
    // pump so that the check can take the lock and return.
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
    gate->opened.notify_all();
  }
  ASSERT_TRUE(pumpUntil([&] { return engine.productionPipeline() != nullptr; }));
  EXPECT_TRUE(engine.renderingKnown());
  EXPECT_TRUE(engine.softwareRenderingOnly());
  ASSERT_TRUE(engine.compositionBackend());
  // The software-only answer puts cpu first, as the variable was removed at the top of the test.
  EXPECT_EQ(engine.compositionBackend()->id, "cpu");
  engine.setKeepAlive("recordings", false);
  // Exactly one line, with the check's own reason in the brackets.
  EXPECT_EQ(test::linesWithMessage(capture.text(),
                                   "Software rendering only (No DRM render node under "
                                   "/stand-in/dri): Preview and Program are composed on the "
                                   "processor")
                .size(),
            1u);
}

}  // namespace
}  // namespace tolvan
