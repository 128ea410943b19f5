// AJA capture cards, as GStreamer's AJA plug-in reports them through the
// device monitor. Every AJA device is a card: it detects its input format
// itself, lists no modes and is opened without one. What a head amounts to:
//
//   gst-launch-1.0 ajasrc input-source=sdi-1 ! ajasrcdemux name=d d.video ! queue ! videoconvert ! autovideosink d.audio ! queue ! audioconvert ! autoaudiosink
#pragma once

#include <memory>

#include "capture/CaptureBackend.h"

namespace tolvan {

class AjaCaptureBackend : public CaptureBackend {
 public:
  std::string id() const override { return "aja"; }
  // When the registry has ajasrc and ajasrcdemux.
  bool available(const GStreamerRuntime& runtime, std::string& reason) const override;
  // A device of the plug-in's type.
  bool claims(GstDevice* device) const override;
  // One record per device.
  std::vector<CaptureDevice> enumerate(const GStreamerRuntime& runtime,
                                       const std::vector<GstDevice*>& devices,
                                       const DeviceScan& scan) const override;
  // The device's ajasrc "src" into ajasrcdemux "demux", whose "video" pad
  // feeds queue "aja-video" and, when sound is asked, whose "audio" pad feeds
  // queue "aja-audio"; both linked when the demuxer adds them.
  bool build(ManagedPipeline& pipeline, const GStreamerRuntime& runtime,
             const CaptureDevice& device, const CameraMode* mode,
             const CaptureOptions& options, CaptureHead& head,
             PipelineError& error) const override;
};

std::unique_ptr<CaptureBackend> makeAjaCaptureBackend();

}  // namespace tolvan
