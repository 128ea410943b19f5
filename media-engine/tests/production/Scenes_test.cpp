// The scenes on a production engine in this process ("cpu"): a scene keeps
// production built, keeps its tap across every rebuild, reports a running
// pipeline's failure after its pipeline.error and is rebuilt, and lets
// production go with the last scene.
#include "production/Scenes.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using test::pumpUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Runs Scenes on a real engine and records its events in order. The harness is a member, so the
// engine exists before the constructor's body sets the variable; it is set before a test adds the
// first scene, which is what builds production.
struct ScenesRig {
  ScenesRig() {
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
    scenes = std::make_unique<Scenes>(
        *h.engine, [this](const char* event, Json data) { events.push_back({event, data}); },
        [this](const std::string& id) { return h.recorders[id].callbacks(); });
  }
  ~ScenesRig() {
    // Scenes refers to the engine, and its callbacks to events and the recorders, so it goes
    // first, with the variable still set.
    scenes.reset();
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
  }
  // The states "scene.stateChanged" reported for the scene, in order.
  std::vector<std::string> states(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& [name, data] : events) {
      if (name == "scene.stateChanged" && data["sceneId"] == id) out.push_back(data["state"]);
    }
    return out;
  }

  Harness h;
  std::vector<std::pair<std::string, Json>> events;
  std::unique_ptr<Scenes> scenes;
};

// A small scene with one "program" layer at its default place. Each call returns an equal spec,
// which lets a test set the same scene twice.
SceneSpec programScene() {
  SceneSpec spec;
  spec.width = 320;
  spec.height = 180;
  SceneLayerSpec layer;
  layer.source = "program";
  spec.layers.push_back(layer);
  return spec;
}

// Follows one scene from running through an error posted by hand to running again, with one tap
// and one watcher held throughout.
TEST(Scenes, AFailingSceneIsReportedAfterItsPipelineErrorAndRebuiltOnTheSameTap) {
  ScenesRig rig;
  rig.scenes->set("s", programScene());
  ASSERT_TRUE(rig.h.engine->compositionBackend()) << "the scene's key builds production";
  // Checked without running the main loop: set() itself starts the scene and reports it.
  ASSERT_EQ(rig.states("s"), (std::vector<std::string>{"running"}));
  const std::shared_ptr<MediaTap> tap = rig.scenes->tap("s");
  ASSERT_NE(tap, nullptr);
  EXPECT_EQ(rig.scenes->size("s"), std::make_pair(320, 180));
  EXPECT_EQ(rig.scenes->tap("other"), nullptr);
  EXPECT_FALSE(rig.scenes->size("other"));
  test::TapWatch watch(tap);
  ASSERT_TRUE(pumpUntil([&] { return watch.buffers() > 3; }));

  rig.scenes->set("s", programScene());
  EXPECT_EQ(rig.states("s"), (std::vector<std::string>{"running"})) << "nothing changed to report";

  // Looked up after the second set(), so that it is the pipeline in use now.
  GstElement* pipeline = rig.scenes->find("s")->pipeline->managed()->pipeline;
  GstElement* mixer = gst_bin_get_by_name(GST_BIN(pipeline), "compositor");
  ASSERT_NE(mixer, nullptr);
  GError* failure = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Mixer broke");
  // Posting takes over the message, and the message has its own copy of the error, so only failure
  // and the mixer reference are released here.
  gst_element_post_message(mixer, gst_message_new_error(GST_OBJECT(mixer), failure, "test"));
  g_error_free(failure);
  gst_object_unref(mixer);

  ASSERT_TRUE(pumpUntil([&] { return rig.states("s").size() >= 2; }));
  // The pipeline's id is the scene's with "scene-" in front, and its recorder is found under that.
  const std::vector<PipelineError>& errors = rig.h.recorders["scene-s"].errors;
  ASSERT_EQ(errors.size(), 1u) << "the pipeline's error goes out first";
  // A reference into events, valid only until another event is added, so it is used up before the
  // loop runs again.
  const Json& reported = rig.events.back().second;
  EXPECT_EQ(reported["state"], "error");
  EXPECT_EQ(reported["error"], errors[0].message + " — trying again in 1 s");
  const Json waiting = rig.scenes->describe()["scenes"][0];
  EXPECT_EQ(waiting["state"], "error");
  EXPECT_FALSE(waiting.contains("backend")) << waiting.dump();
  EXPECT_FALSE(waiting.contains("pipeline"));

  // The limit of 10 s leaves ample room for the announced delay of 1 s and the rebuild.
  ASSERT_TRUE(pumpUntil([&] { return rig.states("s").size() >= 3; }, 10s));
  EXPECT_EQ(rig.states("s"), (std::vector<std::string>{"running", "error", "running"}));
  EXPECT_EQ(rig.scenes->tap("s"), tap);
  // Counted after the second "running", so the further buffers show the new pipeline at work.
  const int before = watch.buffers();
  EXPECT_TRUE(pumpUntil([&] { return watch.buffers() > before + 3; }))
      << "the rebuilt scene feeds the tap its consumers hold";
}

// Two scenes hold production together: removing one changes nothing for it, removing the last lets
// it go.
TEST(Scenes, ProductionStaysWhileAnySceneIsLeft) {
  ScenesRig rig;
  rig.scenes->set("a", programScene());
  rig.scenes->set("b", programScene());
  ASSERT_NE(rig.h.engine->productionPipeline(), nullptr);
  EXPECT_EQ(rig.scenes->describe()["scenes"].size(), 2u);

  EXPECT_TRUE(rig.scenes->remove("a"));
  // A second removal returns false, and the last event is still the "removed" with a null error.
  EXPECT_FALSE(rig.scenes->remove("a"));
  EXPECT_EQ(rig.events.back().second,
            (Json{{"sceneId", "a"}, {"state", "removed"}, {"error", nullptr}}));
  EXPECT_TRUE(rig.h.engine->keepAliveHeld());
  EXPECT_NE(rig.h.engine->productionPipeline(), nullptr);

  EXPECT_TRUE(rig.scenes->remove("b"));
  // The hold ends at once, but the pipeline goes only as the main loop runs, hence the wait.
  EXPECT_FALSE(rig.h.engine->keepAliveHeld());
  EXPECT_TRUE(pumpUntil([&] { return rig.h.engine->productionPipeline() == nullptr; }));
  EXPECT_EQ(rig.scenes->describe(), (Json{{"scenes", Json::array()}}));
}

}  // namespace
}  // namespace tolvan
