// What benchmarks of a file played through the engine binary share: an
// engine with a 1280x720 30 fps Program ("cpu", the file plugins' lean
// registry) showing one file input, "in", and whether that file kept
// playing over a measured span, so that a loop that stopped or ended is
// never taken for a cheap one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"
#include "FloorProcess.h"

namespace tolvan::bench {

inline test::EngineOptions programFileOptions(const std::string& binary = {}) {
  test::EngineOptions options;
  options.logLevel = "warning";
  options.leanRegistry = false;
  options.env = test::fileRegistryEnv();
  options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
  options.binary = binary;
  return options;
}

// Starts `engine` and shows the file `add` ("input.addFile" without the id)
// on Program; false when any step fails.
inline bool showFileOnProgram(test::EngineProcess& engine, Json add) {
  add["inputId"] = "in";
  return engine.start() && engine.hello()["success"] == true &&
         engine.call("production.configure", {{"width", 1280}, {"height", 720}, {"fps", 30}})
                 ["success"] == true &&
         engine.call("input.addFile", add)["success"] == true &&
         test::waitForInputState(engine, "in", "live", std::chrono::seconds(60)) &&
         engine.call("production.setProgram", {{"inputId", "in"}})["success"] == true;
}

// What the engine said of "in" from message `from` on: whether it stayed
// live and playing (no other state, no report of its end or of a pause),
// and the lowest and highest positions it reported (-1 without any).
struct KeptPlaying {
  bool playing = true;
  int64_t lowestMs = -1;
  int64_t highestMs = -1;
};

inline KeptPlaying keptPlaying(const test::EngineProcess& engine, size_t from) {
  KeptPlaying out;
  const std::vector<Json> messages = engine.messages();
  for (size_t i = from; i < messages.size(); ++i) {
    const Json& message = messages[i];
    if (message.value("type", "") != "event") continue;
    const Json& data = message["data"];
    if (!data.is_object() || data.value("inputId", "") != "in") continue;
    const std::string event = message.value("event", "");
    if (event == "input.stateChanged" && data.value("state", "") != "live") out.playing = false;
    if (event != "input.playback") continue;
    if (data.value("ended", false) || data.value("paused", false)) out.playing = false;
    if (const Json& position = data["positionMs"]; position.is_number_integer()) {
      const int64_t ms = position.get<int64_t>();
      out.lowestMs = out.lowestMs < 0 ? ms : std::min(out.lowestMs, ms);
      out.highestMs = std::max(out.highestMs, ms);
    }
  }
  return out;
}

// The engine `binary` (empty: this build's) showing the file `add` on
// Program: its CPU in cores over `measured` once the file was shown for
// `settle`, while a ping goes every `pingEvery`; the slowest ping; and what
// it said of the file meanwhile. Cores stay -1 when a step failed.
struct FileCpu {
  double cores = -1;
  double slowestPingMs = -1;
  KeptPlaying kept;
};

inline FileCpu measureFileCpu(const std::string& binary, const Json& add,
                              std::chrono::milliseconds settle, std::chrono::milliseconds measured,
                              std::chrono::milliseconds pingEvery) {
  using Clock = std::chrono::steady_clock;
  FileCpu out;
  test::EngineProcess engine(programFileOptions(binary));
  if (!showFileOnProgram(engine, add)) return out;
  std::this_thread::sleep_for(settle);
  const size_t mark = engine.messageCount();
  const auto from = Clock::now();
  const double before = processCpuSeconds(engine.pid());
  double slowest = 0;
  while (Clock::now() - from < measured) {
    const auto sent = Clock::now();
    if (engine.call("engine.ping", Json::object(), std::chrono::seconds(5))["success"] != true) {
      return out;
    }
    slowest = std::max(slowest,
                       std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_until(sent + pingEvery);
  }
  const double cores = (processCpuSeconds(engine.pid()) - before) /
                       std::chrono::duration<double>(Clock::now() - from).count();
  out.kept = keptPlaying(engine, mark);
  engine.call("engine.shutdown");
  engine.waitForExit();
  out.cores = cores;
  out.slowestPingMs = slowest;
  return out;
}

}  // namespace tolvan::bench
