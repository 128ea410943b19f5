/*
 * Copies a BGRA picture row by row into the feed's reusable buffer and sends it, holding the lock
 * from the sender check through the send.
 */
#include "output/VirtualCameraFeed.h"

#include <gst/video/video.h>

namespace tolvan {

void sendCameraFrame(VirtualCameraFeed& feed, GstCaps* caps, GstBuffer* buffer) {
  GstVideoInfo info;
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return;
  if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRA ||
      GST_VIDEO_INFO_WIDTH(&info) != VirtualCameraSender::kWidth ||
      GST_VIDEO_INFO_HEIGHT(&info) != VirtualCameraSender::kHeight) {
    return;
  }
  GstVideoFrame video;
  if (!gst_video_frame_map(&video, &info, buffer, GST_MAP_READ)) return;
  {
    // Whoever drops the sender under this lock waits for a running send, so the sender can't
    // vanish halfway.
    std::lock_guard<std::mutex> lock(feed.mutex);
    if (feed.sender) {
      feed.frame.resize(VirtualCameraSender::kFrameBytes);
      const auto* source = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&video, 0));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&video, 0);
      uint8_t* out = feed.frame.data();
      for (int row = 0; row < VirtualCameraSender::kHeight; ++row) {
        // Rows are stepped by stride because each may end in padding; within a row, 4 bytes are
        // read for 3 written.
        const uint8_t* in = source + static_cast<std::ptrdiff_t>(row) * stride;
        for (int x = 0; x < VirtualCameraSender::kWidth; ++x, in += 4, out += 3) {
          out[0] = in[0];
          out[1] = in[1];
          out[2] = in[2];
        }
      }
      feed.sender->send(feed.frame.data());
      ++feed.framesSent;
    }
  }
  gst_video_frame_unmap(&video);
}

}  // namespace tolvan
