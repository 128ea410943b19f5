// The element chains of the output kinds: the picture head every picture
// output starts with, and the surface, NDI and audio-device chains behind it.
#include <gst/video/videooverlay.h>

#include "output/OutputSink.h"
#include "output/OutputSinkInternal.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

using output_detail::factoryName;
using output_detail::setBoolIfPresent;
using output_detail::sinkError;

// Links `element` to a pad of `target` (static or requested under `padName`).
bool linkToNamedPad(ManagedPipeline& pipeline, GstElement* element, GstElement* target,
                    const char* padName, bool request, PipelineError& error) {
  // Both calls hand back a reference this function owns, dropped below once the link has been
  // tried. A static pad already exists on `target`; a requested one is made by this call and is
  // not released here, even when linking fails.
  GstPad* pad = request ? gst_element_request_pad_simple(target, padName)
                        : gst_element_get_static_pad(target, padName);
  // `linkToPad` never runs in this case, so the error is filled by hand, naming the target as the
  // element at fault.
  if (!pad) {
    error.code = "LINK_FAILED";
    error.message = std::string("Could not link ") + GST_ELEMENT_NAME(element) + " to " +
                    GST_ELEMENT_NAME(target) + ": it has no " + padName + " pad";
    error.element = GST_ELEMENT_NAME(target);
    error.recoverable = false;
    return false;
  }
  const bool linked = pipeline.linkToPad(element, pad, error);
  gst_object_unref(pad);
  return linked;
}

}  // namespace

// The filter takes its own hold on the caps, so the reference passed in is dropped on every path,
// including when the filter couldn't be added. Callers can therefore build the caps inline and
// forget them.
GstElement* output_detail::addCapsFilter(ManagedPipeline& pipeline, const char* name,
                                         GstCaps* caps, PipelineError& error) {
  GstElement* filter = pipeline.add("capsfilter", name, error);
  if (filter) g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  return filter;
}

bool OutputSink::build(PipelineError& error) {
  // Sound alone needs no picture head, and `buildAudioDevice` keeps its own stream, so the rest is
  // skipped.
  if (spec_.kind == "audio") return buildAudioDevice(error);

  GstElement* head = buildPictureHead(error);
  if (!head) return false;
  bool built = false;
  if (spec_.kind == "surface") {
    built = buildSurface(head, error);
  } else if (spec_.kind == "ndi") {
    built = buildNdi(head, error);
  } else if (spec_.kind == "sdi") {
    built = buildSdi(head, error);
  } else if (spec_.kind == "virtualcam") {
    built = buildVirtualCamera(head, error);
  } else {
    error = sinkError("UNSUPPORTED",
                      "Output kind \"" + spec_.kind + "\" isn't built into this engine");
  }
  if (!built) return false;
  // The head is the queue, not the appsrc, so the appsrc is looked up by name. This comes last:
  // until the whole chain stands, `videoStream_` has no appsrc and push() returns early. The
  // lookup returns a new reference and keepStream() takes its own, hence the unref.
  if (GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_->pipeline), "video-src")) {
    keepStream(videoStream_, src);
    gst_object_unref(src);
  }
  return true;
}

GstElement* OutputSink::addAppsrc(const char* name, PipelineError& error) {
  // Never blocks the producer: the hand-over counts what the appsrc holds
  // and refuses buffers itself.
  return pipeline_->add("appsrc", name, error, [](GstElement* src) {
    // push() writes the timestamps itself, so the appsrc must not. A `max-bytes` of 0 lifts the
    // byte bound, leaving the buffer count checked in push() as the limit.
    g_object_set(src, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
                 FALSE, "max-bytes", guint64{0}, nullptr);
  });
}

void OutputSink::keepStream(Stream& stream, GstElement* appsrc) {
  // Held only for the pointer swaps; a push() that meets it counts a drop. Each replace refs the
  // new object and unrefs the old, so a second call, as for NDI's sound and then its picture,
  // leaves the pipeline element with one reference.
  std::lock_guard<std::mutex> lock(mutex_);
  gst_object_replace(reinterpret_cast<GstObject**>(&stream.appsrc), GST_OBJECT(appsrc));
  gst_object_replace(reinterpret_cast<GstObject**>(&pipelineElement_),
                     GST_OBJECT(pipeline_->pipeline));
}

GstElement* OutputSink::buildPictureHead(PipelineError& error) {
  GstElement* src = addAppsrc("video-src", error);
  if (!src) return nullptr;
  GstElement* queue = pipeline_->add("queue", "video-queue", error);
  if (!queue) return nullptr;
  // A slow sink loses the oldest picture rather than delaying the newest.
  g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64{0},
               nullptr);
  // With bytes and time set to 0, only the count of two bounds the queue. The default byte bound
  // of about 10 MB would be passed by a single 3840x2160 BGRA picture of about 33 MB.
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  return pipeline_->link(src, queue, error) ? queue : nullptr;
}

bool OutputSink::buildSurface(GstElement* head, PipelineError& error) {
  const std::optional<uint64_t> handle = surfaces_.renderHandle("output:" + id_);
  GstElement* last = head;
  GstElement* sink = nullptr;
  // Without a handle or a native sink the output still runs, into a fakesink, so its frames are
  // still measured.
  if (handle && backend_.surfaceSink) {
    sink = pipeline_->add(backend_.surfaceSink, "sink", error);
    if (!sink) return false;
    if (GST_IS_VIDEO_OVERLAY(sink)) {
      // Given before the pipeline starts; a sink without a handle by then would open a window of
      // its own.
      gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), static_cast<guintptr>(*handle));
    }
    // Which sink this is depends on the backend, so properties are set only where they exist.
    setBoolIfPresent(sink, "direct-swapchain", true);
    setBoolIfPresent(sink, "force-aspect-ratio", spec_.keepAspect);
    sinkName_ = factoryName(sink);
    if (!backend_.memory) {
      // The window sink wants system memory in a format it can show.
      GstElement* convert = pipeline_->add("videoconvert", "sink-convert", error);
      if (!convert || !pipeline_->link(last, convert, error)) return false;
      last = convert;
    }
  } else {
    sink = pipeline_->add("fakesink", "sink", error);
    if (!sink) return false;
    sinkName_ = "fakesink";
  }
  // Pictures are shown as they arrive instead of waiting for their timestamps.
  setBoolIfPresent(sink, "sync", false);
  if (!pipeline_->link(last, sink, error)) return false;
  pipeline_->measureAt(sink, "output", false, false);
  return true;
}

bool OutputSink::buildNdi(GstElement* head, PipelineError& error) {
  GstElement* download = nullptr;
  if (backend_.memory && backend_.download) {
    download = pipeline_->add(backend_.download, "download", error);
    if (!download) return false;
  }
  GstElement* convert = pipeline_->add("videoconvert", "convert", error);
  // Null when either the converter or the filter couldn't be added, so one check covers both.
  GstElement* caps =
      convert ? output_detail::addCapsFilter(
                    *pipeline_, "video-caps",
                    gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "UYVY", nullptr),
                    error)
              : nullptr;
  if (!caps) return false;
  GstElement* combiner = pipeline_->add("ndisinkcombiner", "combiner", error);
  GstElement* sink = combiner ? pipeline_->add("ndisink", "sink", error) : nullptr;
  if (!sink) return false;
  g_object_set(sink, "ndi-name", spec_.ndiName.c_str(), nullptr);
  setBoolIfPresent(sink, "sync", false);
  GstElement* audioSrc = addAppsrc("audio-src", error);
  GstElement* audioQueue = audioSrc ? pipeline_->add("queue", "audio-queue", error) : nullptr;
  GstElement* audioConvert =
      audioQueue ? pipeline_->add("audioconvert", "audio-convert", error) : nullptr;
  if (!audioConvert) return false;

  GstElement* last = head;
  if (download) {
    if (!pipeline_->link(last, download, error)) return false;
    last = download;
  }
  // The links run in stream order and stop at the first failure, whose error is the one reported.
  // The combiner's "video" pad is already there, while "audio" has to be requested.
  if (!pipeline_->link(last, convert, error) || !pipeline_->link(convert, caps, error) ||
      !linkToNamedPad(*pipeline_, caps, combiner, "video", false, error) ||
      !pipeline_->link(combiner, sink, error) || !pipeline_->link(audioSrc, audioQueue, error) ||
      !pipeline_->link(audioQueue, audioConvert, error) ||
      !linkToNamedPad(*pipeline_, audioConvert, combiner, "audio", true, error)) {
    return false;
  }
  pipeline_->measureAt(sink, "output", false, false);
  sinkName_ = "ndisink";
  keepStream(audioStream_, audioSrc);
  return true;
}

bool OutputSink::buildAudioDevice(PipelineError& error) {
  GstElement* sink = nullptr;
  if (spec_.deviceId.empty()) {
    sink = pipeline_->add("autoaudiosink", "sink", error);
    if (!sink) return false;
    sinkName_ = "autoaudiosink";
  } else if (audioDevice_) {
    // The device makes its own element, so `pipeline_->add` is bypassed and the bin takes over the
    // new element's floating reference.
    sink = audioDevice_->device ? gst_device_create_element(audioDevice_->device, "sink") : nullptr;
    if (!sink) {
      error = sinkError("ELEMENT_MISSING",
                        "Could not create a playback element for \"" + audioDevice_->name + "\"");
      return false;
    }
    gst_bin_add(GST_BIN(pipeline_->pipeline), sink);
    sinkName_ = factoryName(sink);
  } else {
    // The message falls back to the id when no device name was stored.
    const std::string& label = spec_.deviceName.empty() ? spec_.deviceId : spec_.deviceName;
    error = sinkError("DEVICE_NOT_FOUND", "\"" + label + "\" isn't connected");
    return false;
  }
  // An audio sink offering its clock could become the pipeline's clock. push() subtracts this
  // pipeline's base time from a system clock time, which only works while both come from the same
  // clock.
  setBoolIfPresent(sink, "provide-clock", false);
  setBoolIfPresent(sink, "low-latency", true);

  GstElement* src = addAppsrc("audio-src", error);
  if (!src) return false;
  // In nanoseconds, cast because varargs need the exact width. The appsrc reports this latency, so
  // a buffer stamped 2.000 s is due no earlier than 2.100 s, which leaves slack for late arrivals.
  g_object_set(src, "min-latency", gint64{100 * GST_MSECOND}, nullptr);
  GstElement* queue = pipeline_->add("queue", "audio-queue", error);
  GstElement* convert = queue ? pipeline_->add("audioconvert", "audio-convert", error) : nullptr;
  GstElement* resample =
      convert ? pipeline_->add("audioresample", "audio-resample", error) : nullptr;
  // A null `resample` also stands for a queue or converter that couldn't be added.
  if (!resample || !pipeline_->link(src, queue, error) || !pipeline_->link(queue, convert, error) ||
      !pipeline_->link(convert, resample, error) || !pipeline_->link(resample, sink, error)) {
    return false;
  }
  pipeline_->measureAt(sink, "output", false, false);
  // Last, so that a chain that failed to link never becomes a target for push().
  keepStream(audioStream_, src);
  return true;
}

}  // namespace tolvan
