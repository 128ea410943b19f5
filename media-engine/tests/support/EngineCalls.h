// Requests to the engine under test that expect an outcome, and the input
// reports they read, for tests through the binary.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/Json.h"
#include "support/EngineProcess.h"

namespace tolvan::test {

// The engine started with `options` and greeted; null (with a test
// failure) when either fails.
std::unique_ptr<EngineProcess> startedEngine(EngineOptions options);
// The "result" of a request expected to succeed (a test failure otherwise).
Json okResult(EngineProcess& engine, const std::string& command, Json params = Json::object());
// The "error" of a request expected to fail.
Json errorOf(EngineProcess& engine, const std::string& command, Json params);
// The input's entry of "production.getState"; null when there is none.
Json inputEntry(EngineProcess& engine, const std::string& inputId);
// Whether an "input.stateChanged" to `state` came for the input within the
// bound.
bool waitForInputState(EngineProcess& engine, const std::string& inputId,
                       const std::string& state, std::chrono::milliseconds bound = kWait);

}  // namespace tolvan::test
