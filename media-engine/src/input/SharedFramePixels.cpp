#include "input/SharedFramePixels.h"

#include <cstring>
#include <utility>

namespace tolvan::shared_frame_pixels {
namespace {

// Eight pixels at once; the compiler maps these onto the vector unit, and
// on x86-64 a second copy of the loops uses AVX2 where the processor has it.
using Lanes = uint32_t __attribute__((vector_size(32)));
#if defined(__x86_64__) && defined(__GNUC__)
#define TOLVAN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TOLVAN_VECTOR_CLONES
#endif

// The straight value of colour byte c at alpha a, for every pair: one
// look-up a byte instead of a multiply. Alpha 0 and 255 rows are the
// identity, which leaves those pixels as they are without a branch.
struct Unpremultiplied {
  uint8_t byAlpha[256][256];
};

constexpr Unpremultiplied makeUnpremultiplied() {
  Unpremultiplied table{};
  for (uint32_t a = 0; a < 256; ++a) {
    const uint32_t r = (a == 0 || a == 255) ? 65536u : 255u * 65536u / a;
    for (uint32_t c = 0; c < 256; ++c) {
      const uint32_t straight = (c * r + 32768u) >> 16;
      table.byAlpha[a][c] = static_cast<uint8_t>(straight > 255u ? 255u : straight);
    }
  }
  return table;
}
constexpr Unpremultiplied kUnpremultiplied = makeUnpremultiplied();

}  // namespace

void unpremultiply(uint8_t* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t* pixel = pixels + i * 4;
    const uint8_t* straight = kUnpremultiplied.byAlpha[pixel[3]];
    pixel[0] = straight[pixel[0]];
    pixel[1] = straight[pixel[1]];
    pixel[2] = straight[pixel[2]];
  }
}

TOLVAN_VECTOR_CLONES void swapRedBlue(uint8_t* pixels, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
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
