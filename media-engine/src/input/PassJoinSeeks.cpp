// How a file's join meets seeks (PassJoin.h): the flushes that pass it or
// stop at it, the next pass's seek made from GStreamer's thread pool, and
// the app's seeks, which pass it upstream.
#include <algorithm>
#include <utility>

#include "core/Log.h"
#include "input/PassJoin.h"

GST_DEBUG_CATEGORY_EXTERN(tolvan_pass_join_debug);
#define GST_CAT_DEFAULT tolvan_pass_join_debug

namespace tolvan {

bool PassJoin::onFlush(Stream stream, GstEvent* event) {
  const uint32_t seqnum = gst_event_get_seqnum(event);
  const bool start = GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START;
  Slot& slot = slots_[stream];
  // What goes on: nothing, the event, or a start before this stop.
  bool passes = false;
  bool startFirst = false;
  Actions actions(false);
  // One thread at a time decides what of a flush passes and passes it, so
  // that what passed is what came after the join.
  std::unique_lock<std::mutex> flushing(flushLock_[stream]);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (madeSeqnum_ != 0 && seqnum == madeSeqnum_) {
      // Our own seek's, even if the app sought since, and its stop even
      // when its start never came (a pad upstream, flushing for another
      // seek, refuses a second start): the chain plays on what it holds.
      if (!start) {
        resetSlot(slot);
        if (slot.phase == Phase::kPlaying || slot.phase == Phase::kPlayed) {
          setPhase(stream, Phase::kWaiting);
        }
      }
      gst_event_unref(event);
      return true;
    }
    if (slot.phase == Phase::kInactive) {
      gst_event_unref(event);
      return false;
    }
    // A wait for the queue after the join ends: the thread that waits
    // must leave for the flush to pass upstream.
    if (start) interrupt(slot);
    // Every other seek's flush passes whole, its start and its stop from
    // one thread. Pads upstream drop a start while a flush is under way,
    // so a stop may come without its own: it ends that flush, or brings a
    // start of its own, never alone. A stop alone would find what comes
    // after the join unflushed and wait there for a push that a paused
    // pipeline never ends; a start beside another seek's stop, from
    // another thread, could find the queue after the join restarted as it
    // waits for it to pause.
    passes = !start || slot.phase != Phase::kFlushing;
    startFirst = !start && slot.phase != Phase::kFlushing;
    if (start) {
      setPhase(stream, Phase::kFlushing);
    } else {
      if (flushSeqnum_ != seqnum) {
        // The app's seek: a pass from where it landed, its running time
        // anew. Both streams' flushes come with the same seek.
        flushSeqnum_ = seqnum;
        ownSeqnum_ = 0;
        Pass pass;
        pass.id = pass_.id + 1;
        const bool asked = seqnum == userSeqnum_;
        pass.startNs = asked ? userStartNs_ : -1;
        pass.stopNs = asked ? userStopNs_ : plan_.outNs;
        pass.settled = pass.startNs >= 0 && pass.startNs <= plan_.fileStartNs + kAtStartNs;
        beginPass(pass);
        endBaseNs_ = plan_.loop ? INT64_MAX : 0;
      }
      resetSlot(slot);
      slot.discont = true;
      slot.sendingBaseNs = pass_.baseNs;
      setPhase(stream, Phase::kWaiting);
      // A looping pass from the in point begins with the kept sound.
      if (stream == kAudio && plan_.loop && pass_.fromIn && kept_.soundKept() &&
          expected_[kAudio]) {
        startReplay(kAudio, pass_.baseNs);
      }
      // The stop goes on first: a replay starts once it returned.
      pushing(stream, false);
    }
  }
  bool result = true;
  if (startFirst) {
    GstEvent* flushStart = gst_event_new_flush_start();
    gst_event_set_seqnum(flushStart, seqnum);
    gst_pad_push_event(slot.src, flushStart);
  } else if (start && passes) {
    result = gst_pad_push_event(slot.src, gst_event_ref(event));
  }
  // A replay's push was flushed: its task stops before the new pass comes.
  if (start || startFirst) gst_pad_pause_task(slot.src);
  if (!start) {
    result = gst_pad_push_event(slot.src, event);
    pushed(stream, false, actions);
  } else {
    gst_event_unref(event);
  }
  flushing.unlock();
  run(actions);
  return result;
}

void PassJoin::seekNextPass(uint32_t seqnum, int64_t startNs, int64_t stopNs) {
  // One seek of the file at a time: a demuxer sends a seek's flush start
  // before it takes its stream lock, and a start beside another thread's
  // stop can find the queue after it restarted as it waits for it to
  // pause. Ours never waits for a push (it is made once none is under
  // way), so an app's seek waits for it a moment at most.
  std::lock_guard<std::mutex> seeking(seekLock_);
  GstPad* pad = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // An app's seek or the element's stop came first.
    if (ownSeqnum_ != seqnum) return;
    const Stream first =
        expected_[kVideo] && slots_[kVideo].phase != Phase::kInactive ? kVideo : kAudio;
    if (slots_[first].phase == Phase::kInactive) return;
    pad = slots_[first].sink;
    madeSeqnum_ = seqnum;
  }
  GstEvent* seek = gst_event_new_seek(
      1.0, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      GST_SEEK_TYPE_SET, startNs, stopNs >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
      stopNs >= 0 ? stopNs : static_cast<int64_t>(GST_CLOCK_TIME_NONE));
  gst_event_set_seqnum(seek, seqnum);
  if (gst_pad_push_event(pad, seek)) return;
  Actions actions(false);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (ownSeqnum_ != seqnum) return;
    // The file can't be sought back: it ends here.
    ownSeqnum_ = 0;
    for (const Stream stream : {kVideo, kAudio}) {
      if (decoded(stream) || slots_[stream].phase == Phase::kStanding) end(stream, actions);
    }
  }
  if (!actions.events.empty()) {
    log::warning(Subsystem::INPUT, "A looping file could not be sought back to its in point: it ends");
  }
  run(actions);
}

// ---- from downstream ------------------------------------------------------------------

bool PassJoin::srcEvent(Stream stream, GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) return onUserSeek(stream, event);
  return gst_pad_push_event(slots_[stream].sink, event);
}

bool PassJoin::onUserSeek(Stream stream, GstEvent* event) {
  const uint32_t seqnum = gst_event_get_seqnum(event);
  gdouble rate = 1.0;
  GstFormat format = GST_FORMAT_UNDEFINED;
  GstSeekFlags flags = GST_SEEK_FLAG_NONE;
  GstSeekType startType = GST_SEEK_TYPE_NONE;
  GstSeekType stopType = GST_SEEK_TYPE_NONE;
  gint64 start = -1;
  gint64 stop = -1;
  gst_event_parse_seek(event, &rate, &format, &flags, &startType, &start, &stopType, &stop);
  // Passes join here, never by the demuxer's segments; the pass is sought a
  // little past its stop, which the join cuts to the sample.
  const GstSeekFlags forwardFlags = static_cast<GstSeekFlags>(flags & ~GST_SEEK_FLAG_SEGMENT);
  const bool stopSet = format == GST_FORMAT_TIME && stopType == GST_SEEK_TYPE_SET && stop >= 0;
  GstEvent* forward = gst_event_new_seek(rate, format, forwardFlags, startType, start, stopType,
                                         stopSet ? stop + kTailNs : stop);
  gst_event_set_seqnum(forward, seqnum);
  gst_event_unref(event);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The same seek through the other stream's sink: made already, or
    // made through this one when the other has no stream (a file without
    // picture) or could not make it.
    const bool again = seqnum == userSeqnum_;
    if ((again && userSeekResult_) || !expected_[stream]) {
      gst_event_unref(forward);
      return again && userSeekResult_;
    }
    // Our own next seek is called off; one under way ends first.
    ownSeqnum_ = 0;
    userSeqnum_ = seqnum;
    userSeekResult_ = false;
    const bool time = format == GST_FORMAT_TIME;
    userStartNs_ = time && startType == GST_SEEK_TYPE_SET ? start : -1;
    userStopNs_ = time && stopType == GST_SEEK_TYPE_SET && stop >= 0 ? stop
                  : time && stopType == GST_SEEK_TYPE_NONE ? -1
                                                           : plan_.outNs;
  }
  bool sought = false;
  {
    std::lock_guard<std::mutex> seeking(seekLock_);
    sought = gst_pad_push_event(slots_[stream].sink, forward);
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (userSeqnum_ == seqnum) userSeekResult_ = sought;
  return sought;
}

}  // namespace tolvan
