// The head of an SRT network camera: a listener on the input's port, the
// transport-stream demuxer, the H.264 parser and a decoder, ending in raw
// video for the processing chain. The input's network receiver is hooked in
// at four points to measure the connection and the timing of every frame.
// Without the engine's probes and receiver:
//
//   gst-launch-1.0 srtsrc uri="srt://:9000?mode=listener" latency=80 keep-listening=true poll-timeout=100 ! queue leaky=downstream max-size-buffers=0 max-size-bytes=2097152 max-size-time=0 ! tsdemux latency=0 ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! decodebin ! queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! videoconvert ! video/x-raw,format=I420 ! fakesink
//
// Only the first H.264 stream is decoded; sound and any other stream end in
// a fakesink. A sender that changes size or rate freezes the head: its
// owner reopens the input in the new format.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Log.h"
#include "input/DecodedPads.h"
#include "input/FormatReport.h"
#include "input/InputPipeline.h"
#include "network/NetworkReceiver.h"

namespace tolvan {
namespace {

// The format probe's state, shared by its calls on the streaming thread and
// freed with the probe.
struct FormatWatch {
  // A new size or rate arrived: nothing more leaves the head.
  std::atomic<bool> changed{false};
  std::optional<Json> first;  // streaming thread only
  // Posts a report to the owner; a format change when `changed`.
  std::function<void(Json report, bool changed)> post;
};

bool sameFormat(const Json& a, const Json& b) {
  return a["width"] == b["width"] && a["height"] == b["height"] &&
         a["framerate"] == b["framerate"];
}

GstPadProbeReturn onFormatCaps(FormatWatch& watch, GstEvent* event) {
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  std::optional<Json> report = formatReport(caps);
  if (!report) return GST_PAD_PROBE_OK;
  // The decoder's output is progressive whatever the caps say.
  (*report)["interlaced"] = false;
  if (!watch.first) {
    watch.first = *report;
    watch.post(std::move(*report), false);
    return GST_PAD_PROBE_OK;
  }
  if (sameFormat(*report, *watch.first)) return GST_PAD_PROBE_OK;
  watch.changed.store(true, std::memory_order_release);
  watch.post(std::move(*report), true);
  return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn onFormatProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& watch = *static_cast<FormatWatch*>(data);
  const bool changed = watch.changed.load(std::memory_order_acquire);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    return changed ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  return changed ? GST_PAD_PROBE_DROP : onFormatCaps(watch, event);
}

// The demuxer may say its stream is in NAL units; the parser is told it
// gets whole access units, which is how senders packetise H.264 in a
// transport stream.
GstPadProbeReturn onParserCaps(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  GstCaps* aligned = gst_caps_copy(caps);
  gst_caps_set_simple(aligned, "alignment", G_TYPE_STRING, "au", nullptr);
  GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(aligned);
  gst_caps_unref(aligned);
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

GstCaps* padCaps(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  return caps ? caps : gst_pad_query_caps(pad, nullptr);
}

// The first H.264 stream goes to the parser; everything else (sound, a
// second picture, data) into a fakesink of its own, so that the demuxer
// never stalls on an unlinked pad.
void onDemuxPad(GstElement* demux, GstPad* pad, gpointer data) {
  auto* parser = static_cast<GstElement*>(data);
  GstCaps* caps = padCaps(pad);
  const bool h264 = caps && gst_caps_get_size(caps) > 0 &&
                    gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264");
  if (caps) gst_caps_unref(caps);
  if (h264) {
    GstPad* sink = gst_element_get_static_pad(parser, "sink");
    const bool free = !gst_pad_is_linked(sink);
    if (free) gst_pad_link(pad, sink);
    gst_object_unref(sink);
    if (free) return;
  }
  GstElement* fakesink = gst_element_factory_make("fakesink", nullptr);
  if (!fakesink) return;
  g_object_set(fakesink, "sync", FALSE, "async", FALSE, nullptr);
  auto* bin = GST_BIN(gst_element_get_parent(demux));
  if (!bin) {
    gst_object_unref(fakesink);
    return;
  }
  gst_bin_add(bin, fakesink);
  GstPad* sink = gst_element_get_static_pad(fakesink, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
  gst_element_sync_state_with_parent(fakesink);
  gst_object_unref(bin);
}

// Decoders keep going past broken units, which a lossy network brings, and
// split each picture across threads (slices) rather than holding frames
// back (frame threading adds a frame of latency per thread).
void onDecodeElement(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  if (!klass || std::string_view(klass).find("Decoder") == std::string_view::npos) return;
  GObjectClass* type = G_OBJECT_GET_CLASS(element);
  if (g_object_class_find_property(type, "max-errors")) {
    g_object_set(element, "max-errors", -1, nullptr);
  }
  if (g_object_class_find_property(type, "thread-type")) {
    gst_util_set_object_arg(G_OBJECT(element), "thread-type", "slice");
  }
  log::info(Subsystem::INPUT, "Input " + *static_cast<std::string*>(data) + " decodes with " +
                                  GST_OBJECT_NAME(factory));
}

void onNetworkDecodedPad(GstElement* decodebin, GstPad* pad, gpointer data) {
  GstElement* bin = GST_ELEMENT(gst_element_get_parent(decodebin));
  if (!bin) return;
  linkDecodedPad(bin, pad, static_cast<GstElement*>(data));
  gst_object_unref(bin);
}

void setCaps(GstElement* filter, const char* text) {
  GstCaps* caps = gst_caps_from_string(text);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

GstPad* staticPad(GstElement* element, const char* name) {
  return gst_element_get_static_pad(element, name);
}

}  // namespace

bool InputPipeline::buildNetworkHead(GstElement*& tail, PipelineError& error) {
  const NetworkConfig& config = source.network;
  networkReceiver = std::make_shared<NetworkReceiver>(config);

  GstElement* src = pipeline->add("srtsrc", "src", error);
  GstElement* netQueue = src ? pipeline->add("queue", "net-queue", error) : nullptr;
  GstElement* demux = netQueue ? pipeline->add("tsdemux", "demux", error) : nullptr;
  GstElement* parse = demux ? pipeline->add("h264parse", "parse", error) : nullptr;
  GstElement* parseCaps = parse ? pipeline->add("capsfilter", "parse-caps", error) : nullptr;
  GstElement* decode = parseCaps ? pipeline->add("decodebin", "decode", error) : nullptr;
  GstElement* videoIn = decode ? pipeline->add("queue", "video-in", error) : nullptr;
  GstElement* convert = videoIn ? pipeline->add("videoconvert", "convert", error) : nullptr;
  GstElement* format = convert ? pipeline->add("capsfilter", "format", error) : nullptr;
  if (!format) return false;

  const std::string uri = "srt://:" + std::to_string(config.port) + "?mode=listener";
  g_object_set(src, "uri", uri.c_str(), "latency", config.latencyMs, "keep-listening", TRUE,
               "poll-timeout", 100, nullptr);
  if (!config.passphrase.empty()) {
    g_object_set(src, "passphrase", config.passphrase.c_str(), nullptr);
  }
  // The network side may burst; it drops its oldest rather than block the
  // listener, and the receiver asks for a keyframe when it does.
  gst_util_set_object_arg(G_OBJECT(netQueue), "leaky", "downstream");
  g_object_set(netQueue, "max-size-buffers", 0u, "max-size-bytes", 2097152u, "max-size-time",
               guint64{0}, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(demux), "latency")) {
    g_object_set(demux, "latency", 0, nullptr);
  }
  setCaps(parseCaps, "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au");
  gst_util_set_object_arg(G_OBJECT(videoIn), "leaky", "downstream");
  g_object_set(videoIn, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64{0},
               nullptr);
  setCaps(format, backend.upload ? "video/x-raw, format=(string)NV12"
                                 : "video/x-raw, format=(string)I420");

  GstPad* parseSink = staticPad(parse, "sink");
  gst_pad_add_probe(parseSink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onParserCaps, nullptr,
                    nullptr);
  gst_object_unref(parseSink);

  if (!pipeline->link(src, netQueue, error) || !pipeline->link(netQueue, demux, error) ||
      !pipeline->link(parse, parseCaps, error) || !pipeline->link(parseCaps, decode, error) ||
      !pipeline->link(videoIn, convert, error) || !pipeline->link(convert, format, error)) {
    return false;
  }

  networkReceiver->attachSource(src);
  networkReceiver->watchOverrun(netQueue);
  GstPad* parsed = staticPad(parseCaps, "src");
  networkReceiver->watchParsed(parsed);
  gst_object_unref(parsed);
  GstPad* decoded = staticPad(videoIn, "sink");
  networkReceiver->watchDecoded(decoded);

  g_signal_connect(demux, "pad-added", G_CALLBACK(onDemuxPad), parse);
  g_signal_connect_data(
      decode, "deep-element-added", G_CALLBACK(onDecodeElement), new std::string(id),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
      static_cast<GConnectFlags>(0));
  g_signal_connect(decode, "pad-added", G_CALLBACK(onNetworkDecodedPad), videoIn);

  auto* watch = new FormatWatch;
  watch->post = [this, alive = std::weak_ptr<bool>(alive_)](Json report, bool changed) {
    postEvent(this, alive, [report = std::move(report), changed](Events& e) {
      const auto& event = changed ? e.formatChanged : e.formatReport;
      if (event) event(report);
    });
  };
  gst_pad_add_probe(
      decoded,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      onFormatProbe, watch, [](gpointer data) { delete static_cast<FormatWatch*>(data); });
  gst_object_unref(decoded);

  pipeline->setStatsExtender(
      [receiver = std::weak_ptr<NetworkReceiver>(networkReceiver)](Json& stats, double) {
        if (const auto held = receiver.lock()) held->addStats(stats);
      });

  decoder = config.transport;
  tail = format;
  return true;
}

}  // namespace tolvan
