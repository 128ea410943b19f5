// Network cameras through the real binary: the test tree's SRT sender on
// loopback calling the engine's listener. Each case runs an engine and its
// senders of its own, in parallel.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/NetworkEngine.h"
#include "support/SrtSender.h"

namespace tolvan {
namespace {

using test::measured;
using test::NetworkEngine;
using test::SrtSender;
using namespace std::chrono_literals;

const char* const kSeries[] = {"encodeMs", "transportMs", "decodeMs", "handoffMs", "totalMs"};

bool allMeasured(const Json& stats) {
  for (const char* series : kSeries) {
    if (!measured(stats["timing"][series])) return false;
  }
  return true;
}

double average(const Json& stats, const char* series) {
  return stats["timing"][series]["avg"].get<double>();
}

// A listener "n" ("Cam 1") on a free port, already added with `options`.
class NetworkInputs : public ::testing::Test {
 protected:
  explicit NetworkInputs(Json options = {{"name", "Cam 1"}}) : options_(std::move(options)) {}
  void SetUp() override { ASSERT_EQ(net.add("n", port, options_)["success"], true); }
  void TearDown() override { EXPECT_FALSE(net.everFailed("n")); }
  // Whether a later statistics record has the counter above `than`.
  bool rises(const char* counter, int64_t than) {
    return !net.waitForStats("n", [&](const Json& later) {
                  return later["network"][counter].get<int64_t>() > than;
                }).is_null();
  }

  const Json options_;
  NetworkEngine net;
  const uint16_t port = NetworkEngine::freePort();
};

// The same listener, listening afresh only after the longest quiet there is,
// 30 s: a sender that starts on a loaded machine (a process, a 1080p
// encoder; more than 10 s under the address sanitizer beside other engines)
// still calls the listener that heard the one before it.
class PatientNetworkInputs : public NetworkInputs {
 protected:
  PatientNetworkInputs() : NetworkInputs({{"name", "Cam 1"}, {"relistenMs", 30000}}) {}
};

TEST_F(NetworkInputs, ASenderGoesLiveWithItsFormatConnectionAndTiming) {
  SrtSender sender(port, {"--width", "1280", "--height", "720", "--skip", "3", "--skip-after", "8",
                          "--seconds", "120"});

  EXPECT_TRUE(net.engine->waitForLog("Network input Cam 1: sender connected from 127.0.0.1:", 30s));
  EXPECT_FALSE(net.waitFor("input.needKeyframe", "n", [](const Json& data) {
                    return data["reason"] == "connected";
                  }).is_null());
  const Json signal = net.waitFor("input.signal", "n", [](const Json& data) {
    return data["present"] == true && data["format"].is_object();
  });
  ASSERT_FALSE(signal.is_null());
  Json format = signal["format"];
  EXPECT_TRUE(format["format"].is_string()) << format.dump();
  format.erase("format");
  EXPECT_EQ(format, (Json{{"width", 1280},
                          {"height", 720},
                          {"fps", 30.0},
                          {"framerate", "30/1"},
                          {"interlaced", false}}));
  ASSERT_FALSE(net.waitForState("n", "live").is_null());
  EXPECT_EQ(net.inputReport("n")["decoder"], "srt");
  EXPECT_TRUE(net.engine->waitForLog("Input n decodes with avdec_h264"));

  // The first records may time pictures the sender encoded while it was
  // still connecting; later ones show the steady delay.
  ASSERT_FALSE(net.waitForStats("n", allMeasured).is_null());
  ASSERT_FALSE(net.waitForStats("n", allMeasured).is_null());
  const Json stats = net.waitForStats("n", allMeasured);
  ASSERT_FALSE(stats.is_null());
  const Json& network = stats["network"];
  EXPECT_EQ(network["connected"], true) << network.dump();
  EXPECT_EQ(network["latencyMs"], 80);
  EXPECT_EQ(network["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << network.dump();
  EXPECT_TRUE(network["rttMs"].is_number()) << network.dump();
  EXPECT_GT(network["packets"].get<int64_t>(), 0) << network.dump();
  EXPECT_TRUE(network["totals"].is_object()) << network.dump();
  for (const char* series : {"transportMs", "totalMs"}) {
    EXPECT_GT(average(stats, series), 0.0) << series << ": " << stats["timing"].dump();
    EXPECT_LT(average(stats, series), 1000.0) << series << ": " << stats["timing"].dump();
  }
  EXPECT_TRUE(rises("framesDecoded", network["framesDecoded"].get<int64_t>()));

  // The sender skips three frame numbers 8 s in.
  EXPECT_FALSE(net.waitFor("input.needKeyframe", "n", [](const Json& data) {
                    return data["reason"] == "gap";
                  }).is_null());
  EXPECT_FALSE(net.waitForStats("n", [](const Json& later) {
                    return later["network"]["sequenceGaps"] == 3;
                  }).is_null());

  // The app says the sender's clock runs 100 ms ahead: arrivals are that
  // much later on the sender's clock. The first record after the change may
  // hold samples from before it.
  const Json before = net.waitForStats("n", allMeasured);
  ASSERT_FALSE(before.is_null());
  const Json shifted = net.engine->call("input.setNetwork", {{"inputId", "n"}, {"clockOffsetNs", -100000000}});
  EXPECT_EQ(shifted["result"], (Json{{"inputId", "n"}})) << shifted.dump();
  ASSERT_FALSE(net.waitForStats("n", allMeasured).is_null());
  const Json after = net.waitForStats("n", allMeasured);
  ASSERT_FALSE(after.is_null());
  EXPECT_NEAR(average(after, "transportMs") - average(before, "transportMs"), 100.0, 50.0)
      << before["timing"].dump() << " then " << after["timing"].dump();

  // A new latency waits for the next pipeline.
  ASSERT_EQ(net.engine->call("input.setNetwork", {{"inputId", "n"}, {"latencyMs", 200}})["success"],
            true);
  const Json running = net.waitForStats("n", [](const Json&) { return true; });
  EXPECT_EQ(running["network"]["latencyMs"], 80) << running.dump();
  ASSERT_EQ(net.engine->call("input.refresh", {{"inputId", "n"}})["success"], true);
  EXPECT_FALSE(net.waitForStats("n", [](const Json& later) {
                    return later["network"]["latencyMs"] == 200;
                  }).is_null());
}

TEST_F(NetworkInputs, WithoutTheTimingSeiOnlyTheEngineSideIsMeasured) {
  SrtSender sender(port, {"--width", "640", "--height", "360", "--no-sei", "--seconds", "120"});
  ASSERT_FALSE(net.waitForState("n", "live").is_null());
  const Json stats = net.waitForStats("n", [](const Json& s) {
    return measured(s["timing"]["decodeMs"]) && measured(s["timing"]["handoffMs"]);
  });
  ASSERT_FALSE(stats.is_null());
  for (const char* series : {"encodeMs", "transportMs", "totalMs"}) {
    EXPECT_TRUE(stats["timing"][series].is_null()) << series << ": " << stats["timing"].dump();
  }
  const int64_t untimed = stats["network"]["framesWithoutTiming"].get<int64_t>();
  EXPECT_GT(untimed, 0);
  EXPECT_TRUE(rises("framesWithoutTiming", untimed));
  EXPECT_TRUE(rises("framesDecoded", stats["network"]["framesDecoded"].get<int64_t>()));
}

TEST_F(PatientNetworkInputs,
       ASenderThatChangesFormatIsReopenedAndOneThatLeavesIsListenedForAfresh) {
  {
    // Long enough to be live before it leaves: under load the input took 7 s
    // from the sender's start to its first picture.
    SrtSender first(port, {"--width", "1280", "--height", "720", "--seconds", "15"});
    ASSERT_FALSE(net.waitForState("n", "live").is_null());
    ASSERT_EQ(first.waitForExit(30s), 0);
  }
  const size_t mark = net.engine->messageCount();
  SrtSender bigger(port, {"--width", "1920", "--height", "1080", "--seconds", "12"});
  EXPECT_TRUE(net.engine->waitForLog(
      "Input n: the signal changed to 30/1 1920x1080p — reopening in that format", 30s));
  EXPECT_FALSE(net.waitForState("n", "starting", 30s, mark).is_null());
  EXPECT_FALSE(net.waitFor(
                      "input.signal", "n",
                      [](const Json& data) {
                        return data["present"] == true && data["format"]["width"] == 1920;
                      },
                      30s, mark)
                   .is_null());
  const size_t reopened = net.engine->messageCount();
  ASSERT_FALSE(net.waitForState("n", "live", 30s, mark).is_null());

  // The sender ends: no signal, then, after relistenMs of quiet, a new
  // listener.
  ASSERT_EQ(bigger.waitForExit(40s), 0);
  EXPECT_FALSE(net.waitFor(
                      "input.signal", "n", [](const Json& data) { return data["present"] == false; },
                      30s, reopened)
                   .is_null());
  EXPECT_TRUE(net.engine->waitForLog("Input n: nothing from the sender — listening afresh", 60s));
  EXPECT_FALSE(net.waitForState("n", "starting", 30s, reopened).is_null());
  const size_t quiet = net.engine->messageCount();
  SrtSender again(port, {"--width", "640", "--height", "360", "--seconds", "60"});
  ASSERT_FALSE(net.waitForState("n", "live", 30s, quiet).is_null());
}

TEST(NetworkListeners, EncryptionMustMatchAndSoundIsLeftOut) {
  NetworkEngine net;
  const uint16_t encrypted = NetworkEngine::freePort();
  const uint16_t wrongKey = NetworkEngine::freePort();
  const uint16_t withSound = NetworkEngine::freePort();
  ASSERT_EQ(net.add("e", encrypted, {{"passphrase", "0123456789"}})["success"], true);
  ASSERT_EQ(net.add("w", wrongKey, {{"passphrase", "0123456789"}})["success"], true);
  ASSERT_EQ(net.add("s", withSound)["success"], true);
  EXPECT_TRUE(net.engine->waitForLog("Network camera e (): srt listening on port " +
                                     std::to_string(encrypted) + ", 80 ms latency, encrypted"));
  const std::vector<std::string> small = {"--width", "640", "--height", "360", "--seconds", "60"};
  std::vector<std::string> keyed = small;
  keyed.insert(keyed.end(), {"--passphrase", "0123456789"});
  std::vector<std::string> sound = small;
  sound.push_back("--audio");
  SrtSender withKey(encrypted, keyed);
  SrtSender withoutKey(wrongKey, small);
  SrtSender soundToo(withSound, sound);
  EXPECT_FALSE(net.waitForState("e", "live").is_null());
  EXPECT_FALSE(net.waitForState("s", "live").is_null());
  // Another five seconds for the sender without the key.
  EXPECT_TRUE(net.waitForState("w", "live", 5s).is_null());
  for (const char* id : {"e", "w", "s"}) EXPECT_FALSE(net.everFailed(id)) << id;
}

}  // namespace
}  // namespace tolvan
