#include "input/PassJoin.h"

#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>

#include "core/Log.h"

GST_DEBUG_CATEGORY_STATIC(tolvan_pass_join_debug);
#define GST_CAT_DEFAULT tolvan_pass_join_debug

namespace tolvan {
namespace {

// The shortest pass: a frame of a picture that tells no rate (a still
// decoded as a file) is a tenth of a second; a file without picture
// passes at most a hundred times a second.
constexpr int64_t kNoRatePassNs = 100'000'000;
constexpr int64_t kSoundPassNs = 10'000'000;
// An in point this close to the file's start is its start: a decoder
// sought there begins as it does at the file's start.
constexpr int64_t kAtStartNs = 1'000'000;
// A picture this short was clipped to a sliver of the stretch.
constexpr int64_t kSliverNs = 1'000'000;
// An app's seek waits this long at most for our own seek under way.
constexpr auto kOwnSeekBound = std::chrono::seconds(2);

int64_t streamTimeIn(const GstSegment& segment, GstClockTime ts) {
  const guint64 time = gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, ts);
  return time == GST_CLOCK_TIME_NONE ? -1 : static_cast<int64_t>(time);
}

// The buffer time of stream time `time` in `segment`, never before its
// start.
GstClockTime bufferTimeIn(const GstSegment& segment, int64_t time) {
  guint64 position = 0;
  if (gst_segment_position_from_stream_time_full(&segment, GST_FORMAT_TIME,
                                                 static_cast<guint64>(std::max<int64_t>(time, 0)),
                                                 &position) <= 0) {
    return segment.start;
  }
  return std::max<guint64>(position, segment.start);
}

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

struct SeekJob {
  std::shared_ptr<PassJoin> join;
  uint32_t seqnum;
  int64_t startNs;
  int64_t stopNs;
};

}  // namespace

PassJoin::PassJoin(Events events) : events_(std::move(events)) {
  static gsize category = 0;
  if (g_once_init_enter(&category)) {
    GST_DEBUG_CATEGORY_INIT(tolvan_pass_join_debug, "tolvanpassjoin", 0, "a media file's passes");
    g_once_init_leave(&category, 1);
  }
  for (Slot& slot : slots_) resetSlot(slot);
}

PassJoin::~PassJoin() = default;

void PassJoin::plan(const Plan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (plan.inNs != plan_.inNs || plan.outNs != plan_.outNs) {
    // What was kept belongs to the old stretch.
    kept_.forgetPass();
    kept_.forgetHead();
  }
  plan_ = plan;
}

void PassJoin::expect(Stream stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_[stream] = true;
}

bool PassJoin::replaying() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_[kVideo].replaying || slots_[kAudio].replaying;
}

void PassJoin::bind(Stream stream, GstElement* element, GstPad* sink, GstPad* src) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_[stream].element = element;
  slots_[stream].sink = sink;
  slots_[stream].src = src;
}

void PassJoin::unbind(Stream stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_[stream].element = nullptr;
  slots_[stream].sink = nullptr;
  slots_[stream].src = nullptr;
}

void PassJoin::activate(Stream stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot& slot = slots_[stream];
  resetSlot(slot);
  slot.active = true;
  slot.eosSent = false;
  slot.replaying = false;
}

void PassJoin::deactivate(Stream stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[stream];
    slot.active = false;
    slot.replaying = false;
    // A seek planned for the next pass is called off.
    ownSeqnum_ = 0;
  }
  seekDone_.notify_all();
}

void PassJoin::resetSlot(Slot& slot) {
  gst_segment_init(&slot.in, GST_FORMAT_UNDEFINED);
  gst_segment_init(&slot.out, GST_FORMAT_UNDEFINED);
  slot.hasIn = false;
  slot.pass = UINT64_MAX;
  slot.done = false;
  slot.ownFlush = false;
  slot.lastPts = GST_CLOCK_TIME_NONE;
  slot.endNs = -1;
  slot.pictureSeen = false;
}

bool PassJoin::anyActive() const { return slots_[kVideo].active || slots_[kAudio].active; }

int64_t PassJoin::shortestPassNs() const {
  if (!expected_[kVideo]) return kSoundPassNs;
  return slots_[kVideo].frameNs > 0 ? slots_[kVideo].frameNs : kNoRatePassNs;
}

int64_t PassJoin::windowStartOf(const Slot& slot) const {
  return pass_.startNs >= 0 ? pass_.startNs : static_cast<int64_t>(slot.in.time);
}

GstSegment PassJoin::passSegment(const Slot& slot) const {
  GstSegment out = slot.in;
  out.start = bufferTimeIn(slot.in, windowStartOf(slot));
  out.time = static_cast<guint64>(std::max<int64_t>(streamTimeIn(slot.in, out.start), 0));
  out.position = out.start;
  if (pass_.stopNs >= 0) out.stop = std::max<guint64>(bufferTimeIn(slot.in, pass_.stopNs), out.start);
  out.base = static_cast<guint64>(pass_.baseNs);
  out.offset = 0;
  out.flags = static_cast<GstSegmentFlags>(out.flags & ~GST_SEGMENT_FLAG_SEGMENT);
  return out;
}

void PassJoin::beginPass(const Pass& pass) {
  pass_ = pass;
  const bool sound = expected_[kAudio];
  const bool shortStretch =
      plan_.outNs < 0 || plan_.outNs - plan_.inNs <= kLongestKeptNs;
  // Kept whole: a whole pass of a short loop whose sound is the file's own.
  kept_.beginPass(plan_.loop && pass.fromIn && pass.stopNs == plan_.outNs && shortStretch &&
                      (!sound || pass.settled || pass.withHead) && !kept_.whole(),
                  kMostKeptPictures);
  if (sound && pass.fromIn && pass.settled && !pass.withHead &&
      plan_.inNs > plan_.fileStartNs + kAtStartNs) {
    kept_.beginHead(plan_.inNs, plan_.inNs + kSettleNs);
  }
}

// ---- from upstream --------------------------------------------------------------------

GstFlowReturn PassJoin::chain(Stream stream, GstBuffer* buffer) {
  std::unique_lock<std::mutex> lock(mutex_);
  Slot& slot = slots_[stream];
  if (!slot.hasIn || slot.done || slot.replaying || slot.ownFlush) {
    // Past its part of the pass, or between passes: the next pass is
    // sought or replayed.
    lock.unlock();
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) {
    GstPad* src = slot.src;
    lock.unlock();
    return gst_pad_push(src, buffer);
  }
  return stream == kVideo ? chainVideo(slot, buffer, lock) : chainAudio(slot, buffer, lock);
}

GstFlowReturn PassJoin::chainVideo(Slot& slot, GstBuffer* buffer,
                                   std::unique_lock<std::mutex>& lock) {
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const int64_t start = streamTimeIn(slot.in, pts);
  if (GST_BUFFER_DURATION_IS_VALID(buffer) && GST_BUFFER_DURATION(buffer) > 0) {
    slot.frameNs = static_cast<int64_t>(GST_BUFFER_DURATION(buffer));
  }
  const int64_t duration = GST_BUFFER_DURATION_IS_VALID(buffer)
                               ? static_cast<int64_t>(GST_BUFFER_DURATION(buffer))
                               : slot.frameNs;
  Actions actions;
  if (pass_.stopNs >= 0 && start >= pass_.stopNs) {
    markDone(slot, actions);
    lock.unlock();
    gst_buffer_unref(buffer);
    run(kVideo, actions);
    return GST_FLOW_OK;
  }
  const int64_t windowStart = static_cast<int64_t>(slot.out.time);
  // Before the stretch, clipped by the decoder to a sliver of it (the
  // picture before the one at a seek's target, in containers that round
  // times to milliseconds), or a picture handed again: never shown.
  const bool before = start < 0 || (duration > 0 ? start + duration <= windowStart
                                                 : start < windowStart);
  const bool sliver = GST_BUFFER_DURATION_IS_VALID(buffer) && duration < kSliverNs;
  if (before || sliver || (GST_CLOCK_TIME_IS_VALID(slot.lastPts) && pts <= slot.lastPts)) {
    lock.unlock();
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  slot.lastPts = pts;
  slot.pictureSeen = true;
  slot.endNs = std::max(slot.endNs, start + duration);
  buffer = marked(buffer, slot.discont);
  slot.discont = false;
  kept_.note(kVideo, buffer);
  // The picture that reaches the out point is the pass's last.
  if (pass_.stopNs >= 0 && duration > 0 && start + duration >= pass_.stopNs) {
    markDone(slot, actions);
  }
  GstPad* src = slot.src;
  lock.unlock();
  const GstFlowReturn flow = gst_pad_push(src, buffer);
  run(kVideo, actions);
  return flow;
}

GstFlowReturn PassJoin::chainAudio(Slot& slot, GstBuffer* buffer,
                                   std::unique_lock<std::mutex>& lock) {
  if (slot.rate <= 0 || slot.bpf <= 0) {
    GstPad* src = slot.src;
    lock.unlock();
    return gst_pad_push(src, buffer);
  }
  Actions actions;
  const int64_t start = streamTimeIn(slot.in, GST_BUFFER_PTS(buffer));
  if (pass_.stopNs >= 0 && start >= pass_.stopNs) {
    markDone(slot, actions);
    lock.unlock();
    gst_buffer_unref(buffer);
    run(kAudio, actions);
    return GST_FLOW_OK;
  }
  // To the sample: from the stretch's start (or where the kept head ends)
  // to its stop.
  GstSegment window = slot.out;
  if (pass_.withHead) {
    window.start = std::max<guint64>(window.start, bufferTimeIn(slot.in, kept_.headEndNs()));
  }
  GstBuffer* clipped = gst_audio_buffer_clip(buffer, &window, slot.rate, slot.bpf);
  if (!clipped) {
    lock.unlock();
    return GST_FLOW_OK;
  }
  const int64_t from = streamTimeIn(slot.in, GST_BUFFER_PTS(clipped));
  const int64_t samples = static_cast<int64_t>(gst_buffer_get_size(clipped)) / slot.bpf;
  const int64_t end = from + static_cast<int64_t>(gst_util_uint64_scale_round(
                                 static_cast<guint64>(samples), GST_SECOND, slot.rate));
  slot.endNs = std::max(slot.endNs, end);
  if (pass_.fromIn && pass_.settled) kept_.noteHead(clipped, from, slot.rate, slot.bpf);
  clipped = marked(clipped, slot.discont);
  slot.discont = false;
  kept_.note(kAudio, clipped);
  if (pass_.stopNs >= 0 && end >= pass_.stopNs) markDone(slot, actions);
  GstPad* src = slot.src;
  lock.unlock();
  const GstFlowReturn flow = gst_pad_push(src, clipped);
  run(kAudio, actions);
  return flow;
}

bool PassJoin::sinkEvent(Stream stream, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
    case GST_EVENT_FLUSH_STOP:
      return onFlush(stream, event);
    case GST_EVENT_SEGMENT:
      return onSegment(stream, event);
    case GST_EVENT_SEGMENT_DONE:
      gst_event_unref(event);
      return true;
    case GST_EVENT_EOS: {
      Actions actions;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[stream];
        if (!slot.ownFlush) markDone(slot, actions);
      }
      gst_event_unref(event);
      run(stream, actions);
      return true;
    }
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      std::lock_guard<std::mutex> lock(mutex_);
      Slot& slot = slots_[stream];
      if (stream == kAudio) {
        GstAudioInfo info;
        const bool known = caps && gst_audio_info_from_caps(&info, caps) &&
                           GST_AUDIO_INFO_LAYOUT(&info) == GST_AUDIO_LAYOUT_INTERLEAVED;
        slot.rate = known ? GST_AUDIO_INFO_RATE(&info) : 0;
        slot.bpf = known ? GST_AUDIO_INFO_BPF(&info) : 0;
      } else {
        GstVideoInfo info;
        if (caps && gst_video_info_from_caps(&info, caps) && info.fps_n > 0 && info.fps_d > 0) {
          slot.frameNs = static_cast<int64_t>(
              gst_util_uint64_scale_int(GST_SECOND, info.fps_d, info.fps_n));
        }
      }
      break;
    }
    default:
      break;
  }
  GstPad* src = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    src = slots_[stream].src;
  }
  return gst_pad_push_event(src, event);
}

bool PassJoin::onFlush(Stream stream, GstEvent* event) {
  const uint32_t seqnum = gst_event_get_seqnum(event);
  const bool start = GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START;
  GstPad* src = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[stream];
    if (ownSeqnum_ != 0 && seqnum == ownSeqnum_) {
      // Our own seek's: the chain plays on what it holds.
      slot.ownFlush = start;
      if (!start) resetSlot(slot);
      gst_event_unref(event);
      return true;
    }
    slot.replaying = false;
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
      pass.fromIn = pass.startNs >= 0 && pass.startNs == plan_.inNs;
      pass.settled = pass.startNs >= 0 && pass.startNs <= plan_.fileStartNs + kAtStartNs;
      pass.withHead = pass.fromIn && !pass.settled && expected_[kAudio] &&
                      kept_.headComplete(plan_.inNs);
      beginPass(pass);
    }
    if (!start) {
      resetSlot(slot);
      slot.eosSent = false;
      slot.discont = true;
    }
    src = slot.src;
  }
  const bool result = gst_pad_push_event(src, event);
  // A replay's push was flushed: its task stops before the new pass comes.
  if (start) gst_pad_pause_task(src);
  return result;
}

bool PassJoin::onSegment(Stream stream, GstEvent* event) {
  const GstSegment* in = nullptr;
  gst_event_parse_segment(event, &in);
  GstPad* src = nullptr;
  GstEvent* out = nullptr;
  std::vector<GstBuffer*> head;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[stream];
    src = slot.src;
    if (in->format == GST_FORMAT_TIME && !slot.ownFlush) {
      slot.in = *in;
      slot.hasIn = true;
      if (slot.pass != pass_.id) {
        slot.pass = pass_.id;
        slot.done = false;
        slot.lastPts = GST_CLOCK_TIME_NONE;
        slot.endNs = -1;
        slot.pictureSeen = false;
        // The file's first pass begins where its first segment does.
        if (pass_.startNs < 0) pass_.startNs = static_cast<int64_t>(in->time);
        if (stream == kAudio && pass_.withHead) {
          // The stretch's settled sound begins the pass, stamped into it.
          for (const auto& [kept, startNs] : kept_.head()) {
            GstBuffer* copy = gst_buffer_copy(kept);
            GST_BUFFER_PTS(copy) = bufferTimeIn(*in, startNs);
            GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
            head.push_back(copy);
          }
        }
      }
      slot.out = passSegment(slot);
      kept_.noteSegment(stream, slot.out);
      out = gst_event_new_segment(&slot.out);
      gst_event_set_seqnum(out, gst_event_get_seqnum(event));
    }
  }
  if (!out) return gst_pad_push_event(src, event);
  gst_event_unref(event);
  const bool result = gst_pad_push_event(src, out);
  for (GstBuffer* buffer : head) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept_.note(kAudio, buffer);
      Slot& slot = slots_[kAudio];
      slot.discont = false;
      slot.endNs = std::max<int64_t>(
          slot.endNs, streamTimeIn(slot.in, GST_BUFFER_PTS(buffer)) +
                          static_cast<int64_t>(GST_BUFFER_DURATION(buffer)));
    }
    gst_pad_push(src, buffer);
  }
  return result;
}

// ---- the pass's end ---------------------------------------------------------------------

void PassJoin::markDone(Slot& slot, Actions& actions) {
  if (slot.done) return;
  slot.done = true;
  if (&slot == &slots_[kAudio]) kept_.headReached(-1);
  for (int stream = 0; stream < 2; ++stream) {
    if (expected_[stream] && !slots_[stream].done) return;
  }
  endPass(actions);
}

void PassJoin::endPass(Actions& actions) {
  if (pass_.ended) return;
  pass_.ended = true;
  GST_DEBUG("pass %" G_GUINT64_FORMAT " ended: %" G_GINT64_FORMAT " to %" G_GINT64_FORMAT
            ", from %" G_GINT64_FORMAT ", picture to %" G_GINT64_FORMAT ", sound to %" G_GINT64_FORMAT,
            pass_.id, pass_.startNs, pass_.stopNs, pass_.baseNs, slots_[kVideo].endNs,
            slots_[kAudio].endNs);
  int64_t end = pass_.stopNs;
  if (end < 0) {
    for (int stream = 0; stream < 2; ++stream) {
      if (expected_[stream]) end = std::max(end, slots_[stream].endNs);
    }
  }
  const int64_t length = std::max<int64_t>(end - pass_.startNs, 0);
  const int64_t lengthEff = std::max(length, shortestPassNs());
  kept_.endPass(expected_, length, kLongestKeptNs);

  if (pass_.fromIn && expected_[kVideo] && !slots_[kVideo].pictureSeen) {
    actions.noPicture = true;
    return;
  }
  if (!plan_.loop) {
    for (int stream = 0; stream < 2; ++stream) {
      Slot& slot = slots_[stream];
      if (expected_[stream] && slot.active && slot.src && !slot.eosSent) {
        slot.eosSent = true;
        actions.ends.push_back(GST_PAD(gst_object_ref(slot.src)));
      }
    }
    return;
  }
  const int64_t nextBase = pass_.baseNs + lengthEff;
  if (kept_.whole()) {
    // From memory from now on, the decoder resting.
    replayBaseNs_ = nextBase;
    replayLengthNs_ = std::max(kept_.lengthNs(), shortestPassNs());
    for (int stream = 0; stream < 2; ++stream) {
      Slot& slot = slots_[stream];
      if (!expected_[stream] || !slot.src || kept_.buffers(stream).empty()) continue;
      slot.replaying = true;
      slot.replayPass = 0;
      slot.replayNext = 0;
      actions.replays.push_back(GST_PAD(gst_object_ref(slot.src)));
    }
    if (!actions.replays.empty()) {
      GST_DEBUG("replaying a pass of %" G_GINT64_FORMAT " ns from %" G_GINT64_FORMAT,
                replayLengthNs_, replayBaseNs_);
      return;
    }
  }
  Pass next;
  next.id = pass_.id + 1;
  next.startNs = plan_.inNs;
  next.stopNs = plan_.outNs;
  next.baseNs = nextBase;
  next.fromIn = true;
  const bool sound = expected_[kAudio];
  const bool atStart = plan_.inNs <= plan_.fileStartNs + kAtStartNs;
  next.withHead = sound && !atStart && kept_.headComplete(plan_.inNs);
  next.settled = !sound || atStart;
  int64_t seekStart = plan_.inNs;
  if (sound && !atStart && !next.withHead) {
    // Sound sought to the in point begins unsettled: this pass is sought
    // early enough to keep the stretch's first settled sound.
    seekStart = std::max(plan_.inNs - kSettleNs, plan_.fileStartNs);
    next.settled = true;
  }
  ownSeqnum_ = gst_util_seqnum_next();
  GST_DEBUG("pass %" G_GUINT64_FORMAT " sought from %" G_GINT64_FORMAT ", %s", next.id, seekStart,
            next.withHead ? "with the kept head" : next.settled ? "settled" : "unsettled");
  beginPass(next);
  actions.seek = true;
  actions.seekSeqnum = ownSeqnum_;
  actions.seekStartNs = seekStart;
  actions.seekStopNs = plan_.outNs >= 0 ? plan_.outNs + kTailNs : -1;
}

void PassJoin::run(Stream stream, const Actions& actions) {
  if (actions.noPicture && events_.stretchWithoutPicture) events_.stretchWithoutPicture();
  for (GstPad* pad : actions.ends) {
    gst_pad_push_event(pad, gst_event_new_eos());
    gst_object_unref(pad);
  }
  for (GstPad* pad : actions.replays) {
    GstElement* element = gst_pad_get_parent_element(pad);
    if (element) {
      gst_pad_start_task(pad, &PassJoin::replayTask, element, nullptr);
      gst_object_unref(element);
    }
    gst_object_unref(pad);
  }
  if (!actions.seek) return;
  GstElement* element = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    element = slots_[stream].element;
    if (element) gst_object_ref(element);
  }
  if (!element) return;
  // Off the streaming thread, which the seek's flush must stop.
  gst_element_call_async(
      element,
      [](GstElement*, gpointer data) {
        auto* job = static_cast<SeekJob*>(data);
        job->join->seekNextPass(job->seqnum, job->startNs, job->stopNs);
      },
      new SeekJob{shared_from_this(), actions.seekSeqnum, actions.seekStartNs, actions.seekStopNs},
      [](gpointer data) { delete static_cast<SeekJob*>(data); });
  gst_object_unref(element);
}

void PassJoin::seekNextPass(uint32_t seqnum, int64_t startNs, int64_t stopNs) {
  GstPad* pad = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An app's seek or a stop came first.
    if (ownSeqnum_ != seqnum) return;
    const Stream first = expected_[kVideo] && slots_[kVideo].active ? kVideo : kAudio;
    if (slots_[first].active && slots_[first].sink) pad = GST_PAD(gst_object_ref(slots_[first].sink));
    if (!pad) return;
    ownInFlight_ = true;
  }
  GstEvent* seek = gst_event_new_seek(
      1.0, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      GST_SEEK_TYPE_SET, startNs, stopNs >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
      stopNs >= 0 ? stopNs : static_cast<int64_t>(GST_CLOCK_TIME_NONE));
  gst_event_set_seqnum(seek, seqnum);
  const bool sought = gst_pad_push_event(pad, seek);
  gst_object_unref(pad);
  std::vector<GstPad*> ends;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ownInFlight_ = false;
    if (!sought && ownSeqnum_ == seqnum) {
      // The file can't be sought back: it ends here.
      ownSeqnum_ = 0;
      for (int stream = 0; stream < 2; ++stream) {
        Slot& slot = slots_[stream];
        if (expected_[stream] && slot.active && slot.src && !slot.eosSent) {
          slot.eosSent = true;
          ends.push_back(GST_PAD(gst_object_ref(slot.src)));
        }
      }
    }
  }
  seekDone_.notify_all();
  if (!sought && !ends.empty()) {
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
  GstPad* sink = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The same seek through the other stream's sink.
    if (seqnum == userSeqnum_) {
      gst_event_unref(event);
      return userSeekResult_;
    }
    // Our own seek under way goes first, so that the app's lands after it.
    seekDone_.wait_for(lock, kOwnSeekBound, [this] { return !ownInFlight_; });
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
  if (!sink) {
    gst_event_unref(event);
    return false;
  }
  // Passes join here, never by the demuxer's segments; the pass is sought a
  // little past its stop, which the join cuts to the sample.
  flags = static_cast<GstSeekFlags>(flags & ~GST_SEEK_FLAG_SEGMENT);
  if (format == GST_FORMAT_TIME && stopType == GST_SEEK_TYPE_SET && stop >= 0) stop += kTailNs;
  GstEvent* forward = gst_event_new_seek(rate, format, flags, startType, start, stopType, stop);
  gst_event_set_seqnum(forward, seqnum);
  gst_event_unref(event);
  const bool sought = gst_pad_push_event(sink, forward);
  gst_object_unref(sink);
  std::lock_guard<std::mutex> lock(mutex_);
  if (userSeqnum_ == seqnum) userSeekResult_ = sought;
  return sought;
}

// ---- replay -------------------------------------------------------------------------------

void PassJoin::replayStep(Stream stream) {
  GstPad* src = nullptr;
  GstEvent* event = nullptr;
  GstBuffer* buffer = nullptr;
  bool end = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[stream];
    src = slot.src;
    const std::vector<GstBuffer*>& buffers = kept_.buffers(stream);
    if (slot.replaying && slot.replayNext == 0 && !plan_.loop) {
      // The loop was turned off: it ends after the pass under way.
      slot.replaying = false;
      end = !slot.eosSent;
      slot.eosSent = true;
    } else if (slot.replaying && !buffers.empty()) {
      if (slot.replayNext == 0) {
        GstSegment segment = kept_.segment(stream);
        segment.base = static_cast<guint64>(replayBaseNs_ + static_cast<int64_t>(slot.replayPass) *
                                                                replayLengthNs_);
        segment.flags = static_cast<GstSegmentFlags>(segment.flags & ~GST_SEGMENT_FLAG_RESET);
        event = gst_event_new_segment(&segment);
      } else {
        buffer = gst_buffer_ref(buffers[slot.replayNext - 1]);
      }
      if (++slot.replayNext > buffers.size()) {
        slot.replayNext = 0;
        ++slot.replayPass;
      }
    } else {
      slot.replaying = false;
    }
  }
  if (event) {
    gst_pad_push_event(src, event);
    return;
  }
  if (buffer) {
    const GstFlowReturn flow = gst_pad_push(src, buffer);
    if (flow == GST_FLOW_OK) return;
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[stream].replaying = false;
  }
  if (end) gst_pad_push_event(src, gst_event_new_eos());
  gst_pad_pause_task(src);
}

}  // namespace tolvan
