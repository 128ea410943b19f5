// The sound of the toned counted clips: a 600 Hz tone at a third of full
// scale, 48 kHz, that rises to 1200 Hz in the middle of every thirtieth
// picture (0, 30, 60, ...: its samples 400 to 1199). Every picture of the
// clip's 30 a second is 1600 samples, and each part of either pitch is a
// whole number of its periods that starts at phase 0: the sound has no jump
// anywhere, and a stretch between two pictures' starts loops without one,
// even when a container's millisecond times place its ends a few samples
// off. A seam that drops, repeats or fades sound shows as a jump or a
// silence; the high pitch marks where each pass of a stretch begins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvan::test {

inline constexpr int kToneRate = 48000;
inline constexpr int kToneSamplesPerPicture = kToneRate / 30;
inline constexpr double kToneAmplitude = 0.3;

// The tone's sample `index` (from the clip's start), -1 to 1.
double countedToneSample(int64_t index);

// A raw file of `samples` of the tone from its sample `from` on, as
// interleaved stereo 32-bit float, made once per build folder.
std::string countedToneRaw(int64_t samples, int64_t from = 0);

// Where the high pitch begins in `samples` (mono, any scale): the sample
// index of each stretch of it at least half a picture long.
std::vector<int64_t> highPitchStarts(const std::vector<int16_t>& samples);
// The same to the sample: where its first period begins (a high part
// begins at phase 0), as far as a codec keeps the wave's shape.
std::vector<int64_t> highPitchEdges(const std::vector<int16_t>& samples);

}  // namespace tolvan::test
