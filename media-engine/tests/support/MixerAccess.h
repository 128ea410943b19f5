// Reaches into the audio mixer for tests: makes inert source records, adds
// test tones, runs the tick and the health check by hand and reads the
// program pipeline's graph and the retiring records.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioMixer.h"

namespace tolvan::test {

struct MixerAccess {
  using Source = AudioMixer::Source;

  // A source record with a bridge of its own and nothing capturing into it:
  // the mixer never opens a capture for it, and the test attaches its branch
  // and sets its state. Like an added source: the program mix is built for it
  // when missing.
  static Source& addRecord(AudioMixer& mixer, const std::string& id,
                           AudioSourceControls controls = {});
  // A test tone added as by request: it starts with the program mix.
  static Source& addTestTone(AudioMixer& mixer, const std::string& id, double frequency = 1000.0,
                             AudioSourceControls controls = {});
  static std::vector<std::unique_ptr<Source>>& sources(AudioMixer& mixer) {
    return mixer.sources_;
  }
  static void setState(AudioMixer& mixer, Source& source, const std::string& state,
                       const std::string& error = "",
                       std::optional<int> retryInMs = std::nullopt) {
    mixer.setSourceState(source, state, error, retryInMs);
  }

  static ManagedPipeline* program(AudioMixer& mixer) { return mixer.program_.get(); }
  static bool running(const AudioMixer& mixer) { return mixer.programRunning_; }
  static bool rebuildPending(const AudioMixer& mixer) { return mixer.rebuildPending_; }
  static guint retryTimer(const AudioMixer& mixer) { return mixer.programRetryTimer_; }
  static guint tickTimer(const AudioMixer& mixer) { return mixer.tickTimer_; }
  static std::vector<std::unique_ptr<AudioMixer::RetiringProgram>>& retiring(AudioMixer& mixer) {
    return mixer.retiringPrograms_;
  }
  static GstElement* masterVolume(AudioMixer& mixer) { return mixer.masterVolume_; }
  static void retire(AudioMixer& mixer, const std::string& reason) { mixer.retireProgram(reason); }
  static bool attach(AudioMixer& mixer, Source& source, bool startNow, PipelineError& error) {
    return mixer.attachBranch(source, startNow, error);
  }
  static void detach(AudioMixer& mixer, Source& source) { mixer.detachBranch(source); }

  static void tick(AudioMixer& mixer) { mixer.tick(); }
  static void checkHealth(AudioMixer& mixer, int64_t nowNs) { mixer.checkSourceHealth(nowNs); }
  static bool watchForCrackle(AudioMixer& mixer, Source& source, int64_t nowNs) {
    return mixer.watchForCrackle(source, nowNs);
  }
  static void fail(AudioMixer& mixer, Source& source, const std::string& message) {
    mixer.failSource(source, message);
  }
  static std::vector<std::unique_ptr<AudioMixer::RetiringSource>>& retiringSources(
      AudioMixer& mixer) {
    return mixer.retiringSources_;
  }
  static int tickCount(const AudioMixer& mixer) { return mixer.tickCount_; }
  static double target(const AudioMixer& mixer, const Source& source, AudioMixer::Bus bus) {
    return mixer.target(source, bus);
  }
  static double auxTarget(const AudioMixer& mixer, const Source& source, const std::string& bus) {
    return mixer.auxTarget(source, bus);
  }
};

}  // namespace tolvan::test
