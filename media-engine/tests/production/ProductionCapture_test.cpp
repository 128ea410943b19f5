// Capture-device inputs of a production engine in this process, over cameras
// of the test device provider: what adding one says, and how a reopened
// camera is found again in a fresh device scan.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/CaptureRegistry.h"
#include "core/DeviceScanThread.h"
#include "production/ProductionHarness.h"
#include "support/StderrCapture.h"
#include "support/MainLoopPump.h"
#include "support/TestAudioDevices.h"

namespace tolvan {
namespace {

using test::Harness;
using test::pumpUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

test::TestAudioDeviceSpec camera(const std::string& path, const std::string& caps) {
  return {"Cam", "Video/Source", caps, "props, device.api=(string)v4l2, device.path=(string)" + path,
          "videotestsrc is-live=true"};
}

const std::string kSmall = "video/x-raw, format=NV12, width=320, height=240, framerate=30/1";
const std::string kLarge = "video/x-raw, format=NV12, width=640, height=480, framerate=30/1";

class ProductionCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::registerTestAudioDevices(); }
  void SetUp() override { setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1); }
  void TearDown() override {
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
    test::setTestAudioDevices({});
  }

  // The camera at `path` as a listing gives it now.
  static CaptureDevice listed(const std::string& path) {
    for (CaptureDevice& device : CaptureRegistry::list(test::gstreamer())) {
      if (device.id == path) return device;
    }
    ADD_FAILURE() << "no device " << path;
    return {};
  }

  ProductionEngine::Input& addLive(Harness& h, const CaptureDevice& device,
                                   std::optional<CameraModeRequest> request = std::nullopt) {
    std::string error;
    EXPECT_TRUE(h.engine->addCapture("cam", device, request, CaptureOptions{}, error)) << error;
    ProductionEngine::Input& input = *h.engine->find("cam");
    EXPECT_TRUE(pumpUntil([&] { return input.state == "live"; })) << input.error;
    return input;
  }
};

TEST_F(ProductionCapture, ACameraSaysWhatItCapturesAndWhatElseItOffers) {
  test::setTestAudioDevices({camera(
      "/dev/video-a",
      "video/x-raw, format=NV12, width=320, height=240, framerate=30/1; "
      "image/jpeg, width=320, height=240, framerate=30/1; "
      "video/x-raw, format=YUY2, width=320, height=240, framerate=30000/1001")});
  Harness h;
  test::StderrCapture logs;
  ProductionEngine::Input& input = addLive(h, listed("/dev/video-a"));
  EXPECT_EQ(input.audioBridge, nullptr) << "a camera carries no sound";
  EXPECT_EQ(input.pipeline->describe()["decoder"], nullptr);

  CameraModeRequest asked;
  asked.width = 320;
  asked.height = 240;
  asked.rateNumerator = 30000;
  asked.rateDenominator = 1001;
  asked.format = "YUY2";
  std::string error;
  ASSERT_TRUE(h.engine->removeInput("cam"));
  ASSERT_TRUE(h.engine->addCapture("cam", listed("/dev/video-a"), asked, CaptureOptions{}, error));
  const std::string text = logs.text();
  EXPECT_EQ(test::linesWithMessage(text, "Capture cam: Cam (platform, v4l2) at NV12 "
                                         "320x240@30.000000 (offers NV12, MJPG)")
                .size(),
            1u);
  EXPECT_EQ(test::linesWithMessage(text, "Capture cam: Cam (platform, v4l2) at YUY2 "
                                         "320x240@29.970030 as asked (offers YUY2)")
                .size(),
            1u);
}

// A camera opened again after a refresh is looked up in a fresh scan.
TEST_F(ProductionCapture, AReopenedCameraIsFoundAgainOrToldMissing) {
  struct Case {
    const char* label;
    std::vector<test::TestAudioDeviceSpec> after;
    bool asksMode;
    std::string error;  // empty: live again
  };
  const Case cases[] = {
      {"back under a new id", {camera("/dev/video-b", kSmall)}, false, ""},
      {"gone", {}, false, "\"Cam\" is not connected — trying again in 1 s"},
      {"its mode gone", {camera("/dev/video-a", kLarge)}, true,
       "\"Cam\" no longer offers 320x240 at 30.00 fps — trying again in 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::setTestAudioDevices({camera("/dev/video-a", kSmall)});
    Harness h;
    CameraModeRequest small;
    small.width = 320;
    small.height = 240;
    small.rateNumerator = 30;
    ProductionEngine::Input& input =
        addLive(h, listed("/dev/video-a"), c.asksMode ? std::optional(small) : std::nullopt);

    test::setTestAudioDevices(c.after);
    ASSERT_TRUE(h.engine->refreshInput("cam"));
    if (c.error.empty()) {
      ASSERT_TRUE(pumpUntil([&] {
        return input.state == "live" && input.pipeline &&
               input.pipeline->source.device.id == "/dev/video-b";
      })) << input.error;
      EXPECT_EQ(input.source.device.id, "/dev/video-b");
    } else {
      ASSERT_TRUE(pumpUntil([&] { return input.state == "error"; }));
      EXPECT_EQ(input.error, c.error);
      EXPECT_EQ(input.pipeline, nullptr);
      EXPECT_EQ(input.source.device.id, "/dev/video-a") << "the device is kept for the next try";
    }
    EXPECT_EQ(input.restarts, 1);
  }
}

// Of two scans started for one input, only the later one's result opens it.
TEST_F(ProductionCapture, TwoReopensInARowOpenOnceFromTheLaterScan) {
  test::setTestAudioDevices({camera("/dev/video-a", kSmall)});
  const CaptureDevice device = listed("/dev/video-a");
  test::setTestAudioDevices({});

  Harness h;
  auto record = h.input("cam", InputSource::kCapture);
  record->source.device = device;
  record->source.sourceMode = device.modes.front();
  record->restarts = 1;  // opened before: looked up again first
  h.engine->addInput(std::move(record));
  ProductionEngine::Input& input = *h.engine->find("cam");
  ASSERT_TRUE(input.scanning);

  // The first scan, which no longer sees the camera, has ended before the
  // camera is back and the second starts; its result is not used.
  // Shared with the job: should the wait run out, the job still finds its
  // flag (scans queue behind one another and are slow on a loaded machine).
  auto firstScanDone = std::make_shared<std::atomic<bool>>(false);
  runOnDeviceScanThread([firstScanDone] { *firstScanDone = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!*firstScanDone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(*firstScanDone);
  test::setTestAudioDevices({camera("/dev/video-a", kSmall)});
  h.engine->startInput(input);
  EXPECT_EQ(input.scanGeneration, 2u);

  ASSERT_TRUE(pumpUntil([&] { return input.state == "live"; })) << input.error;
  EXPECT_FALSE(input.scanning);
  EXPECT_EQ(std::count(h.requestedIds.begin(), h.requestedIds.end(), "input:cam"), 1);
  for (const auto& [event, data] : h.events) {
    EXPECT_NE(data.value("state", ""), "error") << data.dump();
  }
}

}  // namespace
}  // namespace tolvan
