// An input's processing request: sharpen, chroma key, luma key, colour
// correction, three-way grade and 3D LUT. The request handlers fill it, the
// input record keeps it and the look processor applies it. A block left out
// of a request keeps these defaults, which turn that stage off.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvan {

struct LookParams {
  // Sharpen strength; on when > 0.
  float sharpen = 0.0f;

  struct Key {
    bool enabled = false;
    // Key colour in the CbCr plane, 0..1 (0.5 = neutral).
    float cb = 0.5f;
    float cr = 0.5f;
    // Radius inside which pixels are fully keyed.
    float similarity = 0.4f;
    // Width of the soft edge beyond the radius.
    float smoothness = 0.1f;
    // Width of the spill-suppression ramp beyond the radius.
    float spill = 0.1f;
  } key;

  struct LumaKey {
    // 0 off, 1 keep what is brighter than the threshold, 2 keep what is darker.
    uint32_t mode = 0;
    float threshold = 0.1f;
    float smoothness = 0.1f;
  } lumaKey;

  struct Color {
    bool enabled = false;
    float brightness = 0.0f;
    float contrast = 1.0f;
    float saturation = 1.0f;
    float gammaInv = 1.0f;
    float hueCos = 1.0f;
    float hueSin = 0.0f;
    std::array<float, 3> whiteBalance{1.0f, 1.0f, 1.0f};
    float shadows = 0.0f;
    float highlights = 0.0f;
  } color;

  struct Grade {
    bool enabled = false;
    std::array<float, 3> lift{0.0f, 0.0f, 0.0f};
    std::array<float, 3> gain{1.0f, 1.0f, 1.0f};
    std::array<float, 3> gammaInv{1.0f, 1.0f, 1.0f};
  } grade;

  struct Lut {
    // 0 none, 1 before the colour steps, 2 after them.
    int32_t stage = 0;
    float amount = 1.0f;
    // Entries per axis.
    int32_t size = 0;
    std::array<float, 3> domainMin{0.0f, 0.0f, 0.0f};
    std::array<float, 3> domainMax{1.0f, 1.0f, 1.0f};
    // size³ output triples (R, G, B), red index fastest, then green, then
    // blue. Shared by every input that names the same table; never changed.
    std::shared_ptr<const std::vector<float>> data;
  } lut;
};

}  // namespace tolvan
