#include "input/FilePosition.h"

#include <algorithm>
#include <cstring>

#include "input/FileContext.h"
#include "input/FileCue.h"

namespace tolvan {
namespace {

struct FlushWatch {
  std::shared_ptr<FileContext> context;
  bool video = false;
  // A flush ended here, or a segment came: the next segment is no longer
  // the file's first. Flushes end on the seeking thread.
  std::atomic<bool> firstSegmentGone{false};
};

// The stream that tells the position: the picture, or the sound alone.
bool tellsPosition(const FileContext& context, bool video) {
  return video || !context.hasVideo.load();
}

// The file's start, from the first segment the demuxer sent: it starts at
// the lowest time stamp of all the file's streams.
void noteFirstSegment(FileContext& context, GstEvent* event) {
  if (!context.stampsFromTransport.load()) return;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  if (segment->format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID(segment->start)) return;
  // The first stream's: another's first segment may come only after a seek.
  int64_t unknown = -1;
  context.startNs.compare_exchange_strong(unknown, static_cast<int64_t>(segment->start));
}

GstPadProbeReturn onSinkEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& watch = *static_cast<FlushWatch*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
    if (!watch.firstSegmentGone.exchange(true)) noteFirstSegment(*watch.context, event);
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) != GST_EVENT_FLUSH_STOP) return GST_PAD_PROBE_OK;
  watch.firstSegmentGone = true;
  // Every stream had its flush start before any flush stops: nothing from
  // before the seek comes after this.
  endCueHold(*watch.context);
  if (watch.video) cueFlushed(*watch.context);
  watch.context->reachedNs = -1;
  if (tellsPosition(*watch.context, watch.video)) watch.context->shownNs = -1;
  return GST_PAD_PROBE_OK;
}

void onDemuxerMade(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  if (std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "tsdemux") == 0) {
    (*static_cast<std::shared_ptr<FileContext>*>(data))->stampsFromTransport = true;
  }
}

}  // namespace

int64_t fileTimeOf(const FileContext& context, int64_t streamNs) {
  return std::max<int64_t>(streamNs - std::max<int64_t>(context.startNs.load(), 0), 0);
}

int64_t streamTimeOf(const FileContext& context, int64_t fileNs) {
  return fileNs + std::max<int64_t>(context.startNs.load(), 0);
}

void watchFileDemuxer(GstElement* decoder, std::shared_ptr<FileContext> context) {
  g_signal_connect_data(
      decoder, "deep-element-added", G_CALLBACK(onDemuxerMade),
      new std::shared_ptr<FileContext>(std::move(context)),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FileContext>*>(data); },
      static_cast<GConnectFlags>(0));
}

void noteShownSample(FileContext& context, GstSample* sample, bool video) {
  const GstSegment* segment = gst_sample_get_segment(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!segment || segment->format != GST_FORMAT_TIME || !buffer ||
      !GST_BUFFER_PTS_IS_VALID(buffer)) {
    return;
  }
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const guint64 start = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts);
  if (start == GST_CLOCK_TIME_NONE) return;
  guint64 end = start;
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) {
    const guint64 mapped =
        gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts + GST_BUFFER_DURATION(buffer));
    if (mapped != GST_CLOCK_TIME_NONE && mapped > start) end = mapped;
  }
  if (tellsPosition(context, video)) context.shownNs = static_cast<int64_t>(start);
  int64_t reached = context.reachedNs.load();
  while (static_cast<int64_t>(end) > reached &&
         !context.reachedNs.compare_exchange_weak(reached, static_cast<int64_t>(end))) {
  }
}

void forgetPositionOnFlush(GstElement* sink, std::shared_ptr<FileContext> context, bool video) {
  GstPad* pad = sink ? gst_element_get_static_pad(sink, "sink") : nullptr;
  if (!pad) return;
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    onSinkEvent,
                    new FlushWatch{std::move(context), video},
                    [](gpointer data) { delete static_cast<FlushWatch*>(data); });
  gst_object_unref(pad);
}

}  // namespace tolvan
