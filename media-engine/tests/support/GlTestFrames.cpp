/*
 * Runs a short pipeline that uploads RGBA frames into GL memory and keeps the pulled samples until
 * destruction. It holds either all `count` frames or none, and the pipeline stays up as long as
 * they do.
 */
#include "support/GlTestFrames.h"

namespace tolvan::test {

GlTestFrames::GlTestFrames(int width, int height, const std::string& source, int count) {
  const std::string description =
      source + " num-buffers=" + std::to_string(count) +
      " ! video/x-raw,format=RGBA,width=" + std::to_string(width) +
      ",height=" + std::to_string(height) +
      " ! glupload ! video/x-raw(memory:GLMemory),format=RGBA ! appsink name=sink sync=false";
  pipeline_ = gst_parse_launch(description.c_str(), nullptr);
  if (!pipeline_) return;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  for (int i = 0; i < count; ++i) {
    GstSample* sample = nullptr;
    // Gives null after 10 seconds without a frame, or at end of stream.
    g_signal_emit_by_name(sink, "try-pull-sample", static_cast<GstClockTime>(10 * GST_SECOND),
                          &sample);
    if (!sample) break;
    samples_.push_back(sample);
  }
  gst_object_unref(sink);
  if (static_cast<int>(samples_.size()) < count) {
    for (GstSample* sample : samples_) gst_sample_unref(sample);
    samples_.clear();
  }
}

GlTestFrames::~GlTestFrames() {
  for (GstSample* sample : samples_) gst_sample_unref(sample);
  if (pipeline_) {
    // GStreamer requires an element to be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
}

}  // namespace tolvan::test
