// What the network camera tests through the binary share: an engine in the
// network profile composing on the CPU, free ports to listen on, and
// readers of the inputs' events and statistics records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/EngineProcess.h"
#include "support/FreeUdpPorts.h"
#include "support/LeanRegistry.h"

namespace tolvan::test {

using namespace std::chrono_literals;

class NetworkEngine {
 public:
  // The network profile: the lean one with an H.264 decoder.
  static EngineOptions networkProfile() {
    EngineOptions options;
    options.leanRegistry = false;
    options.env = networkRegistryEnv();
    return options;
  }

  explicit NetworkEngine(EngineOptions options = networkProfile()) {
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine = std::make_unique<EngineProcess>(std::move(options));
    EXPECT_TRUE(engine->start());
    EXPECT_EQ(engine->hello()["success"], true);
  }

  static uint16_t freePort() {
    const std::vector<uint16_t> ports = freeUdpPorts(1);
    EXPECT_EQ(ports.size(), 1u);
    return ports.empty() ? 0 : ports[0];
  }

  // "input.addNetwork" of `id` on `port` with `extra` parameters; the answer.
  Json add(const std::string& id, uint16_t port, Json extra = Json::object()) {
    extra["inputId"] = id;
    extra["port"] = port;
    return engine->call("input.addNetwork", std::move(extra));
  }

  // The data of the first event of that name for `id` from message `from`
  // on that `match` accepts; null when none came within `bound`.
  Json waitFor(const std::string& event, const std::string& id,
               const std::function<bool(const Json&)>& match = {},
               std::chrono::milliseconds bound = 30s, size_t from = 0) {
    const auto found = engine->waitForEvent(
        event, bound,
        [&](const Json& data) {
          return (data.value("inputId", "") == id ||
                  data.value("pipelineId", "") == "input:" + id) &&
                 (!match || match(data));
        },
        from);
    return found ? (*found)["data"] : Json();
  }
  Json waitForState(const std::string& id, const std::string& state,
                    std::chrono::milliseconds bound = 30s, size_t from = 0) {
    return waitFor(
        "input.stateChanged", id, [&](const Json& data) { return data["state"] == state; }, bound,
        from);
  }
  // The next statistics record of `id`'s pipeline that `match` accepts.
  Json waitForStats(const std::string& id, const std::function<bool(const Json&)>& match,
                    std::chrono::milliseconds bound = 30s) {
    return waitFor("pipeline.stats", id, match, bound, engine->messageCount());
  }
  // The input's entry of the production state report; null when none.
  Json inputReport(const std::string& id) {
    const Json report = engine->call("production.getState")["result"];
    for (const Json& input : report["inputs"]) {
      if (input["id"] == id) return input;
    }
    return Json();
  }
  bool everFailed(const std::string& id) const {
    for (const Json& data : engine->events("input.stateChanged")) {
      if (data.value("inputId", "") == id && data["state"] == "error") return true;
    }
    return false;
  }

  std::unique_ptr<EngineProcess> engine;
};

// A timing series that holds samples.
inline bool measured(const Json& series) {
  return series.is_object() && series.value("n", 0) > 0;
}

}  // namespace tolvan::test
