// Carries sound from a capture pipeline into the mixer's program pipeline.
// The capture side calls push() on its streaming thread; each buffer is
// re-stamped from the capture pipeline's running time to the mixer's, may be
// stretched by a frame to follow the mixer's clock, gets the gain ramp, and
// goes into the mixer's appsrc. All pipelines share the system clock, so the
// two base times compare.
//
// Held by shared pointer: the mixer attaches it and reads its counters, the
// capture pipeline pushes into it, and for a video input with sound the
// production engine sets its gain.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tolvan {

class AudioBridge {
 public:
  AudioBridge() = default;
  ~AudioBridge();
  AudioBridge(const AudioBridge&) = delete;
  AudioBridge& operator=(const AudioBridge&) = delete;

  // Main loop. Takes references on both; forgets the caps last set.
  void attach(GstElement* appsrc, GstElement* mixerPipeline);
  // Main loop. Drops the mixer references and starts a fresh followed
  // timeline at the next attach; counters, gain and test skew stay.
  void detach();
  // Main loop. TOLVAN_ENGINE_TEST_AUDIO_FOLLOW="0" keeps following off.
  void setFollowClock(bool on);
  // Resets the follow state without locking; for callers that hold the lock.
  void resetFollow();
  // Main loop. Gain clamped to 0..1, reached after rampMs × 48 frames.
  void setGain(double gain, int rampMs);

  // Capture streaming thread. `element` is the capture pipeline or an
  // element of it (its state and base time are read).
  void push(GstSample* sample, GstElement* element);

  // F32LE, 2 channels, 48000 Hz, interleaved.
  static bool isMixFormat(const GstCaps* caps);
  // Linear resampling of stereo 32-bit float frames into a new buffer
  // without timestamps; null when it cannot be made or mapped.
  static GstBuffer* stretch(GstBuffer* buffer, uint64_t inFrames, uint64_t outFrames);

  // Health counters, read by the main loop without the mutex.
  std::atomic<uint64_t> received{0};        // samples with a timestamp
  std::atomic<int64_t> lastPush{0};         // steady-clock ns of the last one
  std::atomic<uint64_t> discontinuities{0};  // timestamp jumps and re-anchors
  std::atomic<uint64_t> lateBuffers{0};     // later than lateThreshold
  std::atomic<int64_t> maxLateness{0};      // ns; readers exchange it with 0
  std::atomic<uint64_t> lateThreshold{UINT64_MAX};  // ns; the mixer sets 60 ms
  std::atomic<double> driftMs{0.0};
  std::atomic<double> correctionPpm{0.0};

 private:
  // Both return a buffer the caller owns; the lock is held.
  GstBuffer* applyGain(GstBuffer* buffer, const GstCaps* caps);
  GstBuffer* follow(GstBuffer* buffer, uint64_t frames, uint64_t pts, int64_t jump,
                    uint64_t runningNow, uint64_t& outPts);
  // Simulated source clock skew for tests; may return a stretched buffer
  // (owned by the caller, else null) and moves `t` onto the sample count.
  GstBuffer* simulateSkew(GstBuffer* buffer, double ppm, uint64_t& t);

  std::mutex mutex_;  // guards everything below
  GstElement* appsrc_ = nullptr;
  GstElement* mixerPipeline_ = nullptr;
  GstCaps* caps_ = nullptr;
  bool mixFormat_ = false;  // caps_ are the mix format

  uint64_t expectedPts_ = GST_CLOCK_TIME_NONE;
  uint64_t skipCount_ = 0;
  uint64_t testFirstPts_ = GST_CLOCK_TIME_NONE;
  uint64_t testFrames_ = 0;
  double testRemainder_ = 0.0;

  bool followClock_ = false;
  uint64_t anchor_ = GST_CLOCK_TIME_NONE;
  uint64_t framesSinceAnchor_ = 0;
  uint64_t windowStart_ = GST_CLOCK_TIME_NONE;
  int64_t windowLead_ = 0;
  bool windowFresh_ = true;
  int64_t referenceLead_ = 0;
  bool haveReference_ = false;
  double correction_ = 0.0;
  double frameRemainder_ = 0.0;

  double gain_ = 1.0;
  double targetGain_ = 1.0;
  double gainStep_ = 0.0;
};

}  // namespace tolvan
