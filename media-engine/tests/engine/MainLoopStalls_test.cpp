// Work that takes long never holds the main loop, through the real binary
// with its stall probe on: an SDI listing from a driver slow to answer (a
// test device provider), in devices.listSdiOutputs and in an SDI output's
// start, and the first read of a 129-point LUT (25 MB) from a disk slow to
// deliver it (a named pipe the test fills over four seconds). Each would
// hold the main loop for seconds; the bound of half that leaves room for a
// loaded machine's own hiccups, and the figure is printed. The probe itself
// must report a hold of known length as a stall of about that length.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/BuildPaths.h"
#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/StallReports.h"
#include "support/TempDir.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::longestStall;
using namespace std::chrono_literals;

constexpr int kSlowMs = 4000;
// A ping answered within half the listing's or the file's time was not
// held up by either; the rest is room for a loaded machine (two of these
// tests beside other engines once kept a ping waiting just over 1 s).
constexpr auto kAnswered = std::chrono::milliseconds(kSlowMs / 2);

// Makes `path` a named pipe and feeds it a LUT of `size` points per axis in
// twenty parts over kSlowMs, once the engine opens it.
std::thread slowLut(const std::string& path, int size) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return std::thread([path, size] {
    const size_t floats = static_cast<size_t>(size) * size * size * 3;
    std::vector<float> data(floats);
    for (size_t i = 0; i < floats; ++i) data[i] = static_cast<float>(i % 1000) / 1000.0f;
    std::FILE* file = std::fopen(path.c_str(), "wb");  // waits for the reader
    if (!file) return;
    const size_t part = floats / 20 + 1;
    for (size_t done = 0; done < floats; done += part) {
      std::fwrite(data.data() + done, sizeof(float), std::min(part, floats - done), file);
      std::fflush(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs / 20));
    }
    std::fclose(file);
  });
}

class MainLoopStalls : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions options;
    const std::string plugin = std::string(test::testBinaryDir()) + "/slowsdi/plugin";
    options.env["GST_PLUGIN_PATH_1_0"] = plugin;
    options.env["GST_PLUGIN_PATH"] = plugin;
    options.env["GST_REGISTRY_1_0"] = dir_.file("registry.bin");
    options.env["TOLVAN_TEST_SDI_LIST_MS"] = std::to_string(kSlowMs);
    options.env["TOLVAN_ENGINE_FAKE_SDI"] = "1";
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    options.env["TOLVAN_ENGINE_TEST_STALL_PROBE_MS"] = "5";
    engine_ = test::startedEngine(std::move(options));
    ASSERT_NE(engine_, nullptr);
    test::okResult(*engine_, "input.addTestSignal", {{"inputId", "sig"}});
    test::okResult(*engine_, "production.setProgram", {{"inputId", "sig"}});
    ASSERT_TRUE(test::waitForInputState(*engine_, "sig", "live", 20s));
    // Production's own first build and state changes run on the main loop
    // and are not what these tests measure: start once it plays.
    ASSERT_TRUE(engine_->waitForEvent("pipeline.stateChanged", 20s, [](const Json& data) {
      return data.value("pipelineId", "") == "production" && data.value("state", "") == "playing";
    }));
  }

  test::TempDir dir_;
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(MainLoopStalls, ASlowSdiListingAndALargeLutLoadNeverHoldTheMainLoop) {
  const std::string lutPath = dir_.file("large.lut");
  std::thread feeder = slowLut(lutPath, 129);
  const size_t from = engine_->logLines().size();

  const std::string listing = engine_->request("devices.listSdiOutputs");
  const std::string look = engine_->request(
      "input.setProcessing", {{"inputId", "sig"}, {"lut", {{"path", lutPath}, {"size", 129}}}});
  // Answered while both run.
  EXPECT_EQ(engine_->call("engine.ping", Json::object(), kAnswered)["success"], true);

  const auto looked = engine_->waitForResponse(look, 30s);
  feeder.join();
  ASSERT_TRUE(looked);
  EXPECT_EQ((*looked)["result"], (Json{{"inputId", "sig"}, {"active", true}}));
  const auto listed = engine_->waitForResponse(listing, 30s);
  ASSERT_TRUE(listed);
  const Json& outputs = (*listed)["result"]["outputs"];
  ASSERT_EQ(outputs.size(), 2u) << listed->dump();
  EXPECT_EQ(outputs[0], (Json{{"id", "decklink:7"},
                              {"name", "Slow test output"},
                              {"model", "Slow test card"},
                              {"serialNumber", ""},
                              {"fake", false}}));
  EXPECT_EQ(outputs[1]["id"], "fake:0");

  const int64_t stall = longestStall(*engine_, from);
  std::printf("longest main-loop stall while listing and loading: %lld ms\n",
              static_cast<long long>(stall));
  EXPECT_LT(stall, kSlowMs / 2) << "the main loop waited for the listing or the file";
}

TEST_F(MainLoopStalls, AnSdiOutputsStartListsTheCardsOffTheMainLoop) {
  const std::string start = engine_->request(
      "output.start",
      {{"outputId", "sdi"},
       {"source", "program"},
       {"kind", "sdi"},
       {"deviceId", "fake:0"},
       {"withAudio", false}});  // without sound, which would build the mix on the main loop
  // Requests are answered all through the listing. (The output's pipeline
  // is built on the main loop once the card is found; that is not measured.)
  const auto listed = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSlowMs);
  while (std::chrono::steady_clock::now() < listed - 300ms) {
    ASSERT_EQ(engine_->call("engine.ping", Json::object(), kAnswered)["success"], true)
        << "not answered while the cards were listed";
    std::this_thread::sleep_for(100ms);
  }
  const auto started = engine_->waitForResponse(start, 30s);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["success"], true) << started->dump();
}

// The probe itself, shown a stall of known length: with the engine's test
// switch, a ping holds the main loop for kHoldMs before it answers. The
// probe's next tick comes at least the hold less one interval late, so it
// must report at least that; the upper bound leaves a loaded machine room.
TEST(MainLoopStallProbe, ReportsAMainLoopHeldForASecondAsAStallOfASecond) {
  constexpr int kProbeMs = 5;
  constexpr int kHoldMs = 1000;
  EngineOptions options;
  options.env["TOLVAN_ENGINE_TEST_STALL_PROBE_MS"] = std::to_string(kProbeMs);
  options.env["TOLVAN_ENGINE_TEST_PING_HOLD_MS"] = std::to_string(kHoldMs);
  auto engine = test::startedEngine(std::move(options));
  ASSERT_NE(engine, nullptr);
  const size_t from = engine->logLines().size();

  const auto sent = std::chrono::steady_clock::now();
  const Json answer = engine->call("engine.ping", Json::object(), 20s);
  const auto held = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(answer["success"], true) << answer.dump();
  ASSERT_GE(held, std::chrono::milliseconds(kHoldMs)) << "the ping was not held";

  const int64_t least = kHoldMs - kProbeMs - 1;  // the interval, and whole milliseconds
  test::eventually([&] { return longestStall(*engine, from) >= least; }, 20s);
  const int64_t stall = longestStall(*engine, from);
  std::printf("main loop held %d ms; the probe reported %lld ms\n", kHoldMs,
              static_cast<long long>(stall));
  EXPECT_GE(stall, least) << "the probe missed or shortened the stall";
  EXPECT_LE(stall, kHoldMs + 1000) << "the probe lengthened the stall";
}

}  // namespace
}  // namespace tolvan
