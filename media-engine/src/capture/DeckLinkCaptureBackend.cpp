/*
 * Turns the DeckLink devices of a GStreamer device listing into CaptureDevice records, and builds
 * the source elements that capture from one. Each record carries what a later build needs: a
 * reference to the GstDevice the video element is made from, the kind that decides between a fixed
 * mode and "auto", and the numbers in details that point the separate audio element at the same
 * card. A build sets up the video source first, then its signal watch, then the audio source if
 * there is to be one. Its return value says whether the head can be used.
 */
#include "capture/DeckLinkCaptureBackend.h"

#include "capture/CaptureElements.h"
#include "capture/DeckLinkModes.h"
#include "capture/DeviceProperties.h"
#include "gst/GStreamerRuntime.h"
#include "gst/ManagedPipeline.h"

namespace tolvan {
namespace {

// An absent value becomes a JSON null instead of 0, so build can tell "not reported" from device
// number 0 with is_number_integer().
Json intOrNull(const std::optional<int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Tries the "display-name" property, then the device's own display name, then the literal
// "DeckLink", so the result is never empty.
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
  // Both properties are required here, because this test is for devices whose type name doesn't
  // give them away.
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
    // The persistent id is preferred, and the "n" keeps the two kinds of id apart: persistent id 7
    // gives "decklink:7", while device number 7 without a persistent id gives "decklink:n7". A
    // negative persistent id counts as none, as it does in build.
    record.id = persistentId && *persistentId >= 0
                    ? "decklink:" + std::to_string(*persistentId)
                    : "decklink:n" + std::to_string(deviceNumber.value_or(0));

    // A device that doesn't report the property counts as one without detection, and so becomes a
    // camera that is opened in a mode.
    record.formatDetection =
        capture::boolProperty(device, "supports-format-detection").value_or(false);
    record.kind = record.formatDetection ? "card" : "camera";
    GstCaps* caps = gst_device_get_caps(device);
    record.modes = cameraModesFromCaps(caps);
    // The caps come with a reference of their own, which ends here once the modes have been read
    // out.
    if (caps) gst_caps_unref(caps);
    // Only a reported count below 1 means no sound; an unreported count gives 2. A report of 16
    // also gives 2, the number of channels build asks the audio element for.
    record.embeddedAudioChannels = maxChannels && *maxChannels < 1 ? 0 : 2;
    record.connections = {"auto", "sdi", "hdmi"};
    record.details = Json{{"deviceNumber", intOrNull(deviceNumber)},
                          {"persistentId", intOrNull(persistentId)},
                          {"serialNumber", capture::stringProperty(device, "serial-number")},
                          {"maxAudioChannels", maxChannels.value_or(0)}};
    // The record takes its own reference, since those of the scan are dropped with the scan.
    record.device = GST_DEVICE(gst_object_ref(device));
    records.push_back(std::move(record));
  }
  return records;
}

bool DeckLinkCaptureBackend::build(ManagedPipeline& pipeline, const GStreamerRuntime& runtime,
                                   const CaptureDevice& device, const CameraMode* mode,
                                   const CaptureOptions& options, CaptureHead& head,
                                   PipelineError& error) const {
  auto fail = [&error](std::string message, const char* code = "BAD_REQUEST") {
    error = PipelineError{code, std::move(message), "src", "", "", false};
    return false;
  };
  if (!device.device) return fail("No DeckLink device for \"" + device.name + "\"");
  GstElement* src = capture::addDeviceElement(pipeline, device.device, "src");
  if (!src) {
    return fail("Could not create a DeckLink capture element for \"" + device.name + "\"",
                "ELEMENT_MISSING");
  }

  // A camera runs in the plug-in's mode of its size and rate, progressive first.
  if (mode && device.kind != "card") {
    // A camera given no mode skips this branch and gets "auto" like a card.
    const double rate = mode->rate();
    std::string nick = capture::deckLinkModeNick(mode->width, mode->height, rate, false);
    if (!capture::hasEnumNick(src, "mode", nick)) {
      // The interlaced twin is the second choice: 1920x1080 at 25 asks for "1080p25" and, if this
      // element doesn't know that nick, for "1080i50", which carries 25 frames as well.
      nick = capture::deckLinkModeNick(mode->width, mode->height, rate, true);
    }
    if (!capture::hasEnumNick(src, "mode", nick)) {
      return fail("\"" + device.name + "\" has no mode for " + std::to_string(mode->width) + "x" +
                  std::to_string(mode->height) + " at " + std::to_string(rate) + " fps");
    }
    gst_util_set_object_arg(G_OBJECT(src), "mode", nick.c_str());
  } else {
    // A card follows its signal.
    gst_util_set_object_arg(G_OBJECT(src), "mode", "auto");
  }

  // With "auto" the property isn't touched and the element keeps its default.
  if (options.connection != "auto") {
    if (!capture::hasEnumNick(src, "connection", options.connection)) {
      return fail("DeckLink has no connection \"" + options.connection + "\"");
    }
    gst_util_set_object_arg(G_OBJECT(src), "connection", options.connection.c_str());
  }
  // Frames the card marks as without signal still come, so the picture
  // never just stops; the signal watch reports the loss.
  if (capture::hasProperty(src, "drop-no-signal-frames")) {
    g_object_set(src, "drop-no-signal-frames", FALSE, nullptr);
  }

  // The head has its picture from here on, also when adding the audio element fails below, so a
  // caller must go by the return value and not by head.video.
  head.video = src;
  head.signalWatch = capture::signalWatchOf(src);

  if (!options.embeddedAudio || device.embeddedAudioChannels < 1) return true;
  // Without the audio element the card still gives its picture.
  if (!runtime.hasElement("decklinkaudiosrc")) return true;
  GstElement* audio = pipeline.add("decklinkaudiosrc", "audio-src", error);
  if (!audio) return false;
  const auto persistentId = device.details.find("persistentId");
  const auto deviceNumber = device.details.find("deviceNumber");
  // The audio element must open the same card as the video element. The persistent id is used
  // under the same rule as in enumerate; the device number steps in when there is no such id or
  // this element has no property for it.
  if (persistentId != device.details.end() && persistentId->is_number_integer() &&
      persistentId->get<int64_t>() >= 0 && capture::hasProperty(audio, "persistent-id")) {
    // g_object_set takes variable arguments, so the value must have exactly the property's width:
    // gint64 here, gint for the device number.
    g_object_set(audio, "persistent-id", static_cast<gint64>(persistentId->get<int64_t>()), nullptr);
  } else if (deviceNumber != device.details.end() && deviceNumber->is_number_integer()) {
    g_object_set(audio, "device-number", static_cast<gint>(deviceNumber->get<int64_t>()), nullptr);
  }
  if (capture::hasProperty(audio, "channels")) {
    gst_util_set_object_arg(G_OBJECT(audio), "channels", "2");
  }
  head.audio = audio;
  return true;
}

std::unique_ptr<CaptureBackend> makeDeckLinkCaptureBackend() {
  return std::make_unique<DeckLinkCaptureBackend>();
}

}  // namespace tolvan
