// NDI inputs through the real engine binary ("cpu" composition), with the
// test NDI plug-in and runtime (tests/ndi): refused while either is
// missing; a source that sends is live with its signal and its tone reaches
// the mix; one that never sends stays opening without failing; one that ends
// is retried; a replacing request re-targets a receiver but never another
// kind of input. Each case runs an engine of its own, in parallel.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "engine/SourceEngine.h"
#include "support/LeanRegistry.h"
#include "support/TestNdi.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using namespace std::chrono_literals;

constexpr const char* kSources = "Studio=tone;Quiet=silent;Brief=end-after=30";

class NdiInputs : public test::SourceEngine {
 protected:
  void startEngine(bool plugin, bool runtime) {
    EngineOptions options;
    options.env = test::leanRegistryEnv();
    options.leanRegistry = false;
    if (plugin) test::addTestNdi(options.env, runtime, kSources);
    options.env["DISPLAY"] = std::nullopt;
    start(std::move(options));
  }
};

TEST_F(NdiInputs, RefusedWithoutThePlugInOrTheRuntime) {
  struct Case {
    bool plugin;
    const char* reason;
  };
  const Case cases[] = {
      {false, "GStreamer's NDI plugin isn't installed for the media engine"},
      {true, "the NDI runtime isn't installed (install NDI Tools or the NDI 6 Runtime)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    startEngine(c.plugin, false);
    const Json response = engine->call("input.addNdi", {{"inputId", "n"}, {"name", "Studio"}});
    EXPECT_EQ(response["error"]["code"], "UNSUPPORTED") << response.dump();
    EXPECT_EQ(response["error"]["message"],
              std::string("NDI input isn't available in the media engine: ") + c.reason);
    EXPECT_TRUE(entry("n").is_null());
  }
}

TEST_F(NdiInputs, ASendingSourceIsLiveWithItsSignalAndItsToneReachesTheMix) {
  startEngine(true, true);
  EXPECT_EQ(ok("input.addNdi", {{"inputId", "n"}, {"name", "Studio"}}), (Json{{"inputId", "n"}}));
  ok("input.addNdi", {{"inputId", "a"}, {"name", "Studio"}, {"address", "10.0.0.7:5961"}});
  const auto signal = engine->waitForEvent("input.signal", 30s, [](const Json& data) {
    return data.value("inputId", "") == "n";
  });
  ASSERT_TRUE(signal);
  EXPECT_EQ((*signal)["data"]["present"], true);
  ASSERT_TRUE(reaches("n", "live", 30s));
  const Json report = entry("n");
  EXPECT_EQ(report["decoder"], "ndi");
  EXPECT_EQ(report["device"], (Json{{"api", "ndi"}, {"id", "Studio"}, {"name", "Studio"}}));
  // The size is read from the frames production takes, which may come just
  // after the first frame made the input live.
  EXPECT_TRUE(test::eventually(
      [&] { return entry("n")["size"] == Json{{"width", 320}, {"height", 180}}; }))
      << entry("n")["size"].dump();
  EXPECT_EQ(entry("a")["device"],
            (Json{{"api", "ndi"}, {"id", "10.0.0.7:5961"}, {"name", "Studio"}}));

  ok("production.setProgram", {{"inputId", "n"}});
  ok("audio.addSource", {{"sourceId", "n"}, {"input", "n"}});
  // The tone's peak is half of full scale.
  const auto peak = engine->waitForEvent("audio.levels", 20s, [](const Json& data) {
    const Json& peak = data["program"]["peak"];
    return peak.is_array() && peak.size() == 2 && std::abs(peak[0].get<double>() + 6.0) <= 0.5 &&
           std::abs(peak[1].get<double>() + 6.0) <= 0.5;
  });
  EXPECT_TRUE(peak) << "the tone didn't reach the mix";

  // Re-targeted: the same input, opened again on the other source.
  const size_t mark = engine->messageCount();
  EXPECT_EQ(ok("input.addNdi", {{"inputId", "n"}, {"name", "Other"}, {"replace", true}}),
            (Json{{"inputId", "n"}}));
  EXPECT_TRUE(engine->waitForLog("NDI n now receives Other"));
  EXPECT_TRUE(reaches("n", "starting", 10s, mark));
  EXPECT_TRUE(reaches("n", "live", 30s, mark));
  EXPECT_EQ(entry("n")["device"]["name"], "Other");
  EXPECT_EQ(entry("n")["restarts"], 1);

  // Never another kind of input.
  ok("input.addScreen", {{"inputId", "s"}});
  const Json refused =
      engine->call("input.addNdi", {{"inputId", "s"}, {"name", "Studio"}, {"replace", true}});
  EXPECT_EQ(refused["error"]["code"], "BAD_REQUEST") << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "Input s already exists");
  EXPECT_EQ(entry("s")["kind"], "screen");
  EXPECT_EQ(entry("s")["device"]["id"], "screen");
  const Json plain = engine->call("input.addNdi", {{"inputId", "n"}, {"name", "Studio"}});
  EXPECT_EQ(plain["error"]["message"], "Input n already exists") << plain.dump();
}

TEST_F(NdiInputs, AQuietSourceKeepsOpeningAndAnEndedOneIsRetried) {
  startEngine(true, true);
  const auto added = std::chrono::steady_clock::now();
  ok("input.addNdi", {{"inputId", "q"}, {"name", "Quiet"}});
  ok("input.addNdi", {{"inputId", "b"}, {"name", "Brief"}});
  const auto ended = reaches("b", "error", 30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["error"], "end of stream — trying again in 1 s");

  const auto failed = engine->waitForEvent(
      "input.stateChanged",
      std::chrono::duration_cast<std::chrono::milliseconds>(
          16s - (std::chrono::steady_clock::now() - added)),
      [](const Json& data) {
        return data.value("inputId", "") == "q" && data.value("state", "") != "starting";
      });
  EXPECT_FALSE(failed) << failed->dump();
  EXPECT_GE(std::chrono::steady_clock::now() - added, 15s);
  const Json q = entry("q");
  EXPECT_EQ(q["state"], "starting");
  EXPECT_TRUE(q["error"].is_null());
}

}  // namespace
}  // namespace tolvan
