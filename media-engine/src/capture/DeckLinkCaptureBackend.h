// Blackmagic Design DeckLink cards, as GStreamer's DeckLink plug-in reports
// them through the device monitor. An input that detects its format itself
// is listed as a card and opened without a mode; one that doesn't is listed
// as a camera with the modes its caps offer. What a camera's head amounts to:
//
//   gst-launch-1.0 decklinkvideosrc mode=1080p25 connection=sdi ! videoconvert ! autovideosink decklinkaudiosrc channels=2 ! audioconvert ! autoaudiosink
#pragma once

#include <memory>

#include "capture/CaptureBackend.h"

namespace tolvan {

class DeckLinkCaptureBackend : public CaptureBackend {
 public:
  std::string id() const override { return "decklink"; }
  // When the registry has decklinkvideosrc.
  bool available(const GStreamerRuntime& runtime, std::string& reason) const override;
  // A device of the plug-in's type, or one with a persistent id and a model
  // name as the plug-in's devices carry.
  bool claims(GstDevice* device) const override;
  // One record per device, with or without modes.
  std::vector<CaptureDevice> enumerate(const GStreamerRuntime& runtime,
                                       const std::vector<GstDevice*>& devices,
                                       const DeviceScan& scan) const override;
  // decklinkvideosrc "src" in the mode asked (a camera) or "auto" (a card),
  // on the connection asked, with decklinkaudiosrc "audio-src" for its
  // embedded sound when asked and the plug-in has it.
  bool build(ManagedPipeline& pipeline, const GStreamerRuntime& runtime,
             const CaptureDevice& device, const CameraMode* mode,
             const CaptureOptions& options, CaptureHead& head,
             PipelineError& error) const override;
};

std::unique_ptr<CaptureBackend> makeDeckLinkCaptureBackend();

}  // namespace tolvan
