/*
 * Wraps the engine harness for tests that expect a set outcome: the engine is started and greeted,
 * then requests go through EngineProcess::call and their success flag is checked as a non-fatal
 * gtest failure. The helpers still return after a failure, so callers get a null pointer or null
 * Json to handle.
 */
#include "support/EngineCalls.h"

#include <gtest/gtest.h>

namespace tolvan::test {

std::unique_ptr<EngineProcess> startedEngine(EngineOptions options) {
  auto engine = std::make_unique<EngineProcess>(std::move(options));
  if (!engine->start()) {
    // Recorded before the engine is destroyed on return, so its destructor sees a failed test and
    // prints the engine's last output.
    ADD_FAILURE() << "the engine did not start";
    return nullptr;
  }
  const Json hello = engine->hello();
  if (hello.value("success", Json()) != true) {
    ADD_FAILURE() << "engine.hello: " << hello.dump();
    return nullptr;
  }
  return engine;
}

Json okResult(EngineProcess& engine, const std::string& command, Json params) {
  // Dumped first because the call below moves params away.
  const std::string sent = params.dump();
  const Json response = engine.call(command, std::move(params));
  // value(), not []: a const object's [] on a missing key (a call that timed
  // out has neither) is undefined, and has crashed the test printing it.
  EXPECT_EQ(response.value("success", Json()), true)
      << command << " " << sent << ": " << response.dump();
  return response.value("result", Json());
}

Json errorOf(EngineProcess& engine, const std::string& command, Json params) {
  const std::string sent = params.dump();
  const Json response = engine.call(command, std::move(params));
  EXPECT_EQ(response.value("success", Json()), false)
      << command << " " << sent << ": " << response.dump();
  return response.value("error", Json());
}

Json inputEntry(EngineProcess& engine, const std::string& inputId) {
  const Json report = okResult(engine, "production.getState");
  for (const Json& input : report["inputs"]) {
    if (input["id"] == inputId) return input;
  }
  return Json();
}

// The search starts at the first message received, so a matching change that came before this call
// counts too.
bool waitForInputState(EngineProcess& engine, const std::string& inputId,
                       const std::string& state, std::chrono::milliseconds bound) {
  return engine
      .waitForEvent("input.stateChanged", bound,
                    [&](const Json& data) {
                      return data.value("inputId", "") == inputId && data.value("state", "") == state;
                    })
      .has_value();
}

}  // namespace tolvan::test
