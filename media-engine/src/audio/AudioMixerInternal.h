// Helpers shared by the audio mixer's source files; not for use outside
// audio/.
#pragma once

#include <gst/gst.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/AudioMixer.h"

namespace tolvan::mixer_detail {

// Every stream inside the program pipeline.
constexpr const char* kMixCaps =
    "audio/x-raw, format=F32LE, rate=48000, channels=2, layout=interleaved";

int64_t steadyNowNs();
// Rounded to 0.1, halves away from zero.
inline double tenths(double value) { return std::round(value * 10.0) / 10.0; }

// Leaky downstream, at most 200 ms, no buffer or byte limit: a stalled
// consumer costs old sound, never the mix's pace.
void configureQueue(GstElement* queue);
// A capsfilter of that name carrying the mix caps; null with `error` filled.
GstElement* formatCaps(ManagedPipeline& pipeline, const char* name, PipelineError& error);
// The element-name prefix of a source's branch. The record never moves, so
// its address tells the branches of the sources alive at one time apart.
std::string branchPrefix(const AudioMixer::Source& source);
// Releases a held request pad from its element (when both are set), drops
// the reference and clears it. For tees, whose pads may go while they push;
// a mixer's pads go through releaseBetweenMixes.
void releasePad(GstElement* element, GstPad*& pad);
// Drops a held reference without releasing the pad, and clears it.
void dropPad(GstPad*& pad);

// What a timer or a posted job holds of the mixer: it does nothing once the
// mixer is gone.
struct MixerRef {
  AudioMixer* mixer;
  std::weak_ptr<bool> alive;

  bool live() const {
    auto flag = alive.lock();
    return flag && *flag;
  }
};

void deleteMixerRef(gpointer data);

// What a source's timer, job or capture event holds: it finds the source
// again by id, and nothing once the mixer or the source is gone.
struct SourceRef {
  MixerRef mixer;
  std::string id;

  AudioMixer::Source* source() const { return mixer.live() ? mixer.mixer->find(id) : nullptr; }
};

void deleteSourceRef(gpointer data);

}  // namespace tolvan::mixer_detail
