#include "input/SharedFramePixels.h"

#include "core/TargetClones.h"

#include <cstring>
#include <utility>

namespace tolvan::shared_frame_pixels {
namespace {

// Eight pixels at once; the compiler maps these onto the vector unit, and
// on x86-64 a second copy of the loops uses AVX2 where the processor has it.
using Lanes = uint32_t __attribute__((vector_size(32)));
#define TOLVAN_VECTOR_CLONES TOLVAN_TARGET_CLONES("avx2", "default")

// floor(255 × 65536 / a) for every alpha; 65536 (the identity) for 0 and
// 255, which leaves those pixels as they are without a branch. 255 × the
// largest factor + 32768 still fits in 32 bits.
struct Reciprocals {
  uint32_t byAlpha[256];
};

constexpr Reciprocals makeReciprocals() {
  Reciprocals table{};
  for (uint32_t a = 0; a < 256; ++a) {
    table.byAlpha[a] = (a == 0 || a == 255) ? 65536u : 255u * 65536u / a;
  }
  return table;
}
constexpr Reciprocals kReciprocals = makeReciprocals();

// Whether every lane of a comparison's result is true (all ones).
inline bool allSet(const Lanes& mask) {
  uint32_t all = ~0u;
  for (int k = 0; k < 8; ++k) all &= mask[k];
  return all == ~0u;
}

}  // namespace

TOLVAN_VECTOR_CLONES void unpremultiply(uint8_t* pixels, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    Lanes p;
    std::memcpy(&p, pixels + i * 4, sizeof p);
    // Graphics are mostly runs of one alpha (clear, opaque or a translucent
    // panel): one look-up for the eight then, else one each.
    const Lanes alpha = p >> 24;
    Lanes reciprocal = Lanes{} + kReciprocals.byAlpha[alpha[0]];
    const Lanes same = alpha == alpha[0];
    if (!allSet(same)) {
      for (int k = 0; k < 8; ++k) reciprocal[k] = kReciprocals.byAlpha[alpha[k]];
    }
    Lanes out = p & 0xFF000000u;
    for (const unsigned shift : {0u, 8u, 16u}) {
      const Lanes colour = (p >> shift) & 0xFFu;
      Lanes straight = (colour * reciprocal + 32768u) >> 16;
      straight = straight > 255u ? Lanes{} + 255u : straight;
      out |= straight << shift;
    }
    p = out;
    std::memcpy(pixels + i * 4, &p, sizeof p);
  }
  for (; i < count; ++i) {
    uint8_t* pixel = pixels + i * 4;
    const uint32_t reciprocal = kReciprocals.byAlpha[pixel[3]];
    for (int c = 0; c < 3; ++c) {
      const uint32_t straight = (pixel[c] * reciprocal + 32768u) >> 16;
      pixel[c] = static_cast<uint8_t>(straight > 255u ? 255u : straight);
    }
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
