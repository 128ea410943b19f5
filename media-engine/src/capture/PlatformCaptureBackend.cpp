/*
 * Lists the capture devices that offer at least one mode, and builds a source held to one of those
 * modes. A record gets its id, API and vendor from a chain of fallbacks, as not each device
 * reports the same properties. In a build, the source is linked to a caps filter that fixes the
 * mode; a raw mode ends there, while a compressed one goes on to the first JPEG decoder that can
 * be added and linked.
 */
#include "capture/PlatformCaptureBackend.h"

#include <array>
#include <string_view>

#include "capture/CaptureElements.h"
#include "capture/DeviceProperties.h"
#include "core/Log.h"
#include "gst/GStreamerRuntime.h"
#include "gst/ManagedPipeline.h"

namespace tolvan {
namespace {

// The array has room for four fragments, and a shorter list leaves empty views at its end.
// containsNoCase answers false for those, so they need no special case.
struct VendorProfile {
  const char* vendor;
  std::array<std::string_view, 4> fragments;  // empty ones match nothing
};

// Capture devices whose names tell their maker; checked in this order.
constexpr std::array<VendorProfile, 3> kVendorProfiles = {{
    {"Magewell", {"Magewell", "Pro Capture", "USB Capture", "Eco Capture"}},
    {"Elgato", {"Elgato", "Cam Link", "Game Capture"}},
    {"AVerMedia", {"AVerMedia", "Live Gamer"}},
}};

// The first profile with a matching fragment wins, so a name that fits two makers goes to the
// earlier one. "Cam Link 4K" matches nothing of Magewell's and gives "Elgato"; a name without a
// match gives an empty vendor.
std::string vendorOf(const std::string& name) {
  for (const VendorProfile& profile : kVendorProfiles) {
    for (std::string_view fragment : profile.fragments) {
      if (capture::containsNoCase(name, fragment)) return profile.vendor;
    }
  }
  return {};
}

PipelineError buildError(const char* code, std::string message, const char* element) {
  return PipelineError{code, std::move(message), element, "", "", false};
}

// Caps that fix exactly one mode, to be released by the caller. A compressed mode names no pixel
// format, because that is only known after decoding.
GstCaps* modeCaps(const CameraMode& mode) {
  if (mode.compressed) {
    return gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, mode.width, "height",
                               G_TYPE_INT, mode.height, "framerate", GST_TYPE_FRACTION,
                               mode.rateNumerator, mode.rateDenominator, nullptr);
  }
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, mode.format.c_str(),
                             "width", G_TYPE_INT, mode.width, "height", G_TYPE_INT, mode.height,
                             "framerate", GST_TYPE_FRACTION, mode.rateNumerator,
                             mode.rateDenominator, nullptr);
}

}  // namespace

bool PlatformCaptureBackend::available(const GStreamerRuntime&, std::string&) const {
  return true;
}

bool PlatformCaptureBackend::claims(GstDevice*) const { return true; }

std::vector<CaptureDevice> PlatformCaptureBackend::enumerate(
    const GStreamerRuntime&, const std::vector<GstDevice*>& devices,
    const DeviceScan& scan) const {
  std::vector<CaptureDevice> records;
  for (GstDevice* device : devices) {
    // Modes are read before anything else, so a device without them costs no further lookups.
    GstCaps* caps = gst_device_get_caps(device);
    std::vector<CameraMode> modes = cameraModesFromCaps(caps);
    if (caps) gst_caps_unref(caps);
    if (modes.empty()) continue;

    CaptureDevice record;
    gchar* displayName = gst_device_get_display_name(device);
    // The display name can be null or empty, and both become "Camera". The text is copied into the
    // record before it is freed.
    record.name = displayName && *displayName ? displayName : "Camera";
    g_free(displayName);
    record.backend = "platform";
    record.kind = "camera";
    record.modes = std::move(modes);
    record.api = capture::stringProperty(device, "device.api");
    record.id = capture::stringProperty(device, "device.path");
    // Some devices give their path only as a property of the element they create, so one is made
    // just to read it. This is done only when the device itself has no "device.path".
    if (record.id.empty()) record.id = capture::elementStringProperty(device, "device-path");
    if (record.api.empty() && capture::typeName(device).find("Ks") != std::string::npos) {
      record.api = "kernelstreaming";
    }
    // With no path from either place, the name is the last resort, so the id is never empty.
    if (record.id.empty()) record.id = record.name;
    record.vendor = vendorOf(record.name);
    record.pairedAudioDevice = capture::pairedAudio(record.name, scan);
    // The record holds its own reference and can outlive the scan it came from.
    record.device = GST_DEVICE(gst_object_ref(device));
    records.push_back(std::move(record));
  }
  for (const CaptureDevice& record : records) {
    log::debug(Subsystem::INPUT, "Camera found: \"" + record.name + "\" (" +
                                     (record.api.empty() ? "unknown API" : record.api) + ", id " +
                                     record.id + ", " + std::to_string(record.modes.size()) +
                                     " modes)");
  }
  return records;
}

bool PlatformCaptureBackend::build(ManagedPipeline& pipeline, const GStreamerRuntime& runtime,
                                   const CaptureDevice& device, const CameraMode* mode,
                                   const CaptureOptions&, CaptureHead& head,
                                   PipelineError& error) const {
  const std::string quoted = "\"" + device.name + "\"";
  if (!mode || !device.device) {
    error = buildError("BAD_REQUEST", "No device or mode to capture " + quoted + " in", "src");
    return false;
  }
  GstElement* src = capture::addDeviceElement(pipeline, device.device, "src");
  if (!src) {
    error = buildError("ELEMENT_MISSING", "Could not create a capture element for " + quoted, "src");
    return false;
  }
  GstElement* filter = pipeline.add("capsfilter", "caps", error);
  if (!filter) return false;
  GstCaps* caps = modeCaps(*mode);
  g_object_set(filter, "caps", caps, nullptr);
  // The filter keeps its own reference to the caps, so ours ends here.
  gst_caps_unref(caps);
  if (!pipeline.link(src, filter, error)) return false;
  // For a raw mode this is the final end of the head. For a compressed one it is replaced by the
  // decoder below.
  head.video = filter;
  if (!mode->compressed) return true;

  // The hardware decoder where the registry has one, else the software one.
  for (const char* decoderName : {"nvjpegdec", "jpegdec"}) {
    if (!runtime.hasElement(decoderName)) continue;
    // A decoder that fails isn't an error yet, since the next may work. Its message goes here and
    // leaves the caller's error alone.
    PipelineError ignored;
    GstElement* decoder = pipeline.add(decoderName, "decode", ignored);
    if (decoder && pipeline.link(filter, decoder, ignored)) {
      head.video = decoder;
      head.label = decoderName;
      return true;
    }
    if (decoder) {
      // A decoder that was added but couldn't be linked has to leave the pipeline, because a bin
      // refuses a second element with the same name and the next decoder is also called "decode".
      // It is brought to NULL first, as GStreamer requires before an element is disposed of.
      gst_element_set_state(decoder, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline.pipeline), decoder);
    }
  }
  error = buildError("ELEMENT_MISSING", "No MJPEG decoder is available for " + quoted, "decode");
  return false;
}

std::unique_ptr<CaptureBackend> makePlatformCaptureBackend() {
  return std::make_unique<PlatformCaptureBackend>();
}

}  // namespace tolvan
