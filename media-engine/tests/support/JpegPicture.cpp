/*
 * Decodes one JPEG through a short GStreamer pipeline and keeps a copy of the RGB bytes. The
 * constructor does all the work synchronously and tears the pipeline down again, so pixel reads
 * touch only the copied data, size and stride.
 */
#include "support/JpegPicture.h"

#include <gst/gst.h>
#include <gst/video/video.h>

namespace tolvan::test {

JpegPicture::JpegPicture(const std::string& jpeg) {
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src caps=image/jpeg format=time ! jpegdec ! videoconvert "
      "! video/x-raw,format=RGB ! appsink name=sink",
      nullptr);
  if (!pipeline) return;
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBuffer* buffer = gst_buffer_new_memdup(jpeg.data(), jpeg.size());
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(src, "push-buffer", buffer, &flow);
  // The push-buffer action signal takes its own reference, unlike gst_app_src_push_buffer, so this
  // one is still ours to drop.
  gst_buffer_unref(buffer);
  g_signal_emit_by_name(src, "end-of-stream", &flow);
  GstSample* sample = nullptr;
  // Waits five seconds at most; a null sample, after an error or a timeout, leaves the picture
  // empty.
  g_signal_emit_by_name(sink, "try-pull-sample", static_cast<GstClockTime>(5 * GST_SECOND), &sample);
  if (sample) {
    GstVideoInfo info;
    GstMapInfo map;
    GstBuffer* frame = gst_sample_get_buffer(sample);
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_buffer_map(frame, &map, GST_MAP_READ)) {
      width_ = GST_VIDEO_INFO_WIDTH(&info);
      height_ = GST_VIDEO_INFO_HEIGHT(&info);
      stride_ = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
      data_.assign(map.data, map.data + map.size);
      gst_buffer_unmap(frame, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

std::optional<std::array<int, 3>> JpegPicture::rgb(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return std::nullopt;
  // Rows may be padded, so the offset uses the stride: at width 5 a row holds 15 bytes but spans
  // 16, which puts (2, 1) at 22.
  const size_t at = static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 3;
  if (at + 2 >= data_.size()) return std::nullopt;
  return std::array<int, 3>{data_[at], data_[at + 1], data_[at + 2]};
}

}  // namespace tolvan::test
