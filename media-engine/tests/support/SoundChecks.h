// What a recorded stretch of sound shows of the seams in it: silences, and
// jumps between neighbouring samples that no tone of the clip makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvan::test {

struct SoundFault {
  int64_t at = 0;        // sample index
  int64_t length = 0;    // samples (a silence)
  double size = 0.0;     // a jump: the step between the samples, as a fraction of full scale
};

// The 16-bit samples an audio feed's connection carried after its token
// line.
std::vector<int16_t> samplesOf(const std::string& received);
// Runs of at least `shortest` samples of `samples[from, to)` whose every
// value lies within `quiet` of zero (fractions of full scale).
std::vector<SoundFault> silences(const std::vector<int16_t>& samples, size_t from, size_t to,
                                 int64_t shortest, double quiet = 0.005);
// Steps between neighbouring samples of `samples[from, to)` larger than
// `largest` (a fraction of full scale).
std::vector<SoundFault> jumps(const std::vector<int16_t>& samples, size_t from, size_t to,
                              double largest);
// The sound of `path` decoded straight through by GStreamer's own
// gst-launch-1.0, as 48 kHz mono float; made once per build folder.
std::vector<float> decodedSound(const std::string& path);
// The largest step between neighbouring samples (fraction of full scale).
double largestStep(const std::vector<float>& samples);
// The longest run of samples within `quiet` of zero (fractions of full
// scale), in samples.
int64_t longestQuiet(const std::vector<float>& samples, double quiet = 0.005);
// A few of them, readably, for a failure message.
std::string describe(const std::vector<SoundFault>& faults, const std::string& kind);

}  // namespace tolvan::test
