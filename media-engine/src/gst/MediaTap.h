// The fan-out point for pictures and sound between pipelines. A producer
// pushes buffers (each with its caps and the clock time at which it is due)
// and every subscribed consumer gets them on the producer's streaming thread,
// in ascending id order, under the tap's mutex. A tap can keep the last
// directly pushed buffer and replay it to a new consumer at once, and it
// knows whether any consumer wants every buffer (full rate) or only some.
//
// Consumers get borrowed pointers, valid only during the call; they must be
// short and must never call back into the same tap (the lock is not
// recursive).
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "gst/PipelineError.h"

namespace tolvan {

class ManagedPipeline;

class MediaTap {
 public:
  // (buffer, caps, clock time: running time + base time on the shared
  // system clock, in nanoseconds)
  using Consumer = std::function<void(GstBuffer* buffer, GstCaps* caps, uint64_t clockTime)>;

  MediaTap() = default;
  ~MediaTap();
  MediaTap(const MediaTap&) = delete;
  MediaTap& operator=(const MediaTap&) = delete;

  // Turning keeping off releases what was kept.
  void keepLast(bool keep);
  // Ids count up from 1 and are never reused. With a kept buffer the new
  // consumer is called with it before this returns.
  int subscribe(Consumer consumer, bool lowRate);
  // Once this returns the consumer is not running and never runs again.
  void unsubscribe(int id);
  bool hasConsumers() const;
  bool hasFullRateConsumers() const;
  bool wantsBuffers() const;
  // Runs (outside the lock, on the subscriber's thread) after each full-rate
  // subscription.
  void setOnFullRateConsumer(std::function<void()> callback);
  uint64_t buffers() const;

  // Direct form: null buffer or caps, or an unknown time, reaches nobody.
  void push(GstBuffer* buffer, GstCaps* caps, uint64_t clockTime);
  // Sample form, timed by the element's base time; never kept for replay.
  void push(GstSample* sample, GstElement* element);

 private:
  mutable std::mutex lock_;
  std::map<int, Consumer> consumers_;
  std::set<int> lowRate_;
  std::function<void()> onFullRateConsumer_;
  bool keepLast_ = false;
  GstBuffer* lastBuffer_ = nullptr;
  GstCaps* lastCaps_ = nullptr;
  uint64_t lastTime_ = GST_CLOCK_TIME_NONE;
  int nextId_ = 1;
  uint64_t pushes_ = 0;
};

// Adds a leaky queue of `queueSize` buffers and an appsink whose samples go
// into `tap`; the caller links its tee to the returned queue. Null with
// `error` filled when an element is missing or the link fails. The queue's
// overruns count under prefix + "tap" in the pipeline's "drops".
GstElement* addTapBranch(ManagedPipeline& pipeline, const std::string& prefix,
                         std::shared_ptr<MediaTap> tap, uint32_t queueSize, PipelineError& error);

// The test delay of new tap branches, from TOLVAN_ENGINE_TEST_TAP_DELAY_MS:
// 0 to 5000 ms; unset or not a number is 0. Only pictures are delayed.
int tapTestDelayMs();

}  // namespace tolvan
