// devices.listCameras, capture.listDevices and capture.listWindows through
// the real engine binary, on a machine without cameras or capture cards.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;

const std::string kAjaReason =
    "GStreamer's AJA plug-in (ajasrc) isn't in this build \u2014 upstream builds it only on "
    "Linux, against AJA's NTV2 SDK";

// The nullopt entry is written last, so it replaces anything the caller's map holds under that
// key; the other entries pass through unchanged.
EngineOptions withoutTestCapture(std::map<std::string, std::optional<std::string>> env = {}) {
  EngineOptions options;
  env["TOLVAN_ENGINE_TEST_CAPTURE"] = std::nullopt;
  options.env = std::move(env);
  return options;
}

// An available backend is expected to carry a null reason, not to lack the key: nullptr becomes
// JSON null, and the tests compare whole objects.
Json backend(const char* id, bool available, Json reason) {
  return {{"id", id}, {"available", available}, {"reason", std::move(reason)}};
}

TEST(CaptureRequestsTest, AMachineWithoutCamerasOrTheSimulatedCard) {
  EngineProcess engine(withoutTestCapture());
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);

  const Json cameras = engine.call("devices.listCameras");
  EXPECT_EQ(cameras["success"], true) << cameras.dump();
  // The whole result is compared, so an extra field fails as well as a missing one, and no cameras
  // must mean an empty array, not null. The inner parentheses keep the macro from splitting its
  // arguments at the commas within the braces.
  EXPECT_EQ(cameras["result"], (Json{{"cameras", Json::array()}}));

  const Json devices = engine.call("capture.listDevices");
  EXPECT_EQ(devices["success"], true) << devices.dump();
  // Arrays compare element by element, so the order platform, decklink, aja is part of what is
  // checked. A backend that can't be used doesn't fail the request; it says why in its reason.
  EXPECT_EQ(devices["result"],
            (Json{{"devices", Json::array()},
                  {"backends",
                   {backend("platform", true, nullptr),
                    backend("decklink", false,
                            "GStreamer's DeckLink plug-in (decklinkvideosrc) isn't in this build"),
                    backend("aja", false, kAjaReason)}}}));

  // The refusal also shows that the variable didn't reach the engine, so the empty lists above
  // come from a run without the simulated card.
  const Json control = engine.call("capture.testControl", {{"deviceId", "test:card-1"}});
  EXPECT_EQ(control["error"]["code"], "BAD_REQUEST") << control.dump();
  EXPECT_EQ(control["error"]["message"], "capture.testControl needs TOLVAN_ENGINE_TEST_CAPTURE=1");

  const Json windows = engine.call("capture.listWindows");
  EXPECT_EQ(windows["success"], true) << windows.dump();
  EXPECT_EQ(windows["result"], (Json{{"windows", Json::array()}}));

  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

TEST(CaptureRequestsTest, DeckLinkIsAvailableWithItsPlugIn) {
  std::vector<std::string> plugins = test::leanPlugins();
  plugins.push_back("decklink");
  // The profile is the lean plug-in list plus decklink; its environment is passed in here, and the
  // plain lean registry is switched off below.
  EngineOptions options = withoutTestCapture(test::registryProfileEnv("lean-decklink", plugins));
  options.leanRegistry = false;
  EngineProcess engine(options);
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);

  const Json devices = engine.call("capture.listDevices");
  // The plug-in alone makes the backend available; without a card the device list stays empty.
  EXPECT_EQ(devices["result"]["devices"], Json::array()) << devices.dump();
  EXPECT_EQ(devices["result"]["backends"],
            (Json{backend("platform", true, nullptr), backend("decklink", true, nullptr),
                  backend("aja", false, kAjaReason)}));
  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

TEST(CaptureRequestsTest, ListingsSentAtOnceAreAnsweredOnceEachInOrder) {
  EngineProcess engine(withoutTestCapture());
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);

  std::vector<std::string> sent;
  // Even turns ask for cameras and odd ones for capture devices, five of each, all written before
  // any answer is read.
  for (int i = 0; i < 10; ++i) {
    sent.push_back(engine.request(i % 2 ? "capture.listDevices" : "devices.listCameras"));
  }
  // Waiting by id shows that each request was answered, but not in which order; that is read from
  // the message log below.
  for (const std::string& id : sent) {
    const auto response = engine.waitForResponse(id);
    ASSERT_TRUE(response) << id;
    EXPECT_EQ((*response)["success"], true) << response->dump();
  }
  // A request answered at once, after which a second answer would show.
  ASSERT_EQ(engine.call("engine.ping")["success"], true);

  std::vector<std::string> answered;
  // Only responses to the ten listings are kept, so events and the ping's answer drop out. A
  // second answer would add its id again, and a swapped pair would change the sequence; either
  // makes the lists differ.
  for (const Json& message : engine.messages()) {
    if (message.value("type", "") != "response") continue;
    const std::string id = message.value("id", "");
    if (std::find(sent.begin(), sent.end(), id) != sent.end()) answered.push_back(id);
  }
  EXPECT_EQ(answered, sent);
  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

TEST(CaptureRequestsTest, ShutdownWithListingsInFlightEndsCleanly) {
  EngineProcess engine(withoutTestCapture());
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  for (int i = 0; i < 10; ++i) engine.request("capture.listDevices");
  // No answer is awaited and no engine.shutdown is sent: losing the connection alone must end the
  // engine with status 0, even with listings still pending.
  engine.closeConnection();
  EXPECT_EQ(engine.waitForExit(), 0);
}

}  // namespace
}  // namespace tolvan
