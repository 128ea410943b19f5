// The engine binary with "cpu" composition, for the tests of screen, NDI and
// mirror inputs: started with the environment a test gives, requests that
// must succeed, an input's states and its entry of the production state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan::test {

class SourceEngine : public ::testing::Test {
 protected:
  void start(EngineOptions options = {}) {
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine = startedEngine(std::move(options));
    ASSERT_NE(engine, nullptr);
  }
  Json ok(const std::string& command, const Json& params) {
    return okResult(*engine, command, params);
  }
  // The data of the input's "input.stateChanged" reaching `state`, from
  // message `from` on.
  std::optional<Json> reaches(const std::string& id, const std::string& state,
                              std::chrono::milliseconds bound = std::chrono::seconds(30),
                              size_t from = 0) {
    const auto event = engine->waitForEvent(
        "input.stateChanged", bound,
        [&](const Json& data) { return data["inputId"] == id && data["state"] == state; }, from);
    return event ? std::optional<Json>((*event)["data"]) : std::nullopt;
  }
  // The input's entry of "production.getState"; null when it has none.
  Json entry(const std::string& id) {
    const Json state = engine->call("production.getState")["result"];
    for (const Json& input : state["inputs"]) {
      if (input["id"] == id) return input;
    }
    return {};
  }

  std::unique_ptr<EngineProcess> engine;
};

}  // namespace tolvan::test
