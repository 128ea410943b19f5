#include "input/LookProcessor.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tolvan {
namespace {

// Every colour value enters the float path as byte / 255 through this table.
struct ByteToUnit {
  std::array<float, 256> value{};
  ByteToUnit() {
    for (int i = 0; i < 256; ++i) value[i] = static_cast<float>(i) / 255.0f;
  }
};
const ByteToUnit kUnit;

// NaN (from extreme or broken parameters) ends up as 0, never as an
// undefined conversion.
inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

inline uint8_t toByte(float v) { return static_cast<uint8_t>(static_cast<int>(clamp01(v) * 255.0f + 0.5f)); }

inline float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

inline float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

// 0 within the similarity radius, 1 beyond radius + width, t·√t between;
// a plain step when the ramp has no width.
inline float keyRamp(float d2, float similarity, float similaritySquared, float width) {
  if (d2 <= similaritySquared) return 0.0f;
  const float outer = similarity + width;
  if (d2 >= outer * outer) return 1.0f;
  float t;
  if (width <= 0.0f) {
    t = std::sqrt(d2) - similarity > 0.0f ? 1.0f : 0.0f;
  } else {
    t = clamp01((std::sqrt(d2) - similarity) / width);
  }
  return t * std::sqrt(t);
}

using Matrix3 = std::array<std::array<double, 3>, 3>;

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += a[i][k] * b[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

constexpr Matrix3 kIdentity{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};

// Hue rotation of the chroma pair in YIQ space.
Matrix3 hueMatrix(float hueCos, float hueSin) {
  // The YIQ coefficients are rounded, so B · T is only close to the identity;
  // a neutral hue must leave colours exactly as they are (and keep the
  // per-channel table path open).
  if (hueCos == 1.0f && hueSin == 0.0f) return kIdentity;
  const Matrix3 toYiq{{{0.299, 0.587, 0.114}, {0.596, -0.274, -0.322}, {0.211, -0.523, 0.312}}};
  const Matrix3 toRgb{{{1.0, 0.956, 0.621}, {1.0, -0.272, -0.647}, {1.0, -1.106, 1.703}}};
  const double c = hueCos;
  const double s = hueSin;
  const Matrix3 rotation{{{1.0, 0.0, 0.0}, {0.0, c, -s}, {0.0, s, c}}};
  return multiply(toRgb, multiply(rotation, toYiq));
}

// A sleeping thread can take tens of microseconds to wake (more on virtual
// machines), a tenth of a table-path frame on four workers. Workers spin a
// little after each job, long enough for a job that follows at once, far
// shorter than the time between frames. The caller spins for the last
// chunks of a job, which are shorter still when the job is.
constexpr std::chrono::microseconds kWorkerSpin{50};
constexpr std::chrono::microseconds kCallerSpin{250};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `ready` until it holds or `limit` has passed.
template <typename Ready>
void spinUntil(Ready ready, std::chrono::microseconds limit) {
  if (limit.count() <= 0) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return;
    cpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= end) return;
  }
}

}  // namespace

LookProcessor::Prepared::Prepared(const LookParams& look) : params(look) {
  for (int c = 0; c < 3; ++c) {
    domainScale[c] = 1.0f / std::max(look.lut.domainMax[c] - look.lut.domainMin[c], 0.000001f);
  }
  lutUsable = LookProcessor::lutUsable(look.lut);

  if (look.key.enabled) {
    const float vx = look.key.cb - 0.5f;
    const float vy = look.key.cr - 0.5f;
    const float length = std::sqrt(vx * vx + vy * vy);
    if (length > 0.0001f) keyDirection = {vx / length, vy / length};
    similaritySquared = look.key.similarity * look.key.similarity;
  }

  const auto& color = look.color;
  if (color.enabled) {
    gains = color.whiteBalance;
    offsets = {color.brightness, color.brightness, color.brightness};
    tone = color.shadows != 0.0f || color.highlights != 0.0f;

    const Matrix3 hue = hueMatrix(color.hueCos, color.hueSin);
    const double saturation = color.saturation;
    const double weights[3] = {0.2126f, 0.7152f, 0.0722f};
    Matrix3 sat{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) sat[i][j] = (1.0 - saturation) * weights[j] + (i == j ? saturation : 0.0);
    }
    const Matrix3 hs = multiply(hue, sat);
    const double contrast = color.contrast;
    for (int i = 0; i < 3; ++i) {
      double rowSum = 0.0;
      for (int j = 0; j < 3; ++j) {
        matrix[i][j] = static_cast<float>(contrast * hs[i][j]);
        rowSum += hs[i][j];
      }
      matrixOffsets[i] = static_cast<float>(0.5 * (1.0 - contrast) * rowSum);
    }
  }

  const auto& grade = look.grade;
  if (color.enabled || grade.enabled) {
    for (int c = 0; c < 3; ++c) {
      const double lift = grade.lift[c];
      const double range = grade.gain[c] - grade.lift[c];
      for (int i = 0; i < kCurveSize; ++i) {
        double x = static_cast<double>(i) / (kCurveSize - 1);
        if (color.enabled) x = std::pow(x, static_cast<double>(color.gammaInv));
        if (grade.enabled) {
          const double m = std::clamp(lift + range * x, 0.0, 1.0);
          x = std::pow(m, static_cast<double>(grade.gammaInv[c]));
        }
        curves[c][i] = static_cast<float>(x);
      }
    }
  }

  double offDiagonal = 0.0;
  double diagonal = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i == j) {
        diagonal += std::fabs(static_cast<double>(matrix[i][j]) - 1.0);
      } else {
        offDiagonal += std::fabs(static_cast<double>(matrix[i][j]));
      }
    }
  }
  eightBit = !look.key.enabled && look.lumaKey.mode == 0 && !(look.sharpen > 0.0f) &&
             look.lut.stage == 0 && !tone && offDiagonal < 0.000001 && diagonal < 0.000001;
  if (eightBit) {
    for (int v = 0; v < 256; ++v) {
      for (int c = 0; c < 3; ++c) {
        float rgb[3] = {0.0f, 0.0f, 0.0f};
        rgb[c] = kUnit.value[v];
        float alpha = 1.0f;
        shade(rgb[0], rgb[1], rgb[2], alpha, -1.0f, -1.0f);
        tables[c][v] = toByte(rgb[c]);
      }
    }
  }
}

float LookProcessor::Prepared::keyMask(float r, float g, float b) const {
  const auto& key = params.key;
  const float y = luma(r, g, b);
  const float cb = (b - y) * 0.53890926f;
  const float cr = (r - y) * 0.63500124f;
  const float db = cb + 0.5f - key.cb;
  const float dr = cr + 0.5f - key.cr;
  return keyRamp(db * db + dr * dr, key.similarity, similaritySquared, key.smoothness);
}

namespace {

// Three floats handled as one vector: the same operations per lane as the
// scalar formulas, so results are identical, in a third of the instructions.
using Float4 = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Float4 loadTriple(const float* p) { return Float4{p[0], p[1], p[2], 0.0f}; }

[[gnu::always_inline]] inline Float4 lerp(Float4 a, Float4 b, float t) { return a + (b - a) * t; }

[[gnu::always_inline]] inline void lutPixel(const LookProcessor::Prepared& p, float& r, float& g, float& b) {
  const auto& lut = p.params.lut;
  const int size = lut.size;
  const float in[3] = {r, g, b};
  int index[3];
  float fraction[3];
  for (int c = 0; c < 3; ++c) {
    const float u = clamp01((in[c] - lut.domainMin[c]) * p.domainScale[c]) * static_cast<float>(size - 1);
    index[c] = std::min(size - 2, static_cast<int>(u));
    fraction[c] = u - static_cast<float>(index[c]);
  }
  const size_t strideG = static_cast<size_t>(size) * 3;
  const size_t strideB = strideG * static_cast<size_t>(size);
  const float* e = lut.data->data() + static_cast<size_t>(index[2]) * strideB +
                   static_cast<size_t>(index[1]) * strideG + static_cast<size_t>(index[0]) * 3;
  // Along red, then green, then blue.
  const Float4 c00 = lerp(loadTriple(e), loadTriple(e + 3), fraction[0]);
  const Float4 c10 = lerp(loadTriple(e + strideG), loadTriple(e + strideG + 3), fraction[0]);
  const Float4 c01 = lerp(loadTriple(e + strideB), loadTriple(e + strideB + 3), fraction[0]);
  const Float4 c11 = lerp(loadTriple(e + strideB + strideG), loadTriple(e + strideB + strideG + 3), fraction[0]);
  const Float4 c0 = lerp(c00, c10, fraction[1]);
  const Float4 c1 = lerp(c01, c11, fraction[1]);
  const Float4 interpolated = lerp(c0, c1, fraction[2]);
  r = clamp01(in[0] + (interpolated[0] - in[0]) * lut.amount);
  g = clamp01(in[1] + (interpolated[1] - in[1]) * lut.amount);
  b = clamp01(in[2] + (interpolated[2] - in[2]) * lut.amount);
}

[[gnu::always_inline]] inline float curvePoint(const float* curve, float v) {
  const float x = v > 0.0f ? (v < 1.0f ? v : 1.0f) * 4094.999f : 0.0f;
  const int i = static_cast<int>(x);
  return curve[i] + (curve[i + 1] - curve[i]) * (x - static_cast<float>(i));
}

[[gnu::always_inline]] inline void shadePixel(const LookProcessor::Prepared& p, float& r, float& g, float& b,
                                              float& a, float neighbourSum, float ownMask) {
  const auto& params = p.params;
  const auto& key = params.key;
  if (key.enabled) {
    const float y = luma(r, g, b);
    const float cb = (b - y) * 0.53890926f;
    const float cr = (r - y) * 0.63500124f;
    const float db = cb + 0.5f - key.cb;
    const float dr = cr + 0.5f - key.cr;
    const float d2 = db * db + dr * dr;
    const float k = ownMask >= 0.0f ? ownMask : keyRamp(d2, key.similarity, p.similaritySquared, key.smoothness);
    const float n = neighbourSum < 0.0f ? 4.0f * k : neighbourSum;
    // Half the pixel's own mask, half the mean of its four neighbours'.
    a *= 0.5f * k + 0.125f * n;

    float spill = p.keyDirection[0] * cb + p.keyDirection[1] * cr;
    if (spill > 0.0f) {
      spill *= 1.0f - keyRamp(d2, key.similarity, p.similaritySquared, key.spill);
      if (spill > 0.0f) {
        const float cb2 = cb - spill * p.keyDirection[0];
        const float cr2 = cr - spill * p.keyDirection[1];
        const float r2 = y + 1.5748f * cr2;
        const float b2 = y + 1.8556f * cb2;
        const float g2 = (y - 0.2126f * r2 - 0.0722f * b2) / 0.7152f;
        r = clamp01(r2);
        g = clamp01(g2);
        b = clamp01(b2);
      }
    }
  }

  const auto& lumaKey = params.lumaKey;
  if (lumaKey.mode != 0) {
    const float y = luma(r, g, b);
    if (lumaKey.mode == 2) {
      a *= clamp01((lumaKey.threshold - y) / lumaKey.smoothness);
    } else {
      a *= clamp01((y - lumaKey.threshold) / lumaKey.smoothness);
    }
  }

  if (params.lut.stage == 1 && p.lutUsable) lutPixel(p, r, g, b);

  if (params.color.enabled) {
    r = p.gains[0] * r + p.offsets[0];
    g = p.gains[1] * g + p.offsets[1];
    b = p.gains[2] * b + p.offsets[2];
    if (p.tone) {
      const float y = luma(r, g, b);
      const float lo = smoothstep(clamp01(y / 0.6f));
      const float hi = smoothstep(clamp01((y - 0.4f) / 0.6f));
      const float lift = params.color.shadows * (1.0f - lo) + params.color.highlights * hi;
      r += lift;
      g += lift;
      b += lift;
    }
    const auto& m = p.matrix;
    const float r0 = r;
    const float g0 = g;
    const float b0 = b;
    r = m[0][0] * r0 + m[0][1] * g0 + m[0][2] * b0 + p.matrixOffsets[0];
    g = m[1][0] * r0 + m[1][1] * g0 + m[1][2] * b0 + p.matrixOffsets[1];
    b = m[2][0] * r0 + m[2][1] * g0 + m[2][2] * b0 + p.matrixOffsets[2];
  }

  if (params.color.enabled || params.grade.enabled) {
    r = curvePoint(p.curves[0].data(), r);
    g = curvePoint(p.curves[1].data(), g);
    b = curvePoint(p.curves[2].data(), b);
  }

  if (params.lut.stage == 2 && p.lutUsable) lutPixel(p, r, g, b);
}

}  // namespace

void LookProcessor::Prepared::shade(float& r, float& g, float& b, float& a, float neighbourSum,
                                    float ownMask) const {
  shadePixel(*this, r, g, b, a, neighbourSum, ownMask);
}

void LookProcessor::Prepared::applyLut(float& r, float& g, float& b) const { lutPixel(*this, r, g, b); }

bool LookProcessor::lutUsable(const LookParams::Lut& lut) {
  if (!lut.data || lut.size < 2) return false;
  const uint64_t n = static_cast<uint64_t>(lut.size);
  return lut.data->size() >= n * n * n * 3;
}

int LookProcessor::defaultWorkerCount(unsigned hardwareThreads) {
  if (hardwareThreads < 2) return 1;
  return static_cast<int>(std::min(hardwareThreads - 1, 4u));
}

LookProcessor::LookProcessor(int workerCount) {
  const int count =
      workerCount > 0 ? std::min(workerCount, 4) : defaultWorkerCount(std::thread::hardware_concurrency());
  workers_.reserve(static_cast<size_t>(count));
  // Spinning only pays when the caller and every worker have a thread of
  // their own; otherwise it takes time from the thread being waited for.
  spin_ = std::thread::hardware_concurrency() > static_cast<unsigned>(count);
  for (int i = 0; i < count; ++i) workers_.emplace_back([this] { workerLoop(); });
}

LookProcessor::~LookProcessor() {
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool LookProcessor::activates(const LookParams& look) {
  return look.sharpen > 0.0f || look.key.enabled || look.lumaKey.mode != 0 || look.color.enabled ||
         look.grade.enabled || (look.lut.stage != 0 && lutUsable(look.lut));
}

void LookProcessor::set(const LookParams& look) {
  std::shared_ptr<const Prepared> next;
  if (activates(look)) next = std::make_shared<const Prepared>(look);
  const bool active = next != nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prepared_.swap(next);
  }
  active_.store(active);
  // `next` now holds the old snapshot and drops it here, outside the lock.
}

bool LookProcessor::active() const { return active_.load(); }

void LookProcessor::process(uint8_t* frame, int width, int height, int stride) {
  std::shared_ptr<const Prepared> prepared;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prepared = prepared_;
  }
  if (!prepared || !frame || width < 1 || height < 1) return;
  // Rows narrower than the picture would overlap and run past the buffer.
  if (static_cast<int64_t>(stride) < static_cast<int64_t>(width) * 4) return;
  const Prepared& p = *prepared;
  const size_t bytes = static_cast<size_t>(height) * static_cast<size_t>(stride);

  const uint8_t* sharpenCopy = nullptr;
  if (p.params.sharpen > 0.0f) {
    if (sharpenCopy_.size() < bytes) sharpenCopy_.resize(bytes);
    copyFrame(frame, sharpenCopy_.data(), height, stride);
    sharpenCopy = sharpenCopy_.data();
  }

  const float* mask = nullptr;
  if (p.params.key.enabled) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (mask_.size() < pixels) mask_.resize(pixels);
    float* out = mask_.data();
    auto maskRows = [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        const uint8_t* px = frame + static_cast<size_t>(y) * stride;
        float* m = out + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x, px += 4) {
          m[x] = p.keyMask(kUnit.value[px[0]], kUnit.value[px[1]], kUnit.value[px[2]]);
        }
      }
    };
    parallelRows(height, maskRows);
    mask = out;
  }

  auto lookRows = [&](int first, int end) {
    processRows(p, sharpenCopy, mask, frame, width, height, stride, first, end);
  };
  parallelRows(height, lookRows);
}

// `frame` is restrict: the bytes written to it are never the look's own
// parameters, so these stay in registers across pixels.
void LookProcessor::processRows(const Prepared& p, const uint8_t* sharpenCopy, const float* mask,
                                uint8_t* __restrict frame, int width, int height, int stride, int firstRow,
                                int endRow) {
  if (p.eightBit) {
    if constexpr (std::endian::native == std::endian::little) {
      // Whole pixels at a time: three lookups into tables already shifted to
      // their byte lane, alpha masked through untouched. Local tables also
      // tell the compiler that the frame stores cannot change them.
      uint32_t lanes[3][256];
      for (int v = 0; v < 256; ++v) {
        lanes[0][v] = p.tables[0][v];
        lanes[1][v] = static_cast<uint32_t>(p.tables[1][v]) << 8;
        lanes[2][v] = static_cast<uint32_t>(p.tables[2][v]) << 16;
      }
      const auto map = [&lanes](uint32_t v) {
        return (v & 0xff000000u) | lanes[0][v & 0xff] | lanes[1][(v >> 8) & 0xff] | lanes[2][(v >> 16) & 0xff];
      };
      for (int y = firstRow; y < endRow; ++y) {
        uint8_t* row = frame + static_cast<size_t>(y) * stride;
        int x = 0;
        // Two pixels per load and store.
        for (; x + 2 <= width; x += 2) {
          uint64_t v;
          std::memcpy(&v, row + static_cast<size_t>(x) * 4, 8);
          v = map(static_cast<uint32_t>(v)) | static_cast<uint64_t>(map(static_cast<uint32_t>(v >> 32))) << 32;
          std::memcpy(row + static_cast<size_t>(x) * 4, &v, 8);
        }
        if (x < width) {
          uint32_t v;
          std::memcpy(&v, row + static_cast<size_t>(x) * 4, 4);
          v = map(v);
          std::memcpy(row + static_cast<size_t>(x) * 4, &v, 4);
        }
      }
    } else {
      const uint8_t* tr = p.tables[0].data();
      const uint8_t* tg = p.tables[1].data();
      const uint8_t* tb = p.tables[2].data();
      for (int y = firstRow; y < endRow; ++y) {
        uint8_t* px = frame + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x, px += 4) {
          px[0] = tr[px[0]];
          px[1] = tg[px[1]];
          px[2] = tb[px[2]];
        }
      }
    }
    return;
  }

  const float* unit = kUnit.value.data();
  const bool sharpen = p.params.sharpen > 0.0f && sharpenCopy != nullptr;
  const float strength = p.params.sharpen;
  for (int y = firstRow; y < endRow; ++y) {
    const int up = std::max(y - 1, 0);
    const int down = std::min(y + 1, height - 1);
    uint8_t* row = frame + static_cast<size_t>(y) * stride;
    const uint8_t* copyRow = sharpen ? sharpenCopy + static_cast<size_t>(y) * stride : nullptr;
    const uint8_t* copyUp = sharpen ? sharpenCopy + static_cast<size_t>(up) * stride : nullptr;
    const uint8_t* copyDown = sharpen ? sharpenCopy + static_cast<size_t>(down) * stride : nullptr;
    const float* maskRow = mask ? mask + static_cast<size_t>(y) * width : nullptr;
    const float* maskUp = mask ? mask + static_cast<size_t>(up) * width : nullptr;
    const float* maskDown = mask ? mask + static_cast<size_t>(down) * width : nullptr;
    for (int x = 0; x < width; ++x) {
      const int left = std::max(x - 1, 0);
      const int right = std::min(x + 1, width - 1);
      uint8_t* px = row + static_cast<size_t>(x) * 4;
      float rgb[3] = {unit[px[0]], unit[px[1]], unit[px[2]]};
      float a = unit[px[3]];
      if (sharpen) {
        for (int c = 0; c < 3; ++c) {
          const int around = copyRow[left * 4 + c] + copyRow[right * 4 + c] + copyUp[x * 4 + c] + copyDown[x * 4 + c];
          const float v = rgb[c];
          rgb[c] = clamp01(v + strength * (4.0f * v - static_cast<float>(around) / 255.0f));
        }
      }
      float neighbourSum = -1.0f;
      float ownMask = -1.0f;
      if (mask) {
        neighbourSum = maskRow[left] + maskRow[right] + maskUp[x] + maskDown[x];
        // A sharpened pixel's own mask is taken from its sharpened colour.
        ownMask = sharpen ? -1.0f : maskRow[x];
      }
      shadePixel(p, rgb[0], rgb[1], rgb[2], a, neighbourSum, ownMask);
      px[0] = toByte(rgb[0]);
      px[1] = toByte(rgb[1]);
      px[2] = toByte(rgb[2]);
      px[3] = toByte(a);
    }
  }
}

void LookProcessor::copyFrame(const uint8_t* frame, uint8_t* copy, int height, int stride) {
  const size_t rowBytes = static_cast<size_t>(stride);
  auto copyRows = [&](int first, int end) {
    std::memcpy(copy + static_cast<size_t>(first) * rowBytes, frame + static_cast<size_t>(first) * rowBytes,
                static_cast<size_t>(end - first) * rowBytes);
  };
  parallelRows(height, copyRows);
}

void LookProcessor::runRows(int rows, const RowJob& job) {
  if (rows < 64 || workers_.empty()) {
    job.run(job.context, 0, rows);
    return;
  }
  std::unique_lock<std::mutex> lock(poolMutex_);
  job_ = job;
  hasJob_ = true;
  jobRows_ = rows;
  const int chunks = 4 * static_cast<int>(workers_.size());
  chunkCount_ = chunks;
  nextChunk_ = 0;
  chunksDone_.store(0, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  // Woken workers should find the mutex free rather than block on it again.
  lock.unlock();
  work_.notify_all();
  lock.lock();
  // Sleep through most of the job: the first worker to run out of chunks
  // wakes this thread, and the end of the chunks still running is picked up
  // by a short spin rather than a second wake-up.
  done_.wait(lock, [this] { return nextChunk_ == chunkCount_; });
  if (chunksDone_.load(std::memory_order_relaxed) != chunks) {
    lock.unlock();
    spinUntil([this, chunks] { return chunksDone_.load(std::memory_order_acquire) == chunks; },
              spin_ ? kCallerSpin : std::chrono::microseconds{0});
    lock.lock();
  }
  // The workers always finish what they took, so this join ends.
  done_.wait(lock, [this, chunks] { return chunksDone_.load(std::memory_order_relaxed) == chunks; });
  hasJob_ = false;
  job_ = RowJob{};
}

void LookProcessor::workerLoop() {
  uint64_t served = 0;
  for (;;) {
    // Jobs often follow each other closely (a key's mask, then the look);
    // a short spin takes the next one without a sleep and a wake-up.
    spinUntil(
        [&] {
          return stop_.load(std::memory_order_relaxed) ||
                 generation_.load(std::memory_order_acquire) != served;
        },
        spin_ ? kWorkerSpin : std::chrono::microseconds{0});
    std::unique_lock<std::mutex> lock(poolMutex_);
    work_.wait(lock, [&] { return stop_ || (hasJob_ && generation_ != served && nextChunk_ < chunkCount_); });
    if (stop_) return;
    // Keep taking chunks until none is left. Each is taken and counted under
    // the mutex, and a job is only replaced once all its chunks are counted,
    // so a chunk always belongs to the job it was taken from.
    while (hasJob_ && nextChunk_ < chunkCount_) {
      served = generation_;
      const int64_t chunk = nextChunk_++;
      const RowJob job = job_;
      const int64_t rows = jobRows_;
      const int64_t chunks = chunkCount_;
      lock.unlock();
      job.run(job.context, static_cast<int>(chunk * rows / chunks), static_cast<int>((chunk + 1) * rows / chunks));
      lock.lock();
      if (chunksDone_.fetch_add(1, std::memory_order_release) + 1 == chunkCount_) {
        lock.unlock();
        done_.notify_one();
        lock.lock();
      }
    }
    // Out of chunks while others still run theirs: wake the caller now, so
    // that its wake-up overlaps their last chunks. Waking is slow enough to
    // be left to a worker that has nothing else to do.
    if (hasJob_ && chunksDone_.load(std::memory_order_relaxed) != chunkCount_) {
      lock.unlock();
      done_.notify_one();
    }
  }
}

void LookProcessor::rotate(uint8_t* frame, int width, int height, int stride, double degrees) {
  if (!frame || width < 1 || height < 1) return;
  if (static_cast<int64_t>(stride) < static_cast<int64_t>(width) * 4) return;
  const size_t bytes = static_cast<size_t>(height) * static_cast<size_t>(stride);
  if (rotationCopy_.size() < bytes) rotationCopy_.resize(bytes);
  copyFrame(frame, rotationCopy_.data(), height, stride);
  const uint8_t* source = rotationCopy_.data();

  const double theta = degrees * std::numbers::pi / 180.0;
  const float sinT = static_cast<float>(std::sin(theta));
  const float cosT = static_cast<float>(std::cos(theta));
  const float cx = static_cast<float>(width) / 2.0f;
  const float cy = static_cast<float>(height) / 2.0f;
  // 16.16 fixed point; std::llround rounds halves away from zero.
  const int64_t stepX = std::llround(static_cast<double>(cosT) * 65536.0);
  const int64_t stepY = std::llround(static_cast<double>(-sinT) * 65536.0);

  auto rotateRows = [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      uint8_t* out = frame + static_cast<size_t>(y) * stride;
      const float dx = 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float sx = cx + cosT * dx + sinT * dy - 0.5f;
      const float sy = cy - sinT * dx + cosT * dy - 0.5f;
      int64_t fixedX = std::llround(static_cast<double>(sx) * 65536.0);
      int64_t fixedY = std::llround(static_cast<double>(sy) * 65536.0);
      for (int x = 0; x < width; ++x, out += 4, fixedX += stepX, fixedY += stepY) {
        // Arithmetic shifts floor negative positions too.
        const int64_t ix = fixedX >> 16;
        const int64_t iy = fixedY >> 16;
        if (ix < -1 || iy < -1 || ix >= width || iy >= height) {
          std::memset(out, 0, 4);
          continue;
        }
        const int fx = static_cast<int>((fixedX >> 8) & 0xff);
        const int fy = static_cast<int>((fixedY >> 8) & 0xff);
        const bool x0 = ix >= 0;
        const bool x1 = ix + 1 < width;
        const bool y0 = iy >= 0;
        const bool y1 = iy + 1 < height;
        // Offsets, not pointers: a source pixel outside the frame is never
        // even addressed.
        const int64_t o00 = iy * stride + ix * 4;
        const int64_t o10 = o00 + 4;
        const int64_t o01 = o00 + stride;
        const int64_t o11 = o01 + 4;
        if (x0 && x1 && y0 && y1 && source[o00 + 3] == 255 && source[o10 + 3] == 255 &&
            source[o01 + 3] == 255 && source[o11 + 3] == 255) {
          const uint8_t* p00 = source + o00;
          const uint8_t* p10 = source + o10;
          const uint8_t* p01 = source + o01;
          const uint8_t* p11 = source + o11;
          const int w00 = (256 - fx) * (256 - fy);
          const int w10 = fx * (256 - fy);
          const int w01 = (256 - fx) * fy;
          const int w11 = fx * fy;
          for (int c = 0; c < 3; ++c) {
            out[c] = static_cast<uint8_t>((w00 * p00[c] + w10 * p10[c] + w01 * p01[c] + w11 * p11[c] + 32768) >> 16);
          }
          out[3] = 255;
          continue;
        }
        // Edges and transparent pixels: alpha-weighted over the source
        // pixels that exist, so what lies outside fades out.
        const float u = static_cast<float>(fx) / 256.0f;
        const float v = static_cast<float>(fy) / 256.0f;
        float weightSum = 0.0f;
        float sum[3] = {0.0f, 0.0f, 0.0f};
        auto add = [&](bool inside, int64_t offset, float weight) {
          if (!inside) return;
          const uint8_t* p = source + offset;
          const float w = weight * static_cast<float>(p[3]);
          weightSum += w;
          sum[0] += w * static_cast<float>(p[0]);
          sum[1] += w * static_cast<float>(p[1]);
          sum[2] += w * static_cast<float>(p[2]);
        };
        add(x0 && y0, o00, (1.0f - u) * (1.0f - v));
        add(x1 && y0, o10, u * (1.0f - v));
        add(x0 && y1, o01, (1.0f - u) * v);
        add(x1 && y1, o11, u * v);
        if (weightSum <= 0.0f) {
          std::memset(out, 0, 4);
          continue;
        }
        for (int c = 0; c < 3; ++c) {
          out[c] = static_cast<uint8_t>(static_cast<int>(std::min(sum[c] / weightSum + 0.5f, 255.0f)));
        }
        out[3] = static_cast<uint8_t>(static_cast<int>(std::min(weightSum + 0.5f, 255.0f)));
      }
    }
  };
  parallelRows(height, rotateRows);
}

}  // namespace tolvan
