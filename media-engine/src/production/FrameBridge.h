// Carries one input's frames from its own pipeline into the production
// pipeline. The input pipeline's streaming thread pushes every finished
// frame; the bridge counts and measures it, feeds the input's tap while
// someone watches it, keeps it when asked, and pushes a copy re-stamped on the
// production pipeline's clock into the input's appsrc there. All pipelines
// run on the system clock, so the re-stamp makes the frame current in
// production whatever times it carried before.
//
// The bridge outlives any single input pipeline and production pipeline: it
// is attached while the input's branch exists in production and detached
// when that goes. While detached it still counts, taps and keeps frames.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "gst/MediaTap.h"

namespace tolvan {

class FrameBridge {
 public:
  // `steadyNs` stamps each frame's arrival; empty: the steady clock. The
  // production engine hands in its own clock, so its watchdog compares
  // times of one base.
  explicit FrameBridge(std::function<int64_t()> steadyNs = {});
  ~FrameBridge();
  FrameBridge(const FrameBridge&) = delete;
  FrameBridge& operator=(const FrameBridge&) = delete;

  // Main loop. The first frame forwarded after an attach sets its caps on
  // the new appsrc.
  void attach(GstElement* appsrc, GstElement* pipeline);
  void detach();
  // Streaming thread of the input; the caller keeps its reference.
  // `standsOn`: the input then stands on this picture (a paused or cued
  // file's preroll), nothing follows it until it moves again. The
  // compositor takes, for each of its frames, the first picture that
  // overlaps it, and drops one that starts before the one it took ends: a
  // picture a few milliseconds after the one before would be dropped, and
  // that one would stay on for as long as the input stands. Such a picture
  // is stamped at least kStandingGapNs (or a frame, if longer) after the
  // one before.
  void push(GstSample* sample, bool standsOn = false);
  // Longer than a frame of any compositor (20 fps and up), short enough to
  // go unseen.
  static constexpr GstClockTime kStandingGapNs = 50'000'000;
  // Main loop: forwards the kept frame again, stamped now. False when no
  // frame is kept or the bridge is detached.
  bool repeatLast();
  // Main loop: the kept frame no longer shows the input as it is (its look
  // changed): it is not repeated; the next frame is kept in its place.
  void forgetLast();

  bool attached() const;
  // GST_CLOCK_TIME_NONE until caps with a usable frame rate arrive.
  uint64_t frameDurationNs() const;

  // The input's frames as its pipeline delivers them, and as they came from
  // the source, before processing.
  const std::shared_ptr<MediaTap> tap;
  const std::shared_ptr<MediaTap> sourceTap;

  std::atomic<bool> keepLastFrame{false};

  // Written by the streaming thread, read on the main loop.
  std::atomic<int64_t> lastArrivalNs{0};  // steady clock; 0: none yet
  std::atomic<uint64_t> frames{0};
  std::atomic<double> fps{0.0};
  std::atomic<int64_t> longestIntervalNs{0};  // taken by exchanging 0
  std::atomic<int32_t> width{0};
  std::atomic<int32_t> height{0};

 private:
  void forwardLocked(GstBuffer* buffer, GstCaps* caps, bool standsOn);
  void dropAttachmentLocked();

  const std::function<int64_t()> steadyNs_;
  mutable std::mutex mutex_;
  GstElement* appsrc_ = nullptr;    // held
  GstElement* pipeline_ = nullptr;  // held
  GstCaps* appsrcCaps_ = nullptr;   // held
  GstClockTime lastPts_ = GST_CLOCK_TIME_NONE;  // the last one forwarded to this appsrc
  GstCaps* lastCaps_ = nullptr;     // held
  uint64_t frameDurationNs_ = GST_CLOCK_TIME_NONE;
  GstBuffer* lastFrame_ = nullptr;  // held
};

}  // namespace tolvan
