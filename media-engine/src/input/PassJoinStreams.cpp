// What a file's join does with each buffer of a pass (PassJoin.h): a
// picture is sent on when it overlaps the stretch, once; sound is placed by
// counting its samples from where the pass's sound began and cut to the
// sample. Upstream streaming threads.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "input/PassJoin.h"

namespace tolvan {
namespace {

// A picture this short was clipped to a sliver of the stretch.
constexpr int64_t kSliverNs = 1'000'000;
// Sound whose own time lies this far from where its samples count it is a
// new start (a gap in the file's sound); less is a container's rounding
// (Matroska stamps in milliseconds).
constexpr int64_t kSoundJitterNs = 10'000'000;

// Sets or clears the buffer's discontinuity mark, copying only its
// metadata when it must change.
GstBuffer* marked(GstBuffer* buffer, bool discont) {
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) == discont) return buffer;
  buffer = gst_buffer_make_writable(buffer);
  if (discont) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  } else {
    GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
  }
  return buffer;
}

}  // namespace

int64_t PassJoin::streamTimeIn(const GstSegment& segment, GstClockTime ts) {
  const guint64 time = gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, ts);
  return time == GST_CLOCK_TIME_NONE ? -1 : static_cast<int64_t>(time);
}

int64_t PassJoin::samplesOf(const Slot& slot, int64_t ns) const {
  if (slot.rate <= 0) return 0;
  const auto samples = static_cast<int64_t>(
      gst_util_uint64_scale_round(static_cast<guint64>(std::llabs(ns)), slot.rate, GST_SECOND));
  return ns < 0 ? -samples : samples;
}

int64_t PassJoin::nsOf(const Slot& slot, int64_t samples) const {
  if (slot.rate <= 0) return 0;
  const auto ns = static_cast<int64_t>(gst_util_uint64_scale_round(
      static_cast<guint64>(std::llabs(samples)), GST_SECOND, slot.rate));
  return samples < 0 ? -ns : ns;
}

GstFlowReturn PassJoin::chain(Stream stream, GstBuffer* buffer) {
  std::unique_lock<std::mutex> lock(lock_);
  Slot& slot = slots_[stream];
  switch (slot.phase) {
    case Phase::kInactive:
    case Phase::kFlushing:
      lock.unlock();
      gst_buffer_unref(buffer);
      return GST_FLOW_FLUSHING;
    case Phase::kPlaying:
      break;
    default:
      // Past its part of the pass, or between passes: the next pass is
      // sought or replayed.
      lock.unlock();
      gst_buffer_unref(buffer);
      return GST_FLOW_OK;
  }
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) {
    pushing(stream, true);
    return pushOn(stream, buffer, lock, Actions(true));
  }
  return stream == kVideo ? chainVideo(buffer, lock) : chainAudio(buffer, lock);
}

GstFlowReturn PassJoin::pushOn(Stream stream, GstBuffer* buffer, std::unique_lock<std::mutex>& lock,
                               Actions actions) {
  GstPad* src = slots_[stream].src;
  lock.unlock();
  const GstFlowReturn flow = gst_pad_push(src, buffer);
  pushed(stream, true, actions);
  run(actions);
  return flow;
}

GstFlowReturn PassJoin::chainVideo(GstBuffer* buffer, std::unique_lock<std::mutex>& lock) {
  Slot& slot = slots_[kVideo];
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const int64_t start = streamTimeIn(slot.in, pts);
  const bool timed = GST_BUFFER_DURATION_IS_VALID(buffer);
  const int64_t duration = timed ? static_cast<int64_t>(GST_BUFFER_DURATION(buffer)) : slot.frameNs;
  if (timed && duration >= kSliverNs) slot.frameNs = duration;
  Actions actions(true);
  if (pass_.stopNs >= 0 && start >= pass_.stopNs) {
    slot.reachedStop = true;
    markPlayed(kVideo, actions);
    lock.unlock();
    gst_buffer_unref(buffer);
    run(actions);
    return GST_FLOW_OK;
  }
  const auto windowStart = static_cast<int64_t>(slot.out.time);
  // Before the stretch, clipped by the decoder to a sliver of it (the
  // picture before the one at a seek's target, in containers that round
  // times to milliseconds), or a picture handed again: never shown.
  const bool before =
      start < 0 || (duration > 0 ? start + duration <= windowStart : start < windowStart);
  const bool sliver = timed && duration < kSliverNs;
  if (before || sliver || (slot.lastNs >= 0 && start <= slot.lastNs)) {
    lock.unlock();
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  slot.lastNs = start;
  slot.sentAny = true;
  slot.endNs = std::max(slot.endNs, start + duration);
  // Stamped with its stream time, from the pass's start at the earliest: a
  // container's rounding may place the picture at the in point a few
  // microseconds before it.
  const int64_t stamp = std::max(start, windowStart);
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(stamp);
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  if (timed) GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration - (stamp - start));
  buffer = marked(buffer, slot.discont);
  slot.discont = false;
  kept_.notePicture(buffer);
  // Counted before the pass may end on it: an end of this stream decided
  // meanwhile goes after this picture.
  pushing(kVideo, true);
  // The picture that reaches the out point is the pass's last.
  if (pass_.stopNs >= 0 && duration > 0 && start + duration >= pass_.stopNs) {
    slot.reachedStop = true;
    markPlayed(kVideo, actions);
  }
  return pushOn(kVideo, buffer, lock, std::move(actions));
}

GstFlowReturn PassJoin::chainAudio(GstBuffer* buffer, std::unique_lock<std::mutex>& lock) {
  Slot& slot = slots_[kAudio];
  if (slot.rate <= 0 || slot.bpf <= 0) {
    pushing(kAudio, true);
    return pushOn(kAudio, buffer, lock, Actions(true));
  }
  const auto samples = static_cast<int64_t>(gst_buffer_get_size(buffer)) / slot.bpf;
  // Where its samples lie. A decoder that cut a frame at a seek's target
  // kept its samples and stamped the part left: they end where the frame
  // does.
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const int64_t end = GST_BUFFER_DURATION_IS_VALID(buffer)
                          ? streamTimeIn(slot.in, pts + GST_BUFFER_DURATION(buffer))
                          : streamTimeIn(slot.in, pts) + nsOf(slot, samples);
  const int64_t own = end - nsOf(slot, samples);
  if (slot.anchorNs < 0 || std::llabs(own - (slot.anchorNs + nsOf(slot, slot.counted))) > kSoundJitterNs) {
    slot.anchorNs = own;
    slot.counted = 0;
  }
  const auto windowStart = static_cast<int64_t>(slot.out.time);
  // Sample indexes within the stretch, 0 at its start.
  const int64_t first = samplesOf(slot, slot.anchorNs - windowStart) + slot.counted;
  slot.counted += samples;
  const int64_t total = pass_.stopNs >= 0 ? samplesOf(slot, pass_.stopNs - windowStart) : INT64_MAX;
  Actions actions(true);
  const int64_t from = std::clamp<int64_t>(-first, 0, samples);
  // Without an out point the pass takes all (total - first would overflow
  // for sound before the stretch).
  const int64_t to = total == INT64_MAX ? samples : std::clamp<int64_t>(total - first, 0, samples);
  // It reaches the stretch's end: the pass's last sound, kept before the
  // pass ends.
  const bool last = first + samples >= total;
  if (to <= from) {
    slot.reachedStop |= last;
    if (last) markPlayed(kAudio, actions);
    lock.unlock();
    gst_buffer_unref(buffer);
    run(actions);
    return GST_FLOW_OK;
  }
  GstBuffer* part = buffer;
  if (from > 0 || to < samples) {
    part = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_ALL, static_cast<gsize>(from * slot.bpf),
                                  static_cast<gsize>((to - from) * slot.bpf));
    gst_buffer_unref(buffer);
  } else {
    part = gst_buffer_make_writable(part);
  }
  // Stamped where its samples count it: the sound of a pass runs on sample
  // after sample from the start of the stretch.
  const int64_t startNs = windowStart + nsOf(slot, first + from);
  const int64_t endNs = windowStart + nsOf(slot, first + to);
  GST_BUFFER_PTS(part) = static_cast<GstClockTime>(startNs);
  GST_BUFFER_DTS(part) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(part) = static_cast<GstClockTime>(endNs - startNs);
  slot.endNs = std::max(slot.endNs, endNs);
  part = marked(part, slot.discont);
  slot.discont = false;
  kept_.noteSound(part);
  slot.sentAny = true;
  pushing(kAudio, true);
  slot.reachedStop |= last;
  if (last) markPlayed(kAudio, actions);
  return pushOn(kAudio, part, lock, std::move(actions));
}

}  // namespace tolvan
