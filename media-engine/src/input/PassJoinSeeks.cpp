// How a file's joins meet seeks (PassJoin.h): the flushes that pass them or
// stop at them, the next pass's seek made from GStreamer's thread pool, and
// the app's seeks, which pass them upstream.
#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "input/PassJoin.h"

GST_DEBUG_CATEGORY_EXTERN(tolvan_pass_join_debug);
#define GST_CAT_DEFAULT tolvan_pass_join_debug

namespace tolvan {
namespace {

struct SeekJob {
  std::shared_ptr<PassJoin> join;
  uint32_t seqnum;
  int64_t startNs;
  int64_t stopNs;
  // Handed to the pool through GLib's queue, whose lock the thread
  // sanitizer can't see: this flag orders the job's making before its use
  // in a way it can.
  std::atomic<bool> made{false};
};

}  // namespace

bool PassJoin::onFlush(Stream stream, GstEvent* event) {
  const uint32_t seqnum = gst_event_get_seqnum(event);
  const bool start = GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START;
  GstPad* src = nullptr;
  // What goes on: nothing, the event, or a start before this stop.
  bool passes = false;
  bool startFirst = false;
  Actions actions;
  // One thread at a time decides what of a flush passes and passes it, so
  // that what passed is what came after the join.
  std::unique_lock<std::mutex> flushing(flushPush_[stream]);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[stream];
    // A wait for the queue after the join ends: the thread that waits
    // must leave for the flush to pass upstream.
    if (start) interrupt(slot);
    if (madeSeqnum_ != 0 && seqnum == madeSeqnum_) {
      // Our own seek's, even if the app sought since, and its stop even
      // when its start never came (a pad upstream, flushing for another
      // seek, refuses a second start): the chain plays on what it holds.
      if (!start) resetSlot(slot);
      gst_event_unref(event);
      return true;
    }
    // Every other seek's flush passes whole, its start and its stop from
    // one thread. Pads upstream drop a start while a flush is under way,
    // so a stop may come without its own: it ends that flush, or brings a
    // start of its own, never alone. A stop alone would find what comes
    // after the join unflushed and wait there for a push that a paused
    // pipeline never ends; a start beside another seek's stop, from
    // another thread, could find the queue after the join restarted as it
    // waits for it to pause.
    passes = !start || !slot.flushing;
    startFirst = !start && !slot.flushing;
    slot.flushing = start;
    slot.replaying = false;
    slot.standing = false;
    slot.replayWaits = false;
    if (!start && flushSeqnum_ != seqnum) {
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
      for (Slot& each : slots_) each.eosSent = false;
      endBaseNs_ = plan_.loop ? INT64_MAX : 0;
    }
    if (!start) {
      resetSlot(slot);
      slot.discont = true;
      slot.sendingBaseNs = pass_.baseNs;
      // A looping pass from the in point begins with the kept sound.
      if (passes && stream == kAudio && plan_.loop && pass_.fromIn && kept_.soundKept() &&
          expected_[kAudio]) {
        startReplay(kAudio, pass_.baseNs, actions);
      }
    }
    src = slot.src;
  }
  bool result = true;
  if (startFirst) {
    GstEvent* flushStart = gst_event_new_flush_start();
    gst_event_set_seqnum(flushStart, seqnum);
    gst_pad_push_event(src, flushStart);
  } else if (start && passes) {
    result = gst_pad_push_event(src, gst_event_ref(event));
  }
  // A replay's push was flushed: its task stops before the new pass comes.
  if (start || startFirst) gst_pad_pause_task(src);
  if (!start && passes) {
    result = gst_pad_push_event(src, event);
  } else {
    gst_event_unref(event);
  }
  flushing.unlock();
  if (start || startFirst) letGoOfTestHold();
  run(stream, actions);
  return result;
}

void PassJoin::pushed(Stream stream, Actions& actions) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot& slot = slots_[stream];
  slot.pushing = std::max(slot.pushing - 1, 0);
  takeWaiting(actions);
}

void PassJoin::takeWaiting(Actions& actions) {
  for (Slot& slot : slots_) {
    if (!slot.replayWaits || slot.pushing > 0) continue;
    slot.replayWaits = false;
    if (slot.replaying && slot.src) actions.replays.push_back(GST_PAD(gst_object_ref(slot.src)));
  }
  if (nextSeek_.seqnum == 0 || slots_[kVideo].pushing > 0 || slots_[kAudio].pushing > 0) return;
  // An app's seek or a stop since calls it off.
  if (nextSeek_.seqnum == ownSeqnum_) {
    actions.seek = true;
    actions.seekSeqnum = nextSeek_.seqnum;
    actions.seekStartNs = nextSeek_.startNs;
    actions.seekStopNs = nextSeek_.stopNs;
  }
  nextSeek_ = {};
}

void PassJoin::run(Stream stream, Actions& actions) {
  if (actions.noPicture && events_.stretchWithoutPicture) events_.stretchWithoutPicture();
  for (GstPad* pad : actions.ends) {
    gst_pad_push_event(pad, gst_event_new_eos());
    gst_object_unref(pad);
  }
  for (GstPad* pad : actions.replays) {
    if (GstElement* element = gst_pad_get_parent_element(pad)) {
      gst_pad_start_task(pad, &PassJoin::replayTask, element, nullptr);
      gst_object_unref(element);
    }
    gst_object_unref(pad);
  }
  actions.ends.clear();
  actions.replays.clear();
  if (!actions.seek) return;
  GstElement* element = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The test seam: the seek waits until the demuxer's thread stands in a
    // push too.
    holdForTest(lock, testHoldMs_ / 3);
    element = slots_[stream].element;
    if (element) gst_object_ref(element);
  }
  if (!element) return;
  // Off the streaming thread, which the seek's flush must stop.
  auto* job =
      new SeekJob{shared_from_this(), actions.seekSeqnum, actions.seekStartNs, actions.seekStopNs};
  job->made.store(true, std::memory_order_release);
  gst_element_call_async(
      element,
      [](GstElement*, gpointer data) {
        auto* job = static_cast<SeekJob*>(data);
        if (!job->made.load(std::memory_order_acquire)) return;
        job->join->seekNextPass(job->seqnum, job->startNs, job->stopNs);
      },
      job, [](gpointer data) { delete static_cast<SeekJob*>(data); });
  gst_object_unref(element);
}

void PassJoin::seekNextPass(uint32_t seqnum, int64_t startNs, int64_t stopNs) {
  // One seek of the file at a time: a demuxer sends a seek's flush start
  // before it takes its stream lock, and a start beside another thread's
  // stop can find the queue after it restarted as it waits for it to
  // pause. Ours never waits for a push (it is made once none is under
  // way), so an app's seek waits for it a moment at most.
  std::lock_guard<std::mutex> seeking(seekMutex_);
  GstPad* pad = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An app's seek or a stop came first.
    if (ownSeqnum_ != seqnum) return;
    const Stream first = expected_[kVideo] && slots_[kVideo].active ? kVideo : kAudio;
    if (slots_[first].active && slots_[first].sink) pad = GST_PAD(gst_object_ref(slots_[first].sink));
    if (!pad) return;
    madeSeqnum_ = seqnum;
  }
  GstEvent* seek = gst_event_new_seek(
      1.0, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      GST_SEEK_TYPE_SET, startNs, stopNs >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
      stopNs >= 0 ? stopNs : static_cast<int64_t>(GST_CLOCK_TIME_NONE));
  gst_event_set_seqnum(seek, seqnum);
  const bool sought = gst_pad_push_event(pad, seek);
  gst_object_unref(pad);
  if (sought) return;
  std::vector<GstPad*> ends;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ownSeqnum_ != seqnum) return;
    // The file can't be sought back: it ends here.
    ownSeqnum_ = 0;
    for (int stream = 0; stream < 2; ++stream) {
      Slot& slot = slots_[stream];
      if (decoded(static_cast<Stream>(stream)) && slot.active && slot.src && !slot.eosSent) {
        slot.eosSent = true;
        ends.push_back(GST_PAD(gst_object_ref(slot.src)));
      }
    }
  }
  if (!ends.empty()) {
    log::warning(Subsystem::INPUT, "A looping file could not be sought back to its in point: it ends");
  }
  for (GstPad* end : ends) {
    gst_pad_push_event(end, gst_event_new_eos());
    gst_object_unref(end);
  }
}

// ---- from downstream ------------------------------------------------------------------

bool PassJoin::srcEvent(Stream stream, GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) return onUserSeek(stream, event);
  GstPad* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = slots_[stream].sink;
  }
  return gst_pad_push_event(sink, event);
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
  GstPad* sink = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The same seek through the other stream's sink: made already, or
    // made through this one when the other has no stream (a file without
    // picture) or could not make it.
    const bool again = seqnum == userSeqnum_;
    if ((again && userSeekResult_) || !expected_[stream] || !slots_[stream].sink) {
      gst_event_unref(event);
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
    sink = slots_[stream].sink ? GST_PAD(gst_object_ref(slots_[stream].sink)) : nullptr;
  }
  gst_event_unref(event);
  if (!sink) {
    gst_event_unref(forward);
    return false;
  }
  bool sought = false;
  {
    std::lock_guard<std::mutex> seeking(seekMutex_);
    sought = gst_pad_push_event(sink, forward);
  }
  gst_object_unref(sink);
  std::lock_guard<std::mutex> lock(mutex_);
  if (userSeqnum_ == seqnum) userSeekResult_ = sought;
  return sought;
}

}  // namespace tolvan
