// The pixel work of the shared-graphics reader, on rows already in memory.
// Every function works in place or into a buffer of the same size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvan::shared_frame_pixels {

// Premultiplied BGRA to straight: each colour byte c of a pixel with alpha a
// in 1..254 becomes min((c × floor(255 × 65536 / a) + 32768) >> 16, 255);
// alpha 0 and 255 leave the pixel as it is.
void unpremultiply(uint8_t* pixels, size_t count);
// RGBA to BGRA: swaps the first and third byte of every pixel.
void swapRedBlue(uint8_t* pixels, size_t count);
// out = from + floor(t × (to − from) / 256) for every byte, t in 0..256.
void blend(uint8_t* out, const uint8_t* from, const uint8_t* to, size_t bytes, uint32_t t);

}  // namespace tolvan::shared_frame_pixels
