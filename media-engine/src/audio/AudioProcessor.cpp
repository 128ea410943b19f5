#include "audio/AudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolvan {
namespace {

// 20 * log10(x) == kDbPerLn * ln(x) and 10^(dB / 20) == exp(kLnPerDb * dB):
// the natural logarithm and exponential are several times faster than their
// base-10 forms, and the chain takes one of each per frame per stage.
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

// Adding and taking away this constant rounds any value below about 1e-34 to
// exactly zero and leaves audible values bit for bit alone. Filters and
// envelopes decaying in silence would otherwise sink into subnormal numbers,
// which cost a hundred times more per operation on common processors.
constexpr double kAntiDenormal = 1e-18;

inline double flushDenormal(double v) { return (v + kAntiDenormal) - kAntiDenormal; }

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

// For levels above the auto level's floor.
inline double desiredGainDb(double levelDb, double targetDb, double maxBoostDb) {
  const double desired = std::min(targetDb - levelDb, std::max(maxBoostDb, 0.0));
  return desired < kAutoLevelMinDb ? kAutoLevelMinDb : desired;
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
  return desiredGainDb(levelDb, targetDb, maxBoostDb);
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
  const Band specs[3] = {{Shape::LowShelf, kLowShelfHz, params_.eq.lowDb},
                         {Shape::Peak, kPeakHz, params_.eq.midDb},
                         {Shape::HighShelf, kHighShelfHz, params_.eq.highDb}};
  const double fs = static_cast<double>(rate);
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    Biquad& band = bands_[i];
    const Band& spec = specs[i];
    band.b0 = 1.0;
    band.b1 = band.b2 = band.a1 = band.a2 = 0.0;
    // At or above half the rate the design gives poles on the unit circle,
    // which would ring or run away; such a band cannot be heard at this rate
    // anyway, so it passes the sound through.
    if (!(spec.hz < fs / 2.0)) continue;
    const double a = std::pow(10.0, spec.gainDb / 40.0);
    const double w0 = 2.0 * std::numbers::pi * spec.hz / fs;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    double b0, b1, b2, a0, a1, a2;
    if (spec.shape == Shape::Peak) {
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
      if (spec.shape == Shape::LowShelf) {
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

void AudioProcessor::process(float* samples, std::size_t frames, int rate) {
  adoptPending();
  if (rate < 1 || !paramsActive_ || samples == nullptr || frames == 0) return;

  const AudioProcessingParams& p = params_;
  const double fs = static_cast<double>(rate);
  const bool gateOn = p.gate.enabled;
  const bool eqOn = p.eq.enabled;
  const bool compressorOn = p.compressor.enabled;
  const bool autoLevelOn = p.autoLevel.enabled;
  if (eqOn && designedRate_ != rate) design(rate);

  // Per-block constants. Smoothing moves a value towards its target by
  // (1 - coefficient) per frame; the steps below are those factors.
  const double m0 = matrix_[0], m1 = matrix_[1], m2 = matrix_[2], m3 = matrix_[3];

  const double gateThreshold = std::pow(10.0, p.gate.thresholdDb / 20.0);
  const double gateAttackStep = 1.0 - smoothing(std::max(p.gate.attackMs / 1000.0, 0.0001), fs);
  const double gateReleaseStep = 1.0 - smoothing(std::max(p.gate.releaseMs / 1000.0, 0.001), fs);
  const double gateEnvelopeStep = 1.0 - smoothing(0.01, fs);
  const double gateHoldFrames = std::max(p.gate.holdMs / 1000.0, 0.0) * fs;

  const double compressorThresholdDb = p.compressor.thresholdDb;
  const double compressorAttackStep =
      p.compressor.attackMs > 0.0 ? 1.0 - smoothing(p.compressor.attackMs / 1000.0, fs) : 1.0;
  const double compressorReleaseStep =
      1.0 - smoothing(std::max(p.compressor.releaseMs / 1000.0, 0.001), fs);
  const double compressorSlope = 1.0 / std::max(p.compressor.ratio, 1.0) - 1.0;
  const double compressorMakeupDb = p.compressor.makeupDb;
  // Below the knee the curve is 0 dB: no logarithm needed there.
  const double compressorQuietBelow = std::max(
      kCompressorQuietLevel, std::exp(kLnPerDb * (compressorThresholdDb - kCompressorKneeDb / 2.0)));

  const double autoLevelTargetDb = p.autoLevel.targetDb;
  const double autoLevelMaxBoostDb = p.autoLevel.maxBoostDb;
  const double autoLevelPowerStep = 1.0 - smoothing(0.4, fs);
  const double autoLevelUpStep = 1.0 - smoothing(2.0, fs);
  const double autoLevelDownStep = 1.0 - smoothing(0.3, fs);
  const double limiterRecoveryStep = 1.0 - smoothing(0.1, fs);

  // The state lives in locals for the loop so that it stays in registers.
  double gateEnvelope = gateEnvelope_;
  double gateGain = gateGain_;
  double gateHold = gateHold_;
  std::array<Biquad, 3> bands = bands_;
  double compressorDb = compressorDb_;
  double compressorAppliedDb = compressorDb;
  double compressorGain = std::exp(kLnPerDb * (compressorMakeupDb + compressorDb));
  double autoLevelPower = autoLevelPower_;
  double autoLevelDb = autoLevelDb_;
  double autoLevelGain = std::exp(kLnPerDb * autoLevelDb);
  double limiterGain = limiterGain_;
  float peak = 0.0f;

  for (std::size_t i = 0; i < frames; ++i) {
    float* frame = samples + 2 * i;
    peak = std::max(peak, std::max(std::fabs(frame[0]), std::fabs(frame[1])));
    const double inLeft = frame[0];
    const double inRight = frame[1];
    double ch[2] = {m0 * inLeft + m1 * inRight, m2 * inLeft + m3 * inRight};

    if (gateOn) {
      const double x = std::max(std::fabs(ch[0]), std::fabs(ch[1]));
      gateEnvelope =
          x > gateEnvelope ? x : flushDenormal(gateEnvelope + (x - gateEnvelope) * gateEnvelopeStep);
      const bool above = gateEnvelope >= gateThreshold;
      if (above) {
        gateHold = gateHoldFrames;
      } else if (gateHold > 0.0) {
        gateHold -= 1.0;
      }
      const double target = (above || gateHold > 0.0) ? 1.0 : 0.0;
      const double step = gateGain < target ? gateAttackStep : gateReleaseStep;
      gateGain = flushDenormal(gateGain + (target - gateGain) * step);
      ch[0] *= gateGain;
      ch[1] *= gateGain;
    }

    if (eqOn) {
      for (Biquad& b : bands) {
        for (int c = 0; c < 2; ++c) {
          const double x = ch[c];
          const double y = flushDenormal(b.b0 * x + b.b1 * b.x1[c] + b.b2 * b.x2[c] -
                                         b.a1 * b.y1[c] - b.a2 * b.y2[c]);
          b.x2[c] = b.x1[c];
          b.x1[c] = x;
          b.y2[c] = b.y1[c];
          b.y1[c] = y;
          ch[c] = y;
        }
      }
    }

    if (compressorOn) {
      const double level = std::max(std::fabs(ch[0]), std::fabs(ch[1]));
      double wanted = 0.0;
      if (level > compressorQuietBelow) {
        wanted = gainCurveDb(kDbPerLn * std::log(level) - compressorThresholdDb, compressorSlope,
                             kCompressorKneeDb);
      }
      const double step = wanted < compressorDb ? compressorAttackStep : compressorReleaseStep;
      compressorDb = flushDenormal(compressorDb + (wanted - compressorDb) * step);
      if (compressorDb != compressorAppliedDb) {
        compressorAppliedDb = compressorDb;
        compressorGain = std::exp(kLnPerDb * (compressorMakeupDb + compressorDb));
      }
      ch[0] *= compressorGain;
      ch[1] *= compressorGain;
    }

    if (autoLevelOn) {
      const double power = (ch[0] * ch[0] + ch[1] * ch[1]) * 0.5;
      autoLevelPower = flushDenormal(autoLevelPower + (power - autoLevelPower) * autoLevelPowerStep);
      const double measured = autoLevelPower + kAutoLevelPowerOffset;
      // At -50 dB and below the gain holds.
      if (measured > kAutoLevelFloorPower) {
        const double want =
            desiredGainDb(kPowerDbPerLn * std::log(measured), autoLevelTargetDb, autoLevelMaxBoostDb);
        const double step = want > autoLevelDb ? autoLevelUpStep : autoLevelDownStep;
        autoLevelDb = flushDenormal(autoLevelDb + (want - autoLevelDb) * step);
        autoLevelGain = std::exp(kLnPerDb * autoLevelDb);
      }
      ch[0] *= autoLevelGain;
      ch[1] *= autoLevelGain;
      // Instant attack, so the ceiling holds from the first sample over it.
      const double level = std::max(std::fabs(ch[0]), std::fabs(ch[1]));
      const double limit = level > kLimiterCeiling ? kLimiterCeiling / level : 1.0;
      limiterGain = std::min(limiterGain + (1.0 - limiterGain) * limiterRecoveryStep, limit);
      ch[0] *= limiterGain;
      ch[1] *= limiterGain;
    }

    frame[0] = static_cast<float>(ch[0]);
    frame[1] = static_cast<float>(ch[1]);
  }

  gateEnvelope_ = gateEnvelope;
  gateGain_ = gateGain;
  gateHold_ = gateHold;
  bands_ = bands;
  compressorDb_ = compressorDb;
  autoLevelPower_ = autoLevelPower;
  autoLevelDb_ = autoLevelDb;
  limiterGain_ = limiterGain;
  recoverNonFiniteState();

  float current = inputPeak_.load(std::memory_order_relaxed);
  while (peak > current &&
         !inputPeak_.compare_exchange_weak(current, peak, std::memory_order_relaxed)) {
  }
  if (autoLevelOn) autoGain_.store(static_cast<float>(autoLevelDb_), std::memory_order_relaxed);
}

}  // namespace tolvan
