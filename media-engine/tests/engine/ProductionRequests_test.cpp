// Production's state, format and portrait Program, and an input's look,
// through the real engine binary (lean registry, "cpu" composition).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "production/InputLook.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using namespace std::chrono_literals;

class ProductionRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions options;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine_ = std::make_unique<EngineProcess>(std::move(options));
    ASSERT_TRUE(engine_->start());
    ASSERT_EQ(engine_->hello()["success"], true);
  }
  EngineProcess& engine() { return *engine_; }

  Json state() {
    const Json response = engine_->call("production.getState");
    EXPECT_EQ(response["success"], true) << response.dump();
    return response["result"];
  }
  // The states production reported so far, in order.
  std::vector<std::string> productionStates() const {
    std::vector<std::string> out;
    for (const Json& data : engine_->events("pipeline.stateChanged")) {
      if (data.value("pipelineId", "") == "production") out.push_back(data["state"]);
    }
    return out;
  }
  // Where production first reported `state` at or after index `from`;
  // nullopt while it has not.
  std::optional<size_t> reported(const std::string& state, size_t from) const {
    const std::vector<std::string> states = productionStates();
    for (size_t i = from; i < states.size(); ++i) {
      if (states[i] == state) return i;
    }
    return std::nullopt;
  }
  void addLiveTestSignal(const std::string& id) {
    ASSERT_EQ(engine_->call("input.addTestSignal",
                            {{"inputId", id}, {"width", 320}, {"height", 180}})["success"],
              true);
    ASSERT_TRUE(engine_->waitForEvent("input.stateChanged", 30s, [&](const Json& data) {
      return data.value("inputId", "") == id && data.value("state", "") == "live";
    }));
  }

  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(ProductionRequests, AFreshEngineReportsNoProductionAlsoInItsDiagnostics) {
  const Json fresh = state();
  EXPECT_TRUE(fresh["softwareRenderingOnly"].is_boolean());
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
  EXPECT_TRUE(fresh["outputs"]["preview"]["fps"].is_number_float());
  const Json diagnostics = engine().call("diagnostics.get");
  ASSERT_EQ(diagnostics["success"], true);
  EXPECT_EQ(diagnostics["result"]["production"], fresh);
}

TEST_F(ProductionRequests, ATestSignalInputIsReportedAndProductionFollowsItsFormatAndPortrait) {
  addLiveTestSignal("a");
  const Json first = state();
  ASSERT_EQ(first["inputs"].size(), 1u);
  const Json& entry = first["inputs"][0];
  using Check = bool (Json::*)() const noexcept;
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
  EXPECT_EQ(entry.size(), 26u) << entry.dump();
  for (const auto& [key, check] : types) {
    ASSERT_TRUE(entry.contains(key)) << key;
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
  EXPECT_EQ(entry["crop"]["delivers"], (Json{{"width", 320}, {"height", 180}}));
  EXPECT_EQ(entry["look"], InputLook{}.toJson());
  EXPECT_EQ(entry["pipeline"]["id"], "input:a");
  EXPECT_EQ(first["backend"], "cpu");
  EXPECT_EQ(first["outputs"]["program"], (Json{{"sink", "fakesink"}, {"surface", false}}));
  EXPECT_EQ(first["pipeline"]["id"], "production");
  const uint64_t frames = entry["frames"];
  EXPECT_TRUE(eventually([&] { return state()["inputs"][0]["frames"].get<uint64_t>() > frames; }, 10s))
      << "frames rise";

  // A new format rebuilds production.
  const size_t before = productionStates().size();
  const Json configured = engine().call("production.configure", {{"fps", 25}});
  ASSERT_EQ(configured["success"], true) << configured.dump();
  EXPECT_EQ(configured["result"], (Json{{"format", {{"width", 1920}, {"height", 1080}, {"fps", 25}}}}));
  ASSERT_TRUE(eventually([&] { return reported("stopped", before).has_value(); }, 10s));
  const size_t stopped = *reported("stopped", before);
  ASSERT_TRUE(eventually([&] { return reported("playing", stopped).has_value(); }, 10s))
      << testing::PrintToString(productionStates());
  ASSERT_TRUE(eventually([&] {
    const Json now = state();
    return now["retiringPipelines"] == 0 && now["backend"] == "cpu";
  }, 10s));
  const Json rebuilt = state();
  EXPECT_EQ(rebuilt["outputs"]["preview"]["fps"], 25.0);
  EXPECT_EQ(rebuilt["format"]["fps"], 25);
  EXPECT_TRUE(eventually([&] { return state()["inputs"][0]["inProduction"] == true; }, 10s));

  // The portrait Program on and off.
  const Json on = engine().call("production.setPortrait", {{"width", 720}, {"height", 1280}});
  ASSERT_EQ(on["success"], true) << on.dump();
  const Json portrait = {{"width", 720}, {"height", 1280}, {"fps", 25}};
  EXPECT_EQ(on["result"], (Json{{"portrait", portrait}}));
  EXPECT_EQ(state()["portrait"], portrait);
  ASSERT_TRUE(eventually([&] {
    return state()["outputs"]["portrait"] == Json{{"sink", "fakesink"}, {"surface", false}};
  }, 10s));
  const Json off = engine().call("production.setPortrait", {{"enabled", false}, {"width", 3}});
  EXPECT_EQ(off["result"], (Json{{"portrait", nullptr}}));
  EXPECT_TRUE(state()["portrait"].is_null());
  EXPECT_TRUE(eventually([&] {
    const Json now = state();
    return now["outputs"]["portrait"].is_null() && now["backend"] == "cpu";
  }, 10s));
}

TEST_F(ProductionRequests, RefusalsNameTheFaultAndChangeNothing) {
  addLiveTestSignal("a");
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
  const Json before = state();
  for (const Case& c : cases) {
    const std::string label = std::string(c.command) + " " + c.params.dump();
    const Json response = engine().call(c.command, c.params);
    EXPECT_EQ(response["success"], false) << label;
    EXPECT_EQ(response["error"]["code"], c.code) << label;
    EXPECT_EQ(response["error"]["message"], c.message) << label;
    EXPECT_EQ(response["error"]["recoverable"], c.recoverable) << label;
  }
  const Json after = state();
  EXPECT_EQ(after["format"], before["format"]);
  EXPECT_EQ(after["portrait"], before["portrait"]);
  EXPECT_EQ(after["inputs"][0]["look"], before["inputs"][0]["look"]);
}

TEST_F(ProductionRequests, AnInputsLookIsAnsweredAndThenReported) {
  addLiveTestSignal("a");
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
  EXPECT_EQ(look["rotation"], -90.0);
  EXPECT_EQ(look["crop"], (Json{{"left", 0.1}, {"right", 0.0}, {"top", 0.2}, {"bottom", 0.0}}));
  EXPECT_EQ(look["blend"], "screen");
  EXPECT_EQ(look["flipV"], true);
  EXPECT_FALSE(look.contains("flipH"));
  EXPECT_EQ(look["border"]["width"], 4);
  EXPECT_EQ(state()["inputs"][0]["look"], look);
}

}  // namespace
}  // namespace tolvan
