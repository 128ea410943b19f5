// The operating system's cameras and capture devices, as GStreamer's device
// monitor reports them (v4l2src, pipewiresrc here), for every device no
// other backend claims. A device is listed with the modes its caps offer
// and captured in one of them; MJPEG modes are decoded.
//
// What a build makes, for a raw and for an MJPEG mode:
//   gst-launch-1.0 v4l2src ! capsfilter caps="video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1" ! fakesink
//   gst-launch-1.0 v4l2src ! capsfilter caps="image/jpeg,width=1920,height=1080,framerate=30/1" ! jpegdec ! fakesink
#pragma once

#include <memory>

#include "capture/CaptureBackend.h"

namespace tolvan {

class PlatformCaptureBackend : public CaptureBackend {
 public:
  std::string id() const override { return "platform"; }
  // Always: the device monitor is part of GStreamer itself.
  bool available(const GStreamerRuntime& runtime, std::string& reason) const override;
  // Always; the registry gives it every device no other backend claims.
  bool claims(GstDevice* device) const override;
  // Devices without a mode are left out.
  std::vector<CaptureDevice> enumerate(const GStreamerRuntime& runtime,
                                       const std::vector<GstDevice*>& devices,
                                       const DeviceScan& scan) const override;
  // Needs a mode; the head ends in the caps filter or, for MJPEG, the decoder
  // (its name the head's label). The options are not used.
  bool build(ManagedPipeline& pipeline, const GStreamerRuntime& runtime,
             const CaptureDevice& device, const CameraMode* mode,
             const CaptureOptions& options, CaptureHead& head,
             PipelineError& error) const override;
};

std::unique_ptr<CaptureBackend> makePlatformCaptureBackend();

}  // namespace tolvan
