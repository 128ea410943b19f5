/*
 * Checks the look pipeline at two levels. Single pixels go through Prepared::shade by way of
 * shadeOf and are held against double-precision reference formulas, while whole frames go through
 * LookProcessor, where set installs a look, process applies it and rotate turns the picture. Both
 * process and rotate edit the caller's buffer in place, so the frame tests keep a copy or rebuild
 * the same pattern to have the input for comparison. Tolerances differ by path: exact equality
 * where bytes must survive, about one or two levels for filtered frames, and small float errors
 * for single pixels.
 */
#include "input/LookProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvan {
namespace {

using Prepared = LookProcessor::Prepared;

// ---------------------------------------------------------------------------
// Reference formulas, in double precision, written from the colour model
// rather than from the processor's code.

constexpr double kWr = 0.2126;
// The three weights sum to 1, so a grey pixel's luma is its own value and its chroma is 0. Several
// tests rely on this when they feed grey pixels.
constexpr double kWg = 0.7152;
constexpr double kWb = 0.0722;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// Does not clamp: the colour steps call it on values that have already left 0..1.
double lumaOf(double r, double g, double b) { return kWr * r + kWg * g + kWb * b; }
double smoothstep(double t) { return t * t * (3.0 - 2.0 * t); }

// Channels are nominally 0..1 but may go outside until a caller clamps them. Alpha is straight,
// not premultiplied: keying scales a and leaves the colour to the spill step.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
};

// Key settings store chroma with neutral at 0.5, so comparisons with them add 0.5 to these fields
// first.
struct Chroma {
  double cb = 0, cr = 0;  // centred on 0
};

Chroma chromaOf(const Rgba& c) {
  const double y = lumaOf(c.r, c.g, c.b);
  // The divisors are 2 · (1 - kWb) and 2 · (1 - kWr), which bring both differences into -0.5..0.5.
  // Pure blue has luma 0.0722, so its cb is 0.9278 / 1.8556 = 0.5.
  return {(c.b - y) / 1.8556, (c.r - y) / 1.5748};
}

// The colour with luma y and the given chroma (0.5 = neutral), checked to
// lie inside the RGB cube so that tests describe real pixels.
Rgba fromLumaChroma(double y, double cb, double cr) {
  Rgba c;
  c.r = y + 1.5748 * (cr - 0.5);
  c.b = y + 1.8556 * (cb - 0.5);
  // Green is solved from the luma equation, not from a chroma formula of its own, so lumaOf of the
  // result gives back y up to rounding.
  c.g = (y - kWr * c.r - kWb * c.b) / kWg;
  EXPECT_TRUE(c.r >= 0 && c.r <= 1 && c.g >= 0 && c.g <= 1 && c.b >= 0 && c.b <= 1)
      << "test colour out of gamut: " << c.r << " " << c.g << " " << c.b;
  return c;
}

// 0 within `inner`, 1 beyond inner + width, t·√t between; a step without width.
double ramp(double distance, double inner, double width) {
  // This test has to come first. With a width of 0 a distance equal to inner also satisfies the
  // next condition, and the edge itself must count as inside.
  if (distance <= inner) return 0.0;
  if (distance >= inner + width) return 1.0;
  const double t = width <= 0 ? (distance - inner > 0 ? 1.0 : 0.0) : clamp01((distance - inner) / width);
  // Rises more slowly than a straight line near the key: t = 0.25 gives 0.25 · 0.5 = 0.125.
  return t * std::sqrt(t);
}

// Chroma key with spill suppression on one pixel whose mask neighbours are
// all like itself.
Rgba keyReference(const LookParams::Key& key, Rgba c) {
  const double y = lumaOf(c.r, c.g, c.b);
  const Chroma ch = chromaOf(c);
  const double distance = std::hypot(ch.cb + 0.5 - key.cb, ch.cr + 0.5 - key.cr);
  const double k = ramp(distance, key.similarity, key.smoothness);
  // With four neighbours like the pixel itself the edge mix 0.5 · k + 0.125 · 4k comes to k, so
  // the plain mask can be used here.
  c.a *= k;
  const double vx = key.cb - 0.5;
  const double vy = key.cr - 0.5;
  const double length = std::hypot(vx, vy);
  // A key colour at or next to neutral has no usable direction in the chroma plane. Dividing by
  // its length would blow up, so such a key changes alpha and leaves the colour alone.
  if (length <= 0.0001) return c;
  const double dx = vx / length;
  const double dy = vy / length;
  // Length of the pixel's chroma along the key direction. Zero or less means the colour leans
  // across or away from the key and holds no spill to take out.
  double p = dx * ch.cb + dy * ch.cr;
  if (p <= 0) return c;
  // Within similarity the ramp is 0 and the whole key component goes; from similarity + spill
  // onwards the ramp is 1 and nothing is removed.
  p *= 1.0 - ramp(distance, key.similarity, key.spill);
  if (p <= 0) return c;
  const double cb = ch.cb - p * dx;
  const double cr = ch.cr - p * dy;
  // Rebuilds RGB from the old luma and the reduced chroma, so brightness is kept unless the clamps
  // below cut a channel.
  const double r = y + 1.5748 * cr;
  const double b = y + 1.8556 * cb;
  const double g = (y - kWr * r - kWb * b) / kWg;
  c.r = clamp01(r);
  c.g = clamp01(g);
  c.b = clamp01(b);
  return c;
}

using Mat3 = std::array<std::array<double, 3>, 3>;

// Row-by-column product, with v as a column vector.
std::array<double, 3> times(const Mat3& m, const std::array<double, 3>& v) {
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i) out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return out;
}

// Colour correction applied step by step: white balance and brightness, the
// tone lift, contrast about mid-grey, saturation towards luma, then the hue
// rotation of the chroma pair in YIQ.
std::array<double, 3> colourReference(const LookParams::Color& c, std::array<double, 3> v) {
  // The steps run in this order without clamping in between, so a value pushed above 1 here can
  // still be brought back by a lower contrast. Callers clamp the final result.
  for (int i = 0; i < 3; ++i) v[i] = c.whiteBalance[i] * v[i] + c.brightness;
  if (c.shadows != 0 || c.highlights != 0) {
    const double y = lumaOf(v[0], v[1], v[2]);
    // The shadow weight fades out over luma 0..0.6 and the highlight weight fades in over 0.4..1,
    // so both act between 0.4 and 0.6. At luma 0.3, lo is smoothstep(0.5) = 0.5 and hi is 0, so
    // shadows = 0.2 lifts the three channels by 0.1.
    const double lo = smoothstep(clamp01(y / 0.6));
    const double hi = smoothstep(clamp01((y - 0.4) / 0.6));
    const double lift = c.shadows * (1.0 - lo) + c.highlights * hi;
    for (auto& x : v) x += lift;
  }
  for (auto& x : v) x = (x - 0.5) * c.contrast + 0.5;
  // Luma is taken again because the tone lift and contrast have moved the channels. Saturation 0
  // then gives a grey of exactly this luma.
  const double y = lumaOf(v[0], v[1], v[2]);
  for (auto& x : v) x = y + c.saturation * (x - y);
  // The two matrices below are rounded and only nearly inverse to each other: their product has
  // about 0.0001 where the exact answer is 0. Skipping them for an unturned hue keeps neutral
  // settings free of that error.
  if (!(c.hueCos == 1.0f && c.hueSin == 0.0f)) {
    const Mat3 toYiq{{{0.299, 0.587, 0.114}, {0.596, -0.274, -0.322}, {0.211, -0.523, 0.312}}};
    const Mat3 toRgb{{{1.0, 0.956, 0.621}, {1.0, -0.272, -0.647}, {1.0, -1.106, 1.703}}};
    auto yiq = times(toYiq, v);
    const double i = yiq[1] * c.hueCos - yiq[2] * c.hueSin;
    const double q = yiq[1] * c.hueSin + yiq[2] * c.hueCos;
    yiq[1] = i;
    yiq[2] = q;
    v = times(toRgb, yiq);
  }
  return v;
}

// A LUT of size n whose entry at grid point (r, g, b) is f of the grid
// coordinates in 0..1.
std::shared_ptr<const std::vector<float>> makeLut(int n, const std::function<std::array<double, 3>(double, double, double)>& f) {
  auto data = std::make_shared<std::vector<float>>(static_cast<size_t>(n) * n * n * 3);
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      for (int r = 0; r < n; ++r) {
        const auto e = f(static_cast<double>(r) / (n - 1), static_cast<double>(g) / (n - 1), static_cast<double>(b) / (n - 1));
        // Red varies fastest and blue slowest, three floats per entry. For n = 2 the entry at (1,
        // 0, 1) starts at float 3 · (4 + 0 + 1) = 15. lutReference reads with the same order, so
        // the two must change together.
        float* out = data->data() + 3 * (static_cast<size_t>(b) * n * n + static_cast<size_t>(g) * n + r);
        for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(e[c]);
      }
    }
  }
  return data;
}

// ---------------------------------------------------------------------------
// Frames.

struct Frame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bytes;

  Frame(int w, int h, int extraStride = 0) : width(w), height(h), stride(w * 4 + extraStride) {
    // The fill value stays in the row padding, because fill writes pixels only. Tests look for it
    // afterwards to catch writes past the end of a row.
    bytes.assign(static_cast<size_t>(stride) * h, 0xEE);
  }
  // No bounds check: callers keep x and y inside the frame or clamp them first.
  uint8_t* at(int x, int y) { return bytes.data() + static_cast<size_t>(y) * stride + x * 4; }
  const uint8_t* at(int x, int y) const { return bytes.data() + static_cast<size_t>(y) * stride + x * 4; }
  // Visits pixels row by row from the top left, an order that patternFrame's running seed depends
  // on. Values are cut to a byte, so a result above 255 wraps modulo 256.
  void fill(const std::function<std::array<int, 4>(int, int)>& f) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const auto v = f(x, y);
        for (int c = 0; c < 4; ++c) at(x, y)[c] = static_cast<uint8_t>(v[c]);
      }
    }
  }
};

// Every value of every channel appears, with varied alpha and row padding.
Frame patternFrame(int w, int h) {
  Frame f(w, h, 12);
  uint32_t seed = 7;
  f.fill([&](int x, int y) {
    // The unsigned product wraps by definition and the seed starts from the same number at each
    // call. Two frames of the same size are therefore identical, which lets tests rebuild the
    // input instead of copying it.
    seed = seed * 1664525u + 1013904223u;
    return std::array<int, 4>{(x + y * 5) & 255, (x * 7 + y * 3) & 255, static_cast<int>(seed >> 24),
                              static_cast<int>((seed >> 8) & 255)};
  });
  return f;
}

// Runs one pixel through the prepared look without a frame or workers. The negative defaults ask
// shade to derive the key masks from the pixel itself, as if its four neighbours were the same
// colour. Inputs are narrowed to float first, so tolerances have to cover that rounding.
Rgba shadeOf(const Prepared& p, Rgba in, float neighbourSum = -1.0f, float ownMask = -1.0f) {
  float r = static_cast<float>(in.r), g = static_cast<float>(in.g), b = static_cast<float>(in.b),
        a = static_cast<float>(in.a);
  p.shade(r, g, b, a, neighbourSum, ownMask);
  return {r, g, b, a};
}

void expectRgbaNear(const Rgba& actual, const Rgba& expected, double tolerance, const std::string& what) {
  EXPECT_NEAR(actual.r, expected.r, tolerance) << what << " (red)";
  EXPECT_NEAR(actual.g, expected.g, tolerance) << what << " (green)";
  EXPECT_NEAR(actual.b, expected.b, tolerance) << what << " (blue)";
  EXPECT_NEAR(actual.a, expected.a, tolerance) << what << " (alpha)";
}

// The colour block is switched on with its values at their defaults, which is a look that is
// active and yet changes nothing.
LookParams colourOn() {
  LookParams look;
  look.color.enabled = true;
  return look;
}

// A key colour with the chroma of a mid-green backdrop.
LookParams::Key greenKey() {
  LookParams::Key key;
  key.enabled = true;
  key.cb = 0.38f;
  key.cr = 0.36f;
  // With these widths the mask is 0 up to a chroma distance of 0.1 and reaches 1 at 0.2. Tests
  // that need other widths overwrite the fields.
  key.similarity = 0.1f;
  key.smoothness = 0.1f;
  key.spill = 0.1f;
  return key;
}

// ---------------------------------------------------------------------------
// Workers and activation.

TEST(LookProcessorWorkers, CountFollowsHardwareThreads) {
  const struct {
    unsigned threads;
    int workers;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {8, 4}, {64, 4}};
  for (const auto& c : cases) EXPECT_EQ(LookProcessor::defaultWorkerCount(c.threads), c.workers) << c.threads;

  EXPECT_EQ(LookProcessor().workerCount(), LookProcessor::defaultWorkerCount(std::thread::hardware_concurrency()));
  for (int asked : {1, 2, 3, 4}) EXPECT_EQ(LookProcessor(asked).workerCount(), asked);
  // An explicit request is held to the same upper limit of four.
  EXPECT_EQ(LookProcessor(9).workerCount(), 4);
}

TEST(LookProcessorActivation, OnlyLooksThatDoSomethingActivate) {
  auto lut2 = makeLut(2, [](double r, double g, double b) { return std::array<double, 3>{r, g, b}; });
  // The LUT cases fail one condition each. A table of size 2 holds 2 · 2 · 2 · 3 = 24 floats where
  // size 3 needs 81, so accepting it would read past the end.
  const struct {
    const char* name;
    std::function<void(LookParams&)> change;
    bool active;
  } cases[] = {
      {"every block off", [](LookParams&) {}, false},
      {"LUT without data", [](LookParams& l) { l.lut.stage = 1; l.lut.size = 2; }, false},
      {"LUT of size 1", [&](LookParams& l) { l.lut.stage = 2; l.lut.size = 1; l.lut.data = lut2; }, false},
      {"LUT data for a smaller size", [&](LookParams& l) { l.lut.stage = 1; l.lut.size = 3; l.lut.data = lut2; }, false},
      {"LUT data but stage 0", [&](LookParams& l) { l.lut.size = 2; l.lut.data = lut2; }, false},
      {"sharpen 0", [](LookParams& l) { l.sharpen = 0.0f; }, false},
      {"sharpen", [](LookParams& l) { l.sharpen = 0.3f; }, true},
      {"chroma key", [](LookParams& l) { l.key.enabled = true; }, true},
      {"luma key", [](LookParams& l) { l.lumaKey.mode = 2; }, true},
      {"colour", [](LookParams& l) { l.color.enabled = true; }, true},
      {"grade", [](LookParams& l) { l.grade.enabled = true; }, true},
      {"LUT", [&](LookParams& l) { l.lut.stage = 2; l.lut.size = 2; l.lut.data = lut2; }, true},
  };
  for (const auto& c : cases) {
    LookParams look;
    c.change(look);
    LookProcessor processor(2);
    processor.set(look);
    EXPECT_EQ(processor.active(), c.active) << c.name;
    // Inactive looks go on to a frame, to show that process is then a byte-exact no-op, padding
    // included. An active look may change pixels and is judged by other tests.
    if (c.active) continue;
    Frame frame = patternFrame(40, 70);
    const auto before = frame.bytes;
    processor.process(frame.bytes.data(), frame.width, frame.height, frame.stride);
    EXPECT_EQ(frame.bytes, before) << c.name;
  }
}

// Calls set twice on one processor, since state left over from the first look would go unnoticed
// with a fresh one. The second frame is rebuilt, not copied, and matches the first because
// patternFrame is deterministic.
TEST(LookProcessorActivation, LaterSetReplacesTheLookAndCanTurnItOff) {
  LookProcessor processor(1);
  LookParams look = colourOn();
  look.color.brightness = 0.2f;
  processor.set(look);
  ASSERT_TRUE(processor.active());
  Frame changed = patternFrame(16, 8);
  const auto original = changed.bytes;
  processor.process(changed.bytes.data(), changed.width, changed.height, changed.stride);
  EXPECT_NE(changed.bytes, original);

  processor.set(LookParams{});
  EXPECT_FALSE(processor.active());
  Frame untouched = patternFrame(16, 8);
  processor.process(untouched.bytes.data(), untouched.width, untouched.height, untouched.stride);
  EXPECT_EQ(untouched.bytes, original);
}

// The look is active and would brighten the picture by 0.5, so a call that was wrongly accepted
// would show in the bytes. One comparison at the end covers the whole series of calls.
TEST(LookProcessorActivation, EmptyOrMalformedFramesAreLeftAlone) {
  LookProcessor processor(1);
  LookParams look = colourOn();
  look.color.brightness = 0.5f;
  processor.set(look);
  Frame frame = patternFrame(8, 8);
  const auto before = frame.bytes;
  processor.process(frame.bytes.data(), 0, 8, frame.stride);
  processor.process(frame.bytes.data(), 8, 0, frame.stride);
  // A row of 8 pixels needs 32 bytes and this stride is 31.
  processor.process(frame.bytes.data(), 8, 8, 8 * 4 - 1);  // rows would overlap
  processor.process(nullptr, 8, 8, frame.stride);
  processor.rotate(frame.bytes.data(), 0, 8, frame.stride, 30.0);
  processor.rotate(frame.bytes.data(), 8, -1, frame.stride, 30.0);
  processor.rotate(frame.bytes.data(), 8, 8, 8 * 4 - 1, 30.0);
  EXPECT_EQ(frame.bytes, before);
}

// ---------------------------------------------------------------------------
// The 8-bit table path.

TEST(LookProcessorTablePath, TakenOnlyForPurePerChannelLooks) {
  auto lut2 = makeLut(2, [](double r, double g, double b) { return std::array<double, 3>{r, g, b}; });
  const struct {
    const char* name;
    std::function<void(LookParams&)> change;
    bool eightBit;
  } cases[] = {
      {"neutral colour", [](LookParams& l) { l.color.enabled = true; }, true},
      {"brightness, gamma and white balance",
       [](LookParams& l) {
         l.color.enabled = true;
         l.color.brightness = 0.1f;
         l.color.gammaInv = 0.7f;
         l.color.whiteBalance = {1.1f, 0.9f, 1.0f};
       },
       true},
      {"grade only", [](LookParams& l) { l.grade.enabled = true; l.grade.lift = {0.1f, 0.0f, 0.2f}; }, true},
      {"contrast 1.01", [](LookParams& l) { l.color.enabled = true; l.color.contrast = 1.01f; }, false},
      {"saturation", [](LookParams& l) { l.color.enabled = true; l.color.saturation = 0.5f; }, false},
      {"hue turned", [](LookParams& l) { l.color.enabled = true; l.color.hueCos = 0.8f; l.color.hueSin = 0.6f; }, false},
      {"shadows", [](LookParams& l) { l.color.enabled = true; l.color.shadows = 0.1f; }, false},
      {"highlights", [](LookParams& l) { l.color.enabled = true; l.color.highlights = -0.1f; }, false},
      {"with key", [](LookParams& l) { l.color.enabled = true; l.key.enabled = true; }, false},
      {"with luma key", [](LookParams& l) { l.grade.enabled = true; l.lumaKey.mode = 1; }, false},
      {"with sharpen", [](LookParams& l) { l.grade.enabled = true; l.sharpen = 0.2f; }, false},
      {"with LUT", [&](LookParams& l) { l.grade.enabled = true; l.lut = {2, 1.0f, 2, {0, 0, 0}, {1, 1, 1}, lut2}; }, false},
  };
  for (const auto& c : cases) {
    LookParams look;
    c.change(look);
    // Prepared is built straight from the look, so the choice of path can be read without a
    // processor or a frame.
    EXPECT_EQ(Prepared(look).eightBit, c.eightBit) << c.name;
  }
}

TEST(LookProcessorTablePath, NeutralHueIsTheExactIdentity) {
  const Prepared p(colourOn());
  for (int i = 0; i < 3; ++i) {
    // Compared exactly, not with a tolerance: multiplying the rounded YIQ matrices together would
    // give values close to the identity but not equal to it.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(p.matrix[i][j], i == j ? 1.0f : 0.0f) << i << "," << j;
    EXPECT_EQ(p.matrixOffsets[i], 0.0f);
  }
  // A colour block left at its defaults changes no pixel at all.
  LookProcessor processor(2);
  processor.set(colourOn());
  // At 256 columns a row takes red through its 256 values, so a single wrong table entry in that
  // channel would show.
  Frame frame = patternFrame(256, 80);
  const auto before = frame.bytes;
  processor.process(frame.bytes.data(), frame.width, frame.height, frame.stride);
  EXPECT_EQ(frame.bytes, before);
}

TEST(LookProcessorTablePath, MapsColourThroughTablesAndNeverTouchesAlpha) {
  LookParams look = colourOn();
  look.color.brightness = 0.05f;
  look.color.gammaInv = 0.6f;
  look.color.whiteBalance = {1.2f, 1.0f, 0.8f};
  look.grade.enabled = true;
  look.grade.lift = {0.05f, 0.0f, 0.1f};
  look.grade.gain = {0.9f, 1.0f, 1.0f};
  look.grade.gammaInv = {1.0f, 1.3f, 0.8f};
  const Prepared p(look);
  ASSERT_TRUE(p.eightBit);

  // Each table entry is the per-channel formula, rounded to a byte.
  for (int v = 0; v < 256; v += 5) {
    // Order matters here: white balance and brightness, clamp, colour gamma, lift and gain, clamp,
    // grade gamma. For v = 100 in red, x is 1.2 · 0.3922 + 0.05 = 0.5206, its power 0.676, m =
    // 0.05 + 0.85 · 0.676 = 0.6245, and the entry is 159.
    for (int c = 0; c < 3; ++c) {
      const double x = clamp01(look.color.whiteBalance[c] * (v / 255.0) + look.color.brightness);
      const double m = clamp01(look.grade.lift[c] + (look.grade.gain[c] - look.grade.lift[c]) * std::pow(x, 0.6));
      const double expected = std::pow(m, look.grade.gammaInv[c]) * 255.0;
      // Half a level is the rounding to a byte; the rest is a small margin for the precision of
      // the curves.
      EXPECT_NEAR(p.tables[c][v], expected, 0.51 + 0.05) << "channel " << c << " value " << v;
    }
  }

  LookProcessor processor(3);
  processor.set(look);
  Frame frame = patternFrame(300, 90);
  const Frame original = frame;
  processor.process(frame.bytes.data(), frame.width, frame.height, frame.stride);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      // Ties the frame to the tables checked above: the workers must apply these entries and
      // nothing else, so the match is exact.
      for (int c = 0; c < 3; ++c) ASSERT_EQ(frame.at(x, y)[c], p.tables[c][original.at(x, y)[c]]);
      ASSERT_EQ(frame.at(x, y)[3], original.at(x, y)[3]) << x << "," << y;
    }
    // Row padding is not part of the picture.
    for (int i = frame.width * 4; i < frame.stride; ++i) ASSERT_EQ(frame.bytes[static_cast<size_t>(y) * frame.stride + i], 0xEE);
  }
}

// ---------------------------------------------------------------------------
// Per-stage formulas.

TEST(LookProcessorStages, ChromaKeyInsideEdgeAndOutside) {
  LookParams look;
  look.key = greenKey();
  const Prepared p(look);
  const auto& key = look.key;
  // Offsets from the key colour in the CbCr plane: along the key direction
  // (towards and away from neutral) and across it.
  const struct {
    // A distance of 0.15, as in the edge cases, lies halfway along the smoothing width, so t = 0.5
    // and alpha is 0.5 · 0.707 = 0.354.
    const char* name;
    double dcb, dcr;
  } cases[] = {
      {"on the key", 0.0, 0.0},
      {"inside, across", 0.048, -0.036},
      {"edge, across", 0.12, -0.09},
      {"edge, towards neutral", 0.09, 0.12},
      {"edge, beyond the key", -0.06, -0.08},
      {"outside, across", 0.2, -0.15},
      {"outside, towards neutral", 0.15, 0.2},
  };
  for (const auto& c : cases) {
    const double distance = std::hypot(c.dcb, c.dcr);
    const Rgba in = fromLumaChroma(0.5, key.cb + c.dcb, key.cr + c.dcr);
    const Rgba expected = keyReference(key, in);
    const Rgba out = shadeOf(p, in);
    expectRgbaNear(out, expected, 2e-5, c.name);
    // The exact checks keep 0.01 away from both ends of the ramp. "edge, beyond the key" sits at
    // distance 0.1, right on the border, where float rounding could fall either way, so it is held
    // to the reference alone.
    if (distance < key.similarity - 0.01) { EXPECT_EQ(out.a, 0.0) << c.name; }
    if (distance > key.similarity + key.smoothness + 0.01) { EXPECT_EQ(out.a, 1.0) << c.name; }
    if (distance > key.similarity + 0.01 && distance < key.similarity + key.smoothness - 0.01) {
      EXPECT_GT(out.a, 0.0) << c.name;
      EXPECT_LT(out.a, 1.0) << c.name;
    }
  }
}

TEST(LookProcessorStages, KeyEdgeMixesOwnMaskWithNeighbours) {
  LookParams look;
  look.key = greenKey();
  const Prepared p(look);
  const Rgba in = fromLumaChroma(0.5, 0.6, 0.65);  // far from the key: own mask 1
  // Alpha is scaled by 0.5 · own mask + 0.125 · the sum of the four neighbour masks. A negative
  // value stands for a mask that shade derives from the pixel.
  const struct {
    float neighbourSum, ownMask;
    double alpha;
  } cases[] = {
      {-1.0f, -1.0f, 1.0},         // both derived: 0.5 + 0.125 · 4
      {0.0f, -1.0f, 0.5},          // keyed all around
      {2.0f, -1.0f, 0.75},         // half the neighbours keyed
      {4.0f, 0.0f, 0.5},           // own mask given as keyed
      {1.0f, 0.5f, 0.375},         // 0.25 + 0.125
  };
  for (const auto& c : cases) {
    const Rgba out = shadeOf(p, {in.r, in.g, in.b, 0.8}, c.neighbourSum, c.ownMask);
    // The input alpha of 0.8 shows that the mask multiplies alpha and does not replace it: with
    // half the neighbours keyed the result is 0.8 · 0.75 = 0.6.
    EXPECT_NEAR(out.a, 0.8 * c.alpha, 1e-6) << c.neighbourSum << " " << c.ownMask;
  }
}

TEST(LookProcessorStages, SpillIsSuppressedOnlyTowardsTheKeyColour) {
  LookParams look;
  look.key = greenKey();
  look.key.similarity = 0.1f;
  look.key.smoothness = 0.05f;
  look.key.spill = 0.2f;
  const Prepared p(look);
  // Unit vector from neutral towards the key colour. The last check below projects chroma on it to
  // measure how far a pixel leans to the key.
  const double dirCb = (look.key.cb - 0.5) / std::hypot(look.key.cb - 0.5, look.key.cr - 0.5);
  const double dirCr = (look.key.cr - 0.5) / std::hypot(look.key.cb - 0.5, look.key.cr - 0.5);
  // The first case lies 0.07 from the key, inside similarity, and loses its whole key component.
  // The faint one lies 0.143 away, where the spill ramp is about 0.1, so it loses about 90
  // percent. The crosswise case has a projection of 0 and the opposite one a negative projection.
  const struct {
    const char* name;
    double cb, cr;  // pixel chroma, 0.5 neutral
    bool suppressed;
  } cases[] = {
      {"green spill inside the ramp", 0.5 + 0.6 * (look.key.cb - 0.5), 0.5 + 0.6 * (look.key.cr - 0.5), true},
      {"faint green spill", 0.5 + 0.3 * (look.key.cb - 0.5) + 0.02, 0.5 + 0.3 * (look.key.cr - 0.5), true},
      {"opposite of the key", 0.5 - 0.6 * (look.key.cb - 0.5), 0.5 - 0.6 * (look.key.cr - 0.5), false},
      {"across the key direction", 0.5 + 0.2 * dirCr, 0.5 - 0.2 * dirCb, false},
      {"neutral grey", 0.5, 0.5, false},
  };
  for (const auto& c : cases) {
    const Rgba in = fromLumaChroma(0.4, c.cb, c.cr);
    const Rgba out = shadeOf(p, in);
    expectRgbaNear(out, keyReference(look.key, in), 2e-5, c.name);
    // The threshold is well above float rounding, so a pixel that was only converted back and
    // forth does not count as changed.
    const bool changed = std::abs(out.r - in.r) > 1e-4 || std::abs(out.g - in.g) > 1e-4 || std::abs(out.b - in.b) > 1e-4;
    EXPECT_EQ(changed, c.suppressed) << c.name;
    if (c.suppressed) {
      // What is left of the chroma leans less towards the key, luma stays.
      const Chroma before = chromaOf(in);
      const Chroma after = chromaOf(out);
      EXPECT_LT(after.cb * dirCb + after.cr * dirCr, before.cb * dirCb + before.cr * dirCr) << c.name;
      // Luma can be required to stay at 0.4 because these colours remain inside the RGB cube and
      // no channel is clamped.
      EXPECT_NEAR(lumaOf(out.r, out.g, out.b), 0.4, 1e-4) << c.name;
    }
  }
}

TEST(LookProcessorStages, KeyRampWidthsOfZeroAndNeutralKeyColours) {
  // Smoothness and spill are separate ramps that both start at similarity. At distance 0.105 with
  // smoothness 0 the pixel is fully opaque, yet a spill width of 0.1 still removes almost all of
  // its key component. The almost neutral key lies about 0.00007 from neutral, under the 0.0001
  // limit, so it counts as having no direction.
  const struct {
    const char* name;
    float cb, cr, smoothness, spill;
    double distance;  // from the key colour, across the key direction
    double alpha;
    bool suppressed;
  } cases[] = {
      {"hard edge, just inside", 0.35f, 0.30f, 0.0f, 0.1f, 0.095, 0.0, true},
      {"hard edge, just outside", 0.35f, 0.30f, 0.0f, 0.1f, 0.105, 1.0, true},
      {"spill 0, inside", 0.35f, 0.30f, 0.1f, 0.0f, 0.05, 0.0, true},
      {"spill 0, just outside", 0.35f, 0.30f, 0.1f, 0.0f, 0.105, -1.0, false},
      {"neutral key", 0.5f, 0.5f, 0.1f, 0.1f, 0.05, 0.0, false},
      {"almost neutral key", 0.50005f, 0.49995f, 0.1f, 0.1f, 0.05, 0.0, false},
  };
  for (const auto& c : cases) {
    LookParams look;
    look.key = greenKey();
    look.key.cb = c.cb;
    look.key.cr = c.cr;
    look.key.similarity = 0.1f;
    look.key.smoothness = c.smoothness;
    look.key.spill = c.spill;
    const Prepared p(look);
    // Across the key direction (or any direction for a neutral key), which
    // keeps the pixel's chroma leaning towards the key colour itself.
    double ux = -(c.cr - 0.5), uy = c.cb - 0.5;
    const double len = std::hypot(ux, uy);
    // A key this close to neutral has no crosswise direction to normalise, so a fixed unit vector
    // takes its place.
    if (len > 1e-3) {
      ux /= len;
      uy /= len;
    } else {
      ux = 0.6;
      uy = 0.8;
    }
    const Rgba in = fromLumaChroma(0.5, c.cb + c.distance * ux, c.cr + c.distance * uy);
    const Rgba out = shadeOf(p, in);
    expectRgbaNear(out, keyReference(look.key, in), 2e-5, c.name);
    // A negative alpha in the table marks a case just inside the ramp, whose value is not a round
    // number and is left to the reference.
    if (c.alpha >= 0) { EXPECT_EQ(out.a, c.alpha) << c.name; }
    const bool changed = std::abs(out.r - in.r) > 1e-5 || std::abs(out.g - in.g) > 1e-5 || std::abs(out.b - in.b) > 1e-5;
    EXPECT_EQ(changed, c.suppressed) << c.name;
  }
}

TEST(LookProcessorStages, LumaKeyModes) {
  const struct {
    uint32_t mode;
    float threshold, smoothness;
    double grey;
  } cases[] = {
      {1, 0.3f, 0.2f, 0.1}, {1, 0.3f, 0.2f, 0.35}, {1, 0.3f, 0.2f, 0.45}, {1, 0.3f, 0.2f, 0.9},
      {2, 0.3f, 0.2f, 0.1}, {2, 0.3f, 0.2f, 0.25}, {2, 0.3f, 0.2f, 0.35}, {2, 0.3f, 0.2f, 0.9},
      {1, 0.5f, 0.001f, 0.499}, {1, 0.5f, 0.001f, 0.502}, {2, 0.5f, 0.001f, 0.499},
  };
  for (const auto& c : cases) {
    LookParams look;
    look.lumaKey = {c.mode, c.threshold, c.smoothness};
    const Prepared p(look);
    // On a grey pixel the key works on the grey value itself, so the expected factor needs no luma
    // formula.
    const Rgba in{c.grey, c.grey, c.grey, 0.6};
    // Mode 1 keeps what is brighter than the threshold and mode 2 what is darker. In mode 1 grey
    // 0.35 gives (0.35 - 0.3) / 0.2 = 0.25, so alpha falls from 0.6 to 0.15.
    const double keep = c.mode == 1 ? clamp01((c.grey - c.threshold) / c.smoothness)
                                    : clamp01((c.threshold - c.grey) / c.smoothness);
    const Rgba out = shadeOf(p, in);
    const std::string what = "mode " + std::to_string(c.mode) + " grey " + std::to_string(c.grey);
    // The tolerance is wider than for other single pixels because a smoothness of 0.001 magnifies
    // float rounding a thousandfold.
    expectRgbaNear(out, {in.r, in.g, in.b, 0.6 * keep}, 1e-4, what);
  }
}

// Trilinear interpolation written out as the weighted sum over the cube.
std::array<double, 3> lutReference(const LookParams::Lut& lut, std::array<double, 3> in) {
  const int n = lut.size;
  int index[3];
  double frac[3];
  for (int c = 0; c < 3; ++c) {
    // The minimum width turns an empty or reversed domain into a step: an input at or below
    // domainMin gives 0, and one more than a millionth above it gives the far end.
    const double width = std::max(static_cast<double>(lut.domainMax[c]) - lut.domainMin[c], 0.000001);
    const double u = clamp01((in[c] - lut.domainMin[c]) / width) * (n - 1);
    // Capped at n - 2 so that the upper neighbour exists. At size 5 an input of 1.0 gives u = 4,
    // index 3 and fraction 1, which puts the full weight on the last entry. An input of 0.33 gives
    // u = 1.32, index 1 and fraction 0.32.
    index[c] = std::min(n - 2, static_cast<int>(u));
    frac[c] = u - index[c];
  }
  std::array<double, 3> sum{};
  // Bit c of corner picks the lower or upper grid point on axis c. The eight weights add up to 1.
  for (int corner = 0; corner < 8; ++corner) {
    double weight = 1.0;
    size_t at[3];
    for (int c = 0; c < 3; ++c) {
      const int bit = (corner >> c) & 1;
      weight *= bit ? frac[c] : 1.0 - frac[c];
      at[c] = static_cast<size_t>(index[c] + bit);
    }
    const float* e = lut.data->data() + 3 * (at[2] * n * n + at[1] * n + at[0]);
    for (int c = 0; c < 3; ++c) sum[c] += weight * e[c];
  }
  std::array<double, 3> out{};
  // The amount mixes input and table value before the clamp, so 0.5 lands halfway between them.
  for (int c = 0; c < 3; ++c) out[c] = clamp01(in[c] + (sum[c] - in[c]) * lut.amount);
  return out;
}

TEST(LookProcessorStages, LutInterpolationAndDomainEdges) {
  // The outputs use the inputs unevenly, two of them through products and one through a square of
  // blue. Swapped axes or a wrong entry order would therefore give different numbers.
  auto curved = [](double r, double g, double b) {
    return std::array<double, 3>{0.1 + 0.8 * r * g, 0.2 + 0.6 * b * b, 0.9 - 0.7 * r + 0.1 * g};
  };
  const struct {
    const char* name;
    int size;
    float amount;
    std::array<float, 3> domainMin, domainMax;
    std::array<double, 3> in;
  } cases[] = {
      {"size 2, inside", 2, 1.0f, {0, 0, 0}, {1, 1, 1}, {0.3, 0.6, 0.8}},
      {"size 2, corners", 2, 1.0f, {0, 0, 0}, {1, 1, 1}, {1.0, 0.0, 1.0}},
      {"size 2, half amount", 2, 0.5f, {0, 0, 0}, {1, 1, 1}, {0.25, 0.75, 0.5}},
      {"size 5, between entries", 5, 1.0f, {0, 0, 0}, {1, 1, 1}, {0.33, 0.61, 0.97}},
      {"size 5, at domainMax", 5, 1.0f, {0, 0, 0}, {1, 1, 1}, {1.0, 1.0, 1.0}},
      {"narrow domain, at its edges", 4, 1.0f, {0.2f, 0.1f, 0.3f}, {0.8f, 0.6f, 0.7f}, {0.8, 0.1, 0.7}},
      {"narrow domain, beyond it", 4, 1.0f, {0.2f, 0.1f, 0.3f}, {0.8f, 0.6f, 0.7f}, {0.95, 0.05, 0.5}},
      {"reversed domain, below the step", 3, 1.0f, {0.6f, 0.6f, 0.6f}, {0.4f, 0.4f, 0.4f}, {0.55, 0.59, 0.2}},
      {"reversed domain, above the step", 3, 1.0f, {0.6f, 0.6f, 0.6f}, {0.4f, 0.4f, 0.4f}, {0.61, 0.9, 0.7}},
  };
  for (const auto& c : cases) {
    LookParams look;
    // With the other steps off, the output is the table's result alone.
    look.lut = {2, c.amount, c.size, c.domainMin, c.domainMax, makeLut(c.size, curved)};
    const Prepared p(look);
    ASSERT_TRUE(p.lutUsable) << c.name;
    const auto expected = lutReference(look.lut, c.in);
    const Rgba out = shadeOf(p, {c.in[0], c.in[1], c.in[2], 0.7});
    expectRgbaNear(out, {expected[0], expected[1], expected[2], 0.7}, 2e-6, c.name);
  }

  // Inputs at or beyond the domain's ends land exactly on the table's ends;
  // a reversed domain is a step at domainMin.
  const auto last = curved(1, 1, 1);
  const auto first = curved(0, 0, 0);
  const struct {
    std::array<float, 3> domainMin, domainMax;
    std::array<double, 3> in;
    std::array<double, 3> entry;
  } ends[] = {
      {{0.2f, 0.2f, 0.2f}, {0.8f, 0.8f, 0.8f}, {0.8, 0.8, 0.8}, last},
      {{0.2f, 0.2f, 0.2f}, {0.8f, 0.8f, 0.8f}, {0.95, 1.0, 0.9}, last},
      {{0.2f, 0.2f, 0.2f}, {0.8f, 0.8f, 0.8f}, {0.1, 0.2, 0.0}, first},
      {{0.6f, 0.6f, 0.6f}, {0.4f, 0.4f, 0.4f}, {0.5, 0.6, 0.3}, first},
      {{0.6f, 0.6f, 0.6f}, {0.4f, 0.4f, 0.4f}, {0.7, 0.61, 0.9}, last},
  };
  // The end entries do not depend on the size, since makeLut samples the function at exactly 0 and
  // 1. The same expected values therefore hold for all three sizes.
  for (const auto& e : ends) {
    for (int size : {2, 3, 17}) {
      LookParams look;
      look.lut = {1, 1.0f, size, e.domainMin, e.domainMax, makeLut(size, curved)};
      const Rgba out = shadeOf(Prepared(look), {e.in[0], e.in[1], e.in[2], 1.0});
      EXPECT_NEAR(out.r, e.entry[0], 1e-6) << size;
      EXPECT_NEAR(out.g, e.entry[1], 1e-6) << size;
      EXPECT_NEAR(out.b, e.entry[2], 1e-6) << size;
    }
  }
}

TEST(LookProcessorStages, LutStageRunsBeforeOrAfterTheColourSteps) {
  // A flat table: every input becomes 0.5 grey.
  auto flat = makeLut(2, [](double, double, double) { return std::array<double, 3>{0.5, 0.5, 0.5}; });
  for (int stage : {1, 2}) {
    LookParams look = colourOn();
    look.color.brightness = 0.2f;
    look.lut = {stage, 1.0f, 2, {0, 0, 0}, {1, 1, 1}, flat};
    const Rgba out = shadeOf(Prepared(look), {0.1, 0.4, 0.9, 1.0});
    // In stage 1 the table gives 0.5 and brightness then adds 0.2. In stage 2 the brightened
    // colour goes into the table, which flattens it back to 0.5.
    const double expected = stage == 1 ? 0.7 : 0.5;
    expectRgbaNear(out, {expected, expected, expected, 1.0}, 1e-4, "stage " + std::to_string(stage));
  }
}

TEST(LookProcessorStages, ColourMatrixAndToneFollowTheirSteps) {
  const struct {
    const char* name;
    std::function<void(LookParams::Color&)> change;
  } looks[] = {
      {"contrast", [](LookParams::Color& c) { c.contrast = 1.4f; }},
      {"saturation 0", [](LookParams::Color& c) { c.saturation = 0.0f; }},
      {"saturation 1.5", [](LookParams::Color& c) { c.saturation = 1.5f; }},
      {"hue 90", [](LookParams::Color& c) { c.hueCos = 0.0f; c.hueSin = 1.0f; }},
      {"hue -30", [](LookParams::Color& c) { c.hueCos = std::cos(-0.5235988f); c.hueSin = std::sin(-0.5235988f); }},
      {"white balance and brightness", [](LookParams::Color& c) { c.whiteBalance = {1.2f, 0.9f, 0.7f}; c.brightness = -0.05f; }},
      {"shadows", [](LookParams::Color& c) { c.shadows = 0.2f; }},
      {"highlights", [](LookParams::Color& c) { c.highlights = -0.3f; }},
      {"everything", [](LookParams::Color& c) {
         c.contrast = 0.8f;
         c.saturation = 1.2f;
         c.hueCos = 0.8f;
         c.hueSin = -0.6f;
         c.whiteBalance = {0.9f, 1.0f, 1.1f};
         c.brightness = 0.03f;
         c.shadows = 0.1f;
         c.highlights = 0.1f;
       }},
  };
  // The lumas run from about 0.05 to 0.74, so the pixels meet the shadow ramp alone, the overlap
  // around 0.46, and the range above 0.6 where shadows no longer act.
  const std::array<double, 3> pixels[] = {
      {0.2, 0.5, 0.8}, {0.9, 0.1, 0.3}, {0.05, 0.05, 0.1}, {0.7, 0.75, 0.72}, {0.45, 0.3, 0.6}};
  for (const auto& l : looks) {
    LookParams look = colourOn();
    l.change(look.color);
    const Prepared p(look);
    for (const auto& px : pixels) {
      // The reference is left unclamped until the comparison. Contrast 1.4 takes a channel of 0.9
      // to 0.4 · 1.4 + 0.5 = 1.06, which has to come out as 1.
      const auto expected = colourReference(look.color, px);
      const Rgba out = shadeOf(p, {px[0], px[1], px[2], 0.9});
      // The identity curve only clamps.
      expectRgbaNear(out, {clamp01(expected[0]), clamp01(expected[1]), clamp01(expected[2]), 0.9}, 1e-5, l.name);
    }
  }
}

TEST(LookProcessorStages, GammaAndGradeCurves) {
  const struct {
    const char* name;
    bool colour;
    float gamma;
    bool grade;
    std::array<float, 3> lift, gain, gammaInv;
  } looks[] = {
      {"colour gamma", true, 0.5f, false, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}},
      {"grade", false, 1.0f, true, {0.1f, -0.05f, 0.0f}, {0.9f, 1.2f, 0.6f}, {0.8f, 1.5f, 1.0f}},
      {"both", true, 1.6f, true, {0.0f, 0.2f, 0.05f}, {1.0f, 0.7f, 0.95f}, {1.2f, 1.0f, 0.5f}},
      {"lift above gain", false, 1.0f, true, {0.8f, 0.5f, 1.0f}, {0.2f, 0.5f, 0.0f}, {1, 1, 1}},
  };
  for (const auto& l : looks) {
    LookParams look;
    look.color.enabled = l.colour;
    look.color.gammaInv = l.gamma;
    // The order of the fields is enabled, lift, gain, gammaInv.
    look.grade = {l.grade, l.lift, l.gain, l.gammaInv};
    const Prepared p(look);
    // The last value lies above 1 and must give the same result as 1.0, because the input is
    // clamped before the curves.
    for (double v : {0.0, 0.05, 0.2, 0.5, 0.77, 1.0, 1.3}) {
      std::array<double, 3> expected{};
      for (int c = 0; c < 3; ++c) {
        double x = clamp01(v);
        if (l.colour) x = std::pow(x, l.gamma);
        // The clamp has to come before the power: a lift of -0.05 at v = 0 would otherwise raise a
        // negative number to 1.5, which is NaN. With red at 0.5 the "grade" look gives 0.1 + 0.8 ·
        // 0.5 = 0.5, and 0.5 to the power 0.8 is 0.574. A lift above the gain turns the curve
        // downwards.
        if (l.grade) x = std::pow(clamp01(l.lift[c] + (l.gain[c] - l.lift[c]) * x), l.gammaInv[c]);
        expected[c] = x;
      }
      const Rgba out = shadeOf(p, {v, v, v, 1.0});
      expectRgbaNear(out, {expected[0], expected[1], expected[2], 1.0}, 1e-4, std::string(l.name) + " at " + std::to_string(v));
    }
  }
}

// ---------------------------------------------------------------------------
// Whole frames.

TEST(LookProcessorFrames, SharpenUsesEdgePixelsForMissingNeighbours) {
  const float strength = 0.4f;
  LookParams look;
  look.sharpen = strength;
  LookProcessor processor(1);
  processor.set(look);
  Frame frame(7, 5, 8);
  frame.fill([](int x, int y) {
    return std::array<int, 4>{(x * 37 + y * 11) % 256, (x * x * 9 + y * 50) % 256, x == 3 ? 250 : 20, 200 + x};
  });
  // Expected values must come from the unsharpened picture. If neighbours were read after being
  // rewritten in place, the effect would spread from pixel to pixel.
  const Frame original = frame;
  processor.process(frame.bytes.data(), frame.width, frame.height, frame.stride);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Clamping the coordinates repeats the border pixel, so in a corner two of the four
        // neighbours are the pixel itself and add no contrast.
        auto at = [&](int xx, int yy) {
          return static_cast<double>(original.at(std::clamp(xx, 0, frame.width - 1), std::clamp(yy, 0, frame.height - 1))[c]) / 255.0;
        };
        const double v = at(x, y);
        const double around = at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1);
        // Both clamps are reached in blue. Next to the bright column a 20 has neighbours summing
        // to 310, giving 20 + 0.4 · (80 - 310) = -72, so 0. Inside that column 250 becomes 434 in
        // the middle rows, so 255.
        const double expected = std::floor(clamp01(v + strength * (4 * v - around)) * 255.0 + 0.5);
        EXPECT_NEAR(frame.at(x, y)[c], expected, 1.0) << x << "," << y << " channel " << c;
      }
      EXPECT_EQ(frame.at(x, y)[3], original.at(x, y)[3]);
    }
  }
}

TEST(LookProcessorFrames, KeyMaskEdgeAveragesNeighboursAcrossTheFrame) {
  LookParams look;
  look.key = greenKey();
  look.key.similarity = 0.08f;
  look.key.smoothness = 0.06f;
  LookProcessor processor(1);
  processor.set(look);
  // A keyed block, a soft ring and untouched colours, touching the borders.
  Frame frame(9, 6);
  std::vector<Rgba> colours;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      // Chroma moves away from the key by about 0.034 per pixel of distance from (2, 1). Pixels up
      // to about 2.4 away are fully keyed, those beyond about 4.2 are untouched, and the soft ring
      // lies between.
      const double reach = std::hypot(x - 2.0, y - 1.0) * 0.03;
      const Rgba c = fromLumaChroma(0.5, look.key.cb + reach, look.key.cr + 0.5 * reach);
      frame.at(x, y)[0] = static_cast<uint8_t>(std::lround(c.r * 255));
      frame.at(x, y)[1] = static_cast<uint8_t>(std::lround(c.g * 255));
      frame.at(x, y)[2] = static_cast<uint8_t>(std::lround(c.b * 255));
      frame.at(x, y)[3] = static_cast<uint8_t>(x == 8 ? 128 : 255);
    }
  }
  const Frame original = frame;
  // Masks are computed from the stored bytes, not from the colours above, because rounding to 8
  // bits shifts the chroma slightly and the processor sees only the bytes. Coordinates beyond the
  // border repeat the edge pixel.
  auto maskAt = [&](int x, int y) {
    const uint8_t* px = original.at(std::clamp(x, 0, frame.width - 1), std::clamp(y, 0, frame.height - 1));
    const Rgba c{px[0] / 255.0, px[1] / 255.0, px[2] / 255.0, 1.0};
    const Chroma ch = chromaOf(c);
    return ramp(std::hypot(ch.cb + 0.5 - look.key.cb, ch.cr + 0.5 - look.key.cr), look.key.similarity, look.key.smoothness);
  };
  processor.process(frame.bytes.data(), frame.width, frame.height, frame.stride);
  bool sawPartial = false;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const double around = maskAt(x - 1, y) + maskAt(x + 1, y) + maskAt(x, y - 1) + maskAt(x, y + 1);
      const double alpha = original.at(x, y)[3] / 255.0 * (0.5 * maskAt(x, y) + 0.125 * around);
      EXPECT_NEAR(frame.at(x, y)[3], alpha * 255.0, 0.51 + 0.01) << x << "," << y;
      // Column 8 is left out because its input alpha is already 128 and would count as partial
      // even if keying produced no soft edge.
      if (frame.at(x, y)[3] > 0 && frame.at(x, y)[3] < 255 && x < 8) sawPartial = true;
    }
  }
  EXPECT_TRUE(sawPartial);
  // This pixel and its four neighbours all lie inside similarity, so no part of the edge mix can
  // bring alpha above 0.
  EXPECT_EQ(frame.at(2, 1)[3], 0);
}

TEST(LookProcessorFrames, FloatPathWritesAlphaBackUnchangedWithoutAKey) {
  LookParams look = colourOn();
  look.color.contrast = 1.2f;
  look.color.saturation = 0.7f;
  look.sharpen = 0.2f;
  // If this look took the byte tables, the alpha check below would say nothing about the float
  // path.
  ASSERT_FALSE(Prepared(look).eightBit);
  LookProcessor processor(2);
  processor.set(look);
  Frame frame = patternFrame(128, 100);
  const Frame original = frame;
  processor.process(frame.bytes.data(), frame.width, frame.height, frame.stride);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) ASSERT_EQ(frame.at(x, y)[3], original.at(x, y)[3]) << x << "," << y;
  }
  // Guards against an empty pass: a processor that did nothing would also keep alpha.
  EXPECT_NE(frame.bytes, original.bytes);
}

// Each look is run with 1 to 4 workers and the bytes must be identical. Splitting a frame into
// parts must not show at the seams, above all for sharpening, key edges and rotation, which read
// pixels outside their own row.
TEST(LookProcessorFrames, ResultsDoNotDependOnTheWorkerCount) {
  auto lut = makeLut(9, [](double r, double g, double b) {
    return std::array<double, 3>{std::sqrt(r), g * g, 0.5 * (b + r * g)};
  });
  LookParams everything;
  everything.sharpen = 0.3f;
  everything.key = greenKey();
  everything.lumaKey = {1, 0.05f, 0.1f};
  everything.color.enabled = true;
  everything.color.contrast = 1.1f;
  everything.color.hueCos = 0.95f;
  everything.color.hueSin = 0.31f;
  everything.color.shadows = 0.05f;
  everything.grade.enabled = true;
  everything.grade.gain = {0.9f, 1.0f, 1.1f};
  everything.lut = {1, 0.7f, 9, {0, 0, 0}, {1, 1, 1}, lut};
  LookParams keyOnly;
  keyOnly.key = greenKey();
  LookParams table = colourOn();
  // Gamma alone is a per-channel step, so this look is the case for the byte tables.
  table.color.gammaInv = 0.8f;
  LookParams lutAfter;
  lutAfter.lut = {2, 1.0f, 9, {0.1f, 0.0f, 0.0f}, {0.9f, 1.0f, 1.0f}, lut};

  const struct {
    const char* name;
    LookParams look;
    double degrees;  // rotation instead when not 0
  } cases[] = {{"everything", everything, 0}, {"key", keyOnly, 0}, {"table", table, 0},
               {"LUT", lutAfter, 0},          {"rotation", {}, 33.0}, {"rotation -100", {}, -100.0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> reference;
    for (int workers = 1; workers <= 4; ++workers) {
      LookProcessor processor(workers);
      processor.set(c.look);
      // Two sizes in turn, so the reused scratch buffers are exercised too.
      std::vector<uint8_t> results;
      // The first size comes back at the end, so data left over from a frame of another shape
      // would change the third result. The three outputs are joined and compared as one.
      for (auto [w, h] : {std::pair{333, 150}, std::pair{97, 211}, std::pair{333, 150}}) {
        Frame frame = patternFrame(w, h);
        if (c.degrees != 0) {
          // Rotation does not depend on the look: these cases install an empty one and still
          // expect the picture to turn.
          processor.rotate(frame.bytes.data(), frame.width, frame.height, frame.stride, c.degrees);
        } else {
          processor.process(frame.bytes.data(), frame.width, frame.height, frame.stride);
        }
        results.insert(results.end(), frame.bytes.begin(), frame.bytes.end());
      }
      if (workers == 1) {
        reference = results;
        const Frame original = patternFrame(333, 150);
        // Makes sure that the first frame really changed. Without it, a processor that did nothing
        // would agree with itself for any number of workers.
        EXPECT_FALSE(std::equal(original.bytes.begin(), original.bytes.end(), reference.begin())) << c.name;
      } else {
        EXPECT_TRUE(results == reference) << c.name << " with " << workers << " workers";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Rotation.

// Bilinear sampling of the source, alpha-weighted over the pixels that lie
// inside the frame, at a position computed in double precision.
std::array<double, 4> rotateReference(const Frame& src, int x, int y, double degrees) {
  const double t = degrees * M_PI / 180.0;
  const double cx = src.width / 2.0, cy = src.height / 2.0;
  // Distances are taken from the pixel's centre, hence the 0.5 added here and taken off again
  // below to return to grid positions.
  const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
  // Works backwards from the output pixel to its place in the source, so no output pixel is left
  // unfilled. With y pointing down, a positive angle turns the picture clockwise: at 90 degrees
  // the top row ends up on the right.
  const double sx = cx + std::cos(t) * dx + std::sin(t) * dy - 0.5;
  const double sy = cy - std::sin(t) * dx + std::cos(t) * dy - 0.5;
  const double ix = std::floor(sx), iy = std::floor(sy);
  const double u = sx - ix, v = sy - iy;
  double weightSum = 0;
  std::array<double, 3> sum{};
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      const int px = static_cast<int>(ix) + i, py = static_cast<int>(iy) + j;
      // Pixels outside the frame add no weight, as if transparent. Alpha fades at the border while
      // the colour, divided by the same weight, does not darken.
      if (px < 0 || py < 0 || px >= src.width || py >= src.height) continue;
      // Alpha enters as 0..255, so the sum of the weights is itself the output alpha.
      const double w = (i ? u : 1 - u) * (j ? v : 1 - v) * src.at(px, py)[3];
      weightSum += w;
      for (int c = 0; c < 3; ++c) sum[c] += w * src.at(px, py)[c];
    }
  }
  // Nothing visible was hit, and dividing by the sum would fail, so the pixel becomes transparent
  // black.
  if (weightSum <= 0) return {0, 0, 0, 0};
  return {sum[0] / weightSum, sum[1] / weightSum, sum[2] / weightSum, weightSum};
}

TEST(LookProcessorRotation, QuarterTurnKeepsTheSizeWithClearCornersAndSoftEdges) {
  // An odd width against an even height puts the turned picture's edges
  // half a pixel off the grid.
  Frame frame(95, 64, 4);
  frame.fill([](int x, int y) { return std::array<int, 4>{x * 2, y * 3, (x * y) & 255, 255}; });
  const Frame original = frame;
  LookProcessor processor(2);
  processor.rotate(frame.bytes.data(), frame.width, frame.height, frame.stride, 90.0);

  int soft = 0;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      // Here the source position is (y + 15.5, 78.5 - x), halfway between pixels on both axes, so
      // a filter that rounds to the nearest pixel would miss the expected values.
      const auto expected = rotateReference(original, x, y, 90.0);
      for (int c = 0; c < 4; ++c) {
        ASSERT_NEAR(frame.at(x, y)[c], expected[c], 1.0) << x << "," << y << " channel " << c;
      }
      const int a = frame.at(x, y)[3];
      if (a > 0 && a < 255) ++soft;
    }
  }
  // The picture, 64 wide once turned, sits in the middle of the 95 columns:
  // everything left and right of it is transparent black, its two outer
  // columns are half covered.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{94, 0}, std::pair{0, 63}, std::pair{94, 63}, std::pair{10, 30}}) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(frame.at(x, y)[c], 0) << x << "," << y;
  }
  EXPECT_EQ(frame.at(47, 32)[3], 255);
  // Two half covered columns over 64 rows make 128 soft pixels. The top and bottom edges add none,
  // since the turned picture is taller than the frame.
  EXPECT_EQ(soft, 2 * frame.height);
  // Column 15 samples source row 63.5: row 63 counts half and row 64 is outside, so alpha is 0.5 ·
  // 255 = 127.5, rounded to 128. Column 79 meets the opposite edge at row -0.5.
  EXPECT_EQ(frame.at(15, 20)[3], 128);
  EXPECT_EQ(frame.at(79, 20)[3], 128);
  for (int i = frame.width * 4; i < frame.stride; ++i) EXPECT_EQ(frame.bytes[i], 0xEE);
}

TEST(LookProcessorRotation, FreeAnglesFollowTheBilinearFilter) {
  for (double degrees : {0.0, 180.0, 7.5, -33.0, 135.0}) {
    // Smooth colours over an opaque part and a part fading out, so both
    // filters are used and the filter's 1/256 steps stay within a level.
    Frame frame(120, 90, 8);
    // Colours stay below 256 and rise by at most 2 per pixel, so nothing wraps and small position
    // errors stay small. Alpha falls from 255 to 21 at the right edge.
    frame.fill([](int x, int y) {
      return std::array<int, 4>{2 * x, 2 * y + 10, x + y, x < 80 ? 255 : 255 - (x - 80) * 6};
    });
    const Frame original = frame;
    LookProcessor processor(3);
    processor.rotate(frame.bytes.data(), frame.width, frame.height, frame.stride, degrees);
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        // Where expected alpha is below 8, the colour tolerance of 255 accepts any byte, but alpha
        // itself is still held to 2 levels.
        const auto expected = rotateReference(original, x, y, degrees);
        // Colour of nearly transparent pixels is not worth comparing.
        const double tolerance = expected[3] < 8 ? 255.0 : 2.0;
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(frame.at(x, y)[c], expected[c], tolerance) << degrees << " at " << x << "," << y;
        ASSERT_NEAR(frame.at(x, y)[3], expected[3], 2.0) << degrees << " at " << x << "," << y;
      }
    }
  }
}

TEST(LookProcessorRotation, WholeTurnsOfAnOpaqueFrameAreExact) {
  Frame frame = patternFrame(64, 70);
  // Colour is weighted by alpha, so a fully transparent pixel would lose its colour and could not
  // come back exactly. An opaque frame removes that case.
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) frame.at(x, y)[3] = 255;
  }
  const Frame original = frame;
  LookProcessor processor(1);
  processor.rotate(frame.bytes.data(), frame.width, frame.height, frame.stride, 0.0);
  EXPECT_EQ(frame.bytes, original.bytes);
  processor.rotate(frame.bytes.data(), frame.width, frame.height, frame.stride, 180.0);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        // A half turn maps pixel centres onto pixel centres, (0, 0) taking the value of (63, 69).
        // Exact equality therefore demands that tiny errors in sine and cosine do not leak into
        // the filter weights.
        ASSERT_EQ(frame.at(x, y)[c], original.at(frame.width - 1 - x, frame.height - 1 - y)[c]) << x << "," << y;
      }
    }
  }
  // Applied to the frame that is already turned, so it must lead back to the start. The comparison
  // of the full buffer covers the row padding as well.
  processor.rotate(frame.bytes.data(), frame.width, frame.height, frame.stride, -180.0);
  EXPECT_EQ(frame.bytes, original.bytes);
}

}  // namespace
}  // namespace tolvan
