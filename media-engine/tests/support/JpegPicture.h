// A JPEG picture the engine sent (a frame surface's record), decoded to RGB
// for reading pixels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::test {

class JpegPicture {
 public:
  // Decodes with jpegdec; an empty picture when that fails.
  explicit JpegPicture(const std::string& jpeg);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ < 1; }
  // Red, green, blue at (x, y); none outside the picture.
  std::optional<std::array<int, 3>> rgb(int x, int y) const;

 private:
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace tolvan::test
