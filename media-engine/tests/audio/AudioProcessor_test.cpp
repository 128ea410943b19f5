/*
 * Feeds synthetic interleaved stereo through AudioProcessor and compares the result with
 * closed-form figures, with the processor's own static curve functions, or with Reference, a slow
 * second implementation of the same chain. Signals come from generate and its wrappers, go through
 * run in blocks and are then measured as a peak, an RMS or a per-frame gain. The processor keeps
 * its envelopes, filters and gains between blocks, so a test that reuses one instance depends on
 * the order of its runs, and a test that needs a start from rest builds a new one. Signals are
 * deterministic, with fixed noise seeds, so a failure repeats exactly.
 */
#include "audio/AudioProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tolvan {
namespace {

constexpr int kRate = 48000;
// 480 frames are 10 ms at 48 kHz. Most runs use this block size, and the limiter and full-chain
// tests pass others.
constexpr std::size_t kBlock = 480;
// Equals 10^(-1/20), which is 1 dB below full scale. Reference limits to this value and the
// limiter test compares against it without a tolerance.
constexpr double kCeiling = 0.8912509381337456;

using Frames = std::vector<float>;  // interleaved stereo

// Stereo signal from a function of the frame index.
Frames generate(std::size_t frames, const std::function<std::pair<double, double>(std::size_t)>& f) {
  Frames out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto [l, r] = f(i);
    out[2 * i] = static_cast<float>(l);
    out[2 * i + 1] = static_cast<float>(r);
  }
  return out;
}

// Both channels carry the same value, so a stereo-linked detector sees the plain sine. The rate
// must be the one later given to run, or the tone lands on another frequency.
Frames sine(std::size_t frames, double hz, double amplitude, int rate = kRate) {
  return generate(frames, [=](std::size_t i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    return std::pair{v, v};
  });
}

Frames constant(std::size_t frames, double left, double right) {
  return generate(frames, [=](std::size_t) { return std::pair{left, right}; });
}

Frames concat(Frames a, const Frames& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs `in` through the processor in blocks of `block` frames; returns the
// output.
Frames run(AudioProcessor& processor, Frames in, int rate = kRate, std::size_t block = kBlock) {
  // The input is taken by value because process works in place; the caller's signal stays
  // available for comparison. The last block may be short: 20000 frames in blocks of 480 give 41
  // full blocks and one of 320. No reset happens here, so a second call continues from the state
  // the first one left.
  const std::size_t frames = in.size() / 2;
  for (std::size_t done = 0; done < frames; done += block) {
    processor.process(in.data() + 2 * done, std::min(block, frames - done), rate);
  }
  return in;
}

// Covers the half-open range from firstFrame up to but excluding lastFrame, for channel 0 (left)
// or 1 (right). The range is not checked against the signal's size.
double peakOf(const Frames& f, std::size_t firstFrame, std::size_t lastFrame, int channel) {
  double peak = 0;
  for (std::size_t i = firstFrame; i < lastFrame; ++i) {
    peak = std::max(peak, std::fabs(static_cast<double>(f[2 * i + channel])));
  }
  return peak;
}

// The range must not be empty, since the sum is divided by its length.
double rmsOf(const Frames& f, std::size_t firstFrame, std::size_t lastFrame, int channel) {
  double sum = 0;
  for (std::size_t i = firstFrame; i < lastFrame; ++i) {
    sum += static_cast<double>(f[2 * i + channel]) * f[2 * i + channel];
  }
  return std::sqrt(sum / static_cast<double>(lastFrame - firstFrame));
}

double db(double gain) { return 20.0 * std::log10(gain); }

// The chain written out plainly, frame by frame, with the library's pow,
// log10 and exp: the oracle for the processor's optimised passes.
class Reference {
 public:
  // The parameters are copied and the matrix is computed once, so one Reference stands for one
  // setting. Filter and envelope state carries over between calls to run; each comparison
  // therefore needs a new instance.
  explicit Reference(const AudioProcessingParams& p) : p_(p), m_(p.channelMatrix()) {}

  void design(int rate) {
    const double gains[3] = {p_.eq.lowDb, p_.eq.midDb, p_.eq.highDb};
    const double hz[3] = {120, 1000, 8000};
    for (int b = 0; b < 3; ++b) {
      // Dividing by 40 instead of 20 makes a the square root of the linear gain, because the band
      // formulas apply it twice. For 12 dB, a is about 1.995, and the mid band reaches a * a,
      // about 3.98, at its centre.
      const double a = std::pow(10.0, gains[b] / 40);
      const double w0 = 2 * std::numbers::pi * hz[b] / rate;
      const double cw = std::cos(w0), sw = std::sin(w0);
      double c[6];
      if (b == 1) {
        const double al = sw / 2;
        c[0] = 1 + al * a, c[1] = -2 * cw, c[2] = 1 - al * a;
        c[3] = 1 + al / a, c[4] = -2 * cw, c[5] = 1 - al / a;
      } else {
        // The factor sqrt(2) gives the shelves a Q of 1/sqrt(2), while the mid band above uses a Q
        // of 1. The two shelves share one set of formulas and differ in the sign s.
        const double al = sw / 2 * std::sqrt(2.0);
        const double k = 2 * std::sqrt(a) * al;
        const double s = b == 0 ? 1 : -1;  // low shelf : high shelf
        c[0] = a * ((a + 1) - s * (a - 1) * cw + k);
        c[1] = s * 2 * a * ((a - 1) - s * (a + 1) * cw);
        c[2] = a * ((a + 1) - s * (a - 1) * cw - k);
        c[3] = (a + 1) + s * (a - 1) * cw + k;
        c[4] = -s * 2 * ((a - 1) + s * (a + 1) * cw);
        c[5] = (a + 1) + s * (a - 1) * cw - k;
      }
      // Divides by c[3], the leading feedback coefficient, so that it becomes 1 and need not be
      // stored. What remains is three feed-forward terms at 0 to 2 and two feedback terms at 3 and
      // 4, which is the order the filter step reads.
      for (int i = 0; i < 5; ++i) coef_[b][i] = (i < 3 ? c[i] : c[i + 1]) / c[3];
    }
    rate_ = rate;
  }

  Frames run(Frames f, int rate = kRate) {
    // rate_ starts at 0, so the first run with the equaliser enabled designs the bands, and a
    // later one does so again only if the rate differs.
    if (p_.eq.enabled && rate_ != rate) design(rate);
    // Share of the old value that a one-pole smoother keeps per frame for a time constant of t
    // seconds. For 10 ms at 48 kHz it is exp(-1/480), about 0.9979; the smoothers below move by 1
    // minus this.
    auto c = [&](double t) { return std::exp(-1.0 / (t * rate)); };
    for (std::size_t i = 0; i < f.size() / 2; ++i) {
      const double il = f[2 * i], ir = f[2 * i + 1];
      // The matrix is stored by output row: the first pair of weights makes the left output and
      // the second pair the right. Both results use the untouched inputs, so a swap cannot read an
      // overwritten channel.
      double l = m_[0] * il + m_[1] * ir, r = m_[2] * il + m_[3] * ir;
      if (p_.gate.enabled) {
        const double thr = std::pow(10.0, p_.gate.thresholdDb / 20);
        const double x = std::max(std::fabs(l), std::fabs(r));
        // The gate's envelope jumps up to a louder frame at once and falls with a 10 ms time
        // constant. It follows the louder channel, so both channels open and close together.
        env_ = x > env_ ? x : env_ + (x - env_) * (1 - c(0.01));
        if (env_ >= thr) {
          // Each frame at or above the threshold reloads the full hold, and frames below it count
          // down. A 20 ms hold at 48 kHz is 960 frames; a negative setting counts as none.
          hold_ = std::max(p_.gate.holdMs / 1000, 0.0) * rate;
        } else if (hold_ > 0) {
          hold_ -= 1;
        }
        const double target = (env_ >= thr || hold_ > 0) ? 1 : 0;
        // Attack is floored at 0.1 ms and release at 1 ms, which keeps the time constant above
        // zero and avoids an abrupt jump in gain.
        const double coef = gain_ < target ? c(std::max(p_.gate.attackMs / 1000, 0.0001))
                                           : c(std::max(p_.gate.releaseMs / 1000, 0.001));
        gain_ += (target - gain_) * (1 - coef);
        l *= gain_;
        r *= gain_;
      }
      if (p_.eq.enabled) {
        // The bands run in series, each filtering the previous one's output, with separate history
        // for each band and channel.
        for (int b = 0; b < 3; ++b) {
          double* ch[2] = {&l, &r};
          for (int k = 0; k < 2; ++k) {
            const double x = *ch[k];
            const double* q = coef_[b];
            const double y = q[0] * x + q[1] * x1_[b][k] + q[2] * x2_[b][k] - q[3] * y1_[b][k] -
                             q[4] * y2_[b][k];
            // The older samples must be shifted before the newer ones are overwritten; otherwise
            // both delays would hold the same value.
            x2_[b][k] = x1_[b][k], x1_[b][k] = x, y2_[b][k] = y1_[b][k], y1_[b][k] = y;
            *ch[k] = y;
          }
        }
      }
      if (p_.compressor.enabled) {
        const double level = std::max(std::fabs(l), std::fabs(r));
        // Levels at or below 1e-6 ask for no reduction, which also keeps log10 away from zero. The
        // knee width is fixed at 6 dB, and ratios below 1 count as 1.
        const double want =
            level <= 1e-6 ? 0
                          : AudioProcessor::compressorGainDb(20 * std::log10(level),
                                                             p_.compressor.thresholdDb,
                                                             std::max(p_.compressor.ratio, 1.0), 6);
        // A wanted gain below the current one means more reduction and uses the attack; otherwise
        // the release applies, floored at 1 ms. An attack of 0 reaches the wanted gain within the
        // same frame.
        const double step = want < comp_ ? (p_.compressor.attackMs == 0
                                                 ? 1.0
                                                 : 1 - c(p_.compressor.attackMs / 1000))
                                         : 1 - c(std::max(p_.compressor.releaseMs / 1000, 0.001));
        comp_ += (want - comp_) * step;
        // Makeup is added after the smoothing, so it is fully present from the first frame while
        // the reduction still moves.
        const double g = std::pow(10.0, (p_.compressor.makeupDb + comp_) / 20);
        l *= g;
        r *= g;
      }
      if (p_.autoLevel.enabled) {
        // Mean power of both channels, smoothed over 0.4 s and measured after the compressor but
        // before the automatic gain, so the gain does not feed back into its own measurement. The
        // 1e-12 added below makes silence read as -120 dB instead of minus infinity.
        power_ += ((l * l + r * r) / 2 - power_) * (1 - c(0.4));
        const double level = 10 * std::log10(power_ + 1e-12);
        // An empty result means the level is too low to judge, and the gain then keeps its value.
        // Otherwise it rises with a 2 s time constant and falls with 0.3 s.
        if (const auto want = AudioProcessor::autoLevelDesiredDb(level, p_.autoLevel.targetDb,
                                                                 p_.autoLevel.maxBoostDb)) {
          auto_ += (*want - auto_) * (*want > auto_ ? 1 - c(2) : 1 - c(0.3));
        }
        const double g = std::pow(10.0, auto_ / 20);
        l *= g;
        r *= g;
        const double pk = std::max(std::fabs(l), std::fabs(r));
        const double limit = pk > kCeiling ? kCeiling / pk : 1;
        // Recovery towards 1 takes a 0.1 s time constant, but the minimum with this frame's limit
        // makes the reduction immediate. A peak of 1.0 gives a limit of 0.891 in the same frame,
        // so no overshoot passes. The limiter belongs to the auto level stage and does not run
        // without it.
        limiter_ = std::min(limiter_ + (1 - limiter_) * (1 - c(0.1)), limit);
        l *= limiter_;
        r *= limiter_;
      }
      f[2 * i] = static_cast<float>(l);
      f[2 * i + 1] = static_cast<float>(r);
    }
    return f;
  }

 private:
  AudioProcessingParams p_;
  std::array<double, 4> m_;
  int rate_ = 0;
  double coef_[3][5] = {};
  double x1_[3][2] = {}, x2_[3][2] = {}, y1_[3][2] = {}, y2_[3][2] = {};
  // The gate gain starts at 0, closed, and the limiter at 1, not reducing. The decibel gains start
  // at 0 dB, so nothing is boosted or cut until levels have been measured.
  double env_ = 0, gain_ = 0, hold_ = 0, comp_ = 0, power_ = 0, auto_ = 0, limiter_ = 1;
};

// Programme-like test material: partials and noise under stepped levels that
// cross every threshold used below, including silence.
Frames programme(std::size_t frames) {
  // The generator restarts from the same seed on each call, so equal lengths give equal signals.
  // The unsigned multiplication is meant to wrap.
  std::uint32_t noise = 987654321u;
  const double levels[] = {0.8, 0.02, 0.0, 0.3, 0.002, 1.0, 0.1};
  return generate(frames, [&](std::size_t i) {
    noise = noise * 1664525u + 1013904223u;
    // The top 24 bits are scaled to the range from -0.15 up to but excluding 0.15. The noise is
    // added to the left channel and subtracted from the right, so the two differ.
    const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.3;
    const double t = static_cast<double>(i) / kRate;
    // A new level starts every 7000 frames and the list repeats after 49000. Frames 14000 to 20999
    // are silent, so a signal needs more than 14000 frames to contain silence. Time is counted at
    // kRate even when the signal is later played at another rate, which shifts the tones.
    const double level = levels[(i / 7000) % std::size(levels)];
    const double tone = 0.6 * std::sin(2 * std::numbers::pi * 90 * t) +
                        0.3 * std::sin(2 * std::numbers::pi * 1200 * t) +
                        0.1 * std::sin(2 * std::numbers::pi * 9000 * t);
    return std::pair{level * (tone + n), level * (0.7 * tone - n)};
  });
}

TEST(AudioProcessor, DefaultParametersAreInactiveAndLeaveSoundUntouched) {
  AudioProcessor processor;
  EXPECT_FALSE(processor.active());
  const Frames in = programme(20000);
  // Exact equality: an inactive processor must not alter a single bit. It also skips the input
  // meter, which still reads -120 dB below although loud material has passed.
  EXPECT_EQ(run(processor, in), in);
  EXPECT_EQ(processor.takeInputPeakDb(), -120.0);
  EXPECT_FALSE(processor.autoGainDb().has_value());

  // Set explicitly, and after having been active, the defaults still do nothing.
  AudioProcessingParams mono;
  mono.format = "mono";
  processor.set(mono);
  EXPECT_TRUE(processor.active());
  run(processor, in);
  processor.set(AudioProcessingParams{});
  EXPECT_FALSE(processor.active());
  EXPECT_EQ(run(processor, in), in);
}

TEST(AudioProcessor, ChannelMatrixFormatAndBalance) {
  struct Case {
    std::string format;
    std::string channelMix;
    double balance;
    bool active;
    std::function<std::pair<double, double>(double, double)> expected;
  };
  // Some rows fix the precedence. An unknown mix behaves as normal, a one-sided mix overrides
  // mono, and a balance outside -1 to 1 is clamped, so 7 acts as 1. Balance acts after the mix and
  // attenuates only the side turned away from: swap at 0.5 halves the left output, which carries
  // the right input.
  const Case cases[] = {
      {"stereo", "normal", 0, false, [](double l, double r) { return std::pair{l, r}; }},
      {"mono", "normal", 0, true, [](double l, double r) { return std::pair{(l + r) / 2, (l + r) / 2}; }},
      {"stereo", "swap", 0, true, [](double l, double r) { return std::pair{r, l}; }},
      {"stereo", "left", 0, true, [](double l, double) { return std::pair{l, l}; }},
      {"stereo", "right", 0, true, [](double, double r) { return std::pair{r, r}; }},
      {"stereo", "sideways", 0, false, [](double l, double r) { return std::pair{l, r}; }},
      {"mono", "left", 0, true, [](double l, double) { return std::pair{l, l}; }},
      {"stereo", "normal", -1, true, [](double l, double) { return std::pair{l, 0.0}; }},
      {"stereo", "normal", 1, true, [](double, double r) { return std::pair{0.0, r}; }},
      {"stereo", "normal", 0.5, true, [](double l, double r) { return std::pair{0.5 * l, r}; }},
      {"stereo", "normal", -0.25, true, [](double l, double r) { return std::pair{l, 0.75 * r}; }},
      {"stereo", "swap", 0.5, true, [](double l, double r) { return std::pair{0.5 * r, l}; }},
      {"mono", "normal", -0.5, true,
       [](double l, double r) { return std::pair{(l + r) / 2, 0.5 * (l + r) / 2}; }},
      {"stereo", "normal", 7, true, [](double, double r) { return std::pair{0.0, r}; }},
  };
  // The channels differ in frequency, amplitude and phase, so a wrong routing cannot match by
  // chance.
  const Frames in = generate(4800, [](std::size_t i) {
    const double t = static_cast<double>(i) / kRate;
    return std::pair{0.5 * std::sin(2 * std::numbers::pi * 440 * t),
                     0.3 * std::sin(2 * std::numbers::pi * 660 * t + 1)};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.channelMix + " " + std::to_string(c.balance));
    AudioProcessingParams p;
    p.format = c.format;
    p.channelMix = c.channelMix;
    p.balance = c.balance;
    EXPECT_EQ(p.active(), c.active);
    AudioProcessor processor;
    processor.set(p);
    EXPECT_EQ(processor.active(), c.active);
    const Frames out = run(processor, in);
    for (std::size_t i = 0; i < in.size() / 2; ++i) {
      const auto [l, r] = c.expected(in[2 * i], in[2 * i + 1]);
      ASSERT_NEAR(out[2 * i], l, 1e-6) << "frame " << i;
      ASSERT_NEAR(out[2 * i + 1], r, 1e-6) << "frame " << i;
    }
  }
}

// At 0 dB each band's feed-forward and feedback coefficients coincide and the filter reduces to
// its input apart from rounding, hence a small tolerance and not exact equality.
TEST(AudioProcessor, EqualiserAtZeroDbIsTheIdentity) {
  for (const int rate : {22050, 44100, 48000, 96000}) {
    SCOPED_TRACE(rate);
    AudioProcessingParams p;
    p.eq.enabled = true;
    AudioProcessor processor;
    processor.set(p);
    EXPECT_TRUE(processor.active());
    const Frames in = programme(30000);
    const Frames out = run(processor, in, rate);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6) << i;
  }
}

// Steady-state gain of a sine through the equaliser, in dB.
double eqGainDb(const AudioProcessingParams& p, double hz, int rate) {
  AudioProcessor processor;
  processor.set(p);
  const std::size_t frames = static_cast<std::size_t>(rate);  // one second
  const Frames in = sine(frames, hz, 0.01, rate);
  const Frames out = run(processor, in, rate);
  // Over whole cycles of the second half, when the filters have settled.
  return db(rmsOf(out, frames / 2, frames, 0) / rmsOf(in, frames / 2, frames, 0));
}

TEST(AudioProcessor, EqualiserBandsShapeTheSpectrum) {
  struct Case {
    double low, mid, high;
    double hz;
    double expectedDb;
    double tolerance;
  };
  // A shelf reaches half its decibels at its corner, so 12 dB reads as 6 at 120 Hz and at 8 kHz,
  // while the mid band shows its full gain at its centre. The last row has a wider tolerance
  // because both shelves still act slightly at 1 kHz.
  const Case cases[] = {
      {12, 0, 0, 20, 12, 0.3},     {12, 0, 0, 120, 6, 0.2},    {12, 0, 0, 5000, 0, 0.1},
      {0, 12, 0, 1000, 12, 0.05},  {0, -12, 0, 1000, -12, 0.05}, {0, 12, 0, 20, 0, 0.1},
      {0, 0, 12, 8000, 6, 0.2},    {0, 0, -24, 20000, -24, 1.5}, {0, 0, 12, 200, 0, 0.1},
      {-6, 6, -6, 1000, 6, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + "/" + std::to_string(c.mid) + "/" +
                 std::to_string(c.high) + " at " + std::to_string(c.hz));
    AudioProcessingParams p;
    p.eq = {true, c.low, c.mid, c.high};
    EXPECT_NEAR(eqGainDb(p, c.hz, kRate), c.expectedDb, c.tolerance);
  }
}

TEST(AudioProcessor, NewRateDesignsTheEqualiserAgain) {
  AudioProcessingParams p;
  p.eq = {true, 0, 12, 0};
  // One processor serves all the rates, so each change meets coefficients and filter history from
  // the previous one. The return to 48000 checks the way back too.
  AudioProcessor processor;
  processor.set(p);
  // The mid band peaks at 1 kHz whatever the rate: with coefficients left from
  // another rate the peak would sit elsewhere.
  for (const int rate : {48000, 16000, 96000, 48000}) {
    SCOPED_TRACE(rate);
    const std::size_t frames = static_cast<std::size_t>(rate) / 2;
    const Frames in = sine(frames, 1000, 0.01, rate);
    const Frames out = run(processor, in, rate);
    EXPECT_NEAR(db(rmsOf(out, frames / 2, frames, 0) / rmsOf(in, frames / 2, frames, 0)), 12, 0.01);
  }
}

TEST(AudioProcessor, EqualiserBandsAtOrAboveHalfTheRateStayStable) {
  // 8 kHz is the Nyquist frequency at 16 kHz and beyond it at 8 kHz: the high
  // shelf would put its poles on the unit circle.
  for (const int rate : {8000, 11025, 16000}) {
    SCOPED_TRACE(rate);
    AudioProcessingParams p;
    p.eq = {true, 6, 6, 12};
    AudioProcessor processor;
    processor.set(p);
    const Frames out = run(processor, concat(programme(static_cast<std::size_t>(rate) * 4),
                                             constant(static_cast<std::size_t>(rate) * 4, 0, 0)),
                           rate);
    double peak = 0;
    for (float v : out) {
      ASSERT_TRUE(std::isfinite(v));
      peak = std::max(peak, std::fabs(static_cast<double>(v)));
    }
    EXPECT_LT(peak, 8.0);
    // Four seconds of silence must let the filters ring down to exactly zero; a pole on or near
    // the unit circle would leave a residue.
    EXPECT_EQ(out.back(), 0.0f);
  }
}

// Gate gain seen on a constant signal: output / input per frame.
std::vector<double> gateGains(const AudioProcessingParams& p, const Frames& in) {
  AudioProcessor processor;
  processor.set(p);
  const Frames out = run(processor, in);
  std::vector<double> gains(in.size() / 2);
  for (std::size_t i = 0; i < gains.size(); ++i) {
    // A zero input has no defined gain and reports 0. Only the left channel is examined.
    gains[i] = in[2 * i] == 0 ? 0 : out[2 * i] / static_cast<double>(in[2 * i]);
  }
  return gains;
}

TEST(AudioProcessor, GateOpensWithItsAttackAndClosesAfterItsHold) {
  for (const double holdMs : {0.0, 20.0, 100.0}) {
    SCOPED_TRACE(holdMs);
    AudioProcessingParams p;
    p.gate = {true, -20, 2, holdMs, 50};
    const double threshold = std::pow(10.0, -20 / 20.0);
    // 0.5 for 0.2 s, then 0.05 (below the threshold).
    const Frames in = concat(constant(9600, 0.5, 0.5), constant(19200, 0.05, 0.05));
    const std::vector<double> gains = gateGains(p, in);

    // A freshly enabled gate starts closed and opens with its attack.
    const double attackKeep = std::exp(-1.0 / (0.002 * kRate));
    // After n frames an opening gate has reached 1 - keep^n. The 2 ms attack is 96 frames, so the
    // first frame gives about 0.0104 and the 96th about 0.632.
    EXPECT_NEAR(gains[0], 1 - attackKeep, 1e-6);
    EXPECT_NEAR(gains[95], 1 - std::pow(attackKeep, 96), 1e-5);  // one time constant
    EXPECT_GT(gains[9599], 0.999999);

    // The envelope decays from 0.5 towards 0.05 with 10 ms; the first frame
    // below the threshold starts the hold, and after it the release.
    const double envKeep = std::exp(-1.0 / (0.01 * kRate));
    // Counts the envelope updates needed to fall below 0.1. The excess over 0.05 must shrink from
    // 0.45 to under 0.05, a factor of 9, which takes 1055 frames at 480 frames per time constant.
    // The first frame below is then 9600 + 1055 - 1 = 10654.
    std::size_t below = 0;
    for (double env = 0.5; env >= threshold; ++below) env = env * envKeep + 0.05 * (1 - envKeep);
    // A hold of H frames keeps the gate open for H - 1 frames after that.
    const std::size_t holdFrames = static_cast<std::size_t>(holdMs * 48);
    // With a 20 ms hold, 960 frames, closing starts at 10654 + 959 = 11613. Without a hold it
    // starts at 10654 itself.
    const std::size_t firstClosed = 9600 + below - 1 + (holdFrames > 0 ? holdFrames - 1 : 0);
    for (std::size_t i = 9600; i < firstClosed; ++i) ASSERT_GT(gains[i], 0.999999) << i;
    const double releaseKeep = std::exp(-1.0 / (0.05 * kRate));
    EXPECT_LT(gains[firstClosed], 0.99999);
    // The span from the last open frame covers 2400 release steps, exactly one 50 ms time
    // constant, so the gain should have dropped to about 0.368.
    EXPECT_NEAR(gains[firstClosed + 2399] / gains[firstClosed - 1], std::pow(releaseKeep, 2400),
                1e-4);
  }
}

TEST(AudioProcessor, GateStaysClosedBelowItsThresholdAndStartsClosedWhenReenabled) {
  AudioProcessingParams p;
  p.gate = {true, -30, 1, 0, 20};
  AudioProcessor processor;
  processor.set(p);
  // 0.01 is -40 dB: stays shut.
  Frames out = run(processor, constant(4800, 0.01, -0.01));
  // Exactly zero and not merely small: the gain starts at 0 and its target stays 0.
  EXPECT_EQ(peakOf(out, 0, 4800, 0), 0.0);
  // Loud: the gate opens fully.
  out = run(processor, constant(4800, 0.5, 0.5));
  EXPECT_NEAR(out.back(), 0.5, 1e-6);
  // Off, then on again: it starts from rest, closed.
  processor.set(AudioProcessingParams{});
  // A block must pass between the two set calls so that the processor actually runs with the gate
  // off before it is enabled again.
  run(processor, constant(480, 0.5, 0.5));
  processor.set(p);
  out = run(processor, constant(480, 0.5, 0.5));
  EXPECT_NEAR(out[0], 0.5 * (1 - std::exp(-1.0 / (0.001 * kRate))), 1e-6);
}

TEST(AudioProcessor, CompressorCurve) {
  struct Case {
    double level, threshold, ratio, knee, expected;
  };
  // Inside the knee the gain is (1/ratio - 1) * (over + knee/2)^2 / (2 * knee), with over the
  // level minus the threshold. At the threshold with ratio 4 and knee 6 that is -0.75 * 9 / 12 =
  // -0.5625. Above the knee it is over * (1/ratio - 1), so 12 dB over gives -9. The rows with knee
  // 0 check the hard corner, where the knee formula would divide by zero.
  const Case cases[] = {
      {-40, -24, 4, 6, 0},       {-27, -24, 4, 6, 0},         {-24, -24, 4, 6, -0.5625},
      {-22, -24, 4, 6, -1.5625},    {-12, -24, 4, 6, -9},        {-12, -24, 1, 6, 0},
      {0, -20, 2, 0, -10},       {-20, -20, 2, 0, 0},         {-10, -30, 100, 6, -19.8},
      {-25.5, -24, 4, 6, -0.140625},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(AudioProcessor::compressorGainDb(c.level, c.threshold, c.ratio, c.knee), c.expected,
                1e-12)
        << c.level << " " << c.threshold << " " << c.ratio << " " << c.knee;
  }
}

TEST(AudioProcessor, CompressorAtRatioOneChangesNothing) {
  AudioProcessingParams p;
  p.compressor = {true, -40, 1, 10, 250, 0};
  AudioProcessor processor;
  processor.set(p);
  const Frames in = programme(48000);
  const Frames out = run(processor, in);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6) << i;
}

TEST(AudioProcessor, CompressorSettlesThreeDbOverTheThresholdAtRatioFour) {
  struct Case {
    double attackMs;
    double makeupDb;
  };
  for (const Case c : {Case{10, 0}, Case{0, 0}, Case{10, 6}, Case{50, -3}}) {
    SCOPED_TRACE(std::to_string(c.attackMs) + " ms, makeup " + std::to_string(c.makeupDb));
    AudioProcessingParams p;
    p.compressor = {true, -24, 4, c.attackMs, 250, c.makeupDb};
    AudioProcessor processor;
    processor.set(p);
    // Constant -12 dBFS: 12 dB over the threshold.
    const double level = std::pow(10.0, -12 / 20.0);
    // Opposite signs in the two channels check that detection uses magnitudes and that the common
    // gain keeps each polarity. At ratio 4, 12 dB over becomes 3 dB over, a gain of -9 dB before
    // makeup.
    const Frames out = run(processor, constant(48000, level, -level));
    EXPECT_NEAR(db(out[2 * 47999] / level), -9 + c.makeupDb, 1e-4);
    EXPECT_NEAR(db(-out[2 * 47999 + 1] / level), -9 + c.makeupDb, 1e-4);
    if (c.attackMs == 0) {
      // Without an attack the full reduction must already apply to the very first frame.
      EXPECT_NEAR(db(out[0] / level), -9 + c.makeupDb, 1e-4);
    }
  }
}

TEST(AudioProcessor, AutoLevelDesiredGain) {
  struct Case {
    double level, target, maxBoost;
    std::optional<double> expected;
  };
  // The result is target minus level, limited to at least -24 and at most the maximum boost, and
  // is empty at -50 dB or below. At -49.9 the wish for 31.9 dB is cut to 12. A negative maximum
  // boost counts as 0.
  const Case cases[] = {
      {-60, -18, 12, std::nullopt}, {-50, -18, 12, std::nullopt}, {-49.9, -18, 12, 12},
      {-28, -18, 12, 10},           {-18, -18, 12, 0},            {-8, -18, 12, -10},
      {0, -40, 12, -24},            {-45, -18, 36, 27},           {-30, -18, -5, 0},
  };
  for (const Case& c : cases) {
    const auto got = AudioProcessor::autoLevelDesiredDb(c.level, c.target, c.maxBoost);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.level;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-12) << c.level;
    }
  }
}

// Auto level on a constant signal; returns the gain reported after each
// second.
std::vector<double> autoGainPerSecond(AudioProcessor& processor, double level, int seconds) {
  std::vector<double> gains;
  for (int s = 0; s < seconds; ++s) {
    run(processor, constant(kRate, level, level));
    // The processor belongs to the caller, so successive calls continue from the gain already
    // reached. A missing gain becomes -999, which fails the comparisons instead of passing
    // unnoticed.
    gains.push_back(processor.autoGainDb().value_or(-999));
  }
  return gains;
}

TEST(AudioProcessor, AutoLevelRisesSlowlyFallsFasterAndHoldsInSilence) {
  AudioProcessingParams p;
  p.autoLevel = {true, -18, 12};
  AudioProcessor processor;
  processor.set(p);
  EXPECT_FALSE(processor.autoGainDb().has_value());  // not adopted yet
  // 10 dB below the target.
  const double quiet = std::pow(10.0, -28 / 20.0);
  std::vector<double> g = autoGainPerSecond(processor, quiet, 24);
  // Once the power envelope (0.4 s) has settled, the distance to +10 dB
  // shrinks by e every 2 s.
  EXPECT_NEAR((10 - g[9]) / (10 - g[7]), std::exp(-1.0), 0.01);
  EXPECT_NEAR(g[23], 10, 0.01);
  for (std::size_t i = 1; i < g.size(); ++i) EXPECT_GE(g[i], g[i - 1]);

  // 10 dB above the target: falls, far faster than it rose.
  const double loud = std::pow(10.0, -8 / 20.0);
  g = autoGainPerSecond(processor, loud, 6);
  EXPECT_NEAR(g[2], -10, 0.05);
  EXPECT_NEAR(g[5], -10, 0.001);

  // Silence: the gain holds once the level is at -50 dB or below.
  g = autoGainPerSecond(processor, 0, 20);
  // From -8 dB the power envelope falls about 10.9 dB per second and passes -50 dB after roughly 4
  // s. Both readings come well after that, and exact equality shows that the gain is frozen and
  // not just slow.
  EXPECT_EQ(g[19], g[10]);
}

TEST(AudioProcessor, AutoLevelStaysWithinItsBounds) {
  struct Case {
    double levelDb, target, maxBoost, expectedDb;
  };
  const Case cases[] = {
      {-45, -18, 12, 12},  // limited by the maximum boost
      {-45, -18, 36, 27},
      {-1, -40, 12, -24},  // never below -24 dB
      {-30, -18, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levelDb);
    AudioProcessingParams p;
    p.autoLevel = {true, c.target, c.maxBoost};
    AudioProcessor processor;
    processor.set(p);
    const std::vector<double> g =
        autoGainPerSecond(processor, std::pow(10.0, c.levelDb / 20), 40);
    for (double v : g) {
      EXPECT_LE(v, std::max(c.maxBoost, 0.0) + 1e-9);
      EXPECT_GE(v, -24 - 1e-9);
    }
    EXPECT_NEAR(g.back(), c.expectedDb, 0.01);
  }
}

TEST(AudioProcessor, LimiterNeverExceedsItsCeiling) {
  std::uint32_t noise = 42;
  const std::vector<std::pair<std::string, Frames>> signals = {
      {"full-scale sine", sine(96000, 440, 1.0)},
      {"clipped noise", generate(96000,
                                 [&](std::size_t) {
                                   noise = noise * 1664525u + 1013904223u;
                                   // Scales the 32-bit value to the range from -1 up to 1. The
                                   // factors 4 and 3 below then push the channels well beyond full
                                   // scale.
                                   const double v = static_cast<double>(noise) / 2147483648.0 - 1;
                                   return std::pair{v * 4, -v * 3};
                                 })},
      // Boosted to the maximum in near-silence, then a sudden full-scale burst.
      {"burst after quiet", concat(sine(240000, 200, 0.004), sine(48000, 3000, 1.0))},
      {"over-range steps", concat(constant(4800, 0.1, 0.1), constant(4800, 8.0, -8.0))},
  };
  for (const auto& [name, signal] : signals) {
    SCOPED_TRACE(name);
    AudioProcessingParams p;
    // Auto level must be on because the limiter works as part of that stage. A 0 dB target with a
    // large boost, plus 48 dB of compressor makeup, keeps the limiter under heavy load.
    p.autoLevel = {true, 0, 36};
    p.compressor = {true, -30, 2, 0, 100, 48};
    AudioProcessor processor;
    processor.set(p);
    // The processor is kept across block sizes, so each pass starts with the gains the previous
    // one ended with. Small and odd sizes check that block edges do not let a peak through.
    for (const std::size_t block : {std::size_t{1}, std::size_t{333}, kBlock, std::size_t{4096}}) {
      const Frames out = run(processor, signal, kRate, block);
      // No tolerance is given, so rounding the output to float must not cross the ceiling either.
      // A NaN would fail the comparison as well.
      for (float v : out) ASSERT_LE(std::fabs(static_cast<double>(v)), kCeiling);
    }
  }
}

TEST(AudioProcessor, InputPeakIsTheRawInputBeforeProcessing) {
  AudioProcessingParams p;
  p.balance = -1;  // silences the right channel, which carries the peak
  p.compressor = {true, -40, 10, 0, 100, -20};
  AudioProcessor processor;
  processor.set(p);
  run(processor, constant(480, 0.25, -0.5));
  EXPECT_NEAR(processor.takeInputPeakDb(), db(0.5), 1e-4);
  EXPECT_EQ(processor.takeInputPeakDb(), -120.0);  // taken
  run(processor, constant(480, 1e-7, 1e-7));
  EXPECT_EQ(processor.takeInputPeakDb(), -120.0);  // at or below 1e-6
  run(processor, constant(480, 0.1, 0));
  // The second block is quieter, so a meter that kept just the latest block would read about -26
  // dB instead of -20.
  run(processor, constant(480, 0.05, 0));
  EXPECT_NEAR(processor.takeInputPeakDb(), -20, 1e-4);  // the largest since taken
}

TEST(AudioProcessor, FullChainMatchesAPlainFrameByFrameImplementation) {
  struct Case {
    std::string name;
    std::function<void(AudioProcessingParams&)> setup;
  };
  // The first rows enable one stage each, so a mismatch points to its cause; the last one checks
  // the stage order and the interaction between them.
  const Case cases[] = {
      {"gate", [](AudioProcessingParams& p) { p.gate = {true, -35, 0.5, 30, 80}; }},
      {"eq", [](AudioProcessingParams& p) { p.eq = {true, 9, -7, 5}; }},
      {"compressor", [](AudioProcessingParams& p) { p.compressor = {true, -20, 6, 5, 120, 4}; }},
      {"slow-attack compressor",
       [](AudioProcessingParams& p) { p.compressor = {true, -30, 3, 900, 2, 0}; }},
      {"auto level", [](AudioProcessingParams& p) { p.autoLevel = {true, -12, 20}; }},
      {"everything",
       [](AudioProcessingParams& p) {
         p.format = "mono";
         p.channelMix = "swap";
         p.balance = 0.2;
         p.gate = {true, -45, 2, 100, 150};
         p.eq = {true, 4, -3, 6};
         p.compressor = {true, -18, 4, 10, 250, 6};
         p.autoLevel = {true, -6, 12};
       }},
  };
  const Frames in = programme(kRate * 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioProcessingParams p;
    c.setup(p);
    AudioProcessor processor;
    processor.set(p);
    Reference reference(p);
    const Frames expected = reference.run(in);
    // The reference takes the signal in one pass and the processor in 1000-frame blocks, so state
    // lost or smoothed wrongly at block edges shows up as a difference.
    const Frames got = run(processor, in, kRate, 1000);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // The tolerance is absolute up to a magnitude of 1 and relative above it, since float
      // spacing grows with the value.
      ASSERT_NEAR(got[i], expected[i], 2e-6 * std::max(1.0, std::fabs(static_cast<double>(expected[i])))) << i;
    }
  }
}

TEST(AudioProcessor, DecayingStateNeverTurnsSubnormal) {
  AudioProcessingParams p;
  // The very low threshold and the long release keep the gate from cutting the tail quickly, so
  // the ringing filters remain audible in the output while they decay.
  p.gate = {true, -90, 2, 0, 3000};
  p.eq = {true, 12, 6, 12};
  p.compressor = {true, -20, 4, 10, 5000, 0};
  AudioProcessor processor;
  processor.set(p);
  run(processor, programme(48000));
  // 30 s of silence: the filters ring down and the envelopes decay.
  const Frames out = run(processor, constant(kRate * 30, 0, 0), kRate, 4096);
  for (float v : out) {
    // min() is the smallest normal float, so any nonzero value below it in magnitude is subnormal.
    // Arithmetic on such values is much slower on many processors.
    ASSERT_TRUE(v == 0.0f || std::fabs(v) >= std::numeric_limits<float>::min()) << v;
  }
  EXPECT_EQ(out.back(), 0.0f);
}

TEST(AudioProcessor, RecoversFromANonFiniteSample) {
  AudioProcessingParams p;
  p.gate.enabled = true;
  p.eq = {true, 3, 3, 3};
  p.compressor.enabled = true;
  p.autoLevel.enabled = true;
  struct Case {
    float bad;
    double backWithinSeconds;  // an infinite peak first drives the compressor down
  };
  for (const Case c : {Case{std::numeric_limits<float>::quiet_NaN(), 0.05},
                       Case{std::numeric_limits<float>::infinity(), 3},
                       Case{-std::numeric_limits<float>::infinity(), 3}}) {
    SCOPED_TRACE(c.bad);
    AudioProcessor processor;
    processor.set(p);
    Frames in = sine(960, 300, 0.5);
    // Index 100 is the left sample of frame 50, within the first block. A non-finite value here
    // could enter filter history and envelopes, which feed their own results back and would
    // otherwise never lose it.
    in[100] = c.bad;
    run(processor, in);
    const std::size_t back = static_cast<std::size_t>(c.backWithinSeconds * kRate);
    // Output is judged from the next run on: it must be finite from its first frame, but gets the
    // allowed time before it has to be audible again. That is 2400 frames after NaN and 144000
    // after an infinity.
    const Frames out = run(processor, sine(back + 4800, 300, 0.5));
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    // Finite output alone would also be met by permanent silence, so both channels must carry
    // signal again.
    EXPECT_GT(peakOf(out, back, back + 4800, 0), 0.01);
    EXPECT_GT(peakOf(out, back, back + 4800, 1), 0.01);
    EXPECT_TRUE(std::isfinite(*processor.autoGainDb()));
  }
}

TEST(AudioProcessor, NewParametersApplyFromTheNextBlock) {
  AudioProcessor processor;
  AudioProcessingParams swap;
  swap.channelMix = "swap";
  // This one buffer is processed in place throughout, so each call works on the previous result:
  // 0.1 and 0.2 pass unchanged, then become 0.2 and 0.1.
  Frames block = constant(480, 0.1, 0.2);
  processor.process(block.data(), 480, kRate);
  EXPECT_EQ(block[0], 0.1f);
  processor.set(swap);
  EXPECT_TRUE(processor.active());  // at once, for the probe
  processor.process(block.data(), 480, kRate);
  EXPECT_EQ(block[0], 0.2f);
  EXPECT_EQ(block[1], 0.1f);
  // A rate below 1 leaves the block as it is.
  processor.process(block.data(), 480, 0);
  // A second swap would have brought 0.1 back to the left, so 0.2 shows that the block was
  // skipped.
  EXPECT_EQ(block[0], 0.2f);
}

}  // namespace
}  // namespace tolvan
