// Capture devices and cameras as inputs, through the real engine binary and
// its simulated capture hardware: the listings, a card that follows its
// signal and its format, a camera that can't start, finding cameras by id
// and name, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using namespace std::chrono_literals;

// The rate is given twice and the two must agree, as "30/1" with 30.0: the events carry both, and
// callers compare the whole object. The pixel format is fixed at UYVY, so this doesn't fit the
// cameras, whose mode is NV12.
Json cardFormat(int width, int height, const char* rate, double fps, bool interlaced) {
  return {{"format", "UYVY"}, {"width", width}, {"height", height},
          {"framerate", rate}, {"fps", fps},     {"interlaced", interlaced}};
}

// The mode the tests expect for camera-a, camera-b and the broken camera alike. It is compared as
// a whole object, so a key added to the engine's mode breaks these tests until it is added here
// too.
const Json kCameraMode = {{"format", "NV12"}, {"compressed", false}, {"width", 320},
                          {"height", 180},    {"fps", 30.0},         {"framerate", "30/1"}};

// Each test gets its own engine process, so input ids, events and log lines start empty. The
// helpers read what that process has sent so far; the waiting ones poll until enough has come, and
// the tests then check the exact content.
class CaptureInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions options;
    // This assigns the whole environment, so it must come before the single keys below; set
    // earlier, they would be overwritten.
    options.env = test::captureRegistryEnv();
    options.leanRegistry = false;
    options.env["TOLVAN_ENGINE_TEST_CAPTURE"] = "1";
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    // Read once, here: a derived fixture has to change logLevel_ before it calls this SetUp.
    options.logLevel = logLevel_;
    engine_ = test::startedEngine(std::move(options));
    // A fatal failure in SetUp makes gtest skip the test body, so engine() is not dereferenced
    // while null.
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and then there is no process to stop.
    if (!engine_) return;
    engine_->call("engine.shutdown");
    // A test also fails if its engine doesn't leave with code 0 after the shutdown call, whatever
    // the test body found.
    EXPECT_EQ(engine_->waitForExit(), 0);
  }
  EngineProcess& engine() { return *engine_; }

  // Keeps the order of arrival, so index 0 is the first event for that input. Event data without
  // an inputId counts as "" and matches no real input.
  std::vector<Json> events(const std::string& name, const std::string& inputId) const {
    std::vector<Json> out;
    for (const Json& data : engine_->events(name)) {
      if (data.value("inputId", "") == inputId) out.push_back(data);
    }
    return out;
  }
  std::vector<std::string> stateNames(const std::string& inputId) const {
    std::vector<std::string> out;
    for (const Json& data : events("input.stateChanged", inputId)) out.push_back(data["state"]);
    return out;
  }
  // Waits for at least `count`, not exactly that many, since more events may arrive between two
  // polls. Callers that care about the exact sequence compare it afterwards.
  bool waitForEvents(const std::string& name, const std::string& inputId, size_t count) {
    return eventually([&] { return events(name, inputId).size() >= count; }, 30s);
  }
  // The records of the log lines of `level` that begin with `prefix`.
  std::vector<Json> records(const std::string& level, const std::string& prefix) const {
    std::vector<Json> out;
    for (const Json& line : engine_->logLines()) {
      const std::string message = line.value("message", "");
      // rfind with position 0 can match only at the start, so this is a "begins with" test that
      // doesn't search the rest of the message.
      if (line.value("level", "") == level && message.rfind(prefix, 0) == 0) {
        // What follows the prefix must be JSON to its end, or parse throws. The prefix therefore
        // includes everything before the record: for "Source selection {...}" it is the 17
        // characters up to the brace.
        out.push_back(Json::parse(message.substr(prefix.size())));
      }
    }
    return out;
  }
  void expectError(const Json& response, const char* code, const std::string& message,
                   bool recoverable) {
    // Stops before "error" is read from a successful answer. The ASSERT returns from this helper
    // only; the calling test goes on to its next step.
    ASSERT_EQ(response["success"], false) << response.dump();
    EXPECT_EQ(response["error"]["code"], code);
    EXPECT_EQ(response["error"]["message"], message);
    EXPECT_EQ(response["error"]["recoverable"], recoverable);
  }

  std::string logLevel_ = "info";
  std::unique_ptr<EngineProcess> engine_;
};

std::vector<std::string> ids(const Json& devices) {
  std::vector<std::string> out;
  for (const Json& device : devices) out.push_back(device["id"]);
  return out;
}

TEST_F(CaptureInputs, TheSimulatedDevicesAreListedAfterTheRealOnes) {
  const Json devices = engine().call("capture.listDevices");
  ASSERT_EQ(devices["success"], true) << devices.dump();
  // An exact comparison, in order: the test needs a run where no device but the four simulated
  // ones is listed.
  EXPECT_EQ(ids(devices["result"]["devices"]),
            (std::vector<std::string>{"test:card-1", "test:camera-a", "test:camera-b",
                                      "test:camera-broken"}));
  const Json& backends = devices["result"]["backends"];
  ASSERT_EQ(backends.size(), 4u);
  // The simulated backend comes last of the four; the size check above must be an ASSERT to guard
  // this index.
  EXPECT_EQ(backends[3], (Json{{"id", "test"}, {"available", true}, {"reason", nullptr}}));
  const Json& card = devices["result"]["devices"][0];
  EXPECT_EQ(card["kind"], "card");
  EXPECT_EQ(card["connections"], (Json{"auto", "sdi", "hdmi"}));
  EXPECT_EQ(card["embeddedAudio"], (Json{{"channels", 2}}));
  // A card has no mode selected in advance because it follows its signal, while a camera is listed
  // with the mode it would open in.
  EXPECT_EQ(card["selectedMode"], nullptr);

  const Json cameras = engine().call("devices.listCameras");
  ASSERT_EQ(cameras["success"], true) << cameras.dump();
  // The card is left out of the camera listing.
  EXPECT_EQ(ids(cameras["result"]["cameras"]),
            (std::vector<std::string>{"test:camera-a", "test:camera-b", "test:camera-broken"}));
  EXPECT_EQ(cameras["result"]["cameras"][0]["selectedMode"], kCameraMode);
}

// The card goes live as its signal arrives, is reopened in a new format, and
// tells its signal going and coming back.
TEST_F(CaptureInputs, ACardFollowsItsSignalAndItsFormat) {
  const Json added = engine().call("input.addCapture", {{"inputId", "c"}, {"deviceId", "test:card-1"}});
  ASSERT_EQ(added["success"], true) << added.dump();
  EXPECT_EQ(added["result"]["inputId"], "c");
  // The answer comes before any signal is known, so the mode here and the format and signal below
  // are null. The keys must still be present: a missing key would not compare equal.
  EXPECT_EQ(added["result"]["mode"], nullptr);
  EXPECT_EQ(added["result"]["device"]["id"], "test:card-1");
  EXPECT_EQ(added["result"]["capture"], (Json{{"backend", "test"},
                                              {"card", true},
                                              {"connection", "auto"},
                                              {"embeddedAudio", true},
                                              {"format", nullptr},
                                              {"signal", nullptr},
                                              {"vendor", "Tolvan"}}));
  EXPECT_TRUE(engine().waitForLog(
      "Capture c: Test Capture Card (test, Tolvan), as its signal arrives, with its embedded "
      "audio"));

  ASSERT_TRUE(waitForEvents("input.signal", "c", 1));
  EXPECT_EQ(events("input.signal", "c")[0],
            (Json{{"inputId", "c"}, {"present", true},
                  {"format", cardFormat(1920, 1080, "30/1", 30.0, false)}}));
  ASSERT_TRUE(waitForEvents("input.stateChanged", "c", 1));
  // The first start reports no "starting" state; only the reopening further down does.
  EXPECT_EQ(stateNames("c"), (std::vector<std::string>{"live"}));

  const Json changed = engine().call(
      "capture.testControl",
      {{"deviceId", "test:card-1"},
       {"format", {{"width", 1280}, {"height", 720}, {"framerate", "60/1"}, {"interlaced", true}}}});
  EXPECT_EQ(changed["result"], (Json{{"deviceId", "test:card-1"}})) << changed.dump();
  // The "i" after the size comes from "interlaced": true, and the rate is written as it was set,
  // 60/1.
  EXPECT_TRUE(engine().waitForLog(
      "Input c: the signal changed to 60/1 1280x720i \u2014 reopening in that format"));
  // Three states in total: the first "live", then "starting" and "live" from the reopening.
  ASSERT_TRUE(waitForEvents("input.stateChanged", "c", 3));
  EXPECT_EQ(stateNames("c"), (std::vector<std::string>{"live", "starting", "live"}));
  ASSERT_TRUE(waitForEvents("input.signal", "c", 2));
  EXPECT_EQ(events("input.signal", "c")[1],
            (Json{{"inputId", "c"}, {"present", true},
                  {"format", cardFormat(1280, 720, "60/1", 60.0, true)}}));

  // The signal is switched off twice to show that repeating a state reports nothing. The four
  // events are the first signal, the new format, one loss and one return; a second loss event
  // would make the list true, true, false, false.
  for (int i = 0; i < 2; ++i) {
    const Json off = engine().call("capture.testControl",
                                   {{"deviceId", "test:card-1"}, {"present", false}});
    ASSERT_EQ(off["success"], true) << off.dump();
  }
  ASSERT_EQ(engine().call("capture.testControl", {{"deviceId", "test:card-1"}, {"present", true}})
                ["success"],
            true);
  ASSERT_TRUE(waitForEvents("input.signal", "c", 4));
  std::vector<bool> presence;
  for (const Json& event : events("input.signal", "c")) presence.push_back(event["present"]);
  EXPECT_EQ(presence, (std::vector<bool>{true, true, false, true})) << "one report per change";
  // The signal returns in the format set last, not in the 1920x1080 the card began with.
  EXPECT_EQ(events("input.signal", "c")[3]["format"], cardFormat(1280, 720, "60/1", 60.0, true));
  EXPECT_EQ(stateNames("c").back(), "live");
}

class CaptureInputsWithScans : public CaptureInputs {
 protected:
  void SetUp() override {
    // The registry's scan lines are DEBUG when quick.
    logLevel_ = "debug";
    // Must come after the level is set, since the base SetUp starts the engine with it.
    CaptureInputs::SetUp();
  }
};

TEST_F(CaptureInputsWithScans, ACameraThatCantStartIsRetriedAfterAFreshScan) {
  // Adding succeeds even though the camera can't open: the failure is reported afterwards through
  // state events.
  ASSERT_EQ(engine().call("input.addCapture",
                          {{"inputId", "b"}, {"deviceId", "test:camera-broken"}})["success"],
            true);
  ASSERT_TRUE(waitForEvents("input.stateChanged", "b", 3));  // error, starting, error
  const std::vector<Json> states = events("input.stateChanged", "b");
  EXPECT_EQ(states[0]["state"], "error");
  EXPECT_EQ(states[0]["error"].get<std::string>().rfind("Couldn't open \"Test Broken Camera\": ", 0),
            0u)
      << states[0].dump();
  EXPECT_EQ(states[0]["retryInMs"], 1000);
  EXPECT_EQ(states[0]["mode"], kCameraMode);
  EXPECT_EQ(states[1]["state"], "starting");
  EXPECT_EQ(states[2]["state"], "error");
  // The delay doubles from 1000 ms to 2000 ms after the second failure.
  EXPECT_EQ(states[2]["retryInMs"], 2000);

  // At least two, because retries go on while the test reads the log. Polled, since having seen
  // the events doesn't prove that the log lines have been collected.
  ASSERT_TRUE(eventually([&] { return records("WARNING", "Source pipeline ").size() >= 2; }));
  for (const Json& record : records("WARNING", "Source pipeline ")) {
    EXPECT_EQ(record["result"], "start-failed");
    EXPECT_EQ(record["stage"], "device-open");
    EXPECT_EQ(record["id"], "test:camera-broken");
  }
  // One scan for the request, one before the retry.
  auto scans = [&] {
    size_t count = 0;
    for (const Json& line : engine().logLines()) {
      // The 4 is the number of simulated devices, so this text changes if one is added or removed.
      if (line.value("message", "").rfind("Found 4 capture devices (", 0) == 0) ++count;
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return scans() >= 2; })) << scans();
}

TEST_F(CaptureInputs, CamerasAreFoundByIdOrName) {
  // camera-a and camera-b share this name, and the engine refuses instead of picking one.
  const Json ambiguous = engine().call("input.addCamera", {{"inputId", "k"}, {"name", "Test Camera"}});
  ASSERT_EQ(ambiguous["success"], false);
  EXPECT_EQ(ambiguous["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(ambiguous["error"]["message"].get<std::string>().rfind("2 cameras are named ", 0), 0u);
  EXPECT_EQ(ambiguous["error"]["recoverable"], true);

  const Json byName = engine().call(
      "input.addCamera",
      {{"inputId", "k1"}, {"deviceId", "test:unknown"}, {"name", "Test Broken Camera"}});
  ASSERT_EQ(byName["success"], true) << byName.dump();
  // The unknown id falls back to the name, and the answer carries the id of the device found, not
  // the one asked for.
  EXPECT_EQ(byName["result"],
            (Json{{"inputId", "k1"},
                  {"device", {{"id", "test:camera-broken"}, {"name", "Test Broken Camera"},
                              {"api", "test"}}},
                  {"mode", kCameraMode}}));

  // Found with the browser's suffix, then refused: it is open already.
  expectError(engine().call("input.addCamera",
                            {{"inputId", "k2"}, {"name", "Test Broken Camera (1234:abcd)"}}),
              "BAD_REQUEST", "\"Test Broken Camera\" is already open as input k1", false);
  // The card exists, but addCamera looks among cameras only and answers as for an unknown id.
  expectError(engine().call("input.addCamera", {{"inputId", "k3"}, {"deviceId", "test:card-1"}}),
              "NOT_FOUND", "No capture device with id test:card-1", true);
  expectError(engine().call("input.addCamera", {{"inputId", "k4"}}), "BAD_REQUEST",
              "deviceId or name is required", false);

  ASSERT_TRUE(eventually([&] { return records("WARNING", "Source selection ").size() == 1; }));
  EXPECT_EQ(records("WARNING", "Source selection ")[0],
            (Json{{"inputId", "k2"},
                  {"type", "camera"},
                  {"deviceId", "test:camera-broken"},
                  {"name", "Test Broken Camera"},
                  {"result", "refused"},
                  {"error", "\"Test Broken Camera\" is already open as input k1"}}));
  // Five requests leave four records: k4 named nothing to look for. The warnings come from k and
  // k3, the INFO records from k1 and k2.
  ASSERT_TRUE(eventually([&] {
    return records("INFO", "Source discovery ").size() + records("WARNING", "Source discovery ").size() == 4;
  }));
  std::vector<Json> discoveries = records("WARNING", "Source discovery ");
  ASSERT_EQ(discoveries.size(), 2u);
  EXPECT_EQ(discoveries[0]["result"], "ambiguous-name");
  EXPECT_EQ(discoveries[0]["requested"], (Json{{"deviceId", nullptr}, {"name", "Test Camera"}}));
  EXPECT_EQ(ids(discoveries[0]["seen"]),
            (std::vector<std::string>{"test:camera-a", "test:camera-b", "test:camera-broken"}));
  EXPECT_EQ(discoveries[0]["seen"][0],
            (Json{{"id", "test:camera-a"}, {"name", "Test Camera"}, {"api", "test"}, {"modes", 1}}));
  EXPECT_EQ(discoveries[1]["result"], "not-found");
  EXPECT_EQ(discoveries[1]["error"], "No capture device with id test:card-1");
  const std::vector<Json> found = records("INFO", "Source discovery ");
  ASSERT_EQ(found.size(), 2u);
  // "found-by-name" marks k1, whose id matched nothing. k2 gave only a name, and its record says
  // plain "found".
  EXPECT_EQ(found[0]["result"], "found-by-name");
  EXPECT_EQ(found[0]["device"],
            (Json{{"id", "test:camera-broken"}, {"name", "Test Broken Camera"}, {"api", "test"}}));
  EXPECT_EQ(found[1]["result"], "found");
  EXPECT_EQ(found[1]["type"], "camera");
}

TEST_F(CaptureInputs, Refusals) {
  // The first two cases depend on this input: one asks for the same device again, the other for
  // the same input id.
  ASSERT_EQ(engine().call("input.addCapture", {{"inputId", "a"}, {"deviceId", "test:camera-a"}})
                ["success"],
            true);
  const Json hd = {{"width", 1280}, {"height", 720}, {"framerate", "30/1"}};
  Json converted = hd;
  converted["convert"] = true;

  struct Case {
    const char* command;
    Json params;
    const char* code;
    std::string message;
    bool recoverable;
  };
  // The cases share one engine and leave no input behind, so "m" can be refused twice and still be
  // added below. "SDI" fails because the card lists "sdi" in lower case. The rate 4294967326 is
  // 2^32 + 30: cut to 32 bits it would pass as 30. Width 8 lies under the minimum of 16.
  const Case cases[] = {
      {"input.addCapture", {{"inputId", "a2"}, {"deviceId", "test:camera-a"}}, "BAD_REQUEST",
       "\"Test Camera\" is already open as input a", false},
      {"input.addCapture", {{"inputId", "a"}, {"deviceId", "test:camera-b"}}, "BAD_REQUEST",
       "Input a already exists", false},
      {"input.addCapture",
       {{"inputId", "s"}, {"deviceId", "test:card-1"}, {"connection", "SDI"}}, "BAD_REQUEST",
       "\"Test Capture Card\" has no connection \"SDI\"", false},
      {"input.addCapture", {{"inputId", "m"}, {"deviceId", "test:camera-b"}, {"mode", hd}},
       "BAD_REQUEST", "\"Test Camera\" doesn't offer 1280x720 at 30.00 fps", false},
      {"input.addCamera", {{"inputId", "m"}, {"deviceId", "test:camera-b"}, {"mode", hd}},
       "BAD_REQUEST", "\"Test Camera\" doesn't offer 1280x720 at 30.00 fps", false},
      {"input.addCapture", {{"inputId", "u"}, {"deviceId", "test:nope"}}, "NOT_FOUND",
       "No capture device with id test:nope", true},
      {"capture.testControl", {{"deviceId", "test:camera-a"}}, "NOT_FOUND",
       "No simulated card test:camera-a", false},
      {"capture.testControl", {{"deviceId", "test:card-1"}, {"present", nullptr}}, "BAD_REQUEST",
       "present must be true or false", false},
      {"capture.testControl", {{"deviceId", "test:card-1"}, {"format", "720p"}}, "BAD_REQUEST",
       "format: {width, height, framerate: \"n/d\", interlaced}", false},
      {"capture.testControl", {{"deviceId", "test:card-1"}, {"format", {{"framerate", "0/1"}}}},
       "BAD_REQUEST", "format: {width, height, framerate: \"n/d\", interlaced}", false},
      {"capture.testControl",
       {{"deviceId", "test:card-1"}, {"format", {{"framerate", "4294967326/1"}}}}, "BAD_REQUEST",
       "format: {width, height, framerate: \"n/d\", interlaced}", false},
      {"capture.testControl", {{"deviceId", "test:card-1"}, {"format", {{"width", 8}}}},
       "BAD_REQUEST", "width must be an integer from 16 to 7680", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    expectError(engine().call(c.command, c.params), c.code, c.message, c.recoverable);
  }
  EXPECT_TRUE(events("input.stateChanged", "m").empty()) << "a refusal adds nothing";

  // With "convert" the closest mode is captured and converted.
  const Json taken = engine().call("input.addCapture",
                                   {{"inputId", "m"}, {"deviceId", "test:camera-b"}, {"mode", converted}});
  ASSERT_EQ(taken["success"], true) << taken.dump();
  // The mode stays what the camera delivers, 320x180; the requested 1280 shows up only in the
  // event's "convertedTo".
  EXPECT_EQ(taken["result"]["mode"], kCameraMode);
  ASSERT_TRUE(waitForEvents("input.stateChanged", "m", 1));
  EXPECT_EQ(events("input.stateChanged", "m")[0]["convertedTo"]["width"], 1280);
  EXPECT_EQ(events("input.stateChanged", "m")[0]["state"], "live");

  // With neither key the card is only asked after.
  EXPECT_EQ(engine().call("capture.testControl", {{"deviceId", "test:card-1"}})["result"],
            (Json{{"deviceId", "test:card-1"}}));
}

}  // namespace
}  // namespace tolvan
