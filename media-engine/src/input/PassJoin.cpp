#include "input/PassJoin.h"

#include <atomic>

#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <cstdlib>
#include <string>

#include "core/Log.h"

GST_DEBUG_CATEGORY(tolvan_pass_join_debug);
#define GST_CAT_DEFAULT tolvan_pass_join_debug

namespace tolvan {
namespace {

// The shortest pass: a frame of a picture that tells no rate (a still
// decoded as a file) is a tenth of a second; a file without picture
// passes at most a hundred times a second.
constexpr int64_t kNoRatePassNs = 100'000'000;
constexpr int64_t kSoundPassNs = 10'000'000;

int64_t streamTimeIn(const GstSegment& segment, GstClockTime ts) {
  const guint64 time = gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, ts);
  return time == GST_CLOCK_TIME_NONE ? -1 : static_cast<int64_t>(time);
}

}  // namespace

PassJoin::PassJoin(Events events) : events_(std::move(events)) {
  static gsize category = 0;
  if (g_once_init_enter(&category)) {
    GST_DEBUG_CATEGORY_INIT(tolvan_pass_join_debug, "tolvanpassjoin", 0, "a media file's passes");
    g_once_init_leave(&category, 1);
  }
  for (Slot& slot : slots_) resetSlot(slot);
  if (const char* hold = std::getenv("TOLVAN_ENGINE_TEST_PASS_END_HOLD_MS")) {
    testHoldMs_ = std::max<int64_t>(std::atoll(hold), 0);
  }
}

PassJoin::~PassJoin() = default;

void PassJoin::holdForTest(std::unique_lock<std::mutex>& lock, int64_t mostMs) {
  if (!testHolding_) return;
  const auto until =
      std::min(testHoldUntil_, std::chrono::steady_clock::now() + std::chrono::milliseconds(mostMs));
  testHoldEnd_.wait_until(lock, until, [this] { return !testHolding_; });
  if (!testHolding_ || std::chrono::steady_clock::now() < testHoldUntil_) return;
  testHolding_ = false;
  log::info(Subsystem::INPUT, "Test hold of a looping file's streams let go after " +
                                  std::to_string(testHoldMs_) + " ms");
}

void PassJoin::letGoOfTestHold() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!testHolding_) return;
    testHolding_ = false;
  }
  log::info(Subsystem::INPUT, "Test hold of a looping file's streams let go early");
  testHoldEnd_.notify_all();
}

void PassJoin::plan(const Plan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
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
  } else if (plan.loop) {
    // A stream that ended already stays ended; the others end with it, and
    // the file, ended, is sought back to its in point.
    bool ended = false;
    for (int stream = 0; stream < 2; ++stream) ended |= expected_[stream] && slots_[stream].eosSent;
    if (!ended) endBaseNs_ = INT64_MAX;
  }
}

void PassJoin::expect(Stream stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_[stream] = true;
}

bool PassJoin::replaying(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_[stream].replaying;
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
  slot.flushing = false;
  slot.replayWaits = false;
  slot.active = true;
  slot.eosSent = false;
  slot.replaying = false;
  slot.standing = false;
}

void PassJoin::deactivate(Stream stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[stream];
    slot.active = false;
    slot.replaying = false;
    slot.standing = false;
    interrupt(slot);
    // A seek planned for the next pass is called off.
    ownSeqnum_ = 0;
  }
  letGoOfTestHold();
}

void PassJoin::resetSlot(Slot& slot) {
  gst_segment_init(&slot.in, GST_FORMAT_UNDEFINED);
  gst_segment_init(&slot.out, GST_FORMAT_UNDEFINED);
  slot.hasIn = false;
  slot.pass = UINT64_MAX;
  beginSlotPass(slot);
}

void PassJoin::beginSlotPass(Slot& slot) {
  slot.done = false;
  slot.lastPts = GST_CLOCK_TIME_NONE;
  slot.endNs = -1;
  slot.reachedStop = false;
  slot.pictureSeen = false;
  slot.pastStretch = false;
  slot.anchorNs = -1;
  slot.counted = 0;
}

void PassJoin::interrupt(Slot& slot) {
  ++slot.interruptions;
  paced_.notify_all();
}

namespace {

// What the queues from `pad`'s peer to the sinks hold, in time: along the
// branch that holds the most.
guint64 queuedAfter(GstPad* pad, int depth = 0) {
  GstPad* peer = gst_pad_get_peer(pad);
  if (!peer) return 0;
  GstElement* element = gst_pad_get_parent_element(peer);
  gst_object_unref(peer);
  if (!element) return 0;
  guint64 queued = 0;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "current-level-time")) {
    g_object_get(element, "current-level-time", &queued, nullptr);
  }
  guint64 most = 0;
  if (depth < 32) {
    GstIterator* pads = gst_element_iterate_src_pads(element);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
      most = std::max(most, queuedAfter(GST_PAD(g_value_get_object(&item)), depth + 1));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
  }
  gst_object_unref(element);
  return queued + most;
}

}  // namespace

bool PassJoin::paceLoop(Stream stream, std::unique_lock<std::mutex>& lock, int64_t leadNs) {
  Slot& slot = slots_[stream];
  const uint64_t interruptions = slot.interruptions;
  GstPad* src = slot.src ? GST_PAD(gst_object_ref(slot.src)) : nullptr;
  if (!src) return true;
  bool waited = true;
  while (true) {
    // The queues' levels, read without the lock: their own locks order
    // them.
    lock.unlock();
    const guint64 queued = queuedAfter(src);
    lock.lock();
    if (slot.interruptions != interruptions || !slot.active) {
      waited = false;
      break;
    }
    if (queued < static_cast<guint64>(leadNs)) break;
    paced_.wait_for(lock, std::chrono::milliseconds(5));
  }
  gst_object_unref(src);
  return waited;
}

int64_t PassJoin::shortestPassNs() const {
  if (!expected_[kVideo]) return kSoundPassNs;
  return slots_[kVideo].frameNs > 0 ? slots_[kVideo].frameNs : kNoRatePassNs;
}

int64_t PassJoin::currentBaseNs() const {
  int64_t base = INT64_MIN;
  for (int stream = 0; stream < 2; ++stream) {
    if (expected_[stream]) base = std::max(base, slots_[stream].sendingBaseNs);
  }
  return base == INT64_MIN ? pass_.baseNs : base;
}

GstSegment PassJoin::passSegment(const Slot& slot) const {
  GstSegment out;
  gst_segment_init(&out, GST_FORMAT_TIME);
  const int64_t start = pass_.startNs >= 0 ? pass_.startNs : static_cast<int64_t>(slot.in.time);
  out.start = out.time = out.position = static_cast<guint64>(std::max<int64_t>(start, 0));
  if (pass_.stopNs >= 0) out.stop = std::max<guint64>(static_cast<guint64>(pass_.stopNs), out.start);
  out.base = static_cast<guint64>(pass_.baseNs);
  out.flags = static_cast<GstSegmentFlags>(slot.in.flags & ~GST_SEGMENT_FLAG_SEGMENT);
  return out;
}

void PassJoin::beginPass(const Pass& pass) {
  pass_ = pass;
  pass_.fromIn = pass.startNs >= 0 && pass.startNs == plan_.inNs;
  pass_.whole = pass_.fromIn && pass.stopNs == plan_.outNs;
}

void PassJoin::beginKeeping(Stream stream) {
  const bool keep = plan_.loop && pass_.whole && !slots_[stream].replaying;
  if (stream == kVideo) {
    const bool shortStretch =
        plan_.outNs < 0 || plan_.outNs - plan_.inNs <= kLongestKeptPicturesNs;
    kept_.beginPictures(keep && shortStretch, kMostKeptPictures);
    return;
  }
  const Slot& slot = slots_[kAudio];
  const int64_t longest = plan_.outNs < 0 ? kLongestKeptSoundNs
                                          : std::min(plan_.outNs - plan_.inNs, kLongestKeptSoundNs);
  const bool shortStretch = plan_.outNs < 0 || plan_.outNs - plan_.inNs <= kLongestKeptSoundNs;
  kept_.beginSound(keep && pass_.settled && shortStretch, samplesOf(slot, longest) + 1, slot.bpf,
                   slot.rate);
}

void PassJoin::startReplay(Stream stream, int64_t baseNs, Actions& actions) {
  Slot& slot = slots_[stream];
  slot.replaying = true;
  slot.replayBaseNs = baseNs;
  slot.replayPass = 0;
  slot.replayNext = 0;
  // Until its first pass begins, it stands where the decoded pass ended.
  slot.sendingBaseNs = baseNs - std::max<int64_t>(stretchNs_, 0);
  slot.done = true;
  slot.replayWaits = true;
  takeWaiting(actions);
}

void PassJoin::standWithoutPictures(int64_t baseNs) {
  Slot& slot = slots_[kVideo];
  slot.replaying = true;
  slot.standing = true;
  slot.done = true;
  slot.sendingBaseNs = baseNs - std::max<int64_t>(stretchNs_, 0);
}

GstPad* PassJoin::endStanding() {
  Slot& slot = slots_[kVideo];
  if (!slot.standing) return nullptr;
  slot.standing = false;
  slot.replaying = false;
  if (!slot.active || !slot.src || slot.eosSent) return nullptr;
  slot.eosSent = true;
  return GST_PAD(gst_object_ref(slot.src));
}

// ---- events from upstream -------------------------------------------------------------

bool PassJoin::sinkEvent(Stream stream, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
    case GST_EVENT_FLUSH_STOP:
      return onFlush(stream, event);
    case GST_EVENT_SEGMENT:
      return onSegment(stream, event);
    case GST_EVENT_GAP:
      return onGap(stream, event);
    case GST_EVENT_SEGMENT_DONE:
      gst_event_unref(event);
      return true;
    case GST_EVENT_EOS: {
      Actions actions;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[stream];
        if (!slot.replaying) markDone(slot, actions);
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
    const Slot& slot = slots_[stream];
    // A replaying stream's task sends its own: one thread pushes at a time.
    // Past its end nothing more goes on: a decoder's late tags, refused
    // there, failed its stream.
    if ((!slot.replaying && !slot.eosSent) || !GST_EVENT_IS_SERIALIZED(event)) src = slot.src;
  }
  if (!src) {
    gst_event_unref(event);
    return true;
  }
  return gst_pad_push_event(src, event);
}

bool PassJoin::onSegment(Stream stream, GstEvent* event) {
  const GstSegment* in = nullptr;
  gst_event_parse_segment(event, &in);
  GstPad* src = nullptr;
  GstEvent* out = nullptr;
  bool ends = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[stream];
    src = slot.src;
    if (in->format != GST_FORMAT_TIME) {
      lock.unlock();
      return gst_pad_push_event(src, event);
    }
    const bool begins = slot.pass != pass_.id;
    if (slot.replaying || !begins) {
      // Replayed, or within the pass: what goes on is stamped in stream
      // time already.
      slot.in = *in;
      slot.hasIn = true;
      gst_event_unref(event);
      return true;
    }
    slot.in = *in;
    slot.hasIn = true;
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
    // out; a flush meanwhile calls it off.
    if (pass_.follows && !paceLoop(stream, lock, kLeadNs)) {
      gst_event_unref(event);
      return true;
    }
    if (pass_.follows && pass_.baseNs > endBaseNs_) {
      // Its loop was turned off before it was sent: the stream ends.
      slot.done = true;
      ends = slot.active && !slot.eosSent;
      slot.eosSent = true;
    } else {
      slot.sendingBaseNs = pass_.baseNs;
      slot.out = passSegment(slot);
      beginKeeping(stream);
      if (stream == kVideo) {
        kept_.notePictureSegment(slot.out);
      } else {
        kept_.noteSoundSegment(slot.out);
      }
      out = gst_event_new_segment(&slot.out);
      gst_event_set_seqnum(out, gst_event_get_seqnum(event));
    }
  }
  gst_event_unref(event);
  if (ends) return gst_pad_push_event(src, gst_event_new_eos());
  return out ? gst_pad_push_event(src, out) : true;
}

bool PassJoin::onGap(Stream stream, GstEvent* event) {
  GstClockTime timestamp = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  gst_event_parse_gap(event, &timestamp, &duration);
  GstPad* src = nullptr;
  GstEvent* out = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot& slot = slots_[stream];
    // In the pass's stream time, inside its stretch, as the buffers are.
    if (slot.hasIn && !slot.replaying && !slot.done && !slot.eosSent &&
        slot.out.format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(timestamp)) {
      const int64_t start = streamTimeIn(slot.in, timestamp);
      int64_t end = GST_CLOCK_TIME_IS_VALID(duration) ? streamTimeIn(slot.in, timestamp + duration)
                                                      : start;
      const int64_t from = std::max(start, static_cast<int64_t>(slot.out.time));
      if (pass_.stopNs >= 0) end = std::min(end, pass_.stopNs);
      if (start >= 0 && end >= from) {
        out = gst_event_new_gap(static_cast<GstClockTime>(from),
                                static_cast<GstClockTime>(end - from));
        src = slot.src;
      }
    }
  }
  gst_event_unref(event);
  return out ? gst_pad_push_event(src, out) : true;
}

// ---- the pass's end -----------------------------------------------------------------------

void PassJoin::markDone(Slot& slot, Actions& actions) {
  if (slot.done) return;
  slot.done = true;
  if (testHoldMs_ > 0 && !testHoldUsed_ && plan_.loop) {
    testHoldUsed_ = true;
    testHolding_ = true;
    testHoldUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(testHoldMs_);
    log::info(Subsystem::INPUT, "Test hold of a looping file's streams as its first pass ends, for " +
                                    std::to_string(testHoldMs_) + " ms");
  }
  for (int stream = 0; stream < 2; ++stream) {
    if (decoded(static_cast<Stream>(stream)) && !slots_[stream].done) return;
  }
  endPass(actions);
}

void PassJoin::endPass(Actions& actions) {
  if (pass_.ended) return;
  pass_.ended = true;
  // It ends at its out point, or where its streams ended when none reached
  // that (the file ends before it).
  int64_t end = pass_.stopNs;
  bool reached = false;
  for (int stream = 0; stream < 2; ++stream) {
    reached |= decoded(static_cast<Stream>(stream)) && slots_[stream].reachedStop;
  }
  if (end < 0 || !reached) {
    end = -1;
    for (int stream = 0; stream < 2; ++stream) {
      if (decoded(static_cast<Stream>(stream))) end = std::max(end, slots_[stream].endNs);
    }
  }
  int64_t length = std::max<int64_t>(end - pass_.startNs, 0);
  if (pass_.whole) {
    // Every whole pass lasts as the first did, in whole samples of sound.
    if (stretchNs_ < 0) {
      const Slot& sound = slots_[kAudio];
      stretchNs_ = std::max(length, shortestPassNs());
      if (expected_[kAudio] && sound.rate > 0) stretchNs_ = nsOf(sound, samplesOf(sound, stretchNs_));
    }
    length = stretchNs_;
  }
  const int64_t lengthEff = std::max(length, shortestPassNs());
  GST_DEBUG("pass %" G_GUINT64_FORMAT " ended: %" G_GINT64_FORMAT " to %" G_GINT64_FORMAT
            " at %" G_GINT64_FORMAT ", %" G_GINT64_FORMAT " ns",
            pass_.id, pass_.startNs, pass_.stopNs, pass_.baseNs, lengthEff);
  if (decoded(kVideo)) kept_.endPictures(pass_.whole && length <= kLongestKeptPicturesNs);
  if (decoded(kAudio)) {
    kept_.endSound(pass_.whole && pass_.settled, pass_.startNs + nsOf(slots_[kAudio], samplesOf(slots_[kAudio], length)));
  }

  // No picture in the stretch nor after it: told, and the loop goes on (a
  // stretch before the file's pictures begin plays its sound; playback
  // tells an in point past the file's last picture).
  if (pass_.fromIn && decoded(kVideo) && !slots_[kVideo].pictureSeen &&
      !slots_[kVideo].pastStretch) {
    actions.noPicture = true;
  }
  // Without a loop every pass is the last; a loop turned off ends with the
  // pass the streams send now.
  if (pass_.baseNs >= endBaseNs_ || (!plan_.loop && endBaseNs_ == INT64_MAX)) {
    endBaseNs_ = std::min(endBaseNs_, pass_.baseNs);
    for (int stream = 0; stream < 2; ++stream) {
      Slot& slot = slots_[stream];
      if (decoded(static_cast<Stream>(stream)) && slot.active && slot.src && !slot.eosSent) {
        slot.eosSent = true;
        actions.ends.push_back(GST_PAD(gst_object_ref(slot.src)));
      }
    }
    return;
  }
  const int64_t nextBase = pass_.baseNs + lengthEff;
  if (decoded(kAudio) && kept_.soundKept()) startReplay(kAudio, nextBase, actions);
  if (decoded(kVideo) && pass_.whole && !slots_[kVideo].pictureSeen && slots_[kAudio].replaying) {
    standWithoutPictures(nextBase);
  } else if (decoded(kVideo) && kept_.picturesKept()) {
    startReplay(kVideo, nextBase, actions);
  }
  if (!decoded(kVideo) && !decoded(kAudio)) {
    GST_DEBUG("replaying from %" G_GINT64_FORMAT ", %" G_GINT64_FORMAT " ns a pass", nextBase,
              stretchNs_);
    return;
  }
  Pass next;
  next.id = pass_.id + 1;
  next.startNs = plan_.inNs;
  next.stopNs = plan_.outNs;
  next.baseNs = nextBase;
  next.follows = true;
  const bool atStart = plan_.inNs <= plan_.fileStartNs + kAtStartNs;
  next.settled = atStart;
  int64_t seekStart = plan_.inNs;
  if (decoded(kAudio) && !atStart) {
    // Sound sought to the in point begins unsettled: the pass is sought
    // early enough for it to settle there.
    seekStart = std::max(plan_.inNs - kSettleNs, plan_.fileStartNs);
    next.settled = true;
  }
  ownSeqnum_ = gst_util_seqnum_next();
  GST_DEBUG("pass %" G_GUINT64_FORMAT " sought from %" G_GINT64_FORMAT, next.id, seekStart);
  beginPass(next);
  nextSeek_ = {ownSeqnum_, seekStart, plan_.outNs >= 0 ? plan_.outNs + kTailNs : -1};
  takeWaiting(actions);
}

}  // namespace tolvan
