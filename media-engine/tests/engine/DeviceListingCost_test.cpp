// Device listings through the real engine binary, on a machine whose sound
// server is not there: five hundred listings of each kind, and fifty retries
// of a microphone that was pulled out, leave the engine's open descriptors
// and its address space where they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"
#include "support/TempDir.h"
#include "support/TestMicrophones.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

constexpr int kListings = 500;
constexpr int kRetries = 50;
// Requests sent before their answers are awaited.
constexpr int kBatch = 50;
constexpr long kMostDescriptors = 5;
constexpr long kMostAddressKiB = 64 * 1024;
constexpr long kRunawayDescriptors = 30;

// What the engine holds: its open descriptors and its address space.
struct Footprint {
  long descriptors = 0;
  long addressKiB = 0;
};

Footprint footprintOf(pid_t pid) {
  Footprint out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++out.descriptors;
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) out.addressKiB = std::stol(line.substr(7));
  }
  return out;
}

bool within(const Footprint& now, const Footprint& from) {
  return now.descriptors - from.descriptors <= kMostDescriptors &&
         now.addressKiB - from.addressKiB <= kMostAddressKiB;
}

std::string growth(const Footprint& from, const Footprint& to) {
  char text[160];
  std::snprintf(
      text, sizeof text, "descriptors %ld -> %ld (%+ld), address space %.1f -> %.1f MiB (%+.1f)",
      from.descriptors, to.descriptors, to.descriptors - from.descriptors, from.addressKiB / 1024.0,
      to.addressKiB / 1024.0, (to.addressKiB - from.addressKiB) / 1024.0);
  return text;
}

// One kind of listing: its request, and whether an answer is the one it
// should get.
struct Listing {
  std::string command;
  std::function<Json(int)> params;
  std::function<bool(const Json&)> answered;
};

bool succeeded(const Json& response) { return response.value("success", Json()) == true; }

const std::vector<Listing>& listings() {
  static const std::vector<Listing> all = {
      {"devices.listAudioInputs", [](int) { return Json::object(); }, succeeded},
      {"devices.listAudioOutputs", [](int) { return Json::object(); }, succeeded},
      {"devices.listCameras", [](int) { return Json::object(); }, succeeded},
      {"capture.listDevices", [](int) { return Json::object(); }, succeeded},
      {"devices.listSdiOutputs", [](int) { return Json::object(); }, succeeded},
      // A device that isn't there: looked for in a fresh listing, not found.
      {"audio.addSource",
       [](int i) {
         return Json{{"sourceId", "gone-" + std::to_string(i)}, {"name", "Unplugged mic"}};
       },
       [](const Json& response) {
         return response.value("success", Json()) == false &&
                response["error"].value("code", "") == "NOT_FOUND";
       }},
  };
  return all;
}

class DeviceListingCost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> plugins = test::leanPlugins();
    // The device providers of a Linux machine's GStreamer: PulseAudio's
    // first, whose server this test keeps away.
    for (const char* name : {"pulseaudio", "alsa", "video4linux2", "uvch264", "decklink"}) {
      plugins.emplace_back(name);
    }
    test::EngineOptions options;
    options.env = test::registryProfileEnv("lean-device-providers", plugins);
    options.leanRegistry = false;
    test::addTestMicrophones(options.env, microphones_);
    // A server address where none listens, whatever runs on this machine.
    options.env["PULSE_SERVER"] = "unix:" + dir_.file("no-sound-server");
    options.env["TOLVAN_ENGINE_TEST_AUDIO_RETRY_MS"] = "20";
    engine = test::startedEngine(std::move(options));
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(
        std::filesystem::exists(test::testMicrophonesPluginDir() + "/libgsttolvantestdevices.so"));
  }

  void setMicrophones(const std::string& lines) { std::ofstream(microphones_) << lines; }

  // A microphone that is listed when added but can't be opened, and is gone
  // from the listings right after: every retry lists the devices again.
  void addUnpluggedMicrophone(const std::string& sourceId) {
    setMicrophones("Desk mic\n");
    test::okResult(*engine, "audio.addSource", {{"sourceId", sourceId}, {"name", "Desk mic"}});
    setMicrophones("");
  }

  // `count` requests of the listing, `kBatch` at a time; false (with a
  // failure) when one is not answered as it should be.
  bool run(const Listing& listing, int first, int count) {
    std::vector<std::string> ids;
    for (int i = first; i < first + count; ++i) {
      ids.push_back(engine->request(listing.command, listing.params(i)));
    }
    for (const std::string& id : ids) {
      const auto response = engine->waitForResponse(id, 60s);
      if (!response || !listing.answered(*response)) {
        ADD_FAILURE() << listing.command << ": " << (response ? response->dump() : "no answer");
        return false;
      }
    }
    return true;
  }

  // Returns once every listing asked before has been made: the engine makes
  // them one at a time, in the order asked. One in the making holds a few
  // descriptors and mappings of its own for a moment.
  void settle() { test::okResult(*engine, "devices.listAudioInputs"); }

  Json source(const std::string& id) {
    const Json state = test::okResult(*engine, "audio.getState");
    for (const Json& s : state.value("sources", Json::array())) {
      if (s.value("id", "") == id) return s;
    }
    return Json::object();
  }

  test::TempDir dir_;
  std::string microphones_ = dir_.file("microphones");
  std::unique_ptr<test::EngineProcess> engine;
};

TEST_F(DeviceListingCost, ListingsAndRetriesLeaveDescriptorsAndAddressSpaceWhereTheyWere) {
  // The program mix runs throughout, as the retries need it, so that its own
  // threads and memory are there before the first measure.
  test::okResult(*engine, "audio.addSource", {{"sourceId", "tone"}, {"testTone", Json::object()}});
  ASSERT_TRUE(engine->waitForEvent("audio.sourceStateChanged", test::kWait, [](const Json& d) {
    return d["sourceId"] == "tone" && d["state"] == "live";
  }));
  // One of each first, and one retry: what the first loads (plug-ins, the
  // mix's branch for a device, threads' stacks and heaps) stays for good and
  // is no cost of the next.
  for (const Listing& listing : listings()) ASSERT_TRUE(run(listing, 0, 1));
  addUnpluggedMicrophone("first");
  ASSERT_TRUE(test::eventually([&] { return source("first").value("restarts", 0) >= 1; }));
  test::okResult(*engine, "audio.removeSource", {{"sourceId", "first"}});
  settle();

  const pid_t pid = engine->pid();
  const Footprint start = footprintOf(pid);
  std::printf("at the start: %ld descriptors, %.1f MiB of address space\n", start.descriptors,
              start.addressKiB / 1024.0);
  for (const Listing& listing : listings()) {
    const Footprint before = footprintOf(pid);
    int made = 0;
    // Checked after every batch: once past the bounds, the rest could only
    // use up the engine's descriptors.
    while (made < kListings && within(footprintOf(pid), before)) {
      ASSERT_TRUE(run(listing, 1 + made, kBatch));
      made += kBatch;
    }
    const Footprint after = footprintOf(pid);
    std::printf("%d x %s: %s\n", made, listing.command.c_str(), growth(before, after).c_str());
    EXPECT_TRUE(within(after, before) && made == kListings)
        << made << " x " << listing.command << ": " << growth(before, after);
  }

  // Measured before it is added: once it is, one of its lookups is nearly
  // always in the making.
  const Footprint beforeRetries = footprintOf(pid);
  addUnpluggedMicrophone("mic");
  // Cut short only when descriptors run away, far past what a listing in
  // the making holds.
  EXPECT_TRUE(test::eventually(
      [&] {
        return source("mic").value("restarts", 0) >= kRetries ||
               footprintOf(pid).descriptors > beforeRetries.descriptors + kRunawayDescriptors;
      },
      120s));
  const int retries = source("mic").value("restarts", 0);
  test::okResult(*engine, "audio.removeSource", {{"sourceId", "mic"}});
  settle();
  const Footprint afterRetries = footprintOf(pid);
  std::printf("%d retries of a missing microphone: %s\n", retries,
              growth(beforeRetries, afterRetries).c_str());
  EXPECT_GE(retries, kRetries);
  // The first retry or two may still find it, before the list is emptied.
  int missing = 0;
  for (const Json& change : engine->events("audio.sourceStateChanged")) {
    missing +=
        change.value("sourceId", "") == "mic" &&
        change.value("error", Json()) == "\"Desk mic\" is not connected — trying again in 0 s";
  }
  EXPECT_GE(missing, retries - 3);
  EXPECT_TRUE(within(afterRetries, beforeRetries)) << growth(beforeRetries, afterRetries);

  const Footprint end = footprintOf(pid);
  std::printf("in all: %s\n", growth(start, end).c_str());
  EXPECT_TRUE(within(end, start)) << growth(start, end);

  test::okResult(*engine, "engine.shutdown");
  EXPECT_EQ(engine->waitForExit(), 0);
}

}  // namespace
}  // namespace tolvan
