// What the recording and stream tests share: an engine on a registry profile
// that holds just the encoders, parsers and muxers a recording needs,
// composing a small Program on the CPU, and readers of what it reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/OutputEngine.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"
#include "support/TempDir.h"

namespace tolvan::test {

using namespace std::chrono_literals;

// The encoder probes of this profile's one video encoder; a loaded test run
// gets far more room than they take alone.
inline constexpr auto kProbes = 120s;

// The lean plugins, x264enc, avenc_aac and the muxers, parsers and file
// splitter of the recorder.
inline std::vector<std::string> recordingPlugins(const std::vector<std::string>& without = {}) {
  std::vector<std::string> plugins = leanPlus(
      {"x264", "libav", "isomp4", "multifile", "audioparsers", "flv", "matroska", "wavparse"});
  for (const std::string& name : without) std::erase(plugins, name);
  return plugins;
}

class RecordingEngine {
 public:
  struct Options {
    std::string profile = "recording";
    std::vector<std::string> plugins = recordingPlugins();
    bool fullRegistry = false;
    // Program's size; a small one keeps the encoders light.
    int width = 320;
    int height = 180;
    EngineOptions::Ipc ipc = EngineOptions::Ipc::Stdio;
    // The composition backend Program runs on.
    std::string composition = "cpu";
    // More of the engine's environment.
    std::map<std::string, std::string> env = {};
    bool smallOutputBuffer = false;  // see EngineOptions
  };

  RecordingEngine() : RecordingEngine(Options{}) {}
  explicit RecordingEngine(const Options& options) {
    EngineOptions engineOptions;
    engineOptions.ipc = options.ipc;
    engineOptions.smallOutputBuffer = options.smallOutputBuffer;
    if (!options.fullRegistry)
      engineOptions.env = registryProfileEnv(options.profile, options.plugins);
    engineOptions.leanRegistry = false;
    engineOptions.env["TOLVAN_ENGINE_COMPOSITION"] = options.composition;
    for (const auto& [name, value] : options.env) engineOptions.env[name] = value;
    engine = std::make_unique<EngineProcess>(std::move(engineOptions));
    EXPECT_TRUE(engine->start());
    EXPECT_EQ(engine->hello()["success"], true);
    const Json configured = engine->call("production.configure",
                                         {{"width", options.width}, {"height", options.height}});
    EXPECT_EQ(configured["success"], true) << configured.dump();
  }

  // Waits for the encoder probes to end.
  bool ready() { return engine->waitForEvent("capabilities.ready", kProbes).has_value(); }

  // The answer to "recording.start" (or "stream.start" with a "streamId");
  // a start may wait 3 s for Program.
  Json start(const std::string& id, Json params) {
    params["recordingId"] = id;
    return engine->call("recording.start", std::move(params), 30s);
  }
  Json startStream(const std::string& id, Json params) {
    params["streamId"] = id;
    return engine->call("stream.start", std::move(params), 30s);
  }
  Json control(const std::string& command, const std::string& id) {
    return engine->call(command,
                        {{command.rfind("stream.", 0) == 0 ? "streamId" : "recordingId", id}});
  }

  // The first state event of that recording or stream in `state`.
  std::optional<Json> waitForState(const std::string& id, const std::string& state,
                                   std::chrono::milliseconds bound = 30s) {
    std::optional<Json> found;
    eventually(
        [&] {
          for (const char* event : {"recording.stateChanged", "stream.stateChanged"}) {
            for (const Json& data : engine->events(event)) {
              if (matches(data, id) && data["state"] == state) {
                found = data;
                return true;
              }
            }
          }
          return false;
        },
        bound);
    return found;
  }

  // The states that recording or stream went through, in order.
  std::vector<std::string> states(const std::string& id) const {
    std::vector<std::string> out;
    for (const char* event : {"recording.stateChanged", "stream.stateChanged"}) {
      for (const Json& data : engine->events(event)) {
        if (matches(data, id)) out.push_back(data["state"]);
      }
    }
    return out;
  }

  // For a failure's message: the state events of that recording or stream,
  // then the engine's warnings and errors.
  std::string history(const std::string& id) const {
    std::string out;
    for (const char* event : {"recording.stateChanged", "stream.stateChanged"}) {
      for (const Json& data : engine->events(event)) {
        if (matches(data, id)) out += data.dump() + "\n";
      }
    }
    for (const Json& line : engine->logLines()) {
      const std::string level = line.value("level", "");
      if (level == "WARNING" || level == "ERROR") out += line.dump() + "\n";
    }
    return out;
  }

  // Every statistics record of that id, in order; `alone` keeps only events
  // that carried nothing else.
  std::vector<Json> stats(const std::string& id, bool alone = false) const {
    std::vector<Json> out;
    for (const char* event : {"recording.stats", "stream.stats"}) {
      for (const Json& data : engine->events(event)) {
        const Json& members = data.contains("streams") ? data["streams"] : data["recordings"];
        if (members.contains(id) && (!alone || members.size() == 1)) out.push_back(members[id]);
      }
    }
    return out;
  }

  std::optional<int> shutdown() {
    engine->call("engine.shutdown");
    return engine->waitForExit(30s);
  }

  std::unique_ptr<EngineProcess> engine;

 private:
  static bool matches(const Json& data, const std::string& id) {
    return data.value("recordingId", data.value("streamId", "")) == id;
  }
};

// The error of a refused answer as {"code", "message", "recoverable"}; the
// answer itself when it succeeded.
inline Json startRefusal(const Json& answer) {
  if (answer.value("success", true)) return answer;
  return {{"code", answer["error"]["code"]},
          {"message", answer["error"]["message"]},
          {"recoverable", answer["error"]["recoverable"]}};
}

}  // namespace tolvan::test
