// The head of a capture-device input: the device's backend builds the
// capturing elements; this head watches what they deliver. It reports the
// format, freezes a card whose signal changes format (its owner reopens it
// in the new one), deinterlaces and converts a card's picture, passes the
// card's signal on and carries its embedded sound to the audio bridge. A
// camera is opened in its source mode; a card follows its signal. A card
// head, as the test card builds it, without the engine's probes:
//
//   gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,format=UYVY,width=1920,height=1080,framerate=30/1 ! deinterlace mode=auto fields=all ! videoconvert ! video/x-raw,format=I420 ! fakesink audiotestsrc is-live=true ! queue ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! fakesink
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "capture/CaptureRegistry.h"
#include "input/FormatReport.h"
#include "input/InputPipeline.h"

namespace tolvan {
namespace {

// Shared by the head probe's calls on the streaming thread; freed with the
// probe.
struct HeadProbe {
  bool card = false;
  // The first report; touched only by the streaming thread.
  std::optional<Json> last;
  // Set once `last` is; read by queries, which may come from any thread.
  std::atomic<bool> reported{false};
  // A card changed format: nothing more leaves the head.
  std::atomic<bool> changed{false};
  // Posts a report to the owner: a format change when `changed`.
  std::function<void(Json report, bool changed)> post;
};

GstPadProbeReturn onCapsEvent(HeadProbe& probe, GstEvent* event) {
  if (probe.changed.load(std::memory_order_acquire)) return GST_PAD_PROBE_DROP;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  std::optional<Json> report = formatReport(caps);
  if (!report) return GST_PAD_PROBE_OK;
  if (!probe.last) {
    probe.last = *report;
    probe.reported.store(true, std::memory_order_release);
    probe.post(std::move(*report), false);
    return GST_PAD_PROBE_OK;
  }
  if (*report == *probe.last) return GST_PAD_PROBE_OK;
  if (probe.card) {
    // Frozen until the owner reopens the input in the new format.
    probe.changed.store(true, std::memory_order_release);
    probe.post(std::move(*report), true);
    return GST_PAD_PROBE_DROP;
  }
  // A camera reports every change; the first report stays the reference.
  probe.post(std::move(*report), false);
  return GST_PAD_PROBE_OK;
}

// Once a card has delivered, its head agrees to any caps its device offers:
// a new format must reach the caps event above, whatever the chain after the
// head was negotiated for.
GstPadProbeReturn onQuery(const HeadProbe& probe, GstQuery* query) {
  if (!probe.card || !probe.reported.load(std::memory_order_acquire)) return GST_PAD_PROBE_OK;
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_ACCEPT_CAPS:
      gst_query_set_accept_caps_result(query, TRUE);
      return GST_PAD_PROBE_HANDLED;
    case GST_QUERY_CAPS: {
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      if (filter) {
        gst_query_set_caps_result(query, filter);
      } else {
        GstCaps* any = gst_caps_new_any();
        gst_query_set_caps_result(query, any);
        gst_caps_unref(any);
      }
      return GST_PAD_PROBE_HANDLED;
    }
    default:
      return GST_PAD_PROBE_OK;
  }
}

GstPadProbeReturn onHeadProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& probe = *static_cast<HeadProbe*>(data);
  const GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE(info);
  if (type & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    return probe.changed.load(std::memory_order_acquire) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  if (type & GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM) {
    return onQuery(probe, GST_PAD_PROBE_INFO_QUERY(info));
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) return onCapsEvent(probe, event);
  return GST_PAD_PROBE_OK;
}

// The deinterlacer would throttle itself on QoS from a slow chain; a live
// card must not.
GstPadProbeReturn dropQos(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  return event && GST_EVENT_TYPE(event) == GST_EVENT_QOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void addProbe(GstElement* element, GstPadProbeType type, GstPadProbeCallback callback,
              gpointer data, GDestroyNotify destroy) {
  GstPad* pad = gst_element_get_static_pad(element, "src");
  gst_pad_add_probe(pad, type, callback, data, destroy);
  gst_object_unref(pad);
}

void setCaps(GstElement* filter, const char* text) {
  GstCaps* caps = gst_caps_from_string(text);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

}  // namespace

bool InputPipeline::buildCaptureHead(GstElement*& tail, PipelineError& error) {
  const CaptureDevice& device = source.device;
  const CaptureBackend* captureBackend = CaptureRegistry::backend(device.backend);
  if (!captureBackend) {
    error = PipelineError{"ELEMENT_MISSING",
                          "This engine has no \"" + device.backend + "\" capture backend", "src",
                          "", "", false};
    return false;
  }
  const bool card = device.kind == "card";
  CaptureOptions options;
  options.connection = source.connection;
  options.embeddedAudio = source.embeddedAudio && audioBridge != nullptr;
  CaptureHead head;
  if (!captureBackend->build(*pipeline, runtime_, device, card ? nullptr : &source.sourceMode,
                             options, head, error)) {
    return false;
  }
  tail = head.video;
  decoder = head.label;

  auto* probe = new HeadProbe;
  probe->card = card;
  probe->post = [this, alive = std::weak_ptr<bool>(alive_)](Json report, bool changed) {
    postEvent(this, alive, [report = std::move(report), changed](Events& e) {
      const auto& event = changed ? e.formatChanged : e.formatReport;
      if (event) event(report);
    });
  };
  addProbe(head.video,
           static_cast<GstPadProbeType>(
               GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
               GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM |
               // Queries on their way down only, not again with their answer.
               GST_PAD_PROBE_TYPE_PUSH),
           onHeadProbe, probe, [](gpointer data) { delete static_cast<HeadProbe*>(data); });

  if (card) {
    GstElement* deinterlace = append(tail, "deinterlace", "deinterlace", error);
    if (!deinterlace) return false;
    gst_util_set_object_arg(G_OBJECT(deinterlace), "mode", "auto");
    gst_util_set_object_arg(G_OBJECT(deinterlace), "fields", "all");
    addProbe(deinterlace, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, dropQos, nullptr, nullptr);
    if (!append(tail, "videoconvert", "convert", error)) return false;
    GstElement* format = append(tail, "capsfilter", "format", error);
    if (!format) return false;
    setCaps(format, backend.upload ? "video/x-raw, format=(string)NV12"
                                   : "video/x-raw, format=(string)I420");
  }

  if (head.signalWatch) {
    head.signalWatch([this, alive = std::weak_ptr<bool>(alive_)](bool present) {
      postEvent(this, alive, [present](Events& e) {
        if (e.signalPresent) e.signalPresent(present);
      });
    });
  }

  if (head.audio && audioBridge && !buildSoundBranch(head.audio, false, nullptr, error)) {
    return false;
  }
  return true;
}

}  // namespace tolvan
