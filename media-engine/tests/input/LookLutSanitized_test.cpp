// Broken LUT tables through the look processor, which this test builds with
// the address and undefined-behaviour sanitizers, float-to-integer overflow
// included. A table is the app's data: NaN, infinite and huge entries must
// still give defined pixels, never an out-of-range read or a conversion of
// NaN to an integer.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "input/LookProcessor.h"

namespace tolvan {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 32;
constexpr int kStride = kWidth * 4 + 8;  // padded rows

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every channel value appears, with varied alpha.
std::vector<uint8_t> gradient() {
  std::vector<uint8_t> frame(static_cast<size_t>(kStride) * kHeight, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = frame.data() + y * kStride + x * 4;
      const int i = y * kWidth + x;
      p[0] = static_cast<uint8_t>(i);
      p[1] = static_cast<uint8_t>(i * 7);
      p[2] = static_cast<uint8_t>(i * 13 + y);
      p[3] = static_cast<uint8_t>(255 - x);
    }
  }
  return frame;
}

// A size³ table whose floats cycle through `values`.
std::shared_ptr<const std::vector<float>> table(int size, const std::vector<float>& values) {
  auto data = std::make_shared<std::vector<float>>(static_cast<size_t>(size) * size * size * 3);
  for (size_t i = 0; i < data->size(); ++i) (*data)[i] = values[i % values.size()];
  return data;
}

LookParams withLut(int stage, std::shared_ptr<const std::vector<float>> data, int size) {
  LookParams look;
  look.lut.stage = stage;
  look.lut.size = size;
  look.lut.data = std::move(data);
  return look;
}

// The look through one worker and through three; the results must agree.
std::vector<uint8_t> run(const LookParams& look) {
  std::vector<uint8_t> one = gradient();
  LookProcessor single(1);
  single.set(look);
  EXPECT_TRUE(single.active());
  single.process(one.data(), kWidth, kHeight, kStride);
  std::vector<uint8_t> three = gradient();
  LookProcessor pool(3);
  pool.set(look);
  pool.process(three.data(), kWidth, kHeight, kStride);
  EXPECT_EQ(one, three);
  return one;
}

TEST(LookLutSanitized, BrokenEntriesGiveDefinedPixelsOnEveryPath) {
  const std::vector<std::pair<std::string, std::vector<float>>> tables = {
      {"NaN", {kNaN}},
      {"+inf", {kInf}},
      {"-inf", {-kInf}},
      {"+3e38", {3e38f}},
      {"-3e38", {-3e38f}},
      {"mixed", {kNaN, kInf, -kInf, 3e38f, -3e38f, 0.5f, -3e38f, 3e38f}},
  };
  // The stages around the table: "before" feeds the colour step and the
  // grade's curves; "after" ends the float path; a key and sharpening take
  // the path with neighbours; half an amount mixes the entry with the input.
  const std::vector<std::pair<std::string, std::function<LookParams(LookParams)>>> looks = {
      {"before, colour and grade",
       [](LookParams l) {
         l.color.enabled = true;
         l.color.contrast = 1.3f;
         l.color.shadows = 0.2f;
         l.grade.enabled = true;
         l.grade.gammaInv = {1.5f, 0.8f, 1.0f};
         return l;
       }},
      {"before, alone", [](LookParams l) { return l; }},
      {"after, alone",
       [](LookParams l) {
         l.lut.stage = 2;
         return l;
       }},
      {"after, colour, key and sharpen",
       [](LookParams l) {
         l.lut.stage = 2;
         l.lut.amount = 0.5f;
         l.color.enabled = true;
         l.key.enabled = true;
         l.sharpen = 0.5f;
         return l;
       }},
  };
  for (const auto& [tableName, values] : tables) {
    for (int size : {2, 3}) {
      for (const auto& [lookName, make] : looks) {
        SCOPED_TRACE(tableName + ", size " + std::to_string(size) + ", " + lookName);
        run(make(withLut(1, table(size, values), size)));
      }
    }
  }
}

TEST(LookLutSanitized, UniformTablesGiveTheirClampedValue) {
  const struct {
    const char* name;
    float entry;
    uint8_t expected;
  } cases[] = {
      {"NaN clamps to 0", kNaN, 0},
      {"+3e38 clamps to 1", 3e38f, 255},
      {"-3e38 clamps to 0", -3e38f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> in = gradient();
    const std::vector<uint8_t> out = run(withLut(2, table(4, {c.entry}), 4));
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const size_t at = static_cast<size_t>(y) * kStride + x * 4;
        ASSERT_EQ(out[at], c.expected) << x << "," << y;
        ASSERT_EQ(out[at + 1], c.expected);
        ASSERT_EQ(out[at + 2], c.expected);
        ASSERT_EQ(out[at + 3], in[at + 3]) << "alpha is never touched";
      }
    }
  }
}

}  // namespace
}  // namespace tolvan
