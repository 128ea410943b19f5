// Production's state, format and portrait Program, an input's look, and
// what Preview and Program show, through the real engine binary (lean
// registry, "cpu" composition).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "production/InputLook.h"
#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using namespace std::chrono_literals;

// Drives an engine process with requests and checks what it answers and later reports. SetUp
// starts one engine per test, so nothing carries over between tests. Requests go through call(),
// state() fetches the current report, and productionStates() and reported() read the pipeline
// events the engine has sent. An answer comes back at once while pipelines follow in their own
// time, so tests compare answers directly but poll with eventually() for what has to be built
// first.
class ProductionRequests : public ::testing::Test {
 protected:
  // Fatal assertions here make gtest skip the test body, so a test doesn't run against an engine
  // that is missing.
  void SetUp() override {
    EngineOptions options;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    // A null pointer is how a failed start shows, hence the check before anything uses engine_.
    engine_ = test::startedEngine(std::move(options));
    ASSERT_NE(engine_, nullptr);
  }
  EngineProcess& engine() { return *engine_; }

  Json state() { return test::okResult(*engine_, "production.getState"); }
  // The states production reported so far, in order.
  std::vector<std::string> productionStates() const {
    // The list is built afresh from the recorded events on each call. Earlier entries keep their
    // place as new ones arrive, so a size or index taken now still marks the same point in a later
    // call.
    std::vector<std::string> out;
    for (const Json& data : engine_->events("pipeline.stateChanged")) {
      // Other pipelines, such as an input's own, report through the same event, so the id has to
      // be compared.
      if (data.value("pipelineId", "") == "production") out.push_back(data["state"]);
    }
    return out;
  }
  // Where production first reported `state` at or after index `from`;
  // nullopt while it has not.
  std::optional<size_t> reported(const std::string& state, size_t from) const {
    // One copy is searched, so that an event arriving meanwhile can't change the bounds. The index
    // returned counts from the start of the whole list, not from `from`, and can be passed back in
    // as the next starting point.
    const std::vector<std::string> states = productionStates();
    for (size_t i = from; i < states.size(); ++i) {
      if (states[i] == state) return i;
    }
    return std::nullopt;
  }
  // Returns void because gtest's ASSERT macros need it. A failed ASSERT ends this helper, not the
  // calling test.
  void addLiveTestSignal(const std::string& id) {
    ASSERT_EQ(engine_->call("input.addTestSignal",
                            {{"inputId", id}, {"width", 320}, {"height", 180}})["success"],
              true);
    ASSERT_TRUE(test::waitForInputState(*engine_, id, "live", 30s));
  }

  // Owned by the fixture, which gtest creates anew for each test. It is empty until SetUp has run.
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(ProductionRequests, AFreshEngineReportsNoProductionAlsoInItsDiagnostics) {
  // One report is kept for all the checks below, as its own softwareRenderingOnly value goes into
  // the expected object.
  const Json fresh = state();
  // The value of this flag is left open, so its type is checked here and the value is copied into
  // the comparison below, where it matches itself.
  EXPECT_TRUE(fresh["softwareRenderingOnly"].is_boolean());
  // The whole object is compared, so a key that is added, dropped or renamed in the report fails
  // here and must be changed in this list too.
  EXPECT_EQ(fresh, (Json{{"backend", nullptr},
                         {"softwareRenderingOnly", fresh["softwareRenderingOnly"]},
                         {"adapter", nullptr},
                         {"failedBackends", Json::array()},
                         {"format", {{"width", 1920}, {"height", 1080}, {"fps", 30}}},
                         {"inputs", Json::array()},
                         {"preview", nullptr},
                         {"program", nullptr},
                         {"black", false},
                         {"fading", false},
                         {"retiringPipelines", 0},
                         {"outputs",
                          {{"preview",
                            {{"sink", nullptr},
                             {"surface", false},
                             {"fps", 30.0},
                             {"eased", false},
                             {"restoreAfterS", 60}}},
                           {"program", {{"sink", nullptr}, {"surface", false}}},
                           {"portrait", nullptr}}},
                         {"portrait", nullptr},
                         {"pipeline", nullptr}}));
  // Json compares 30 and 30.0 as equal, so the comparison above can't tell an integer from a
  // floating-point number. This check can.
  EXPECT_TRUE(fresh["outputs"]["preview"]["fps"].is_number_float());
  const Json diagnostics = engine().call("diagnostics.get");
  ASSERT_EQ(diagnostics["success"], true);
  // The diagnostics must carry the same object as production.getState, key for key. This works as
  // long as nothing changes production between the two requests.
  EXPECT_EQ(diagnostics["result"]["production"], fresh);
}

TEST_F(ProductionRequests, ATestSignalInputIsReportedAndProductionFollowsItsFormatAndPortrait) {
  addLiveTestSignal("a");
  const Json first = state();
  // The size is asserted before indexing because reading past the end of a const Json array is
  // undefined.
  ASSERT_EQ(first["inputs"].size(), 1u);
  // Refers into `first`, a fixed snapshot. Later state() calls return new objects and don't change
  // what is read through this reference.
  const Json& entry = first["inputs"][0];
  using Check = bool (Json::*)() const noexcept;
  // Maps each key of an input's entry to the type test its value must pass, held as a pointer to
  // one of Json's const predicates. The keys tested with is_null are those a plain test signal
  // that isn't drawn leaves empty, for example rect, capture and playback.
  const std::map<std::string, Check> types = {
      {"id", &Json::is_string},         {"kind", &Json::is_string},
      {"state", &Json::is_string},      {"error", &Json::is_null},
      {"device", &Json::is_object},     {"mode", &Json::is_object},
      {"convertedTo", &Json::is_null},  {"look", &Json::is_object},
      {"rect", &Json::is_null},         {"previewRect", &Json::is_null},
      {"portraitRect", &Json::is_null}, {"overlay", &Json::is_object},
      {"placements", &Json::is_object}, {"crop", &Json::is_object},
      {"cropConflict", &Json::is_boolean}, {"capture", &Json::is_null},
      {"processing", &Json::is_boolean},   {"decoder", &Json::is_null},
      {"restarts", &Json::is_number_integer}, {"frames", &Json::is_number_unsigned},
      {"inProduction", &Json::is_boolean},    {"size", &Json::is_object},
      {"playback", &Json::is_null},           {"pipeline", &Json::is_object},
      {"sharedFrames", &Json::is_null},       {"gpuFrames", &Json::is_null},
  };
  // The table has 26 keys. With this count and the contains() check for each of them, the entry
  // can have no key the table lacks, so a new key means changing both.
  EXPECT_EQ(entry.size(), 26u) << entry.dump();
  for (const auto& [key, check] : types) {
    // Fatal, because the next line reads the key from a const object, which is allowed only when
    // the key exists.
    ASSERT_TRUE(entry.contains(key)) << key;
    // Calls the stored predicate on the value. The parentheses around entry[key].*check are needed
    // because a call binds tighter than .*.
    EXPECT_TRUE((entry[key].*check)()) << key << ": " << entry[key].dump();
  }
  EXPECT_EQ(entry["kind"], "testSignal");
  EXPECT_EQ(entry["inProduction"], true);
  EXPECT_EQ(entry["size"], (Json{{"width", 320}, {"height", 180}}));
  EXPECT_EQ(entry["overlay"], (Json{{"preview", false}, {"program", false}}));
  EXPECT_EQ(entry["placements"],
            (Json{{"preview", Json::array()}, {"program", Json::array()}, {"portrait", Json::array()}}))
      << "no branch is drawn yet";
  EXPECT_EQ(entry["crop"]["mode"], "copy");
  // Nothing is cropped, so the input delivers its full 320x180.
  EXPECT_EQ(entry["crop"]["delivers"], (Json{{"width", 320}, {"height", 180}}));
  // An input whose look was not set reports the defaults, taken from InputLook itself so that a
  // changed default needs no edit here.
  EXPECT_EQ(entry["look"], InputLook{}.toJson());
  EXPECT_EQ(entry["pipeline"]["id"], "input:a");
  // The first input is enough for production to have been built: the backend was null in a fresh
  // engine and is named now.
  EXPECT_EQ(first["backend"], "cpu");
  EXPECT_EQ(first["outputs"]["program"], (Json{{"sink", "fakesink"}, {"surface", false}}));
  EXPECT_EQ(first["pipeline"]["id"], "production");
  const uint64_t frames = entry["frames"];
  // The counter must pass the value in the snapshot, which proves that frames are still arriving
  // and not just that some once did.
  EXPECT_TRUE(eventually([&] { return state()["inputs"][0]["frames"].get<uint64_t>() > frames; }, 10s))
      << "frames rise";

  // A new format rebuilds production.
  const size_t before = productionStates().size();
  // Only fps is sent. The answer still gives the whole format, with the width and height kept at
  // 1920x1080.
  const Json configured = engine().call("production.configure", {{"fps", 25}});
  ASSERT_EQ(configured["success"], true) << configured.dump();
  EXPECT_EQ(configured["result"], (Json{{"format", {{"width", 1920}, {"height", 1080}, {"fps", 25}}}}));
  // The search starts at the number of states counted before the request, so a stop reported
  // earlier can't be taken for this one.
  ASSERT_TRUE(eventually([&] { return reported("stopped", before).has_value(); }, 10s));
  const size_t stopped = *reported("stopped", before);
  // Searching from the stop onwards leaves out the "playing" of the pipeline being replaced. With
  // states {playing, stopped, playing} and `before` at 1, the stop is found at 1 and the new start
  // at 2.
  ASSERT_TRUE(eventually([&] { return reported("playing", stopped).has_value(); }, 10s))
      << testing::PrintToString(productionStates());
  // "playing" alone doesn't end the change. The old pipeline must be gone and a backend named
  // again before the report is compared.
  ASSERT_TRUE(eventually([&] {
    const Json now = state();
    return now["retiringPipelines"] == 0 && now["backend"] == "cpu";
  }, 10s));
  const Json rebuilt = state();
  // The Preview output takes its rate from the new format, 25 instead of 30.
  EXPECT_EQ(rebuilt["outputs"]["preview"]["fps"], 25.0);
  EXPECT_EQ(rebuilt["format"]["fps"], 25);
  // Polled, since the input need not be back in production at the moment the rebuilt pipeline
  // plays.
  EXPECT_TRUE(eventually([&] { return state()["inputs"][0]["inProduction"] == true; }, 10s));

  // The portrait Program on and off.
  const Json on = engine().call("production.setPortrait", {{"width", 720}, {"height", 1280}});
  ASSERT_EQ(on["success"], true) << on.dump();
  // The request gives no fps. The portrait Program takes the 25 configured just above.
  const Json portrait = {{"width", 720}, {"height", 1280}, {"fps", 25}};
  EXPECT_EQ(on["result"], (Json{{"portrait", portrait}}));
  // The setting shows at once, while its output, polled below, appears when the pipeline has it.
  EXPECT_EQ(state()["portrait"], portrait);
  ASSERT_TRUE(eventually([&] {
    return state()["outputs"]["portrait"] == Json{{"sink", "fakesink"}, {"surface", false}};
  }, 10s));
  // With enabled false the size isn't checked: a width of 3 without a height would be refused when
  // turning the portrait Program on.
  const Json off = engine().call("production.setPortrait", {{"enabled", false}, {"width", 3}});
  EXPECT_EQ(off["result"], (Json{{"portrait", nullptr}}));
  EXPECT_TRUE(state()["portrait"].is_null());
  // The backend is part of the condition so that the wait ends with production running again, and
  // not in between, when the output is merely absent.
  EXPECT_TRUE(eventually([&] {
    const Json now = state();
    return now["outputs"]["portrait"].is_null() && now["backend"] == "cpu";
  }, 10s));
}

// The live input gives the setLook cases a real target and a look that can be compared afterwards.
// The cases run in one engine, so each refusal also has to leave it able to answer the next.
TEST_F(ProductionRequests, RefusalsNameTheFaultAndChangeNothing) {
  addLiveTestSignal("a");
  // The messages are compared word for word. 1281 is in range but odd, while 7681 is both odd and
  // too large and gets the range message, so the range is checked first. For crops, 0.5 + 0.5 is
  // plainly over 0.95, and 0.9 + 0.05 comes out slightly above 0.95 in double arithmetic. A left
  // of 1 breaks the limit of a single side and gets that message instead. The unknown input is the
  // one recoverable case.
  struct Case {
    const char* command;
    Json params;
    std::string code;
    std::string message;
    bool recoverable;
  } cases[] = {
      {"production.configure", {{"width", 1281}}, "BAD_REQUEST", "width and height must be even", false},
      {"production.configure", {{"width", 7681}}, "BAD_REQUEST",
       "width must be an integer from 320 to 7680", false},
      {"production.setPortrait", Json::object(), "BAD_REQUEST", "width and height are required", false},
      {"production.setPortrait", {{"width", 720}}, "BAD_REQUEST", "width and height are required", false},
      {"production.setPortrait", {{"width", 721}, {"height", 1280}}, "BAD_REQUEST",
       "width and height must be even", false},
      {"input.setLook", {{"inputId", "a"}, {"crop", nullptr}}, "BAD_REQUEST", "crop must be an object", false},
      {"input.setLook", {{"inputId", "a"}, {"crop", {{"left", 0.5}, {"right", 0.5}}}}, "BAD_REQUEST",
       "crop can't remove more than 95% of the width or height", false},
      {"input.setLook", {{"inputId", "a"}, {"crop", {{"left", 0.9}, {"right", 0.05}}}}, "BAD_REQUEST",
       "crop can't remove more than 95% of the width or height", false},
      {"input.setLook", {{"inputId", "a"}, {"crop", {{"left", 1}}}}, "BAD_REQUEST",
       "crop: left must be a number from 0.000000 to 0.950000", false},
      {"input.setLook", {{"inputId", "a"}, {"width", 0}}, "BAD_REQUEST",
       "width must be a number from 0.010000 to 10.000000", false},
      {"input.setLook", {{"inputId", "nobody"}}, "NOT_FOUND", "No native input nobody", true},
  };
  // Taken after the input is live, so that what is compared later isn't still changing because of
  // its start.
  const Json before = state();
  for (const Case& c : cases) {
    // The label names the case, as the checks in the loop don't stop at a failure and several
    // cases may fail in one run.
    const std::string label = std::string(c.command) + " " + c.params.dump();
    const Json response = engine().call(c.command, c.params);
    EXPECT_EQ(response["success"], false) << label;
    EXPECT_EQ(response["error"]["code"], c.code) << label;
    EXPECT_EQ(response["error"]["message"], c.message) << label;
    EXPECT_EQ(response["error"]["recoverable"], c.recoverable) << label;
  }
  const Json after = state();
  // Single fields are compared and not the whole report, because values such as the frame counter
  // move on by themselves.
  EXPECT_EQ(after["format"], before["format"]);
  EXPECT_EQ(after["portrait"], before["portrait"]);
  EXPECT_EQ(after["inputs"][0]["look"], before["inputs"][0]["look"]);
}

TEST_F(ProductionRequests, AnInputsLookIsAnsweredAndThenReported) {
  addLiveTestSignal("a");
  // Sends a number of look keys together, one of them nested with two of its four sides given, to
  // see which are filled in and which are left out of the answer.
  const Json response = engine().call(
      "input.setLook", {{"inputId", "a"},
                        {"x", 0.5},
                        {"width", 0.5},
                        {"fit", "cover"},
                        {"opacity", 0.25},
                        {"rotation", -90},
                        {"crop", {{"left", 0.1}, {"top", 0.2}}},
                        {"blend", "screen"},
                        {"flipV", true},
                        {"border", {{"width", 4}, {"color", "#112233"}}}});
  ASSERT_EQ(response["success"], true) << response.dump();
  const Json look = response["result"]["look"];
  EXPECT_EQ(response["result"]["inputId"], "a");
  EXPECT_EQ(look["x"], 0.5);
  EXPECT_EQ(look["fit"], "cover");
  // The angle stays negative. It isn't turned into 270.
  EXPECT_EQ(look["rotation"], -90.0);
  // The sides that were not sent, right and bottom, are filled in as 0.
  EXPECT_EQ(look["crop"], (Json{{"left", 0.1}, {"right", 0.0}, {"top", 0.2}, {"bottom", 0.0}}));
  EXPECT_EQ(look["blend"], "screen");
  EXPECT_EQ(look["flipV"], true);
  // A flip that isn't set is left out of the look, where a crop side that isn't set is reported as
  // 0.
  EXPECT_FALSE(look.contains("flipH"));
  EXPECT_EQ(look["border"]["width"], 4);
  // Read without waiting: the look in the report must match the answer as soon as the request
  // returns.
  EXPECT_EQ(state()["inputs"][0]["look"], look);
}

// Preview, Program, black and overlays: what the switching requests
// answer, the boxes the state report then shows, and the refusals.
const Json kWhole{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}};

// Two test signals, a and b, added (not waited for).
class ProductionSwitching : public ProductionRequests {
 protected:
  // The base SetUp must come first, since it starts the engine that call() talks to.
  void SetUp() override {
    ProductionRequests::SetUp();
    for (const char* id : {"a", "b"}) {
      ASSERT_EQ(call("input.addTestSignal",
                     {{"inputId", id}, {"width", 320}, {"height", 180}})["success"],
                true);
    }
  }

  // The result of a request that must succeed.
  Json ok(const std::string& command, Json params = Json::object()) {
    return test::okResult(*engine_, command, std::move(params));
  }
  // Returns the whole response, error included, without checking it. The refusal tests need that,
  // where ok() demands success and returns just the result.
  Json call(const std::string& command, Json params) {
    return engine_->call(command, std::move(params));
  }
  // The input's entry of the state report.
  Json input(const std::string& id) { return test::inputEntry(*engine_, id); }
  // Waits (bounded) until the input's entry satisfies `check`; its last
  // entry either way.
  Json inputWhen(const std::string& id, const std::function<bool(const Json&)>& check) {
    Json last;
    // The outcome of the wait is dropped on purpose: a timeout isn't a failure here, so the caller
    // must check the returned entry. `last` lives outside the lambda so that this check can print
    // what was seen last.
    eventually([&] {
      last = input(id);
      // Tested before `check`, so the callers' lambdas can index the entry without looking for
      // null first.
      return last.is_object() && check(last);
    });
    return last;
  }
  // Tells for each Program box of the input whether a branch of its own crops it. The values are
  // sorted, false before true, so tests don't depend on the order of the placements: {true, false}
  // and {false, true} both give {false, true}.
  static std::vector<bool> cuts(const Json& entry) {
    std::vector<bool> out;
    for (const Json& placement : entry["placements"]["program"]) out.push_back(placement["cut"]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A layer that shows input a. Position and size are fractions of the canvas, and the crop key is
// left out altogether when no crop is given, so that no null is sent.
Json layer(double x, double y, double width, double height, Json crop = nullptr) {
  Json out{{"inputId", "a"}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
  if (!crop.is_null()) out["crop"] = std::move(crop);
  return out;
}

TEST_F(ProductionSwitching, TakesOverlaysAndCropsShowInTheStateReport) {
  // b's box is read further down without polling, so b has to be live by then.
  ASSERT_TRUE(test::waitForInputState(*engine_, "b", "live", 30s));
  // The answer names the new Program at once. The box is drawn later, so the next check polls for
  // it.
  EXPECT_EQ(ok("production.setProgram", {{"inputId", "a"}}),
            (Json{{"black", false}, {"fading", false}, {"preview", nullptr}, {"program", "a"}}));
  EXPECT_EQ(inputWhen("a", [](const Json& e) { return e["rect"] == kWhole; })["rect"], kWhole);

  // b as a Program overlay in the bottom-right quadrant.
  EXPECT_EQ(ok("production.setOverlays",
               {{"program", {{{"inputId", "b"}, {"x", 0.5}, {"y", 0.5}, {"width", 0.5},
                              {"height", 0.5}}}}}),
            (Json{{"portrait", 0}, {"preview", 0}, {"program", 1}}));
  const Json b = input("b");
  // The fractions in pixels: 0.5 of 1920 is 960 and 0.5 of 1080 is 540, for the position and the
  // size alike.
  EXPECT_EQ(b["rect"], (Json{{"x", 960}, {"y", 540}, {"width", 960}, {"height", 540}}));
  EXPECT_EQ(b["overlay"], (Json{{"preview", false}, {"program", true}}));
  // a is on Program but not through the overlays, so its flag stays false.
  EXPECT_EQ(input("a")["overlay"], (Json{{"preview", false}, {"program", false}}));

  // a twice at two crops: the smaller per side in its pipeline, the box
  // needing more cut by a branch of its own.
  const Json twoCrops = Json::array({layer(0, 0, 0.5, 0.5, {{"left", 0.1}}),
                                     layer(0.5, 0, 0.5, 0.5, {{"left", 0.3}, {"bottom", 0.1}})});
  ok("production.setProgram", {{"inputId", "a"}, {"layers", twoCrops}});
  // Until the new layers are applied the entry may still show the single box of the take above, so
  // the wait is for two.
  Json a = inputWhen("a", [](const Json& e) { return e["placements"]["program"].size() == 2; });
  EXPECT_EQ(cuts(a), (std::vector<bool>{false, true}));
  for (const Json& placement : a["placements"]["program"]) {
    if (placement["cut"] == true) {
      // The branch's elements in order, the valve ahead of the crop.
      EXPECT_EQ(placement["cutPath"], (Json{"valve", "videocrop"}));
    }
  }
  // Side by side, left is the smaller of 0.1 and 0.3, and bottom the smaller of 0 and 0.1. The
  // first box then needs nothing more, while the second still has to lose the rest on the left and
  // at the bottom.
  EXPECT_EQ(a["crop"]["shared"], (Json{{"left", 0.1}, {"right", 0}, {"top", 0}, {"bottom", 0}}));
  EXPECT_EQ(a["cropConflict"], false);

  // At one crop: two plain boxes.
  const Json oneCrop = Json::array({layer(0, 0, 0.5, 0.5, {{"left", 0.1}}),
                                    layer(0.5, 0, 0.5, 0.5, {{"left", 0.1}})});
  ok("production.setProgram", {{"inputId", "a"}, {"layers", oneCrop}});
  // Waiting for two placements would end at once here, as the previous step left two. The wait is
  // for both being uncut.
  a = inputWhen("a", [](const Json& e) { return cuts(e) == std::vector<bool>{false, false}; });
  EXPECT_EQ(cuts(a), (std::vector<bool>{false, false}));
  EXPECT_EQ(a["crop"]["shared"], (Json{{"left", 0.1}, {"right", 0}, {"top", 0}, {"bottom", 0}}));

  // Rotated, two crops can't be had: both plain, and the conflict said.
  ok("input.setLook", {{"inputId", "a"}, {"rotation", 90}});
  ok("production.setProgram", {{"inputId", "a"}, {"layers", twoCrops}});
  // The conflict flag was false after the first use of these two crops, so seeing it true means
  // the rotated look and the layers have both taken effect.
  a = inputWhen("a", [](const Json& e) { return e["cropConflict"] == true; });
  EXPECT_EQ(a["cropConflict"], true);
  EXPECT_EQ(cuts(inputWhen("a", [](const Json& e) { return cuts(e).size() == 2; })),
            (std::vector<bool>{false, false}));

  // Drawn nowhere: its pipeline still applies its look's crop.
  ok("input.setLook", {{"inputId", "a"}, {"crop", {{"left", 0.25}, {"bottom", 0.5}}}});
  // A null inputId is a valid request that takes Program off the input, unlike an empty string,
  // which is refused.
  EXPECT_EQ(ok("production.setProgram", {{"inputId", nullptr}}),
            (Json{{"black", false}, {"fading", false}, {"preview", nullptr}, {"program", nullptr}}));
  a = input("a");
  EXPECT_EQ(a["rect"], nullptr);
  // No layer asks for a crop any more, so the shared crop is exactly the look's: 0.25 on the left
  // and 0.5 at the bottom.
  EXPECT_EQ(a["crop"]["shared"], (Json{{"left", 0.25}, {"right", 0}, {"top", 0}, {"bottom", 0.5}}));

  // With the portrait Program, the input taken fills it.
  ok("input.setLook", {{"inputId", "a"}});
  ok("production.setPortrait", {{"width", 1080}, {"height", 1920}});
  // No portraitLayers are sent, so this shows what the portrait Program does with a plain take.
  ok("production.setProgram", {{"inputId", "a"}});
  const Json portrait{{"x", 0}, {"y", 0}, {"width", 1080}, {"height", 1920}};
  // The box is measured on the portrait canvas, 1080x1920, not on Program's 1920x1080.
  EXPECT_EQ(inputWhen("a", [&](const Json& e) { return e["portraitRect"] == portrait; })
                ["portraitRect"],
            portrait);
}

TEST_F(ProductionSwitching, RefusalsNameTheirKeyAndChangeNothing) {
  // Gives Preview an overlay to lose, so that the check after the loop can tell whether a refused
  // request changed anything.
  ok("production.setOverlays", {{"preview", {{{"inputId", "a"}}}}});
  // One layer over the limit of 64.
  const Json tooMany = Json(std::vector<Json>(65, Json{{"inputId", "a"}}));
  const std::string bound = " must be a number from ";
  // Each message starts with the list at fault and then the nested key, as in "layers: border:
  // width". One setOverlays case pairs a valid empty preview with a bad program: were the lists
  // applied one at a time, it would clear the Preview overlay set above.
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
    // Adds the command and its parameters to each failure reported in the rest of this pass.
    SCOPED_TRACE(std::string(c.command) + " " + c.params.dump());
    EXPECT_EQ(response["success"], false);
    EXPECT_EQ(response["error"]["code"], "BAD_REQUEST");
    EXPECT_EQ(response["error"]["message"], c.error);
    EXPECT_EQ(response["error"]["recoverable"], false);
  }
  const Json after = state();
  EXPECT_EQ(after["program"], nullptr);
  EXPECT_EQ(after["black"], false);
  // Still true although one refused request held an empty preview list: a request is applied whole
  // or not at all.
  EXPECT_EQ(input("a")["overlay"], (Json{{"preview", true}, {"program", false}}))
      << "the Preview overlays stay as they were";

  // What is accepted at the edges.
  const Json sixtyFour = Json(std::vector<Json>(64, Json{{"inputId", "a"}}));
  // The same input may fill all 64 places. Preview, which the request doesn't name, drops to 0, so
  // a list left out is emptied, whereas an explicit null is refused.
  EXPECT_EQ(ok("production.setOverlays", {{"program", sixtyFour}}),
            (Json{{"portrait", 0}, {"preview", 0}, {"program", 64}}));
  // With no lists named, all three are cleared.
  EXPECT_EQ(ok("production.setOverlays"), (Json{{"portrait", 0}, {"preview", 0}, {"program", 0}}));
  EXPECT_EQ(input("a")["overlay"], (Json{{"preview", false}, {"program", false}}));
  EXPECT_EQ(ok("production.setBlack", {{"black", true}}), (Json{{"black", true}}));
  // Null layers are accepted here and count as none given, so a fills Preview. The answer also
  // carries the black set one step before.
  EXPECT_EQ(ok("production.setPreview", {{"inputId", "a"}, {"layers", nullptr}}),
            (Json{{"black", true}, {"fading", false}, {"preview", "a"}, {"program", nullptr}}));
  // Black leaves Preview's boxes alone: a is still placed on the whole canvas.
  EXPECT_EQ(inputWhen("a", [](const Json& e) { return !e["previewRect"].is_null(); })["previewRect"],
            kWhole);
  // An empty framing object is valid, as its keys are optional.
  ok("production.setProgram",
     {{"inputId", "b"},
      {"layers", {{{"inputId", "b"}, {"framing", Json::object()}}}},
      {"transition", "fade"},
      {"durationMs", 500}});
  EXPECT_EQ(state()["program"], "b") << "a transition switches at once for now";
}

}  // namespace
}  // namespace tolvan
