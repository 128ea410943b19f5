// One family of capture devices (the platform's cameras, DeckLink cards, AJA
// cards, the simulated test devices): whether its elements are present,
// which monitored devices are its own, how they are described as device
// records, and how the elements that capture one of them are built into an
// input pipeline. Backends keep no mutable state; one object serves the
// device-scan thread (listing) and the main loop (building).
#pragma once

#include <gst/gst.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/CameraMode.h"
#include "capture/CaptureDevice.h"
#include "capture/DeviceScan.h"
#include "gst/PipelineError.h"

namespace tolvan {

class GStreamerRuntime;
class ManagedPipeline;

// What the input asks of the device.
struct CaptureOptions {
  // "auto" keeps the device's own choice; otherwise one of its connections.
  std::string connection = "auto";
  // The input wants the device's own sound and has an audio bridge for it.
  bool embeddedAudio = false;
};

// The elements a backend built; the input pipeline continues from them.
// Elements belong to the pipeline's bin.
struct CaptureHead {
  GstElement* video = nullptr;  // its "src" pad delivers the picture
  GstElement* audio = nullptr;  // its "src" pad delivers the sound; null: none
  std::string label;            // the decoder element used, reported as the decoder
  // Given a callback, calls it with true when the device gains its signal
  // and false when it loses it. Empty when the backend can't tell.
  std::function<void(std::function<void(bool)>)> signalWatch;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // "platform", "decklink", "aja" or "test": the backend of its devices.
  virtual std::string id() const = 0;
  // Whether the backend can work in this process; otherwise `reason` says
  // why, for the user.
  virtual bool available(const GStreamerRuntime& runtime, std::string& reason) const = 0;
  // Whether a monitored video device belongs to this backend.
  virtual bool claims(GstDevice* device) const = 0;
  // The records of the devices claimed for it (possibly fewer, or devices
  // of its own); `scan` is the whole device-monitor pass.
  virtual std::vector<CaptureDevice> enumerate(const GStreamerRuntime& runtime,
                                               const std::vector<GstDevice*>& devices,
                                               const DeviceScan& scan) const = 0;
  // Adds the device's capture elements to the pipeline. A null mode asks for
  // none: the device follows its signal. False with `error` filled on
  // failure; elements already added stay for the pipeline's owner to drop.
  virtual bool build(ManagedPipeline& pipeline, const GStreamerRuntime& runtime,
                     const CaptureDevice& device, const CameraMode* mode,
                     const CaptureOptions& options, CaptureHead& head,
                     PipelineError& error) const = 0;
};

}  // namespace tolvan
