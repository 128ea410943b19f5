// Pictures that carry their own frame number, for tests that relate what the
// engine reports to the picture it hands over. The number's eight bits are
// eight columns across the upper half, white for 1 and black for 0, and
// their complement is the lower half: blocks of 40x120 pixels of the
// extremes of luma, which H.264, VP8 and JPEG keep apart at any quality, and
// a picture whose halves disagree is unreadable rather than misread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "support/JpegPicture.h"

namespace tolvan::test {

inline constexpr int kCountedWidth = 320;
inline constexpr int kCountedHeight = 240;
inline constexpr int kCountedFps = 30;

// The I420 bytes of the picture numbered `number` (0 to 255).
std::vector<uint8_t> countedFrameI420(int number);
// The number `picture` carries; none when it is not a counted picture of
// the same size or a block is unclear.
std::optional<int> countedFrameNumber(const JpegPicture& picture);
// The same of a counted picture scaled to any size (at least 160x120), as a
// frame surface of a clip made of them sends it.
std::optional<int> scaledCountedFrameNumber(const JpegPicture& picture);
// The same read off a raw picture's luma plane (`stride` bytes a row).
std::optional<int> countedNumberOfLuma(const uint8_t* luma, int stride, int width, int height);

}  // namespace tolvan::test
