// Processes interleaved stereo 32-bit float sound in place, block by block,
// through a fixed chain: channel matrix (channel mix, mono fold, balance),
// noise gate, three-band equaliser, compressor, and auto level with its peak
// limiter. Parameters are set from the main loop and adopted at the start of
// a block on the streaming thread, so a change never tears a block. The chain
// adds no latency.
#pragma once

#include "audio/AudioProcessingParams.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>

namespace tolvan {

class AudioProcessor {
 public:
  AudioProcessor() = default;
  AudioProcessor(const AudioProcessor&) = delete;
  AudioProcessor& operator=(const AudioProcessor&) = delete;

  // Main loop: the parameters apply from the next processed block.
  void set(const AudioProcessingParams& params);
  // Whether the parameters last given to `set` do anything. Lock-free so
  // that a pad probe may ask for every buffer.
  bool active() const;

  // Streaming thread: processes `frames` interleaved stereo frames in place.
  // A rate below 1 or inactive parameters leave the block untouched.
  void process(float* samples, std::size_t frames, int rate);

  // Largest raw input magnitude since the last call, in dBFS (-120 for
  // silence); resets it.
  double takeInputPeakDb();
  // The auto level's gain at the end of the last block, while it is enabled.
  std::optional<double> autoGainDb() const;

  // The compressor's gain change in dB (0 or negative) for a level, with a
  // soft knee of `kneeDb` around the threshold.
  static double compressorGainDb(double levelDb, double thresholdDb, double ratio, double kneeDb);
  // The gain the auto level wants for a level; none at -50 dB and below.
  static std::optional<double> autoLevelDesiredDb(double levelDb, double targetDb,
                                                  double maxBoostDb);

  // The output ceiling of the limiter: -1 dBFS.
  static constexpr double kLimiterCeiling = 0.8912509381337456;

 private:
  // One direct-form-I biquad for both channels; coefficients are divided by
  // a0. The defaults pass sound through unchanged.
  struct Biquad {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    std::array<double, 2> x1{};
    std::array<double, 2> x2{};
    std::array<double, 2> y1{};
    std::array<double, 2> y2{};
  };

  // Constants of the stages, computed again when the parameters or the rate
  // change.
  struct BlockConstants {
    // Smoothing moves a value towards its target by a step of (1 - coefficient)
    // per frame; the steps and the coefficients (the share kept) are below.
    double m0, m1, m2, m3;

    double gateThreshold;
    double gateEnvelopeStep;
    double gateHoldFrames;
    double gateAttackStep;
    double gateReleaseStep;

    double compressorThresholdDb;
    double compressorSlope;
    double compressorMakeupDb;
    double compressorQuietBelow;
    double compressorAttackStep;
    double compressorReleaseStep;

    double autoLevelTargetDb;
    double autoLevelMaxBoostDb;
    double autoLevelPowerStep;
    double autoLevelUpStep;
    double autoLevelDownStep;
    double limiterRecoveryStep;
  };

  void adoptPending();
  void design(int rate);
  void processChunk(float* samples, std::size_t frames, const BlockConstants& k, float& peak);
  void flushTinyState();
  void resetGate();
  void resetCompressor();
  void resetAutoLevel();
  void resetEq();
  void recoverNonFiniteState();

  mutable std::mutex mutex_;
  AudioProcessingParams pending_;   // guarded by mutex_
  bool pendingChanged_ = true;      // guarded by mutex_
  std::atomic<bool> pendingActive_{false};

  // Streaming thread only.
  AudioProcessingParams params_;
  std::array<double, 4> matrix_{1.0, 0.0, 0.0, 1.0};  // of params_
  bool paramsActive_ = false;                          // params_.active()
  int designedRate_ = 0;
  BlockConstants constants_{};
  int constantsRate_ = 0;  // rate constants_ were computed for; 0 = none
  std::array<Biquad, 3> bands_{};
  bool gateWasOn_ = false;
  bool compressorWasOn_ = false;
  double gateEnvelope_ = 0.0;
  double gateGain_ = 0.0;
  double gateHold_ = 0.0;
  double compressorDb_ = 0.0;
  bool autoLevelWasOn_ = false;
  double autoLevelPower_ = 0.0;
  double autoLevelDb_ = 0.0;
  double limiterGain_ = 1.0;

  // Read by the main loop.
  std::atomic<float> inputPeak_{0.0f};
  std::atomic<bool> autoLevelOn_{false};
  std::atomic<float> autoGain_{0.0f};
};

}  // namespace tolvan
