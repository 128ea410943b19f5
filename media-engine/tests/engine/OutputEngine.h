// What the output request tests share: an engine on a registry profile,
// composing on the CPU, and readers of its outputs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"

namespace tolvan::test {

using namespace std::chrono_literals;

// The lean plugins and the given ones.
inline std::vector<std::string> leanPlus(std::initializer_list<const char*> more) {
  std::vector<std::string> plugins = leanPlugins();
  plugins.insert(plugins.end(), more.begin(), more.end());
  return plugins;
}

class OutputEngine {
 public:
  // `plugins` names a registry profile (empty: the lean one); `fakeSdi`
  // switches the test SDI output on.
  explicit OutputEngine(const std::string& profile = {}, std::vector<std::string> plugins = {},
                        bool fakeSdi = false) {
    EngineOptions options;
    if (!profile.empty()) {
      options.env = registryProfileEnv(profile, plugins);
      options.leanRegistry = false;
    }
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    options.env["TOLVAN_ENGINE_FAKE_SDI"] =
        fakeSdi ? std::optional<std::string>("1") : std::nullopt;
    engine = std::make_unique<EngineProcess>(std::move(options));
    EXPECT_TRUE(engine->start());
    EXPECT_EQ(engine->hello()["success"], true);
  }

  // The answer to "output.start"; a start may wait 3 s for Program.
  Json start(const Json& params) { return engine->call("output.start", params, 30s); }
  Json stop(const std::string& id) { return engine->call("output.stop", {{"outputId", id}}); }
  Json outputs() { return engine->call("output.getState")["result"]["outputs"]; }
  // The description of the output of that id; null without one.
  Json output(const std::string& id) {
    for (const Json& entry : outputs()) {
      if (entry["outputId"] == id) return entry;
    }
    return nullptr;
  }
  // Waits until the output's description satisfies `condition`.
  bool waitFor(const std::string& id, const std::function<bool(const Json&)>& condition,
               std::chrono::milliseconds bound = kWait) {
    return eventually(
        [&] {
          const Json entry = output(id);
          return !entry.is_null() && condition(entry);
        },
        bound);
  }
  // The output.stateChanged states of one output, in order.
  std::vector<std::string> states(const std::string& id) const {
    std::vector<std::string> out;
    for (const Json& data : engine->events("output.stateChanged")) {
      if (data["outputId"] == id) out.push_back(data["state"]);
    }
    return out;
  }
  // The pipeline.stateChanged data of one pipeline, in order.
  std::vector<Json> pipelineStates(const std::string& pipelineId) const {
    std::vector<Json> out;
    for (const Json& data : engine->events("pipeline.stateChanged")) {
      if (data["pipelineId"] == pipelineId) out.push_back(data);
    }
    return out;
  }
  bool pipelineReached(const std::string& pipelineId, const std::string& state) const {
    for (const Json& data : pipelineStates(pipelineId)) {
      if (data["state"] == state) return true;
    }
    return false;
  }
  // Shuts the engine down; its exit status.
  std::optional<int> shutdown() {
    engine->call("engine.shutdown");
    return engine->waitForExit();
  }

  std::unique_ptr<EngineProcess> engine;
};

// The error of a refused answer as {"code", "message"}; the answer itself
// when it succeeded.
inline Json refusal(const Json& answer) {
  if (answer.value("success", true)) return answer;
  return {{"code", answer["error"]["code"]}, {"message", answer["error"]["message"]}};
}

}  // namespace tolvan::test
