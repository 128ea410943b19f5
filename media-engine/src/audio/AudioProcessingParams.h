// The processing settings of one audio source or of the master: channel
// matrix and balance, gate, three-band equaliser, compressor and auto level.
// The request readers check the ranges noted here; the processor itself
// copes with any value.
#pragma once

#include <array>
#include <string>

namespace tolvan {

struct AudioProcessingParams {
  // Gains of the three bands, -24 .. 24 dB.
  struct Eq {
    bool enabled = false;
    double lowDb = 0.0;
    double midDb = 0.0;
    double highDb = 0.0;
  };

  struct Compressor {
    bool enabled = false;
    double thresholdDb = -24.0;  // -100 .. 0
    double ratio = 4.0;          // 1 .. 100
    double attackMs = 10.0;      // 0 .. 1000
    double releaseMs = 250.0;    // 1 .. 5000
    double makeupDb = 0.0;       // -24 .. 48
  };

  struct Gate {
    bool enabled = false;
    double thresholdDb = -50.0;  // -100 .. 0
    double attackMs = 2.0;       // 0.1 .. 1000
    double holdMs = 100.0;       // 0 .. 5000
    double releaseMs = 150.0;    // 1 .. 5000
  };

  struct AutoLevel {
    bool enabled = false;
    double targetDb = -18.0;   // -40 .. 0
    double maxBoostDb = 12.0;  // 0 .. 36
  };

  // "stereo", or "mono" for the average of both matrix rows on both channels.
  std::string format = "stereo";
  // "normal", "swap", "left" or "right"; any other text acts as "normal".
  std::string channelMix = "normal";
  // -1 (left only) .. +1 (right only).
  double balance = 0.0;
  Eq eq;
  Compressor compressor;
  Gate gate;
  AutoLevel autoLevel;

  // {m0, m1, m2, m3}: out left = m0 * in left + m1 * in right, out right =
  // m2 * in left + m3 * in right.
  std::array<double, 4> channelMatrix() const;

  // True when the matrix is not the identity or any stage is enabled.
  bool active() const;
};

}  // namespace tolvan
