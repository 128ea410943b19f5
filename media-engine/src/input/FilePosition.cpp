#include "input/FilePosition.h"

#include "input/FileContext.h"

namespace tolvan {
namespace {

struct FlushWatch {
  std::shared_ptr<FileContext> context;
  bool video = false;
};

// The stream that tells the position: the picture, or the sound alone.
bool tellsPosition(const FileContext& context, bool video) {
  return video || !context.hasVideo.load();
}

GstPadProbeReturn onFlushStop(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& watch = *static_cast<FlushWatch*>(data);
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_FLUSH_STOP) {
    return GST_PAD_PROBE_OK;
  }
  watch.context->reachedNs = -1;
  if (tellsPosition(*watch.context, watch.video)) watch.context->shownNs = -1;
  return GST_PAD_PROBE_OK;
}

}  // namespace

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
                    onFlushStop,
                    new FlushWatch{std::move(context), video},
                    [](gpointer data) { delete static_cast<FlushWatch*>(data); });
  gst_object_unref(pad);
}

}  // namespace tolvan
