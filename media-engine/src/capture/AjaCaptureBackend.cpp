/*
 * Turns AJA cards into capture records and later into the front end of a pipeline. enumerate keeps
 * the GstDevice in each record, and build makes the source element from it, so a record without a
 * device is refused. build then splits the card's stream with a demuxer into a video queue and,
 * when wanted, an audio queue, and hands both over through the CaptureHead.
 */
#include "capture/AjaCaptureBackend.h"

#include "capture/CaptureElements.h"
#include "capture/DeviceProperties.h"
#include "gst/GStreamerRuntime.h"
#include "gst/ManagedPipeline.h"

namespace tolvan {

bool AjaCaptureBackend::available(const GStreamerRuntime& runtime, std::string& reason) const {
  // Both are required, because build can't separate picture and sound without the demuxer.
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
    // An identifier "X1" gives "aja:X1". The name that stands in for a missing one was filled
    // above, so the part after the colon is never empty.
    record.id = "aja:" + (identifier.empty() ? record.name : identifier);
    record.kind = "card";
    record.formatDetection = true;
    record.embeddedAudioChannels = 2;
    record.connections = {"auto"};
    record.details = Json{{"deviceIdentifier", identifier}};
    // The record takes a reference of its own, so the device can be opened after the caller's list
    // is gone.
    record.device = GST_DEVICE(gst_object_ref(device));
    records.push_back(std::move(record));
  }
  return records;
}

bool AjaCaptureBackend::build(ManagedPipeline& pipeline, const GStreamerRuntime&,
                              const CaptureDevice& device, const CameraMode*,
                              const CaptureOptions& options, CaptureHead& head,
                              PipelineError& error) const {
  // Returns false itself, so a failing step can fill the error and leave build in one statement.
  auto fail = [&error](const char* code, std::string message, const char* element) {
    error = PipelineError{code, std::move(message), element, "", "", false};
    return false;
  };
  if (!device.device) return fail("BAD_REQUEST", "No AJA device for \"" + device.name + "\"", "src");
  GstElement* src = capture::addDeviceElement(pipeline, device.device, "src");
  if (!src) {
    return fail("ELEMENT_MISSING",
                "Could not create an AJA capture element for \"" + device.name + "\"", "src");
  }
  // The element judges the value itself.
  if (options.connection != "auto" && capture::hasProperty(src, "input-source")) {
    // Parses the text into the property's own type, so an enum value can be given by its short
    // name, such as "sdi-1".
    gst_util_set_object_arg(G_OBJECT(src), "input-source", options.connection.c_str());
  }

  GstElement* demux = pipeline.add("ajasrcdemux", "demux", error);
  if (!demux) return false;
  GstElement* video = pipeline.add("queue", "aja-video", error);
  if (!video || !pipeline.link(src, demux, error)) return false;
  // The demuxer may add its pads only once the card delivers.
  if (!capture::linkPadWhenReady(demux, "video", video)) {
    return fail("LINK_FAILED", "Couldn't link the AJA picture", "demux");
  }
  // The queue is handed over rather than the demuxer, whose pad may not exist yet.
  head.video = video;
  head.signalWatch = capture::signalWatchOf(src);

  // Sound needs both the caller's wish and a device that carries it; otherwise head.audio is left
  // as it came.
  if (options.embeddedAudio && device.embeddedAudioChannels >= 1) {
    GstElement* audio = pipeline.add("queue", "aja-audio", error);
    if (!audio) return false;
    if (!capture::linkPadWhenReady(demux, "audio", audio)) {
      return fail("LINK_FAILED", "Couldn't link the AJA sound", "demux");
    }
    head.audio = audio;
  }
  return true;
}

std::unique_ptr<CaptureBackend> makeAjaCaptureBackend() {
  return std::make_unique<AjaCaptureBackend>();
}

}  // namespace tolvan
