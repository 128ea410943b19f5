// The last picture a media tap delivered, kept for reading pixels: a test
// asks for a pixel of a frame that arrived after a change, and waits
// (bounded) until one shows what it expects. Packed 4-byte formats (AYUV,
// BGRA, RGBA, ...) only, as the "cpu" composition delivers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gst/MediaTap.h"

namespace tolvan::test {

class TapPicture {
 public:
  explicit TapPicture(std::shared_ptr<MediaTap> tap);
  ~TapPicture();
  TapPicture(const TapPicture&) = delete;
  TapPicture& operator=(const TapPicture&) = delete;

  // Frames delivered so far.
  uint64_t frames() const;
  // The four bytes of the pixel at (x, y) in the last frame; none before a
  // frame came or outside it.
  std::optional<std::array<uint8_t, 4>> pixel(int x, int y) const;
  // The last frame's caps format ("AYUV", ...); empty before one came.
  std::string format() const;

 private:
  std::shared_ptr<MediaTap> tap_;
  int id_ = 0;
  mutable std::mutex mutex_;
  uint64_t frames_ = 0;
  std::vector<uint8_t> data_;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::string format_;
};

}  // namespace tolvan::test
