// The engine binary on the lean registry and the plugins that open files,
// with "cpu" composition, for the tests of media-file inputs: requests that
// must succeed, an input's states, its "input.playback" reports and its
// entry of the production state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"
#include "support/TestMedia.h"

namespace tolvan::test {

class FileEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions options;
    options.env = registry();
    options.leanRegistry = false;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine = startedEngine(std::move(options));
    ASSERT_NE(engine, nullptr);
    ok("production.configure", {{"width", 640}, {"height", 360}, {"fps", 30}});
  }

  // The registry profile the engine runs on.
  virtual std::map<std::string, std::optional<std::string>> registry() const {
    return fileRegistryEnv();
  }

  Json ok(const std::string& command, const Json& params = Json::object()) {
    return okResult(*engine, command, params);
  }
  // "input.addFile" of `path` as `id` with `extra` settings.
  Json addFile(const std::string& id, const std::string& path, Json extra = Json::object()) {
    extra["inputId"] = id;
    extra["path"] = path;
    return ok("input.addFile", extra);
  }
  // The data of the input's "input.stateChanged" reaching `state`, from
  // message `from` on.
  std::optional<Json> reaches(const std::string& id, const std::string& state,
                              std::chrono::milliseconds bound = std::chrono::seconds(30),
                              size_t from = 0) {
    return dataOf(engine->waitForEvent(
        "input.stateChanged", bound,
        [&](const Json& data) { return data["inputId"] == id && data["state"] == state; }, from));
  }
  // The input's state events, in order.
  std::vector<Json> states(const std::string& id) const {
    std::vector<Json> found;
    for (const Json& data : engine->events("input.stateChanged")) {
      if (data["inputId"] == id) found.push_back(data);
    }
    return found;
  }
  // The input's "input.playback" reports, in order.
  std::vector<Json> reports(const std::string& id) const {
    std::vector<Json> found;
    for (const Json& data : engine->events("input.playback")) {
      if (data["inputId"] == id) found.push_back(data);
    }
    return found;
  }
  // A report of the input for which `match` holds, from message `from` on.
  std::optional<Json> report(const std::string& id, const std::function<bool(const Json&)>& match,
                             std::chrono::milliseconds bound = std::chrono::seconds(15),
                             size_t from = 0) {
    return dataOf(engine->waitForEvent(
        "input.playback", bound,
        [&](const Json& data) { return data["inputId"] == id && match(data); }, from));
  }
  // The input's entry of "production.getState".
  Json entry(const std::string& id) { return inputEntry(*engine, id); }

  std::unique_ptr<EngineProcess> engine;

 private:
  static std::optional<Json> dataOf(const std::optional<Json>& message) {
    return message ? std::optional<Json>((*message)["data"]) : std::nullopt;
  }
};

}  // namespace tolvan::test
