#include "capture/AjaCaptureBackend.h"

#include "capture/DeviceProperties.h"
#include "gst/GStreamerRuntime.h"

namespace tolvan {

bool AjaCaptureBackend::available(const GStreamerRuntime& runtime, std::string& reason) const {
  if (runtime.hasElement("ajasrc") && runtime.hasElement("ajasrcdemux")) return true;
  reason =
      "GStreamer's AJA plug-in (ajasrc) isn't in this build \u2014 upstream builds it only on "
      "Linux, against AJA's NTV2 SDK";
  return false;
}

bool AjaCaptureBackend::claims(GstDevice* device) const {
  return capture::containsNoCase(capture::typeName(device), "aja");
}

std::vector<CaptureDevice> AjaCaptureBackend::enumerate(const GStreamerRuntime&,
                                                        const std::vector<GstDevice*>& devices,
                                                        const DeviceScan&) const {
  std::vector<CaptureDevice> records;
  for (GstDevice* device : devices) {
    CaptureDevice record;
    record.backend = "aja";
    record.api = "aja";
    record.vendor = "AJA";
    if (gchar* displayName = gst_device_get_display_name(device)) {
      record.name = displayName;
      g_free(displayName);
    }
    if (record.name.empty()) record.name = "AJA";
    // The card's identifier lives on the element the device makes.
    const std::string identifier = capture::elementStringProperty(device, "device-identifier");
    record.id = "aja:" + (identifier.empty() ? record.name : identifier);
    record.kind = "card";
    record.formatDetection = true;
    record.embeddedAudioChannels = 2;
    record.connections = {"auto"};
    record.details = Json{{"deviceIdentifier", identifier}};
    record.device = GST_DEVICE(gst_object_ref(device));
    records.push_back(std::move(record));
  }
  return records;
}

bool AjaCaptureBackend::build(ManagedPipeline&, const GStreamerRuntime&,
                              const CaptureDevice& device, const CameraMode*,
                              const CaptureOptions&, CaptureHead&, PipelineError& error) const {
  error = PipelineError{"UNSUPPORTED",
                        "Capturing from the AJA card \"" + device.name +
                            "\" isn't in the media engine yet",
                        "src", "", "", false};
  return false;
}

std::unique_ptr<CaptureBackend> makeAjaCaptureBackend() {
  return std::make_unique<AjaCaptureBackend>();
}

}  // namespace tolvan
