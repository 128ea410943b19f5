// A scene's layers through the real binary ("cpu" composition): Program,
// Preview and a test signal feed their layers, an input that doesn't exist
// leaves its layer empty and the scene names it, an input added later shows
// at once, and a frame surface shows the scene.
#include <gtest/gtest.h>

#include <string>

#include "engine/FrameEngine.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FrameEngine;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

Json layerOf(const std::string& source, const std::string& inputId = {}) {
  Json layer = {{"source", source}, {"width", 0.5}, {"height", 0.5}};
  if (!inputId.empty()) layer["inputId"] = inputId;
  return layer;
}

TEST(SceneLayers, EachLayerShowsItsSourceAndInputsAreFoundWhenTheyCome) {
  FrameEngine rig;
  EXPECT_EQ(rig.engine->call("production.configure", {{"width", 320}, {"height", 180}})["success"],
            true);
  rig.addInput("a", 320, 180);
  const Json layers = {layerOf("program"), layerOf("preview"), layerOf("input", "a"),
                       layerOf("input", "ghost"), layerOf("input", "b")};
  const Json set = {{"sceneId", "l"}, {"layers", layers}, {"width", 640}, {"height", 360}};
  const Json answer = rig.engine->call("scene.set", set);
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["layers"][3]["inputId"], "ghost");

  auto described = [&] { return rig.engine->call("scene.getState")["result"]["scenes"][0]["layers"]; };
  auto framesOf = [&](const Json& all, size_t i) { return all[i]["frames"].get<uint64_t>(); };
  const Json first = described();
  ASSERT_TRUE(eventually([&] {
    const Json now = described();
    for (size_t i = 0; i < 3; ++i) {
      if (framesOf(now, i) < framesOf(first, i) + 5) return false;
    }
    return true;
  }, 20s)) << described().dump();
  const Json now = described();
  EXPECT_EQ(now[2]["sourceSize"], (Json{{"width", 320}, {"height", 180}}));
  EXPECT_EQ(now[0]["missing"], false);
  for (size_t missing : {3, 4}) {
    EXPECT_EQ(now[missing]["missing"], true);
    EXPECT_EQ(now[missing]["frames"], 0);
    EXPECT_EQ(now[missing]["sourceSize"], nullptr);
  }

  auto sceneError = [&] {
    return rig.engine->call("scene.getState")["result"]["scenes"][0]["error"];
  };
  EXPECT_EQ(sceneError(),
            "No inputs ghost, b — the scene shows nothing of them until inputs of those ids are "
            "added");

  // "b" arrives: the running scene takes it, and names only "ghost" now.
  rig.addInput("b", 320, 180);
  EXPECT_TRUE(eventually([&] {
    const Json again = described();
    return again[4]["missing"] == false && framesOf(again, 4) > 3;
  }, 20s)) << described().dump();
  EXPECT_EQ(sceneError(),
            "No input ghost — the scene shows nothing of it until an input ghost is added");
  // A new "scene.set" finds it too.
  ASSERT_EQ(rig.engine->call("scene.set", set)["success"], true);
  EXPECT_TRUE(eventually([&] {
    const Json again = described();
    return again[4]["missing"] == false && framesOf(again, 4) > 3;
  }, 20s)) << described().dump();

  // The tap resolver's "scene" row: a frame surface shows the scene.
  test::TestListener listener;
  const Json surface = rig.frames("v", listener, {{"source", "scene"}, {"sourceId", "l"}});
  ASSERT_EQ(surface["success"], true) << surface.dump();
  EXPECT_TRUE(test::waitForRecords(listener, 3));
}

}  // namespace
}  // namespace tolvan
