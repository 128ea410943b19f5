// Simulated capture hardware, so every capture path runs without a device:
// an SDI card whose signal and format tests change at run time, two cameras
// that share one name, and a camera that can't start. The registry lists it
// only when the process runs with TOLVAN_ENGINE_TEST_CAPTURE=1.
//
// The card is one per process and outlives every input: its format and
// signal persist between inputs (and between tests of one process), and a
// card head built later starts with the current ones. What a card head is,
// at its default format:
//   gst-launch-1.0 videotestsrc is-live=true pattern=ball background-color=4280176800 ! capsfilter caps="video/x-raw,format=UYVY,width=1920,height=1080,framerate=30/1,interlace-mode=progressive,pixel-aspect-ratio=1/1" ! fakesink
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/CaptureBackend.h"

namespace tolvan {

// The picture the simulated card sends.
struct TestCaptureFormat {
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t rateNumerator = 30;
  int32_t rateDenominator = 1;
  bool interlaced = false;
};

class TestCaptureBackend : public CaptureBackend {
 public:
  std::string id() const override { return "test"; }
  // When the registry has videotestsrc and audiotestsrc.
  bool available(const GStreamerRuntime& runtime, std::string& reason) const override;
  // Never: the simulated devices are the backend's own.
  bool claims(GstDevice* device) const override;
  // The four simulated devices, whatever it is given.
  std::vector<CaptureDevice> enumerate(const GStreamerRuntime& runtime,
                                       const std::vector<GstDevice*>& devices,
                                       const DeviceScan& scan) const override;
  // The card follows its signal (no mode) and carries sound when asked; a
  // camera needs a mode; the broken camera builds but fails to start.
  bool build(ManagedPipeline& pipeline, const GStreamerRuntime& runtime,
             const CaptureDevice& device, const CameraMode* mode,
             const CaptureOptions& options, CaptureHead& head,
             PipelineError& error) const override;
};

std::unique_ptr<CaptureBackend> makeTestCaptureBackend();

// Main loop. Changes the simulated card "test:card-1": a new format is set on
// every running card head at once (each then renegotiates), and a signal
// that differs from the current one is told to every card head's signal
// watch, on this thread. Neither value only forgets heads that are gone.
// False with `error` for any other device id, changing nothing.
bool controlTestCapture(const std::string& deviceId, std::optional<bool> signal,
                        std::optional<TestCaptureFormat> format, std::string& error);

}  // namespace tolvan
