// The media graph of one plan (the file it writes is in RecorderFile.cpp).
// A file recording:
//
//   gst-launch-1.0 appsrc name=video-src ! queue ! videorate ! queue leaky=downstream
//     ! videoscale ! videoconvert ! video/x-raw,format=NV12,width=1920,height=1080
//     ! x264enc ! video/x-h264,profile=high ! h264parse ! queue ! mux.
//     appsrc name=audio-src ! queue ! audiorate ! audioconvert ! audioresample
//     ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! queue ! mux.
//     mp4mux name=mux ! filesink location=show.mp4
//
// (an MP4 or MOV file goes through splitmuxsink, which cuts it into a new
// file before its reserved index space runs out). A stream ends in FLV and
// an appsink whose bytes go to the app; a recording for an encoder outside
// the engine sends Matroska with raw video and sound the same way.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "output/Recorder.h"
#include "output/RecorderEncoding.h"
#include "output/RecorderFeed.h"

namespace tolvan {
namespace {

using recorder_detail::FeedKind;

constexpr uint64_t kSecond = 1000000000ULL;
// Up to 5 s of encoded data may wait in front of the muxer, because it can hold one branch back
// while the other catches up. A queue that reaches its limit blocks the elements before it.
constexpr uint64_t kMuxQueueTime = 5 * kSecond;
constexpr uint64_t kStreamMuxLatency = 2 * kSecond;

using CapsRef = std::unique_ptr<GstCaps, decltype(&gst_caps_unref)>;

// Zero switches a limit off, so callers bound a queue either by count or by time. The byte limit
// is always off because the queue's default of 10 MB would cut in first for raw pictures: one NV12
// picture of 1920x1080 takes 3,110,400 bytes, so four would already fill it.
void limitQueue(GstElement* queue, guint buffers, uint64_t time) {
  g_object_set(queue, "max-size-buffers", buffers, "max-size-bytes", 0u, "max-size-time",
               static_cast<guint64>(time), nullptr);
}

// Buffers keep the timestamps they were pushed with, in ns, since the source adds none of its own.
// With no byte limit and no blocking, a push doesn't wait here for the graph to catch up.
void configureSource(GstElement* appsrc) {
  gst_util_set_object_arg(G_OBJECT(appsrc), "format", "time");
  g_object_set(appsrc, "is-live", TRUE, "do-timestamp", FALSE, "block", FALSE, "max-bytes",
               static_cast<guint64>(0), nullptr);
}

// The test hold of the pictures' end before the muxer, in ms; 0 when unset
// or invalid.
int muxerHoldMs() {
  const char* value = std::getenv(kMuxerHoldVariable);
  if (!value) return 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value, &end, 10);
  // A number must fill the whole string and lie within 1 to 60000: "250" gives 250, while "250ms",
  // "0" and "60001" give 0. A value too large for strtoll saturates and falls to the same range
  // check. A hold above 15 s outlasts the stop deadline, so that stop ends as an error.
  if (end == value || *end != '\0' || parsed <= 0 || parsed > 60000) return 0;
  return static_cast<int>(parsed);
}

// Holds the end of stream on the queue's streaming thread until the hold
// is over or the pipeline goes down.
GstPadProbeReturn holdEnd(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  // The monotonic clock counts in microseconds, so a hold of 250 ms adds 250,000. Sleeping in
  // steps of 10 ms lets the loop notice a flushing pad; one long sleep would make a pipeline going
  // down wait for this thread until the hold was over.
  const gint64 until = g_get_monotonic_time() + GPOINTER_TO_INT(data) * G_TIME_SPAN_MILLISECOND;
  while (g_get_monotonic_time() < until && !GST_PAD_IS_FLUSHING(pad)) g_usleep(10000);
  return GST_PAD_PROBE_OK;
}

// The raw format handed to the encoder.
const char* rawFormat(const std::vector<std::string>& formats) {
  auto listed = [&formats](const char* format) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
  };
  // NV12 wins over I420 wherever it stands in the list: {"I420", "NV12"} gives NV12, and an empty
  // list gives I420. With neither listed, the encoder's first format is taken, and the returned
  // pointer then points into `formats`, so it must be used while that vector lives unchanged.
  if (listed("NV12")) return "NV12";
  if (listed("I420") || formats.empty()) return "I420";
  return formats.front().c_str();
}

}  // namespace

// The output end is built before the branches because they link into it, and because the video
// encoder's key frame distance depends on whether a file splitter is in the graph. A plain file
// sink is still missing from the graph on return; openFile adds it later.
bool Recorder::build(const VideoEncodePlan& plan, PipelineError& error) {
  const char* muxer = muxerElement(spec_.container);
  if (!muxer) return false;
  ManagedPipeline& p = *pipeline_;
  GstElement* mux = nullptr;
  if (sendsToApp()) {
    mux = p.add(muxer, "mux", error);
    if (!mux) return false;
    // Bytes handed to the app can't be rewritten, so the muxer is told not to go back and fill in
    // an index or a duration. The property is looked up first because not every muxer has it.
    if (recorder_detail::hasProperty(mux, "streamable"))
      g_object_set(mux, "streamable", TRUE, nullptr);
    recorder_detail::setNumber(mux, "latency", static_cast<double>(kStreamMuxLatency));
    GstElement* sink = p.add("appsink", "stream", error);
    if (!sink) return false;
    // The sink passes bytes on as they come instead of at their clock time, and doesn't hold up
    // the pipeline's start waiting for a first buffer. Its queue is unbounded and drops nothing,
    // since a hole in the container's bytes would break what follows. The new-sample signal is off
    // by default and has to be switched on.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, "max-buffers", 0u,
                 "drop", FALSE, nullptr);
    g_signal_connect_data(sink, "new-sample", G_CALLBACK(onStreamSample), newContext(),
                          deleteClosureContext, static_cast<GConnectFlags>(0));
    if (!p.link(mux, sink, error) || !connectStream(error)) return false;
  } else {
    mux = buildFileSink(muxer, error);
    if (!mux) return false;
  }
  if (!buildVideo(plan, mux, error) || !buildAudio(mux, error)) return false;
  // The feed gets the pipeline only after both branches stand, so a failed build doesn't reach
  // this call.
  feed_->setPipeline(p.pipeline);
  return true;
}

bool Recorder::linkIntoMux(GstElement* queue, GstElement* mux, const char* kind,
                           PipelineError& error) {
  // By the muxer's own pad template for that kind ("video", "video_%u"...),
  // so that no branch lands on the other kind's pad.
  const std::string numbered = std::string(kind) + "_%u";
  GstPadTemplate* found = nullptr;
  // The template list belongs to the element's class, so neither it nor `found` is freed. Names
  // are compared whole: "video" matches "video" and "video_%u", but not a pad such as
  // "video_aux_%u".
  for (const GList* item = gst_element_class_get_pad_template_list(GST_ELEMENT_GET_CLASS(mux));
       item; item = item->next) {
    auto* templ = GST_PAD_TEMPLATE(item->data);
    const char* name = GST_PAD_TEMPLATE_NAME_TEMPLATE(templ);
    if (GST_PAD_TEMPLATE_DIRECTION(templ) == GST_PAD_SINK &&
        GST_PAD_TEMPLATE_PRESENCE(templ) == GST_PAD_REQUEST &&
        (numbered == name || std::string(kind) == name)) {
      found = templ;
      break;
    }
  }
  GstPad* pad = found ? gst_element_request_pad(mux, found, nullptr, nullptr) : nullptr;
  // Without a matching template, or when the muxer refuses the pad, the link is left to ordinary
  // pad matching.
  if (!pad) return pipeline_->link(queue, mux, error);
  const bool linked = pipeline_->linkToPad(queue, pad, error);
  // This drops the reference that the request returned; the muxer keeps its pad.
  gst_object_unref(pad);
  return linked;
}

bool Recorder::buildVideo(const VideoEncodePlan& plan, GstElement* mux, PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  GstElement* src = p.add("appsrc", "video-src", error);
  // Once one element can't be made, the later ones stay null, so testing the last pointer covers
  // the whole chain and `error` still describes the first failure.
  GstElement* queue = src ? p.add("queue", "video-queue", error) : nullptr;
  GstElement* rate = queue ? p.add("videorate", "video-rate", error) : nullptr;
  if (!rate) return false;
  configureSource(src);
  // Eight pictures are about 267 ms at 30 fps. This queue isn't leaky: when full, it holds back
  // the source's streaming thread, not the code that pushes.
  limitQueue(queue, 8, 0);
  if (!p.link(src, queue, error)) return false;

  // These caps fix what the encoder receives. The frame rate in them also reaches back to
  // videorate through negotiation, which then repeats or drops pictures to meet it.
  CapsRef caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                   rawFormat(plan.encoderInfo.inputFormats), "width", G_TYPE_INT,
                                   width_, "height", G_TYPE_INT, height_, "framerate",
                                   GST_TYPE_FRACTION, spec_.fpsNum, spec_.fpsDen,
                                   "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr),
               gst_caps_unref);
  GstElement* capsFilter = p.add("capsfilter", "video-caps", error);
  GstElement* keepUp = capsFilter ? p.add("queue", "video-keep-up", error) : nullptr;
  if (!keepUp) return false;
  // Leaky: when the encoder falls behind, the oldest picture goes, never the
  // producer's pace.
  limitQueue(keepUp, 8, 0);
  // The rate element sits before this queue on both paths, so a picture lost here isn't replaced
  // by a repeated one: the output has a gap in its timestamps instead.
  gst_util_set_object_arg(G_OBJECT(keepUp), "leaky", "downstream");
  g_signal_connect_data(keepUp, "overrun", G_CALLBACK(onKeepUpOverrun), newContext(),
                        deleteClosureContext, static_cast<GConnectFlags>(0));

  if (plan.gpuDirect) {
    if (backend_.memory) {
      // The memory feature makes the caps demand pictures in the backend's own memory, so they
      // don't pass through system memory on the way to the encoder. Caps can be changed only while
      // nobody else holds a reference, which is why the filter gets them further down.
      gst_caps_set_features(caps.get(), 0, gst_caps_features_new(backend_.memory, nullptr));
    }
    GstElement* convert =
        p.add(backend_.scaler ? backend_.scaler : "videoconvert", "video-convert", error);
    if (!convert || !p.link(queue, rate, error) || !p.link(rate, keepUp, error) ||
        !p.link(keepUp, convert, error) || !p.link(convert, capsFilter, error)) {
      return false;
    }
  } else {
    GstElement* head = queue;
    // Scaling, cropping and bars work on system memory here, so pictures in the backend's memory
    // are downloaded before any of those elements.
    if (backend_.memory && backend_.download) {
      head = p.add(backend_.download, "video-download", error);
      if (!head || !p.link(queue, head, error)) return false;
    }
    GstElement* scale = p.add("videoscale", "video-scale", error);
    GstElement* convert = scale ? p.add("videoconvert", "video-convert", error) : nullptr;
    if (!convert || !p.link(head, rate, error) || !p.link(rate, keepUp, error)) return false;
    recorder_detail::FrameBoxes boxes;
    if (spec_.sourceWidth >= 1 && spec_.sourceHeight >= 1) {
      boxes = recorder_detail::frameBoxes(spec_.sourceWidth, spec_.sourceHeight, width_, height_,
                                          spec_.fit, spec_.zoom, spec_.cropOffset, spec_.positionY);
    }
    GstElement* beforeScale = keepUp;
    // Cropping comes before scaling, so its numbers are in source pixels and no work goes into
    // scaling pixels that are cut away.
    if (boxes.cropLeft + boxes.cropRight + boxes.cropTop + boxes.cropBottom > 0) {
      GstElement* crop = p.add("videocrop", "video-crop", error);
      if (!crop || !p.link(keepUp, crop, error)) return false;
      g_object_set(crop, "left", boxes.cropLeft, "right", boxes.cropRight, "top", boxes.cropTop,
                   "bottom", boxes.cropBottom, nullptr);
      beforeScale = crop;
    }
    GstElement* afterScale = convert;
    if (boxes.padLeft + boxes.padRight + boxes.padTop + boxes.padBottom > 0) {
      GstElement* fitCaps = p.add("capsfilter", "video-fit-caps", error);
      GstElement* bars = fitCaps ? p.add("videobox", "video-fit-bars", error) : nullptr;
      if (!bars) return false;
      // The scaler must stop short of the full size to leave room for the bars. With height_ 1080
      // and bars of 140 rows above and below, it makes 800 rows, and the bars bring the picture
      // back to the 1080 that the final caps demand.
      CapsRef picture(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT,
                                          width_ - (boxes.padLeft + boxes.padRight), "height",
                                          G_TYPE_INT, height_ - (boxes.padTop + boxes.padBottom),
                                          "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr),
                      gst_caps_unref);
      g_object_set(fitCaps, "caps", picture.get(), nullptr);
      // Negative borders add bars.
      g_object_set(bars, "left", -boxes.padLeft, "right", -boxes.padRight, "top", -boxes.padTop,
                   "bottom", -boxes.padBottom, nullptr);
      gst_util_set_object_arg(G_OBJECT(bars), "fill", "black");
      if (!p.link(fitCaps, bars, error) || !p.link(bars, convert, error)) return false;
      afterScale = fitCaps;
    }
    // `beforeScale` and `afterScale` stand for the neighbours the scaler really has, so these
    // links hold with or without a crop and with or without bars.
    if (!p.link(beforeScale, scale, error) || !p.link(scale, afterScale, error) ||
        !p.link(convert, capsFilter, error)) {
      return false;
    }
  }
  // Set after both paths because the filter takes its own reference, after which the memory
  // feature could no longer be added.
  g_object_set(capsFilter, "caps", caps.get(), nullptr);

  if (spec_.videoCodec == "raw") {
    GstElement* muxQueue = p.add("queue", "video-mux-queue", error);
    if (!muxQueue) return false;
    // Raw pictures are limited by count, not by the 5 s used for encoded data: 5 s of 1920x1080
    // NV12 at 30 fps would be 150 pictures, about 467 MB, against about 25 MB for eight.
    limitQueue(muxQueue, 8, 0);
    if (!p.link(capsFilter, muxQueue, error) || !linkIntoMux(muxQueue, mux, "video", error)) {
      return false;
    }
    p.measureAt(muxQueue, "encoded", false, false);
    // With no encoder, a picture leaving the caps filter counts as encoded. Raw caps carry no
    // profile, so they aren't watched.
    watchEncoded(capsFilter, false);
    feed_->setSource(FeedKind::VIDEO, src);
    return true;
  }

  const EncoderInfo& info = plan.encoderInfo;
  GstElement* feeding = capsFilter;
  const bool takesSystem = std::find(info.inputMemory.begin(), info.inputMemory.end(), "system") !=
                           info.inputMemory.end();
  // An encoder that doesn't accept system memory needs an upload step, since this path delivers
  // its pictures there. On the direct path they are already in the backend's memory.
  if (!plan.gpuDirect && !takesSystem && info.probeUploadElement) {
    feeding = p.add(info.probeUploadElement->c_str(), "video-upload", error);
    if (!feeding || !p.link(capsFilter, feeding, error)) return false;
  }
  GstElement* encoder = p.add(info.element.c_str(), "video-encoder", error);
  GstElement* parse =
      encoder ? p.add(spec_.videoCodec == "h265" ? "h265parse" : "h264parse", "video-parse", error)
              : nullptr;
  GstElement* muxQueue = parse ? p.add("queue", "video-mux-queue", error) : nullptr;
  if (!muxQueue) return false;
  limitQueue(muxQueue, 0, kMuxQueueTime);
  // keyFrameSeconds looks for the splitter in the graph, so the file end must exist by now; built
  // later, it would give 2 s instead of 1 s. The rate is passed as a fraction's value, 30000/1001
  // giving about 29.97.
  recorder_detail::configureVideoEncoder(encoder, info.element, spec_.videoBitrateKbps,
                                         static_cast<double>(spec_.fpsNum) / spec_.fpsDen,
                                         spec_.isStream(), keyFrameSeconds());
  if (!p.link(feeding, encoder, error)) return false;
  GstElement* encoded = encoder;
  // Caps after the encoder make it negotiate the planned profile. They name H.264, so a plan for
  // another codec must come with an empty profile.
  if (!plan.profile.empty()) {
    encoded = p.add("capsfilter", "video-profile", error);
    if (!encoded) return false;
    CapsRef profile(gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING,
                                        plan.profile.c_str(), nullptr),
                    gst_caps_unref);
    g_object_set(encoded, "caps", profile.get(), nullptr);
    if (!p.link(encoder, encoded, error)) return false;
  }
  if (!p.link(encoded, parse, error) || !p.link(parse, muxQueue, error) ||
      !linkIntoMux(muxQueue, mux, "video", error)) {
    return false;
  }
  p.measureAt(muxQueue, "encoded", false, false);
  // The parser's output is watched because its caps state the profile and level read from the
  // encoded stream.
  watchEncoded(parse, true);
  if (const int hold = muxerHoldMs()) {
    // On the queue's output side the hold occupies the queue's own thread, so the encoder can
    // still deliver into the queue meanwhile.
    GstPad* pad = gst_element_get_static_pad(muxQueue, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, holdEnd, GINT_TO_POINTER(hold),
                      nullptr);
    gst_object_unref(pad);
  }
  feed_->setSource(FeedKind::VIDEO, src);
  return true;
}

bool Recorder::buildAudio(GstElement* mux, PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  GstElement* chain[6] = {};
  const char* factories[6] = {"appsrc",       "queue",         "audiorate",
                              "audioconvert", "audioresample", "capsfilter"};
  const char* names[6] = {"audio-src",     "audio-queue",    "audio-rate",
                          "audio-convert", "audio-resample", "audio-caps"};
  for (int i = 0; i < 6; ++i) {
    chain[i] = p.add(factories[i], names[i], error);
    if (!chain[i]) return false;
  }
  GstElement* src = chain[0];
  GstElement* capsFilter = chain[5];
  configureSource(src);
  limitQueue(chain[1], 0, kSecond);
  // Sound that starts late isn't preceded by inserted silence; it begins at its first timestamp.
  // Deviations of up to 20 ms (given in ns) are left as they are: 15 ms of jitter changes nothing,
  // while a gap of 30 ms is filled with silence.
  g_object_set(chain[2], "skip-to-first", TRUE, "tolerance", static_cast<guint64>(20000000),
               nullptr);
  const bool pcm = spec_.audioCodec == "pcm";
  // PCM goes to the muxer as it is, so its sample format is fixed here. For AAC the format stays
  // open, and audioconvert produces whichever one the encoder negotiates.
  CapsRef caps(pcm ? gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                         G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr)
                   : gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 48000, "channels",
                                         G_TYPE_INT, 2, nullptr),
               gst_caps_unref);
  g_object_set(capsFilter, "caps", caps.get(), nullptr);
  for (int i = 0; i + 1 < 6; ++i) {
    if (!p.link(chain[i], chain[i + 1], error)) return false;
  }

  // `last` is what feeds the muxer queue: the caps filter for PCM, the parser for AAC.
  GstElement* last = capsFilter;
  if (!pcm) {
    GstElement* encoder = p.add(aacEncoder_.c_str(), "audio-encoder", error);
    GstElement* parse = encoder ? p.add("aacparse", "audio-parse", error) : nullptr;
    if (!parse) return false;
    recorder_detail::configureAudioEncoder(encoder, aacEncoder_, spec_.audioBitrateKbps);
    if (!p.link(capsFilter, encoder, error) || !p.link(encoder, parse, error)) return false;
    last = parse;
  }
  GstElement* muxQueue = p.add("queue", "audio-mux-queue", error);
  if (!muxQueue) return false;
  limitQueue(muxQueue, 0, kMuxQueueTime);
  if (!p.link(last, muxQueue, error) || !linkIntoMux(muxQueue, mux, "audio", error)) {
    return false;
  }
  feed_->setSource(FeedKind::AUDIO, src);
  return true;
}

// ---- callbacks on streaming threads ------------------------------------------------

void Recorder::watchEncoded(GstElement* element, bool caps) {
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (!pad) return;
  // Each probe gets a context of its own, because each frees its context when it is removed; a
  // shared one would be freed twice. The probes stay on the pad after the reference to it is
  // dropped.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onEncoded, newContext(), deleteContext);
  if (caps) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onEncodedCaps, newContext(),
                      deleteContext);
  }
  gst_object_unref(pad);
}

GstPadProbeReturn Recorder::onEncoded(GstPad*, GstPadProbeInfo*, gpointer data) {
  const PlanContext& context = *static_cast<PlanContext*>(data);
  if (context.feed->markFirstEncoded(context.generation)) {
    // The generation is copied into the job, since removing this probe frees the context and the
    // job may run later.
    post(context, [generation = context.generation](Recorder& recorder) {
      recorder.onEncodedFrame(generation);
    });
  }
  // The first buffer is enough: the probe removes itself and the buffer still passes on.
  return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn Recorder::onEncodedCaps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (!caps || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  const gchar* profile = gst_structure_get_string(structure, "profile");
  if (!profile) return GST_PAD_PROBE_OK;
  const gchar* level = gst_structure_get_string(structure, "level");
  const PlanContext& context = *static_cast<PlanContext*>(data);
  // The profile and level strings belong to the caps inside the event, which may be gone when the
  // job runs, so they are copied. A missing level travels as an empty string, whereas caps without
  // a profile post nothing. The probe stays in place, so later caps are reported too.
  post(context, [profile = std::string(profile), level = std::string(level ? level : ""),
                 generation = context.generation](Recorder& recorder) {
    recorder.onProfile(profile, level, generation);
  });
  return GST_PAD_PROBE_OK;
}

// Runs on the thread that finds the queue full, and counts straight into the feed rather than
// posting a job for each lost picture.
void Recorder::onKeepUpOverrun(GstElement*, gpointer data) {
  const PlanContext& context = *static_cast<PlanContext*>(data);
  context.feed->countOverrun(context.generation);
}

}  // namespace tolvan
