/*
 * Copies each frame a tap delivers, with its size, stride and format, into members that the next
 * frame replaces. The tap's callback writes and the accessors read under one mutex, so a reader
 * never sees half a frame. Separate calls may see different frames.
 */
#include "support/TapPicture.h"

#include <gst/video/video.h>

namespace tolvan::test {

TapPicture::TapPicture(std::shared_ptr<MediaTap> tap) : tap_(std::move(tap)) {
  id_ = tap_->subscribe(
      [this](GstBuffer* buffer, GstCaps* caps, uint64_t) {
        GstVideoInfo info;
        if (!caps || !gst_video_info_from_caps(&info, caps)) return;
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        data_.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        width_ = GST_VIDEO_INFO_WIDTH(&info);
        height_ = GST_VIDEO_INFO_HEIGHT(&info);
        stride_ = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        format_ = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
        ++frames_;
      },
      false);
}

// The callback holds `this`, so the subscription must end before the members go.
TapPicture::~TapPicture() { tap_->unsubscribe(id_); }

uint64_t TapPicture::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::optional<std::array<uint8_t, 4>> TapPicture::pixel(int x, int y) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Width and height are 0 until a frame comes, so this also refuses every pixel before then.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return std::nullopt;
  // Rows lie stride_ bytes apart: with a stride of 1280, pixel (2, 1) starts at byte 1288.
  const size_t at = static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4;
  if (at + 4 > data_.size()) return std::nullopt;
  return std::array<uint8_t, 4>{data_[at], data_[at + 1], data_[at + 2], data_[at + 3]};
}

std::string TapPicture::format() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return format_;
}

}  // namespace tolvan::test
