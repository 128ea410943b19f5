// What a file's join does with the events its decoder sends down
// (PassJoin.h): a segment begins a stream's part of a pass, or is taken in
// within one; a gap is placed in the pass; an end marks the stream's part
// played; the caps tell a stream's rate. Streaming threads.
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>

#include "input/PassJoin.h"

GST_DEBUG_CATEGORY_EXTERN(tolvan_pass_join_debug);
#define GST_CAT_DEFAULT tolvan_pass_join_debug

namespace tolvan {

bool PassJoin::sinkEvent(Stream stream, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
    case GST_EVENT_FLUSH_STOP:
      return onFlush(stream, event);
    case GST_EVENT_SEGMENT:
      return onSegment(stream, event);
    case GST_EVENT_GAP:
      return onGap(stream, event);
    case GST_EVENT_EOS:
      return onEos(stream, event);
    case GST_EVENT_SEGMENT_DONE:
      gst_event_unref(event);
      return true;
    case GST_EVENT_CAPS:
      onCaps(stream, event);
      break;
    default:
      break;
  }
  Slot& slot = slots_[stream];
  if (!GST_EVENT_IS_SERIALIZED(event)) return gst_pad_push_event(slot.src, event);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Only a stream its decoder plays sends its events on: a replaying
    // stream's task sends its own, one thread pushing at a time, and past
    // its end nothing more goes (a decoder's late tags, refused there,
    // failed its stream).
    const Phase phase = slot.phase;
    if (phase != Phase::kWaiting && phase != Phase::kPlaying && phase != Phase::kPlayed) {
      gst_event_unref(event);
      return phase != Phase::kInactive && phase != Phase::kFlushing;
    }
    pushing(stream, true);
  }
  const bool result = gst_pad_push_event(slot.src, event);
  Actions actions(true);
  pushed(stream, true, actions);
  run(actions);
  return result;
}

void PassJoin::onCaps(Stream stream, GstEvent* event) {
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  std::lock_guard<std::mutex> lock(lock_);
  Slot& slot = slots_[stream];
  if (stream == kAudio) {
    GstAudioInfo info;
    const bool known = caps && gst_audio_info_from_caps(&info, caps) &&
                       GST_AUDIO_INFO_LAYOUT(&info) == GST_AUDIO_LAYOUT_INTERLEAVED;
    slot.rate = known ? GST_AUDIO_INFO_RATE(&info) : 0;
    slot.bpf = known ? GST_AUDIO_INFO_BPF(&info) : 0;
    return;
  }
  GstVideoInfo info;
  if (caps && gst_video_info_from_caps(&info, caps) && info.fps_n > 0 && info.fps_d > 0) {
    slot.frameNs =
        static_cast<int64_t>(gst_util_uint64_scale_int(GST_SECOND, info.fps_d, info.fps_n));
  }
}

bool PassJoin::onSegment(Stream stream, GstEvent* event) {
  const GstSegment* in = nullptr;
  gst_event_parse_segment(event, &in);
  Slot& slot = slots_[stream];
  Actions actions(true);
  GstEvent* out = nullptr;
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (slot.phase == Phase::kInactive || slot.phase == Phase::kFlushing) {
      gst_event_unref(event);
      return false;
    }
    if (in->format != GST_FORMAT_TIME) {
      // Nothing of it can be cut: it goes on as it is, from the decoder.
      const Phase phase = slot.phase;
      if (phase != Phase::kWaiting && phase != Phase::kPlaying && phase != Phase::kPlayed) {
        gst_event_unref(event);
        return true;
      }
      out = event;
      event = nullptr;
    } else {
      const bool begins = slot.pass != pass_.id &&
                          (slot.phase == Phase::kWaiting || slot.phase == Phase::kPlayed);
      slot.in = *in;
      slot.hasIn = true;
      if (!begins) {
        // Replayed, standing, ended, or within the pass: what goes on is
        // stamped in stream time already.
        gst_event_unref(event);
        return true;
      }
      slot.pass = pass_.id;
      beginSlotPass(slot);
      if (pass_.startNs < 0) {
        // The file's first pass begins where its first segment does.
        Pass first = pass_;
        first.startNs = static_cast<int64_t>(in->time);
        first.settled = first.startNs <= plan_.fileStartNs + kAtStartNs;
        beginPass(first);
      }
      // A loop's next pass waits for what is queued after the join to play
      // out; a flush or the pad's stop meanwhile calls it off.
      if (pass_.follows && !paceLoop(stream, lock, kLeadNs)) {
        gst_event_unref(event);
        return true;
      }
      if (pass_.follows && pass_.baseNs > endBaseNs_) {
        // Its loop was turned off before it was sent: the stream ends.
        end(stream, actions);
      } else {
        slot.sendingBaseNs = pass_.baseNs;
        slot.out = passSegment(slot);
        beginKeeping(stream);
        if (stream == kVideo) {
          kept_.notePictureSegment(slot.out);
        } else {
          kept_.noteSoundSegment(slot.out);
        }
        setPhase(stream, Phase::kPlaying);
        out = gst_event_new_segment(&slot.out);
        gst_event_set_seqnum(out, gst_event_get_seqnum(event));
      }
    }
    if (out) pushing(stream, true);
  }
  if (event) gst_event_unref(event);
  bool result = true;
  if (out) {
    result = gst_pad_push_event(slot.src, out);
    pushed(stream, true, actions);
  }
  run(actions);
  return result;
}

bool PassJoin::onGap(Stream stream, GstEvent* event) {
  GstClockTime timestamp = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  gst_event_parse_gap(event, &timestamp, &duration);
  Slot& slot = slots_[stream];
  GstEvent* out = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // In the pass's stream time, inside its stretch, as the buffers are.
    if (slot.phase == Phase::kPlaying && slot.out.format == GST_FORMAT_TIME &&
        GST_CLOCK_TIME_IS_VALID(timestamp)) {
      const int64_t start = streamTimeIn(slot.in, timestamp);
      int64_t end = GST_CLOCK_TIME_IS_VALID(duration) ? streamTimeIn(slot.in, timestamp + duration)
                                                      : start;
      const int64_t from = std::max(start, static_cast<int64_t>(slot.out.time));
      if (pass_.stopNs >= 0) end = std::min(end, pass_.stopNs);
      if (start >= 0 && end >= from) {
        out = gst_event_new_gap(static_cast<GstClockTime>(from),
                                static_cast<GstClockTime>(end - from));
        pushing(stream, true);
      }
    }
  }
  gst_event_unref(event);
  if (!out) return true;
  const bool result = gst_pad_push_event(slot.src, out);
  Actions actions(true);
  pushed(stream, true, actions);
  run(actions);
  return result;
}

bool PassJoin::onEos(Stream stream, GstEvent* event) {
  gst_event_unref(event);
  Actions actions(true);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Its decoder played its part of the pass; past it, a replay's or the
    // join's own end goes on instead.
    markPlayed(stream, actions);
  }
  run(actions);
  return true;
}

}  // namespace tolvan
