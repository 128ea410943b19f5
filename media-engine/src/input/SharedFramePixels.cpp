#include "input/SharedFramePixels.h"

#include <array>
#include <cstring>
#include <utility>

namespace tolvan::shared_frame_pixels {
namespace {

// Four pixels at once; the compiler maps these onto the vector unit.
using Lanes = uint32_t __attribute__((vector_size(16)));

// floor(255 × 65536 / a); alpha 0 and 255 get 65536, which leaves every
// colour byte as it is and so needs no branch.
constexpr std::array<uint32_t, 256> makeReciprocals() {
  std::array<uint32_t, 256> table{};
  for (uint32_t a = 0; a < 256; ++a) table[a] = (a == 0 || a == 255) ? 65536u : 255u * 65536u / a;
  return table;
}
constexpr std::array<uint32_t, 256> kReciprocal = makeReciprocals();

inline uint32_t unpremultiplyOne(uint32_t pixel) {
  const uint32_t r = kReciprocal[pixel >> 24];
  uint32_t out = pixel & 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t c = ((((pixel >> shift) & 0xFFu) * r) + 32768u) >> 16;
    out |= (c > 255u ? 255u : c) << shift;
  }
  return out;
}

inline Lanes channel(Lanes value, Lanes r) {
  const Lanes c = ((value & 0xFFu) * r + 32768u) >> 16;
  return c > 255u ? Lanes{255u, 255u, 255u, 255u} : c;
}

}  // namespace

void unpremultiply(uint8_t* pixels, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Lanes p;
    std::memcpy(&p, pixels + i * 4, sizeof p);
    const Lanes r = {kReciprocal[p[0] >> 24], kReciprocal[p[1] >> 24], kReciprocal[p[2] >> 24],
                     kReciprocal[p[3] >> 24]};
    const Lanes out = (p & 0xFF000000u) | channel(p, r) | (channel(p >> 8, r) << 8) |
                      (channel(p >> 16, r) << 16);
    std::memcpy(pixels + i * 4, &out, sizeof out);
  }
  for (; i < count; ++i) {
    uint32_t p;
    std::memcpy(&p, pixels + i * 4, sizeof p);
    p = unpremultiplyOne(p);
    std::memcpy(pixels + i * 4, &p, sizeof p);
  }
}

void swapRedBlue(uint8_t* pixels, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Lanes p;
    std::memcpy(&p, pixels + i * 4, sizeof p);
    p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
    std::memcpy(pixels + i * 4, &p, sizeof p);
  }
  for (; i < count; ++i) std::swap(pixels[i * 4], pixels[i * 4 + 2]);
}

void blend(uint8_t* out, const uint8_t* from, const uint8_t* to, size_t bytes, uint32_t t) {
  const auto weight = static_cast<int32_t>(t);
  for (size_t i = 0; i < bytes; ++i) {
    // An arithmetic shift floors a negative difference too.
    out[i] = static_cast<uint8_t>(from[i] + ((weight * (to[i] - from[i])) >> 8));
  }
}

}  // namespace tolvan::shared_frame_pixels
