#include "input/RgbaFrameProbe.h"

namespace tolvan {

RgbaFrameProbe::~RgbaFrameProbe() {
  if (caps_) gst_caps_unref(caps_);
}

bool RgbaFrameProbe::rgba(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return false;
  if (caps != caps_) {
    // A new negotiation: read the format once for all the frames it covers.
    gst_caps_replace(&caps_, caps);
    GstCapsFeatures* features = gst_caps_get_size(caps) > 0 ? gst_caps_get_features(caps, 0) : nullptr;
    const bool systemMemory =
        !features || gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
    rgba_ = systemMemory && gst_video_info_from_caps(&info_, caps) &&
            GST_VIDEO_INFO_FORMAT(&info_) == GST_VIDEO_FORMAT_RGBA;
  }
  gst_caps_unref(caps);
  return rgba_;
}

}  // namespace tolvan
