#include "audio/AudioProcessor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/TargetClones.h"

namespace tolvan {
namespace {

// 20 * log10(x) == kDbPerLn * ln(x) and 10^(dB / 20) == exp(kLnPerDb * dB).
constexpr double kDbPerLn = 20.0 / std::numbers::ln10;
constexpr double kPowerDbPerLn = 10.0 / std::numbers::ln10;
constexpr double kLnPerDb = std::numbers::ln10 / 20.0;

constexpr double kCompressorKneeDb = 6.0;
constexpr double kCompressorQuietLevel = 1e-6;
constexpr double kAutoLevelFloorDb = -50.0;
constexpr double kAutoLevelMinDb = -24.0;
constexpr double kAutoLevelPowerOffset = 1e-12;
// 10 * log10(power + offset) > -50 dB, as a power.
constexpr double kAutoLevelFloorPower = 1e-5;

constexpr double kLowShelfHz = 120.0;
constexpr double kPeakHz = 1000.0;
constexpr double kHighShelfHz = 8000.0;

// Blocks run in chunks of at most this many frames, stage by stage: each
// stage's pass over a chunk has only its own short recurrences, so the
// processor overlaps many frames' logarithms and exponentials instead of
// waiting for one frame's whole chain. The results are those of running the
// chain frame by frame.
constexpr std::size_t kChunkFrames = 128;

// Filters and envelopes decaying in silence would sink into subnormal
// numbers, which cost a hundred times more per operation on common
// processors. Between chunks any state below kTinyState becomes exactly zero;
// no filter or envelope here decays faster than about 0.9 nepers a frame, so
// within one chunk nothing falls from there to the subnormal range.
constexpr double kTinyState = 1e-20;

constexpr double kSmallestFloat = std::numeric_limits<float>::min();

inline double flushTiny(double v) { return std::fabs(v) < kTinyState ? 0.0 : v; }

// The logarithms and exponentials below are inlined table-and-polynomial
// forms, within 1e-10 dB of the library: a library call per frame and stage
// would cost more than the rest of the chain together.

// ln(1 + (j + 0.5) / 64) and its reciprocal argument, for the mantissa's top
// six bits j.
struct LnTable {
  std::array<double, 64> inverse{};
  std::array<double, 64> ln{};
  LnTable() {
    for (std::size_t j = 0; j < 64; ++j) {
      const double centre = 1.0 + (static_cast<double>(j) + 0.5) / 64.0;
      inverse[j] = 1.0 / centre;
      ln[j] = std::log(centre);
    }
  }
};
const LnTable kLnTable;

// 2^(j / 32).
struct Exp2Table {
  std::array<double, 32> value{};
  Exp2Table() {
    for (std::size_t j = 0; j < 32; ++j) value[j] = std::exp2(static_cast<double>(j) / 32.0);
  }
};
const Exp2Table kExp2Table;

// Natural logarithm of a positive, finite, normal number.
inline double fastLn(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const std::int64_t exponent = static_cast<std::int64_t>(bits >> 52) - 1023;
  const std::size_t j = (bits >> 46) & 63;
  const double mantissa = std::bit_cast<double>((bits & 0x000fffffffffffffULL) |
                                                0x3ff0000000000000ULL);
  // |r| < 1/128: four terms of ln(1 + r) leave an error below 6e-12.
  const double r = mantissa * kLnTable.inverse[j] - 1.0;
  const double r2 = r * r;
  const double series = (r - 0.5 * r2) + r2 * r * (1.0 / 3.0 - 0.25 * r);
  return (static_cast<double>(exponent) * std::numbers::ln2 + kLnTable.ln[j]) + series;
}

// e^y, clamped to e^-700 .. e^700 (far beyond anything audible).
inline double fastExp(double y) {
  y = std::clamp(y, -700.0, 700.0);
  // n = round(32 y / ln 2) with the 1.5 * 2^52 trick; y = n ln2 / 32 + r.
  constexpr double kRound = 6755399441055744.0;
  constexpr double kScale = 32.0 * std::numbers::log2e;
  const double shifted = y * kScale + kRound;
  const double n = shifted - kRound;
  const std::uint64_t integer =
      std::bit_cast<std::uint64_t>(shifted) - std::bit_cast<std::uint64_t>(kRound);
  // ln 2 / 32 in two parts so that r is exact; |r| <= 0.0109.
  const double r = (y - n * 0.021660849335603416) - n * 5.9632966542822114e-12;
  const double r2 = r * r;
  // Five terms of e^r leave an error below 2e-12.
  const double p = (1.0 + r) + r2 * ((0.5 + r * (1.0 / 6.0)) + r2 * (1.0 / 24.0));
  const double scaled = kExp2Table.value[integer & 31] * p;
  // n / 32 whole octaves go into the exponent (n is two's complement here).
  const std::uint64_t octaves = static_cast<std::uint64_t>(static_cast<std::int64_t>(integer) >> 5);
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(scaled) + (octaves << 52));
}

// A gain e^y that was `gain` before y grew by `delta`. The smoothed gains
// move by a tiny step per frame, so the gain follows by multiplication with
// e^delta from five terms of its series (error below 8e-12 per frame, and a
// chunk starts again from fastExp); larger jumps take fastExp itself.
inline double followGain(double gain, double delta, double y) {
  if (std::fabs(delta) > 1.0 / 64.0) return fastExp(y);
  // Estrin's form: a short chain of dependent operations.
  const double d2 = delta * delta;
  return gain * ((1.0 + delta) + d2 * ((0.5 + delta * (1.0 / 6.0)) + d2 * (1.0 / 24.0)));
}

// A frame as two doubles side by side (left, right): stages that treat both
// channels alike do so in one instruction.
using Pair = double __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));
using Bits = std::int64_t __attribute__((vector_size(16)));

inline Pair absolute(Pair v) {
  return std::bit_cast<Pair>(std::bit_cast<Bits>(v) & Bits{INT64_MAX, INT64_MAX});
}

// The larger magnitude of the two channels.
inline double peakOf(Pair v) {
  const Pair a = absolute(v);
  return std::max(a[0], a[1]);
}

// Values too small for a normal float leave as zero, so that the elements
// after the processor never meet subnormal samples (a filter ringing down
// would otherwise hand them a stretch of them); NaN leaves as zero too.
inline void store(float* out, Pair v) {
  const Pair kept = absolute(v) >= kSmallestFloat ? v : Pair{0.0, 0.0};
#if defined(__x86_64__)
  // One conversion of the two doubles; the generic one below goes through a
  // four-wide register when AVX is on, which costs more.
  _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_cvtpd_ps(std::bit_cast<__m128d>(kept)));
#else
  const FloatPair pair = __builtin_convertvector(kept, FloatPair);
  std::memcpy(out, &pair, sizeof pair);
#endif
}

// One input frame through the channel matrix; `peak` takes its raw peak.
inline Pair matrixFrame(const float* in, Pair fromLeft, Pair fromRight, float& peak) {
  peak = std::max(peak, std::max(std::fabs(in[0]), std::fabs(in[1])));
  const double l = in[0];
  const double r = in[1];
  return Pair{l, l} * fromLeft + Pair{r, r} * fromRight;
}

// One-pole smoothing coefficient for a time constant of `seconds`.
inline double smoothing(double seconds, double rate) { return std::exp(-1.0 / (seconds * rate)); }

inline double gainCurveDb(double over, double slope, double kneeDb) {
  if (2.0 * over <= -kneeDb) return 0.0;
  if (kneeDb > 0.0 && 2.0 * std::fabs(over) < kneeDb) {
    const double t = over + kneeDb / 2.0;
    return t * t * slope / (2.0 * kneeDb);
  }
  return over * slope;
}

// gainCurveDb(over + threshold, threshold, ratio, 6 dB) == slope *
// kneeCurve(over), without branches: a level near the knee would otherwise
// mispredict at every zero crossing. The quadratic runs across the knee
// (-3 .. +3 dB over), from 0 to 3 dB, and the line continues above it.
inline double kneeCurve(double over) {
  constexpr double kHalfKnee = kCompressorKneeDb / 2.0;
  // min and max of plain values become single instructions; std::clamp
  // became two branches.
  const double inKnee = std::min(std::max(over, -kHalfKnee), kHalfKnee) + kHalfKnee;
  return inKnee * inKnee * (1.0 / (2.0 * kCompressorKneeDb)) + std::max(over - kHalfKnee, 0.0);
}

// For levels above the auto level's floor; `highestDb` is the maximum boost,
// at least 0 dB.
inline double desiredGainDb(double levelDb, double targetDb, double highestDb) {
  return std::max(std::min(targetDb - levelDb, highestDb), kAutoLevelMinDb);
}

}  // namespace

void AudioProcessor::set(const AudioProcessingParams& params) {
  std::lock_guard lock(mutex_);
  pending_ = params;
  pendingChanged_ = true;
  pendingActive_.store(params.active(), std::memory_order_relaxed);
}

bool AudioProcessor::active() const { return pendingActive_.load(std::memory_order_relaxed); }

double AudioProcessor::takeInputPeakDb() {
  const float peak = inputPeak_.exchange(0.0f, std::memory_order_relaxed);
  return peak > 1e-6f ? 20.0 * std::log10(static_cast<double>(peak)) : -120.0;
}

std::optional<double> AudioProcessor::autoGainDb() const {
  if (!autoLevelOn_.load(std::memory_order_relaxed)) return std::nullopt;
  return static_cast<double>(autoGain_.load(std::memory_order_relaxed));
}

double AudioProcessor::compressorGainDb(double levelDb, double thresholdDb, double ratio,
                                        double kneeDb) {
  return gainCurveDb(levelDb - thresholdDb, 1.0 / ratio - 1.0, kneeDb);
}

std::optional<double> AudioProcessor::autoLevelDesiredDb(double levelDb, double targetDb,
                                                         double maxBoostDb) {
  if (!(levelDb > kAutoLevelFloorDb)) return std::nullopt;
  return desiredGainDb(levelDb, targetDb, std::max(maxBoostDb, 0.0));
}

void AudioProcessor::resetGate() {
  gateEnvelope_ = 0.0;
  gateGain_ = 0.0;
  gateHold_ = 0.0;
}

void AudioProcessor::resetCompressor() { compressorDb_ = 0.0; }

void AudioProcessor::resetAutoLevel() {
  autoLevelPower_ = 0.0;
  autoLevelDb_ = 0.0;
  limiterGain_ = 1.0;
  autoGain_.store(0.0f, std::memory_order_relaxed);
}

void AudioProcessor::resetEq() { bands_ = {}; }

void AudioProcessor::adoptPending() {
  // Never wait for the main loop here: when `set` holds the lock right now,
  // the new parameters simply apply from the next block.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !pendingChanged_) return;
  const bool eqWasOn = params_.eq.enabled;
  params_ = pending_;
  pendingChanged_ = false;
  lock.unlock();

  designedRate_ = 0;
  constantsRate_ = 0;
  matrix_ = params_.channelMatrix();
  paramsActive_ = params_.active();
  // A stage switched on again starts from rest; one switched off keeps its
  // state until then.
  if (params_.gate.enabled && !gateWasOn_) resetGate();
  if (params_.compressor.enabled && !compressorWasOn_) resetCompressor();
  if (params_.autoLevel.enabled && !autoLevelWasOn_) resetAutoLevel();
  if (params_.eq.enabled && !eqWasOn) resetEq();
  gateWasOn_ = params_.gate.enabled;
  compressorWasOn_ = params_.compressor.enabled;
  autoLevelWasOn_ = params_.autoLevel.enabled;
  autoLevelOn_.store(params_.autoLevel.enabled, std::memory_order_relaxed);
}

void AudioProcessor::design(int rate) {
  enum class Shape { LowShelf, Peak, HighShelf };
  struct Band {
    Shape shape;
    double hz;
    double gainDb;
  };
  const Band shapes[3] = {{Shape::LowShelf, kLowShelfHz, params_.eq.lowDb},
                          {Shape::Peak, kPeakHz, params_.eq.midDb},
                          {Shape::HighShelf, kHighShelfHz, params_.eq.highDb}};
  const double fs = static_cast<double>(rate);
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    Biquad& band = bands_[i];
    const Band& shape = shapes[i];
    band.b0 = 1.0;
    band.b1 = band.b2 = band.a1 = band.a2 = 0.0;
    // At or above half the rate the design gives poles on the unit circle,
    // which would ring or run away; such a band cannot be heard at this rate
    // anyway, so it passes the sound through.
    if (!(shape.hz < fs / 2.0)) continue;
    const double a = std::pow(10.0, shape.gainDb / 40.0);
    const double w0 = 2.0 * std::numbers::pi * shape.hz / fs;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    double b0, b1, b2, a0, a1, a2;
    if (shape.shape == Shape::Peak) {
      const double alpha = sw / 2.0;  // Q = 1
      b0 = 1.0 + alpha * a;
      b1 = -2.0 * cw;
      b2 = 1.0 - alpha * a;
      a0 = 1.0 + alpha / a;
      a1 = -2.0 * cw;
      a2 = 1.0 - alpha / a;
    } else {
      const double alpha = sw / 2.0 * std::numbers::sqrt2;  // shelf slope 1
      const double k = 2.0 * std::sqrt(a) * alpha;
      if (shape.shape == Shape::LowShelf) {
        b0 = a * ((a + 1.0) - (a - 1.0) * cw + k);
        b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cw);
        b2 = a * ((a + 1.0) - (a - 1.0) * cw - k);
        a0 = (a + 1.0) + (a - 1.0) * cw + k;
        a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cw);
        a2 = (a + 1.0) + (a - 1.0) * cw - k;
      } else {
        b0 = a * ((a + 1.0) + (a - 1.0) * cw + k);
        b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cw);
        b2 = a * ((a + 1.0) + (a - 1.0) * cw - k);
        a0 = (a + 1.0) - (a - 1.0) * cw + k;
        a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cw);
        a2 = (a + 1.0) - (a - 1.0) * cw - k;
      }
    }
    const double c[5] = {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
    if (!std::all_of(std::begin(c), std::end(c), [](double v) { return std::isfinite(v); })) {
      continue;
    }
    band.b0 = c[0];
    band.b1 = c[1];
    band.b2 = c[2];
    band.a1 = c[3];
    band.a2 = c[4];
  }
  designedRate_ = rate;
}

void AudioProcessor::recoverNonFiniteState() {
  // A single NaN or infinite input sample would otherwise stay in a filter or
  // envelope for good and silence the channel; start that stage from rest.
  for (Biquad& band : bands_) {
    const bool finite = std::isfinite(band.x1[0] + band.x1[1] + band.x2[0] + band.x2[1] +
                                      band.y1[0] + band.y1[1] + band.y2[0] + band.y2[1]);
    if (!finite) band.x1 = band.x2 = band.y1 = band.y2 = {};
  }
  if (!std::isfinite(gateEnvelope_ + gateGain_ + gateHold_)) resetGate();
  if (!std::isfinite(compressorDb_)) resetCompressor();
  if (!std::isfinite(autoLevelPower_ + autoLevelDb_ + limiterGain_)) resetAutoLevel();
}


// The chunk passes are built twice: for processors with AVX2 and FMA, where
// fused multiply-adds take about a third of the instructions out of the
// filters, smoothing steps and polynomials here, and for any x86-64; the
// loader picks one once, by cpuid. The two differ only in rounding, far below
// a float sample's precision.
TOLVAN_TARGET_CLONES("arch=x86-64-v3", "default")
void AudioProcessor::processChunk(float* samples, std::size_t frames, const BlockConstants& k,
                                  float& peakOut) {
  Pair frame[kChunkFrames];
  // Per frame values handed from one pass of a stage to the next.
  alignas(16) double scratch[kChunkFrames];

  // Raw input peak and channel matrix, in the same pass as the gate.
  float peak = peakOut;
  const Pair fromLeft = {k.m0, k.m2};
  const Pair fromRight = {k.m1, k.m3};

  if (params_.gate.enabled) {
    const double threshold = k.gateThreshold;
    const double holdFrames = k.gateHoldFrames;
    const double envelopeStep = k.gateEnvelopeStep;
    const double envelopeKeep = 1.0 - envelopeStep;
    const double attackStep = k.gateAttackStep, attackKeep = 1.0 - attackStep;
    const double releaseKeep = 1.0 - k.gateReleaseStep;
    double envelope = gateEnvelope_;
    double gain = gateGain_;
    double hold = gateHold_;
    for (std::size_t i = 0; i < frames; ++i) {
      const Pair v = matrixFrame(samples + 2 * i, fromLeft, fromRight, peak);
      const double x = peakOf(v);
      // Jumps up to a new peak, else decays towards it; the decayed value
      // never passes x, so the larger of the two is the new envelope.
      envelope = std::max(x, envelope * envelopeKeep + x * envelopeStep);
      const bool above = envelope >= threshold;
      if (above) {
        hold = holdFrames;
      } else if (hold > 0.0) {
        hold -= 1.0;
      }
      // The gain lies in 0 .. 1, so it is below the target exactly when the
      // gate is open (or already at 1, where either step keeps it there).
      if (above || hold > 0.0) {
        gain = gain * attackKeep + attackStep;
      } else {
        gain = gain * releaseKeep;
      }
      frame[i] = v * gain;
    }
    gateEnvelope_ = envelope;
    gateGain_ = gain;
    gateHold_ = hold;
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      frame[i] = matrixFrame(samples + 2 * i, fromLeft, fromRight, peak);
    }
  }
  peakOut = peak;

  if (params_.eq.enabled) {
    // Both channels through the three bands together, the history in named
    // locals so that it stays in registers.
    struct Coefficients {
      Pair b0, b1, b2, a1, a2;
    };
    struct History {
      Pair x1, x2, y1, y2;
    };
    Coefficients c[3];
    for (std::size_t b = 0; b < 3; ++b) {
      const Biquad& s = bands_[b];
      c[b] = {Pair{s.b0, s.b0}, Pair{s.b1, s.b1}, Pair{s.b2, s.b2}, Pair{s.a1, s.a1},
              Pair{s.a2, s.a2}};
    }
    // Copied by value, never by address, so that they can stay in registers.
    const auto load = [](const Biquad& s) {
      return History{Pair{s.x1[0], s.x1[1]}, Pair{s.x2[0], s.x2[1]}, Pair{s.y1[0], s.y1[1]},
                     Pair{s.y2[0], s.y2[1]}};
    };
    const auto save = [](const History& h, Biquad& s) {
      s.x1 = {h.x1[0], h.x1[1]};
      s.x2 = {h.x2[0], h.x2[1]};
      s.y1 = {h.y1[0], h.y1[1]};
      s.y2 = {h.y2[0], h.y2[1]};
    };
    History h0 = load(bands_[0]);
    History h1 = load(bands_[1]);
    History h2 = load(bands_[2]);
    // Direct form I. What does not depend on the newest output goes first,
    // to keep the frame-to-frame recurrence short.
    const auto filter = [](const Coefficients& k, History& h, Pair x) {
      const Pair y = (k.b0 * x + (k.b1 * h.x1 + k.b2 * h.x2 - k.a2 * h.y2)) - k.a1 * h.y1;
      h.x2 = h.x1;
      h.x1 = x;
      h.y2 = h.y1;
      h.y1 = y;
      return y;
    };
    // Two frames per turn: the history then takes the new values in place
    // instead of shifting by one each frame.
    const auto filterTwo = [](const Coefficients& k, History& h, Pair& a, Pair& b) {
      const Pair ya = (k.b0 * a + (k.b1 * h.x1 + k.b2 * h.x2 - k.a2 * h.y2)) - k.a1 * h.y1;
      const Pair yb = (k.b0 * b + (k.b1 * a + k.b2 * h.x1 - k.a2 * h.y1)) - k.a1 * ya;
      h.x2 = a;
      h.x1 = b;
      h.y2 = ya;
      h.y1 = yb;
      a = ya;
      b = yb;
    };
    std::size_t i = 0;
    for (; i + 1 < frames; i += 2) {
      Pair a = frame[i];
      Pair b = frame[i + 1];
      filterTwo(c[0], h0, a, b);
      filterTwo(c[1], h1, a, b);
      filterTwo(c[2], h2, a, b);
      frame[i] = a;
      frame[i + 1] = b;
    }
    if (i < frames) frame[i] = filter(c[2], h2, filter(c[1], h1, filter(c[0], h0, frame[i])));
    save(h0, bands_[0]);
    save(h1, bands_[1]);
    save(h2, bands_[2]);
  }

  if (params_.compressor.enabled) {
    const double quietBelow = k.compressorQuietBelow;
    const double threshold = k.compressorThresholdDb;
    const double slope = k.compressorSlope;
    // The gain change moves towards more reduction with the attack step and
    // back with the release step. Both candidates lie on the same side of the
    // current value and the one with the larger step is further from it, so
    // the attack's candidate is the smaller one (or, when the attack is the
    // slower of the two, the larger one) in both directions: a comparison
    // fixed for the block rather than one per frame.
    const double attackStep = k.compressorAttackStep, attackKeep = 1.0 - attackStep;
    const double releaseStep = k.compressorReleaseStep, releaseKeep = 1.0 - releaseStep;
    const bool attackFaster = attackStep >= releaseStep;
    const double makeupDb = k.compressorMakeupDb;
    double db = compressorDb_;
    double gain = fastExp(kLnPerDb * (makeupDb + db));
    // The gain change each frame asks for first, in a pass without any
    // recurrence, so that the logarithms overlap.
    for (std::size_t i = 0; i < frames; ++i) {
      const double level = peakOf(frame[i]);
      // Below the knee the curve is 0 dB: no logarithm needed there.
      scratch[i] =
          level > quietBelow ? slope * kneeCurve(kDbPerLn * fastLn(level) - threshold) : 0.0;
    }
    for (std::size_t i = 0; i < frames; ++i) {
      const double wanted = scratch[i];
      const double attacked = db * attackKeep + wanted * attackStep;
      const double released = db * releaseKeep + wanted * releaseStep;
      const double next = attackFaster ? std::min(attacked, released) : std::max(attacked, released);
      gain = followGain(gain, kLnPerDb * (next - db), kLnPerDb * (makeupDb + next));
      db = next;
      frame[i] *= gain;
    }
    compressorDb_ = db;
  }

  if (params_.autoLevel.enabled) {
    const double powerStep = k.autoLevelPowerStep, powerKeep = 1.0 - powerStep;
    const double halfPowerStep = 0.5 * powerStep;
    const double target = k.autoLevelTargetDb;
    const double highest = std::max(k.autoLevelMaxBoostDb, 0.0);
    // Rising takes the slow up step and falling the faster down step; both
    // candidates lie on the same side of the current value, so the one
    // wanted is always the smaller.
    const double upStep = k.autoLevelUpStep, upKeep = 1.0 - upStep;
    const double downStep = k.autoLevelDownStep, downKeep = 1.0 - downStep;
    double power = autoLevelPower_;
    double db = autoLevelDb_;
    double gain = fastExp(kLnPerDb * db);
    // The level and the gain it asks for first: that pass's only recurrence
    // is the short one of the power envelope, so the logarithms overlap.
    for (std::size_t i = 0; i < frames; ++i) {
      // Mean-square envelope, measured before the auto level's own gain.
      const Pair squares = frame[i] * frame[i];
      // Halving is exact, so it joins the step: one multiplication less.
      power = power * powerKeep + (squares[0] + squares[1]) * halfPowerStep;
      const double measured = power + kAutoLevelPowerOffset;
      // At -50 dB and below the gain holds, marked by NaN.
      scratch[i] = measured > kAutoLevelFloorPower
                       ? desiredGainDb(kPowerDbPerLn * fastLn(measured), target, highest)
                       : std::numeric_limits<double>::quiet_NaN();
    }
    // Gain, then the limiter: instant attack, so the ceiling holds from the
    // first sample over it, and recovery towards 1 with its own time constant.
    const double recoveryStep = k.limiterRecoveryStep, recoveryKeep = 1.0 - recoveryStep;
    double limiter = limiterGain_;
    for (std::size_t i = 0; i < frames; ++i) {
      const double want = scratch[i];
      if (!std::isnan(want)) {
        const double next =
            std::min(db * upKeep + want * upStep, db * downKeep + want * downStep);
        gain = followGain(gain, kLnPerDb * (next - db), kLnPerDb * next);
        db = next;
      }
      const Pair boosted = frame[i] * gain;
      const double level = peakOf(boosted);
      // The ceiling over the level above it, else exactly 1.
      const double limit = kLimiterCeiling / std::max(level, kLimiterCeiling);
      limiter = std::min(limiter * recoveryKeep + recoveryStep, limit);
      // The last stage stores the frame itself.
      store(samples + 2 * i, boosted * limiter);
    }
    autoLevelPower_ = power;
    autoLevelDb_ = db;
    limiterGain_ = limiter;
  }

  if (!params_.autoLevel.enabled) {
    for (std::size_t i = 0; i < frames; ++i) store(samples + 2 * i, frame[i]);
  }
}

void AudioProcessor::flushTinyState() {
  for (Biquad& band : bands_) {
    for (std::array<double, 2>* pair : {&band.x1, &band.x2, &band.y1, &band.y2}) {
      for (double& v : *pair) v = flushTiny(v);
    }
  }
  gateEnvelope_ = flushTiny(gateEnvelope_);
  gateGain_ = flushTiny(gateGain_);
  compressorDb_ = flushTiny(compressorDb_);
  autoLevelPower_ = flushTiny(autoLevelPower_);
  autoLevelDb_ = flushTiny(autoLevelDb_);
}

void AudioProcessor::process(float* samples, std::size_t frames, int rate) {
  adoptPending();
  if (rate < 1 || !paramsActive_ || samples == nullptr || frames == 0) return;

  const AudioProcessingParams& p = params_;
  const double fs = static_cast<double>(rate);
  if (p.eq.enabled && designedRate_ != rate) design(rate);

  // The per-block constants change only with the parameters or the rate.
  if (constantsRate_ != rate) {
    BlockConstants& k = constants_;
    k.m0 = matrix_[0];
    k.m1 = matrix_[1];
    k.m2 = matrix_[2];
    k.m3 = matrix_[3];

    k.gateThreshold = std::pow(10.0, p.gate.thresholdDb / 20.0);
    k.gateAttackStep = 1.0 - smoothing(std::max(p.gate.attackMs / 1000.0, 0.0001), fs);
    k.gateReleaseStep = 1.0 - smoothing(std::max(p.gate.releaseMs / 1000.0, 0.001), fs);
    k.gateEnvelopeStep = 1.0 - smoothing(0.01, fs);
    k.gateHoldFrames = std::max(p.gate.holdMs / 1000.0, 0.0) * fs;

    k.compressorThresholdDb = p.compressor.thresholdDb;
    k.compressorAttackStep =
        p.compressor.attackMs > 0.0 ? 1.0 - smoothing(p.compressor.attackMs / 1000.0, fs) : 1.0;
    k.compressorReleaseStep = 1.0 - smoothing(std::max(p.compressor.releaseMs / 1000.0, 0.001), fs);
    k.compressorSlope = 1.0 / std::max(p.compressor.ratio, 1.0) - 1.0;
    k.compressorMakeupDb = p.compressor.makeupDb;
    k.compressorQuietBelow =
        std::max(kCompressorQuietLevel,
                 std::pow(10.0, (k.compressorThresholdDb - kCompressorKneeDb / 2.0) / 20.0));

    k.autoLevelTargetDb = p.autoLevel.targetDb;
    k.autoLevelMaxBoostDb = p.autoLevel.maxBoostDb;
    k.autoLevelPowerStep = 1.0 - smoothing(0.4, fs);
    k.autoLevelUpStep = 1.0 - smoothing(2.0, fs);
    k.autoLevelDownStep = 1.0 - smoothing(0.3, fs);
    k.limiterRecoveryStep = 1.0 - smoothing(0.1, fs);
    constantsRate_ = rate;
  }
  const BlockConstants& k = constants_;

  float peak = 0.0f;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t chunk = std::min(kChunkFrames, frames - done);
    processChunk(samples + 2 * done, chunk, k, peak);
    flushTinyState();
    done += chunk;
  }
  recoverNonFiniteState();

  float current = inputPeak_.load(std::memory_order_relaxed);
  while (peak > current &&
         !inputPeak_.compare_exchange_weak(current, peak, std::memory_order_relaxed)) {
  }
  if (p.autoLevel.enabled) {
    autoGain_.store(static_cast<float>(autoLevelDb_), std::memory_order_relaxed);
  }
}

}  // namespace tolvan
