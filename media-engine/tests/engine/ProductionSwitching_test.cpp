// Preview, Program, black and overlays through the real engine binary (lean
// registry, "cpu" composition): what the switching requests answer, the
// boxes the state report then shows, and the requests' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using namespace std::chrono_literals;

// The full 1920x1080 canvas in pixels, which is what an input taken without layers is expected to
// cover.
const Json kWhole{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}};

// Runs the switching requests against an engine of its own per test, with inputs a and b already
// added. ok() and call() send requests, input() picks one entry out of a fresh state report, and
// inputWhen() repeats that until the entry fits. Answers are compared straight away, while boxes,
// which depend on the running pipeline, are mostly waited for.
class ProductionSwitching : public ::testing::Test {
 protected:
  // A failed assertion in here keeps gtest from running the test body.
  void SetUp() override {
    EngineOptions options;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine_ = std::make_unique<EngineProcess>(std::move(options));
    // The process has to be up before it can be greeted, and the greeting is checked before the
    // first real request is sent.
    ASSERT_TRUE(engine_->start());
    ASSERT_EQ(engine_->hello()["success"], true);
    // Adding is confirmed, being live is not, so a test that depends on an input's frames has to
    // wait for it.
    for (const char* id : {"a", "b"}) {
      ASSERT_EQ(call("input.addTestSignal",
                     {{"inputId", id}, {"width", 320}, {"height", 180}})["success"],
                true);
    }
  }

  // The result of a request that must succeed.
  Json ok(const std::string& command, Json params = Json::object()) {
    const Json response = engine_->call(command, std::move(params));
    // EXPECT and not ASSERT, because gtest's ASSERT can't be used in a function that returns a
    // value. The message carries the full response, as the caller gets to see just the result.
    EXPECT_EQ(response["success"], true) << command << ": " << response.dump();
    return response["result"];
  }
  // The unchecked counterpart of ok(), for requests whose refusal is what the test looks at.
  Json call(const std::string& command, Json params) {
    return engine_->call(command, std::move(params));
  }
  // The input's entry of the state report.
  Json input(const std::string& id) {
    // The report is kept in a variable because the loop below refers into it. Looping over a
    // subscript of the temporary would leave the reference dangling.
    const Json state = ok("production.getState");
    for (const Json& entry : state["inputs"]) {
      if (entry["id"] == id) return entry;
    }
    // Null stands for an input that isn't in the report, which inputWhen() takes as "not yet".
    return nullptr;
  }
  // Waits (bounded) until the input's entry satisfies `check`; its last
  // entry either way.
  Json inputWhen(const std::string& id, const std::function<bool(const Json&)>& check) {
    Json last;
    // A timeout passes silently, so callers repeat their condition in an EXPECT on the entry
    // returned, and that prints the last one seen.
    eventually([&] {
      last = input(id);
      // input() can return null, so the type is tested before the caller's check indexes the
      // entry.
      return last.is_object() && check(last);
    });
    return last;
  }
  // The "cut" flags of the input's Program boxes, sorted so that the order in which placements are
  // reported doesn't matter. The length of the result is also the number of boxes.
  static std::vector<bool> cuts(const Json& entry) {
    std::vector<bool> out;
    for (const Json& placement : entry["placements"]["program"]) out.push_back(placement["cut"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<EngineProcess> engine_;
};

// Builds a layer of input a from fractions of the canvas. A null crop means that the key is
// omitted.
Json layer(double x, double y, double width, double height, Json crop = nullptr) {
  Json out{{"inputId", "a"}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
  if (!crop.is_null()) out["crop"] = std::move(crop);
  return out;
}

TEST_F(ProductionSwitching, TakesOverlaysAndCropsShowInTheStateReport) {
  // Needed because b's box is read once, without polling, right after the overlays are set. The
  // defaults given to value() make an event without these keys count as no match.
  ASSERT_TRUE(engine_->waitForEvent("input.stateChanged", 30s, [](const Json& data) {
    return data.value("inputId", "") == "b" && data.value("state", "") == "live";
  }));
  EXPECT_EQ(ok("production.setProgram", {{"inputId", "a"}}),
            (Json{{"black", false}, {"fading", false}, {"preview", nullptr}, {"program", "a"}}));
  // The take is answered before the box need be there, hence the wait.
  EXPECT_EQ(inputWhen("a", [](const Json& e) { return e["rect"] == kWhole; })["rect"], kWhole);

  // b as a Program overlay in the bottom-right quadrant.
  EXPECT_EQ(ok("production.setOverlays",
               {{"program", {{{"inputId", "b"}, {"x", 0.5}, {"y", 0.5}, {"width", 0.5},
                              {"height", 0.5}}}}}),
            (Json{{"portrait", 0}, {"preview", 0}, {"program", 1}}));
  const Json b = input("b");
  // Half of 1920 and half of 1080, as offset and as size.
  EXPECT_EQ(b["rect"], (Json{{"x", 960}, {"y", 540}, {"width", 960}, {"height", 540}}));
  EXPECT_EQ(b["overlay"], (Json{{"preview", false}, {"program", true}}));
  // The flag tells of overlays alone: being the Program input doesn't set it.
  EXPECT_EQ(input("a")["overlay"], (Json{{"preview", false}, {"program", false}}));

  // a twice at two crops: the smaller per side in its pipeline, the box
  // needing more cut by a branch of its own.
  const Json twoCrops = Json::array({layer(0, 0, 0.5, 0.5, {{"left", 0.1}}),
                                     layer(0.5, 0, 0.5, 0.5, {{"left", 0.3}, {"bottom", 0.1}})});
  ok("production.setProgram", {{"inputId", "a"}, {"layers", twoCrops}});
  // The count tells the new layers from the single box shown before them.
  Json a = inputWhen("a", [](const Json& e) { return e["placements"]["program"].size() == 2; });
  // One box is served by the crop in the pipeline, the other needs a cut of its own.
  EXPECT_EQ(cuts(a), (std::vector<bool>{false, true}));
  for (const Json& placement : a["placements"]["program"]) {
    if (placement["cut"] == true) {
      EXPECT_EQ(placement["cutPath"], (Json{"valve", "videocrop"}));
    }
  }
  // The smaller value per side: 0.1 of 0.1 and 0.3 on the left, 0 of 0 and 0.1 at the bottom.
  // Cropping more than this in the pipeline would take away picture that the first box shows.
  EXPECT_EQ(a["crop"]["shared"], (Json{{"left", 0.1}, {"right", 0}, {"top", 0}, {"bottom", 0}}));
  EXPECT_EQ(a["cropConflict"], false);

  // At one crop: two plain boxes.
  const Json oneCrop = Json::array({layer(0, 0, 0.5, 0.5, {{"left", 0.1}}),
                                    layer(0.5, 0, 0.5, 0.5, {{"left", 0.1}})});
  ok("production.setProgram", {{"inputId", "a"}, {"layers", oneCrop}});
  // There were two boxes before this step too, so the flags are waited for, not the count.
  a = inputWhen("a", [](const Json& e) { return cuts(e) == std::vector<bool>{false, false}; });
  EXPECT_EQ(cuts(a), (std::vector<bool>{false, false}));
  EXPECT_EQ(a["crop"]["shared"], (Json{{"left", 0.1}, {"right", 0}, {"top", 0}, {"bottom", 0}}));

  // Rotated, two crops can't be had: both plain, and the conflict said.
  ok("input.setLook", {{"inputId", "a"}, {"rotation", 90}});
  ok("production.setProgram", {{"inputId", "a"}, {"layers", twoCrops}});
  // The unrotated run of the same layers reported no conflict, so this waits for the rotation to
  // count.
  a = inputWhen("a", [](const Json& e) { return e["cropConflict"] == true; });
  EXPECT_EQ(a["cropConflict"], true);
  // Polled separately, because the conflict flag says nothing about how many boxes are reported.
  EXPECT_EQ(cuts(inputWhen("a", [](const Json& e) { return cuts(e).size() == 2; })),
            (std::vector<bool>{false, false}));

  // Drawn nowhere: its pipeline still applies its look's crop.
  ok("input.setLook", {{"inputId", "a"}, {"crop", {{"left", 0.25}, {"bottom", 0.5}}}});
  // Null empties Program, and the answer confirms it with a null program.
  EXPECT_EQ(ok("production.setProgram", {{"inputId", nullptr}}),
            (Json{{"black", false}, {"fading", false}, {"preview", nullptr}, {"program", nullptr}}));
  a = input("a");
  EXPECT_EQ(a["rect"], nullptr);
  // With no layer left to ask for less, the look's own crop is applied in full.
  EXPECT_EQ(a["crop"]["shared"], (Json{{"left", 0.25}, {"right", 0}, {"top", 0}, {"bottom", 0.5}}));

  // With the portrait Program, the input taken fills it.
  ok("input.setLook", {{"inputId", "a"}});
  ok("production.setPortrait", {{"width", 1080}, {"height", 1920}});
  // Taken after the portrait Program is on and without layers for it, to see the default placement
  // there.
  ok("production.setProgram", {{"inputId", "a"}});
  const Json portrait{{"x", 0}, {"y", 0}, {"width", 1080}, {"height", 1920}};
  // In pixels of the portrait canvas, which is taller than wide.
  EXPECT_EQ(inputWhen("a", [&](const Json& e) { return e["portraitRect"] == portrait; })
                ["portraitRect"],
            portrait);
}

TEST_F(ProductionSwitching, RefusalsNameTheirKeyAndChangeNothing) {
  // An overlay that must survive every refusal below.
  ok("production.setOverlays", {{"preview", {{{"inputId", "a"}}}}});
  // 65 layers, one more than allowed.
  const Json tooMany = Json(std::vector<Json>(65, Json{{"inputId", "a"}}));
  const std::string bound = " must be a number from ";
  // The expected text is exact, with the path to the faulty key in front. The case with an empty
  // preview and a faulty program shows that a valid part isn't applied when another part is
  // refused.
  struct Case {
    const char* command;
    Json params;
    std::string error;
  } cases[] = {
      {"production.setOverlays", {{"preview", tooMany}},
       "preview must be an array of at most 64 layers"},
      {"production.setOverlays", {{"preview", "a"}}, "preview must be an array of at most 64 layers"},
      {"production.setOverlays", {{"preview", nullptr}},
       "preview must be an array of at most 64 layers"},
      {"production.setOverlays",
       {{"preview", Json::array()}, {"program", {Json::object()}}},
       "program: inputId is required"},
      {"production.setOverlays", {{"portrait", {7}}}, "portrait: each layer must be an object"},
      {"production.setBlack", Json::object(), "black is required"},
      {"production.setBlack", {{"black", "yes"}}, "black must be true or false"},
      {"production.setProgram", {{"inputId", "a"}, {"durationMs", 10001}},
       "durationMs must be an integer from 0 to 10000"},
      {"production.setProgram", {{"inputId", "a"}, {"transition", "wipe"}},
       "transition must be one of: cut, fade, merge, slide, zoom"},
      {"production.setProgram", {{"inputId", ""}}, "inputId must be a string of 1 to 128 characters"},
      {"production.setPreview",
       {{"inputId", "a"}, {"portraitLayers", {{{"inputId", "a"}, {"x", 11}}}}},
       "portraitLayers: x" + bound + "-10.000000 to 10.000000"},
      {"production.setPreview", {{"layers", {{{"inputId", "a"}, {"width", 0}}}}},
       "layers: width" + bound + "0.001000 to 10.000000"},
      {"production.setPreview", {{"layers", {{{"inputId", "a"}, {"opacity", 1.5}}}}},
       "layers: opacity must be a number from 0 to 1"},
      {"production.setPreview", {{"layers", {{{"inputId", "a"}, {"fit", "fill"}}}}},
       "layers: fit must be one of: contain, cover, stretch"},
      {"production.setProgram", {{"portraitLayers", {{{"inputId", "a"}, {"focus", {{"zoom", 5}}}}}}},
       "portraitLayers: focus zoom" + bound + "1.000000 to 4.000000"},
      {"production.setProgram", {{"layers", {{{"inputId", "a"}, {"focus", 3}}}}},
       "layers: focus must be an object"},
      {"production.setProgram", {{"layers", {{{"inputId", "a"}, {"framing", {{"scale", 4}}}}}}},
       "layers: framing scale" + bound + "1.000000 to 3.000000"},
      {"production.setProgram", {{"layers", {{{"inputId", "a"}, {"framing", {{"fit", "fill"}}}}}}},
       "layers: framing fit must be one of: cover, contain"},
      {"production.setProgram", {{"layers", {{{"inputId", "a"}, {"blend", "glow"}}}}},
       "layers: blend must be one of: normal, multiply, screen, overlay, darken, lighten, "
       "color-dodge, color-burn, hard-light, soft-light, difference, exclusion, add, subtract, "
       "color, luminosity"},
      {"production.setProgram", {{"layers", {{{"inputId", "a"}, {"border", {{"width", 201}}}}}}},
       "layers: border: width must be an integer from 0 to 200"},
      {"production.setOverlays", {{"program", {{{"inputId", "a"}, {"crop", {{"left", 1}}}}}}},
       "program: crop: left" + bound + "0.000000 to 0.950000"},
  };
  for (const Case& c : cases) {
    const Json response = call(c.command, c.params);
    // Names the case in any failure up to the end of this pass of the loop.
    SCOPED_TRACE(std::string(c.command) + " " + c.params.dump());
    EXPECT_EQ(response["success"], false);
    EXPECT_EQ(response["error"]["code"], "BAD_REQUEST");
    EXPECT_EQ(response["error"]["message"], c.error);
    EXPECT_EQ(response["error"]["recoverable"], false);
  }
  const Json state = ok("production.getState");
  // Several refused requests named a for Program, and one was for black. Neither setting may have
  // moved.
  EXPECT_EQ(state["program"], nullptr);
  EXPECT_EQ(state["black"], false);
  EXPECT_EQ(input("a")["overlay"], (Json{{"preview", true}, {"program", false}}))
      << "the Preview overlays stay as they were";

  // What is accepted at the edges.
  const Json sixtyFour = Json(std::vector<Json>(64, Json{{"inputId", "a"}}));
  // The limit itself is accepted, even with one input repeated. Preview goes from one overlay to 0
  // because the request doesn't name it.
  EXPECT_EQ(ok("production.setOverlays", {{"program", sixtyFour}}),
            (Json{{"portrait", 0}, {"preview", 0}, {"program", 64}}));
  // No lists at all means three empty ones.
  EXPECT_EQ(ok("production.setOverlays"), (Json{{"portrait", 0}, {"preview", 0}, {"program", 0}}));
  EXPECT_EQ(input("a")["overlay"], (Json{{"preview", false}, {"program", false}}));
  EXPECT_EQ(ok("production.setBlack", {{"black", true}}), (Json{{"black", true}}));
  // Null layers are treated as no layers, so the input gets the whole canvas below. Black stays on
  // through a change of Preview.
  EXPECT_EQ(ok("production.setPreview", {{"inputId", "a"}, {"layers", nullptr}}),
            (Json{{"black", true}, {"fading", false}, {"preview", "a"}, {"program", nullptr}}));
  EXPECT_EQ(inputWhen("a", [](const Json& e) { return !e["previewRect"].is_null(); })["previewRect"],
            kWhole);
  // Valid as it stands: the framing object may be empty, and 500 ms is within the 0 to 10000
  // allowed.
  ok("production.setProgram", {{"inputId", "b"}, {"layers", {{{"inputId", "b"}, {"framing", Json::object()}}}},
                               {"transition", "fade"}, {"durationMs", 500}});
  // Read once, without waiting out the 500 ms.
  EXPECT_EQ(ok("production.getState")["program"], "b") << "a transition switches at once for now";
}

}  // namespace
}  // namespace tolvan
