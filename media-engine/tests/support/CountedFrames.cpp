/*
 * Draws a number into a picture as black and white blocks and reads it back. The three readers
 * differ just in how they fetch brightness and share one decoder, which samples the middle of each
 * block in both halves.
 */
#include "support/CountedFrames.h"

#include <cstdlib>

namespace tolvan::test {
namespace {

constexpr int kBits = 8;
constexpr int kBlockWidth = kCountedWidth / kBits;
constexpr uint8_t kWhiteY = 235;
constexpr uint8_t kBlackY = 16;
constexpr uint8_t kNeutralChroma = 128;

// Column 0 holds the highest bit: 5 is 00000101, so columns 5 and 7 are white.
bool bitOf(int number, int column) { return (number >> (kBits - 1 - column)) & 1; }

// The mean luma of a 9x9 patch around (x, y); none outside the picture.
template <typename Luma>
std::optional<int> meanAround(const Luma& luma, int x, int y) {
  int sum = 0;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const std::optional<int> value = luma(x + dx, y + dy);
      if (!value) return std::nullopt;
      sum += *value;
    }
  }
  return sum / 81;
}

// The number read off a picture of `width` x `height` whose luma `luma`
// gives.
template <typename Luma>
std::optional<int> numberOf(const Luma& luma, int width, int height) {
  // At half size a block is still 20x60, which leaves room for the 9x9 patch around its centre.
  if (width < kCountedWidth / 2 || height < kCountedHeight / 2) return std::nullopt;
  int number = 0;
  for (int column = 0; column < kBits; ++column) {
    // The block's centre, scaled to the picture: at width 160, column 7 gives 300 * 160 / 320 =
    // 150.
    const int x = (column * kBlockWidth + kBlockWidth / 2) * width / kCountedWidth;
    const auto upper = meanAround(luma, x, height / 4);
    const auto lower = meanAround(luma, x, height * 3 / 4);
    // Far apart and on either side of the middle: one white, one black.
    if (!upper || !lower || std::abs(*upper - *lower) < 120) return std::nullopt;
    number = number << 1 | (*upper > *lower ? 1 : 0);
  }
  return number;
}

}  // namespace

std::vector<uint8_t> countedFrameI420(int number) {
  const size_t lumaBytes = static_cast<size_t>(kCountedWidth) * kCountedHeight;
  // Filled with neutral chroma first, so just the luma needs writing and the picture is grey.
  std::vector<uint8_t> frame(lumaBytes * 3 / 2, kNeutralChroma);
  for (int y = 0; y < kCountedHeight; ++y) {
    const bool lower = y >= kCountedHeight / 2;
    for (int x = 0; x < kCountedWidth; ++x) {
      // The comparison flips the bit in the lower half, which makes the complement.
      const bool white = bitOf(number, x / kBlockWidth) != lower;
      frame[static_cast<size_t>(y) * kCountedWidth + x] = white ? kWhiteY : kBlackY;
    }
  }
  return frame;
}

std::optional<int> countedFrameNumber(const JpegPicture& picture) {
  if (picture.width() != kCountedWidth || picture.height() != kCountedHeight) return std::nullopt;
  return scaledCountedFrameNumber(picture);
}

std::optional<int> scaledCountedFrameNumber(const JpegPicture& picture) {
  return numberOf(
      [&](int x, int y) -> std::optional<int> {
        const auto rgb = picture.rgb(x, y);
        if (!rgb) return std::nullopt;
        // For grey pixels the mean of the three channels serves as brightness.
        return ((*rgb)[0] + (*rgb)[1] + (*rgb)[2]) / 3;
      },
      picture.width(), picture.height());
}

std::optional<int> countedNumberOfLuma(const uint8_t* luma, int stride, int width, int height) {
  return numberOf(
      [&](int x, int y) -> std::optional<int> {
        if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
        // Rows are stride bytes apart, which may exceed the width.
        return luma[static_cast<size_t>(y) * stride + x];
      },
      width, height);
}

}  // namespace tolvan::test
