// The join's streams (PassJoin.h): their phases, the pushes on their pads
// and what waits for those, and the plan the main loop gives.
#include "input/PassJoin.h"

#include <algorithm>
#include <atomic>
#include <utility>

GST_DEBUG_CATEGORY(tolvan_pass_join_debug);
#define GST_CAT_DEFAULT tolvan_pass_join_debug

namespace tolvan {

PassJoin::PassJoin(GstElement* element, GstPad* sinks[2], GstPad* srcs[2]) : element_(element) {
  static gsize category = 0;
  if (g_once_init_enter(&category)) {
    GST_DEBUG_CATEGORY_INIT(tolvan_pass_join_debug, "tolvanpassjoin", 0, "a media file's passes");
    g_once_init_leave(&category, 1);
  }
  for (int stream = 0; stream < 2; ++stream) {
    slots_[stream].sink = sinks[stream];
    slots_[stream].src = srcs[stream];
    resetSlot(slots_[stream]);
  }
}

PassJoin::~PassJoin() = default;

void PassJoin::setEvents(Events events) {
  std::lock_guard<std::mutex> lock(lock_);
  events_ = std::move(events);
}

void PassJoin::plan(const Plan& plan) {
  std::lock_guard<std::mutex> lock(lock_);
  if (plan.inNs != plan_.inNs || plan.outNs != plan_.outNs) {
    // What was kept belongs to the old stretch.
    kept_.forget();
    stretchNs_ = -1;
  }
  const bool wasLooping = plan_.loop;
  plan_ = plan;
  if (wasLooping && !plan.loop) {
    // It ends after the pass each stream sends now: the same one for all.
    endBaseNs_ = currentBaseNs();
    GST_DEBUG_OBJECT(element_, "loop off: the pass at %" G_GINT64_FORMAT " is the last",
                     endBaseNs_);
  } else if (plan.loop) {
    // A stream that ended already stays ended; the others end with it, and
    // the file, ended, is sought back to its in point.
    bool ended = false;
    for (int stream = 0; stream < 2; ++stream) {
      ended |= expected_[stream] && slots_[stream].phase == Phase::kEnded;
    }
    if (!ended) endBaseNs_ = INT64_MAX;
  }
}

void PassJoin::expect(Stream stream) {
  std::lock_guard<std::mutex> lock(lock_);
  expected_[stream] = true;
}

PassJoin::State PassJoin::state() const {
  std::lock_guard<std::mutex> lock(lock_);
  State state;
  state.pass = pass_.id;
  state.passBaseNs = pass_.baseNs;
  state.lastBaseNs = endBaseNs_;
  state.seeksAsked = seeksAsked_;
  for (int stream = 0; stream < 2; ++stream) state.phase[stream] = nameOf(slots_[stream].phase);
  return state;
}

// ---- the element's run --------------------------------------------------------------------

void PassJoin::beginRun() {
  std::lock_guard<std::mutex> lock(lock_);
  pass_ = Pass{};
  userSeqnum_ = flushSeqnum_ = ownSeqnum_ = madeSeqnum_ = 0;
  userSeekResult_ = false;
  userStartNs_ = userStopNs_ = -1;
  nextSeek_ = {};
  seeksAsked_ = 0;
  kept_.forget();
  stretchNs_ = -1;
  endBaseNs_ = INT64_MAX;
  upstreamPushes_ = 0;
  for (Slot& slot : slots_) {
    resetSlot(slot);
    slot.pushes = 0;
    slot.endSent = slot.taskWanted = false;
    slot.sendingBaseNs = 0;
  }
}

void PassJoin::endRun() {
  std::lock_guard<std::mutex> lock(lock_);
  ownSeqnum_ = 0;
  nextSeek_ = {};
}

void PassJoin::activate(Stream stream) {
  std::lock_guard<std::mutex> lock(lock_);
  Slot& slot = slots_[stream];
  resetSlot(slot);
  slot.discont = true;
  slot.endSent = slot.taskWanted = false;
  setPhase(stream, Phase::kWaiting);
}

void PassJoin::deactivate(Stream stream) {
  std::lock_guard<std::mutex> lock(lock_);
  Slot& slot = slots_[stream];
  setPhase(stream, Phase::kInactive);
  slot.taskWanted = false;
  interrupt(slot);
  // A seek planned for the next pass is called off.
  ownSeqnum_ = 0;
}

// ---- phases -------------------------------------------------------------------------------

const char* PassJoin::nameOf(Phase phase) {
  switch (phase) {
    case Phase::kInactive: return "inactive";
    case Phase::kFlushing: return "flushing";
    case Phase::kWaiting: return "waiting";
    case Phase::kPlaying: return "playing";
    case Phase::kPlayed: return "played";
    case Phase::kReplaying: return "replaying";
    case Phase::kStanding: return "standing";
    case Phase::kEnded: return "ended";
  }
  return "?";
}

void PassJoin::setPhase(Stream stream, Phase phase) {
  Slot& slot = slots_[stream];
  if (slot.phase == phase) return;
  // An inactive stream stays so until its pad is activated, and a flushing
  // one until the flush stops: nothing another thread decides for it
  // meanwhile starts its task or sends on its pad.
  const bool leaves = phase == Phase::kInactive || phase == Phase::kWaiting;
  if ((slot.phase == Phase::kInactive || slot.phase == Phase::kFlushing) && !leaves) return;
  GST_DEBUG_OBJECT(slot.src, "%s -> %s (pass %" G_GUINT64_FORMAT ")", nameOf(slot.phase),
                   nameOf(phase), pass_.id);
  slot.phase = phase;
  // A replay wanted is the replaying phase's alone.
  if (phase != Phase::kReplaying) slot.taskWanted = false;
  if (phase != Phase::kEnded) slot.endSent = false;
}

bool PassJoin::decoded(Stream stream) const {
  const Phase phase = slots_[stream].phase;
  return expected_[stream] && phase != Phase::kReplaying && phase != Phase::kStanding;
}

void PassJoin::resetSlot(Slot& slot) {
  gst_segment_init(&slot.in, GST_FORMAT_UNDEFINED);
  gst_segment_init(&slot.out, GST_FORMAT_UNDEFINED);
  slot.hasIn = false;
  slot.pass = UINT64_MAX;
  beginSlotPass(slot);
}

void PassJoin::beginSlotPass(Slot& slot) {
  slot.lastNs = -1;
  slot.endNs = -1;
  slot.reachedStop = false;
  slot.sentAny = false;
  slot.anchorNs = -1;
  slot.counted = 0;
}

// ---- pushes -------------------------------------------------------------------------------

void PassJoin::end(Stream stream, Actions& actions) {
  Slot& slot = slots_[stream];
  if (slot.phase == Phase::kInactive || slot.phase == Phase::kFlushing ||
      slot.phase == Phase::kEnded) {
    return;
  }
  setPhase(stream, Phase::kEnded);
  if (slot.pushes > 0) return;  // the push under way sends it after itself
  slot.endSent = true;
  send(actions, stream, gst_event_new_eos());
}

void PassJoin::send(Actions& actions, Stream stream, GstEvent* event) {
  pushing(stream, actions.upstream);
  actions.events.emplace_back(stream, event);
}

void PassJoin::startTasks() {
  for (Slot& slot : slots_) {
    if (!slot.taskWanted || slot.pushes > 0 || slot.phase != Phase::kReplaying) continue;
    slot.taskWanted = false;
    ++slot.taskStarts;
    // Under the lock: a pad marked inactive is never started again, and
    // its stop, after the mark, ends a task started before it.
    const gboolean started = gst_pad_start_task(slot.src, &PassJoin::replayTask, slot.src, nullptr);
    GST_DEBUG_OBJECT(slot.src, "replay task started: %d", started);
  }
}

void PassJoin::pushing(Stream stream, bool upstream) {
  ++slots_[stream].pushes;
  if (upstream) ++upstreamPushes_;
}

void PassJoin::pushed(Stream stream, bool upstream, Actions& actions) {
  std::lock_guard<std::mutex> lock(lock_);
  Slot& slot = slots_[stream];
  slot.pushes = std::max(slot.pushes - 1, 0);
  if (upstream) upstreamPushes_ = std::max(upstreamPushes_ - 1, 0);
  if (slot.pushes == 0 && slot.phase == Phase::kEnded && !slot.endSent) {
    // Its end was decided while this push was under way: it goes after it.
    slot.endSent = true;
    send(actions, stream, gst_event_new_eos());
  }
  takeWaiting(actions);
}

void PassJoin::takeWaiting(Actions& actions) {
  startTasks();
  if (nextSeek_.seqnum == 0 || upstreamPushes_ > 0) return;
  // An app's seek or a stop since calls it off.
  if (nextSeek_.seqnum == ownSeqnum_) {
    ++seeksAsked_;
    actions.seek = true;
    actions.seekSeqnum = nextSeek_.seqnum;
    actions.seekStartNs = nextSeek_.startNs;
    actions.seekStopNs = nextSeek_.stopNs;
  }
  nextSeek_ = {};
}

namespace {

struct SeekJob {
  PassJoin* join;
  uint32_t seqnum;
  int64_t startNs;
  int64_t stopNs;
  // Handed to the pool through GLib's queue, whose lock the thread
  // sanitizer can't see: this flag orders the job's making before its use
  // in a way it can.
  std::atomic<bool> made{false};
};

}  // namespace

void PassJoin::run(Actions& actions) {
  if (actions.noPicture && events_.stretchWithoutPicture) events_.stretchWithoutPicture();
  actions.noPicture = false;
  // Each was counted as a push on its pad when it was decided: what waited
  // for it (an end due after it, the next pass's seek) goes on once it
  // returned.
  while (!actions.events.empty()) {
    auto events = std::move(actions.events);
    actions.events.clear();
    for (auto& [stream, event] : events) {
      gst_pad_push_event(slots_[stream].src, event);
      pushed(stream, actions.upstream, actions);
    }
  }
  if (!actions.seek) return;
  actions.seek = false;
  // Off the streaming thread, which the seek's flush must stop. The pool's
  // call holds the element until it returned, and the seek finds itself
  // called off once the element stopped.
  auto* job = new SeekJob{this, actions.seekSeqnum, actions.seekStartNs, actions.seekStopNs};
  job->made.store(true, std::memory_order_release);
  gst_element_call_async(
      element_,
      [](GstElement*, gpointer data) {
        const auto* job = static_cast<SeekJob*>(data);
        if (!job->made.load(std::memory_order_acquire)) return;
        job->join->seekNextPass(job->seqnum, job->startNs, job->stopNs);
      },
      job, [](gpointer data) { delete static_cast<SeekJob*>(data); });
}

}  // namespace tolvan
