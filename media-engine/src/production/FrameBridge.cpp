/*
 * Forwards frames from an input to a production appsrc with new timestamps, and records what
 * passes. push() updates the arrival figures and feeds the tap without the lock, then takes mutex_
 * to read changed caps, keep the frame if asked and forward it. repeatLast() sends the kept frame
 * down the same forwarding path. mutex_ guards the attachment, the kept frame and its caps; the
 * public counters are atomics and can be read without it.
 */
#include "production/FrameBridge.h"

#include <algorithm>
#include <chrono>

namespace tolvan {
namespace {

// The caps that mark a frame's due time on the system clock, made once.
GstCaps* dueTimeCaps() {
  static GstCaps* const caps = gst_caps_new_empty_simple("timestamp/x-tolvan-due");
  return caps;
}

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t systemClockNow() {
  GstClock* clock = gst_system_clock_obtain();
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return now;
}

}  // namespace

FrameBridge::FrameBridge(std::function<int64_t()> steadyNs)
    : tap(std::make_shared<MediaTap>()),
      sourceTap(std::make_shared<MediaTap>()),
      steadyNs_(steadyNs ? std::move(steadyNs) : std::function<int64_t()>(steadyNowNs)) {}

FrameBridge::~FrameBridge() {
  detach();
  if (lastCaps_) gst_caps_unref(lastCaps_);
  if (lastFrame_) gst_buffer_unref(lastFrame_);
}

// The caller holds mutex_, except that nothing else may be using the bridge during destruction.
// Clearing appsrcCaps_ makes the next frame set its caps again, and clearing lastPts_ keeps a
// stamp from the old pipeline's timeline from pushing new ones ahead.
void FrameBridge::dropAttachmentLocked() {
  if (appsrc_) gst_object_unref(appsrc_);
  if (pipeline_) gst_object_unref(pipeline_);
  if (appsrcCaps_) gst_caps_unref(appsrcCaps_);
  appsrc_ = nullptr;
  pipeline_ = nullptr;
  appsrcCaps_ = nullptr;
  lastPts_ = GST_CLOCK_TIME_NONE;
}

void FrameBridge::attach(GstElement* appsrc, GstElement* pipeline) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The new references are taken before the old ones are dropped, so attaching the same elements
  // again can't free them in between.
  GstElement* newAppsrc = appsrc ? GST_ELEMENT(gst_object_ref(appsrc)) : nullptr;
  GstElement* newPipeline = pipeline ? GST_ELEMENT(gst_object_ref(pipeline)) : nullptr;
  dropAttachmentLocked();
  appsrc_ = newAppsrc;
  pipeline_ = newPipeline;
}

void FrameBridge::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  dropAttachmentLocked();
}

bool FrameBridge::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appsrc_ != nullptr;
}

uint64_t FrameBridge::frameDurationNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameDurationNs_;
}

void FrameBridge::push(GstSample* sample, bool standsOn) {
  if (!sample) return;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!buffer || !caps) return;

  frames.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = steadyNs_();
  const int64_t previous = lastArrivalNs.exchange(now);
  // A previous value of 0 means no frame has arrived yet, so the first one yields no interval.
  if (previous >= 1) {
    // Only this thread raises the value; the measurer resets it to 0.
    const int64_t gap = now - previous;
    if (gap > longestIntervalNs.load(std::memory_order_relaxed)) {
      longestIntervalNs.store(gap, std::memory_order_relaxed);
    }
  }

  // Outside the mutex, so the tap's consumers never run under it.
  if (tap->hasConsumers()) tap->push(buffer, caps, systemClockNow());

  std::lock_guard<std::mutex> lock(mutex_);
  // The caps are parsed only when they differ from the last ones. Width and height keep their old
  // values if the new caps lack them, while a missing rate resets the duration and fps.
  if (!lastCaps_ || !gst_caps_is_equal(lastCaps_, caps)) {
    gst_caps_replace(&lastCaps_, caps);
    if (gst_caps_get_size(caps) > 0) {
      const GstStructure* structure = gst_caps_get_structure(caps, 0);
      gint value = 0;
      if (gst_structure_get_int(structure, "width", &value)) width.store(value);
      if (gst_structure_get_int(structure, "height", &value)) height.store(value);
      gint num = 0, den = 0;
      const bool rate = gst_structure_get_fraction(structure, "framerate", &num, &den);
      // 30000/1001 gives 33366666 ns, rounded down. A numerator of 0, as in variable-rate caps,
      // leaves the duration unknown.
      frameDurationNs_ = (rate && num >= 1)
                             ? gst_util_uint64_scale(GST_SECOND, static_cast<guint64>(den),
                                                     static_cast<guint64>(num))
                             : GST_CLOCK_TIME_NONE;
      fps.store(rate && num >= 1 && den >= 1 ? static_cast<double>(num) / den : 0.0);
    } else {
      frameDurationNs_ = GST_CLOCK_TIME_NONE;
      fps.store(0.0);
    }
  }
  // Takes a reference to the new buffer and drops the one before, so at most one frame is held.
  if (keepLastFrame.load()) gst_buffer_replace(&lastFrame_, buffer);
  forwardLocked(buffer, caps, standsOn);
}

void FrameBridge::forgetLast() {
  std::lock_guard<std::mutex> lock(mutex_);
  gst_buffer_replace(&lastFrame_, nullptr);
}

bool FrameBridge::repeatLast() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!lastFrame_ || !lastCaps_ || !appsrc_) return false;
  forwardLocked(lastFrame_, lastCaps_, false);
  // True means there was a frame to forward; forwardLocked() may still drop it, for example while
  // production has no clock.
  return true;
}

void FrameBridge::forwardLocked(GstBuffer* buffer, GstCaps* caps, bool standsOn) {
  if (!appsrc_) return;
  GstClock* clock = gst_element_get_clock(pipeline_);
  if (!clock) return;  // production has not started
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(pipeline_);
  // The times are unsigned, so a clock reading before the base time would wrap to a huge timestamp
  // in the subtraction below.
  if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) return;

  if (!appsrcCaps_ || !gst_caps_is_equal(appsrcCaps_, caps)) {
    // The caps are set ahead of the push, so the appsrc knows the format before the first frame
    // that uses it.
    g_object_set(appsrc_, "caps", caps, nullptr);
    gst_caps_replace(&appsrcCaps_, caps);
  }

  // Metadata is copied; the pixels are shared.
  GstBuffer* copy = gst_buffer_copy(buffer);
  // The running time in production: a clock at 90 s with a base time of 80 s gives 10 s.
  GstClockTime pts = now - base;
  if (GstReferenceTimestampMeta* due =
          gst_buffer_get_reference_timestamp_meta(buffer, dueTimeCaps())) {
    // A due time already passed is ignored.
    if (due->timestamp > now) pts = due->timestamp - base;
  }
  // After the one before, not after now: in a burst of redraws the one
  // before is already stamped ahead, and a picture stamped inside it was
  // dropped as from the past.
  if (standsOn && GST_CLOCK_TIME_IS_VALID(lastPts_)) {
    // At 30 fps the 50 ms minimum applies; at 10 fps the gap is a frame of 100 ms. With the last
    // stamp at 2.000 s and now at 2.005 s, the 30 fps picture gets 2.050 s.
    const GstClockTime gap = GST_CLOCK_TIME_IS_VALID(frameDurationNs_)
                                 ? std::max<GstClockTime>(kStandingGapNs, frameDurationNs_)
                                 : kStandingGapNs;
    pts = std::max(pts, lastPts_ + gap);
  }
  lastPts_ = pts;
  GST_BUFFER_PTS(copy) = pts;
  // The copy carried over the input's own decode time, which means nothing on this timeline.
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(copy) = frameDurationNs_;
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(appsrc_, "push-buffer", copy, &flow);
  // The push-buffer signal, unlike gst_app_src_push_buffer(), doesn't take over the caller's
  // reference.
  gst_buffer_unref(copy);
}

}  // namespace tolvan
