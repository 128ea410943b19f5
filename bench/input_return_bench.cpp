// What an input removed and added again leaves behind, through the engine
// binary (the file plugins' lean registry, "cpu", a 320x240 Program): input
// "f", a looping toned counted clip, is named by everything that follows an
// input by id (an audio source of its sound, a scene's layer, a mirror,
// frame surfaces of its frames and of its source frames, Program and
// Preview), beside a test signal "g" that keeps production up, and is
// removed and added again 200 times, each round waiting for f, the mirror
// and the sound source to be live again. After every round from the 20th
// on, once nothing retired is still stopping, the engine's open
// descriptors, its threads (a mixer branch left behind keeps the streaming
// threads of its appsrc and queues, an input pipeline its own) and its
// resident memory are read. The floor is the least reading of rounds 20 to
// 59 (pools, caches and registries warmed in the same run), the figure the
// least of the last 40 rounds: single readings swing with what is in flight
// (two descriptors, a thread or two, tens of MB of frames and sound), while
// anything left behind each round raises every reading. Goal: descriptors
// and threads 1.0, memory within 1.1.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "ProgramFile.h"
#include "support/TestListener.h"
#include "support/TestMedia.h"

namespace {

using tolvan::Json;
namespace test = tolvan::test;

constexpr int kRounds = 200;
constexpr int kWarmRounds = 20;
constexpr double kGoalMemory = 1.1;

constexpr size_t kSpan = 40;  // rounds whose least reading is taken

struct Figures {
  double descriptors = 0;
  double threads = 0;
  double residentMb = 0;
};

size_t entries(const std::string& folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

Figures figuresOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Figures figures;
  figures.descriptors = static_cast<double>(entries(proc + "/fd"));
  figures.threads = static_cast<double>(entries(proc + "/task"));
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) figures.residentMb = std::stod(line.substr(6)) / 1024.0;
  }
  return figures;
}

// The least of each figure over `readings`.
Figures least(const std::vector<Figures>& readings) {
  Figures out = readings.front();
  for (const Figures& reading : readings) {
    out.descriptors = std::min(out.descriptors, reading.descriptors);
    out.threads = std::min(out.threads, reading.threads);
    out.residentMb = std::min(out.residentMb, reading.residentMb);
  }
  return out;
}

// Once nothing retired is still stopping, so that both readings are taken
// with only what runs.
Figures settledFigures(test::EngineProcess& engine) {
  test::eventually([&] {
    const Json production = engine.call("production.getState")["result"];
    const Json audio = engine.call("audio.getState")["result"];
    return production["retiringPipelines"] == 0 && audio["retiringPipelines"] == 0;
  });
  return figuresOf(engine.pid());
}

bool ok(test::EngineProcess& engine, const std::string& command, const Json& params) {
  const Json answer = engine.call(command, params);
  if (answer["success"] == true) return true;
  std::fprintf(stderr, "%s: %s\n", command.c_str(), answer.dump().c_str());
  return false;
}

// Whether f, the mirror and f's sound are live again after message `from`.
bool backAgain(test::EngineProcess& engine, size_t from) {
  const auto input = [&](const char* id) {
    return engine
        .waitForEvent(
            "input.stateChanged", std::chrono::seconds(30),
            [id](const Json& d) { return d["inputId"] == id && d["state"] == "live"; }, from)
        .has_value();
  };
  const bool sound =
      engine
          .waitForEvent(
              "audio.sourceStateChanged", std::chrono::seconds(30),
              [](const Json& d) { return d["sourceId"] == "s" && d["state"] == "live"; }, from)
          .has_value();
  return input("f") && input("m") && sound;
}

void RemovedAndAddedAgain(benchmark::State& state) {
  for (auto _ : state) {
    test::EngineProcess engine(tolvan::bench::programFileOptions());
    test::TestListener frames, sourceFrames;
    const std::string clip = test::tonedCountedClip("mp4");
    const Json addF = {{"inputId", "f"}, {"path", clip}, {"paused", false}, {"loop", true}};
    const auto surface = [](const char* id, const char* source, const test::TestListener& to) {
      return Json{{"surfaceId", id}, {"source", source}, {"sourceId", "f"}, {"port", to.port()},
                  {"token", "tok"}, {"width", 320}, {"height", 240}, {"fps", 5}};
    };
    const Json size = {{"width", 320}, {"height", 240}};
    Json g = size;
    g["inputId"] = "g";
    bool ready = engine.start() && engine.hello()["success"] == true &&
                 ok(engine, "production.configure", size) &&
                 ok(engine, "input.addTestSignal", g) && ok(engine, "input.addFile", addF) &&
                 test::waitForInputState(engine, "f", "live", std::chrono::seconds(60)) &&
                 ok(engine, "audio.addSource", {{"sourceId", "s"}, {"input", "f"}}) &&
                 ok(engine, "input.addMirror", {{"inputId", "m"}, {"sourceInputId", "f"}}) &&
                 ok(engine, "scene.set",
                    {{"sceneId", "sc"}, {"width", 320}, {"height", 240},
                     {"layers", {{{"source", "input"}, {"inputId", "f"}}}}}) &&
                 ok(engine, "surface.frames", surface("frames", "input", frames)) &&
                 ok(engine, "surface.frames", surface("source", "input-source", sourceFrames)) &&
                 ok(engine, "production.setProgram", {{"inputId", "f"}}) &&
                 ok(engine, "production.setPreview", {{"inputId", "f"}});
    std::vector<Figures> readings;  // after each round from the warm ones on
    int rounds = 0;
    for (; ready && rounds < kRounds; ++rounds) {
      if (rounds >= kWarmRounds) readings.push_back(settledFigures(engine));
      const size_t mark = engine.messageCount();
      ready = ok(engine, "input.remove", {{"inputId", "f"}}) && ok(engine, "input.addFile", addF) &&
              backAgain(engine, mark);
      // As the app would: Program and Preview take the new f again.
      ready = ready && ok(engine, "production.setProgram", {{"inputId", "f"}}) &&
              ok(engine, "production.setPreview", {{"inputId", "f"}});
    }
    if (ready) readings.push_back(settledFigures(engine));
    engine.call("engine.shutdown");
    engine.waitForExit();
    if (!ready) {
      state.SkipWithError(("round " + std::to_string(rounds) + " did not come back").c_str());
      return;
    }
    const Figures floor = least({readings.begin(), readings.begin() + kSpan});
    const Figures last = least({readings.end() - kSpan, readings.end()});
    state.counters["fds_floor"] = floor.descriptors;
    state.counters["fds_ratio"] = last.descriptors / floor.descriptors;
    state.counters["threads_floor"] = floor.threads;
    state.counters["threads_ratio"] = last.threads / floor.threads;
    state.counters["rss_floor_mb"] = floor.residentMb;
    state.counters["rss_ratio"] = last.residentMb / floor.residentMb;
    std::printf(
        "the last %zu of %d rounds against rounds %d to %zu (the least of each): descriptors %.0f/%.0f, "
        "threads %.0f/%.0f, resident %.1f/%.1f MB (goal: the first two 1.0, memory within "
        "%.1fx)\n",
        kSpan, kRounds, kWarmRounds, kWarmRounds + kSpan - 1, last.descriptors, floor.descriptors,
        last.threads, floor.threads, last.residentMb, floor.residentMb, kGoalMemory);
  }
}

BENCHMARK(RemovedAndAddedAgain)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(argc, argv, {.gst = tolvan::bench::GstStart::kNone});
}
