// What the look and rotation probes share on the streaming thread: the
// pad's format, read again only when its caps change, and in-place access
// to the pixels of an RGBA frame.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>

namespace tolvan {

class RgbaFrameProbe {
 public:
  RgbaFrameProbe() { gst_video_info_init(&info_); }
  ~RgbaFrameProbe();
  RgbaFrameProbe(const RgbaFrameProbe&) = delete;
  RgbaFrameProbe& operator=(const RgbaFrameProbe&) = delete;

  // Whether the pad's frames are RGBA in system memory now.
  bool rgba(GstPad* pad);

  // Makes the probe's buffer writable and hands its pixels to `work`
  // (pixels, width, height, stride); nothing when the pad's frames are not
  // RGBA or the buffer cannot be mapped.
  template <typename Work>
  void edit(GstPad* pad, GstPadProbeInfo* probe, Work&& work) {
    if (!rgba(pad) || !GST_PAD_PROBE_INFO_BUFFER(probe)) return;
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(probe));
    GST_PAD_PROBE_INFO_DATA(probe) = buffer;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info_, buffer, GST_MAP_READWRITE)) return;
    work(static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_FRAME_WIDTH(&frame),
         GST_VIDEO_FRAME_HEIGHT(&frame), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    gst_video_frame_unmap(&frame);
  }

 private:
  GstCaps* caps_ = nullptr;  // held: the caps `info_` was read from
  GstVideoInfo info_;
  bool rgba_ = false;
};

}  // namespace tolvan
