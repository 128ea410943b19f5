// "devices.listSdiOutputs" through the real engine binary: without the
// DeckLink plug-in, with the test output switched on, and with the plug-in
// but no card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;

// Every case expects this same list, also where no output is available. JSON arrays compare in
// order, so a mode added, dropped or moved in the engine's listing fails all three tests until it
// is changed here too.
const Json kModes = {"720p50",    "720p5994",  "720p60",    "1080i50",   "1080i5994", "1080i60",
                     "1080p2398", "1080p24",   "1080p25",   "1080p2997", "1080p30",   "1080p50",
                     "1080p5994", "1080p60",   "2160p2398", "2160p24",   "2160p25",   "2160p2997",
                     "2160p30",   "2160p50",   "2160p5994", "2160p60"};

// The listing's result from an engine started with `options`.
Json listing(EngineOptions options) {
  EngineProcess engine(std::move(options));
  // EXPECT rather than ASSERT: a function that returns a value can't use gtest's fatal checks, so
  // after a failed start the calls below still run.
  EXPECT_TRUE(engine.start());
  EXPECT_EQ(engine.hello()["success"], true);
  const Json result = test::okResult(engine, "devices.listSdiOutputs");
  // Asked to shut down before the wait, which is there to see the exit code 0.
  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
  return result;
}

TEST(SdiOutputListing, WithoutTheDeckLinkPlugInNothingIsAvailable) {
  EngineOptions options;
  options.env["TOLVAN_ENGINE_FAKE_SDI"] = std::nullopt;
  // The whole object is compared, so a missing or an extra key fails too.
  EXPECT_EQ(listing(options),
            (Json{{"available", false},
                  {"modes", kModes},
                  {"outputs", Json::array()},
                  {"reason", "GStreamer's DeckLink plug-in (decklinkvideosink) isn't in this build"}}));
}

TEST(SdiOutputListing, TheTestOutputIsListedWhenSwitchedOn) {
  EngineOptions options;
  options.env["TOLVAN_ENGINE_FAKE_SDI"] = "1";
  // The doubled braces make "outputs" an array holding one object, and "reason" has to be present
  // as null.
  EXPECT_EQ(listing(options), (Json{{"available", true},
                                    {"modes", kModes},
                                    {"outputs",
                                     {{{"id", "fake:0"},
                                       {"name", "Test SDI output (no card)"},
                                       {"model", "fakesink"},
                                       {"serialNumber", ""},
                                       {"fake", true}}}},
                                    {"reason", nullptr}}));
}

TEST(SdiOutputListing, TheDeckLinkPlugInWithoutACardListsNoOutputs) {
  std::vector<std::string> plugins = test::leanPlugins();
  plugins.push_back("decklink");
  EngineOptions options;
  // This assignment replaces the whole environment map, so the SDI variable has to be set after it
  // or it would be lost.
  options.env = test::registryProfileEnv("lean-decklink", plugins);
  options.env["TOLVAN_ENGINE_FAKE_SDI"] = std::nullopt;
  options.leanRegistry = false;
  const Json result = listing(options);
  // Availability follows the plug-in and not the card: with none fitted the list is empty, yet no
  // reason is given.
  EXPECT_EQ(result["available"], true);
  EXPECT_EQ(result["reason"], nullptr);
  EXPECT_EQ(result["outputs"], Json::array());
  EXPECT_EQ(result["modes"], kModes);
}

}  // namespace
}  // namespace tolvan
