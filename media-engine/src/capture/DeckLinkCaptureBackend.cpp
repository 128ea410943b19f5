#include "capture/DeckLinkCaptureBackend.h"

#include "capture/DeviceProperties.h"
#include "gst/GStreamerRuntime.h"

namespace tolvan {
namespace {

Json intOrNull(const std::optional<int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string deckLinkName(GstDevice* device) {
  std::string name = capture::stringProperty(device, "display-name");
  if (!name.empty()) return name;
  if (gchar* displayName = gst_device_get_display_name(device)) {
    name = displayName;
    g_free(displayName);
  }
  return name.empty() ? "DeckLink" : name;
}

}  // namespace

bool DeckLinkCaptureBackend::available(const GStreamerRuntime& runtime,
                                       std::string& reason) const {
  if (runtime.hasElement("decklinkvideosrc")) return true;
  reason = "GStreamer's DeckLink plug-in (decklinkvideosrc) isn't in this build";
  return false;
}

bool DeckLinkCaptureBackend::claims(GstDevice* device) const {
  if (capture::containsNoCase(capture::typeName(device), "decklink")) return true;
  return capture::intProperty(device, "persistent-id").has_value() &&
         !capture::stringProperty(device, "model-name").empty();
}

std::vector<CaptureDevice> DeckLinkCaptureBackend::enumerate(
    const GStreamerRuntime&, const std::vector<GstDevice*>& devices, const DeviceScan&) const {
  std::vector<CaptureDevice> records;
  for (GstDevice* device : devices) {
    CaptureDevice record;
    record.backend = "decklink";
    record.api = "decklink";
    record.vendor = "Blackmagic Design";
    record.model = capture::stringProperty(device, "model-name");
    record.name = deckLinkName(device);

    const auto persistentId = capture::intProperty(device, "persistent-id");
    const auto deviceNumber = capture::intProperty(device, "device-number");
    const auto maxChannels = capture::intProperty(device, "max-channels");
    record.id = persistentId && *persistentId >= 0
                    ? "decklink:" + std::to_string(*persistentId)
                    : "decklink:n" + std::to_string(deviceNumber.value_or(0));

    record.formatDetection =
        capture::boolProperty(device, "supports-format-detection").value_or(false);
    record.kind = record.formatDetection ? "card" : "camera";
    GstCaps* caps = gst_device_get_caps(device);
    record.modes = cameraModesFromCaps(caps);
    if (caps) gst_caps_unref(caps);
    record.embeddedAudioChannels = maxChannels && *maxChannels < 1 ? 0 : 2;
    record.connections = {"auto", "sdi", "hdmi"};
    record.details = Json{{"deviceNumber", intOrNull(deviceNumber)},
                          {"persistentId", intOrNull(persistentId)},
                          {"serialNumber", capture::stringProperty(device, "serial-number")},
                          {"maxAudioChannels", maxChannels.value_or(0)}};
    record.device = GST_DEVICE(gst_object_ref(device));
    records.push_back(std::move(record));
  }
  return records;
}

bool DeckLinkCaptureBackend::build(ManagedPipeline&, const GStreamerRuntime&,
                                   const CaptureDevice& device, const CameraMode*,
                                   const CaptureOptions&, CaptureHead&,
                                   PipelineError& error) const {
  error = PipelineError{"UNSUPPORTED",
                        "Capturing from the DeckLink card \"" + device.name +
                            "\" isn't in the media engine yet",
                        "src", "", "", false};
  return false;
}

std::unique_ptr<CaptureBackend> makeDeckLinkCaptureBackend() {
  return std::make_unique<DeckLinkCaptureBackend>();
}

}  // namespace tolvan
