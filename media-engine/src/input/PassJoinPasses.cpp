// A file's passes (PassJoin.h): where each begins and ends, which stream is
// decoded, replayed or stands in the next, and the pace at which the next
// is sent on. All under the join's lock.
#include <gst/gst.h>

#include <algorithm>
#include <chrono>

#include "input/PassJoin.h"

GST_DEBUG_CATEGORY_EXTERN(tolvan_pass_join_debug);
#define GST_CAT_DEFAULT tolvan_pass_join_debug

namespace tolvan {
namespace {

// The shortest pass: a frame of a picture that tells no rate (a still
// decoded as a file) is a tenth of a second; a file without picture
// passes at most a hundred times a second.
constexpr int64_t kNoRatePassNs = 100'000'000;
constexpr int64_t kSoundPassNs = 10'000'000;

PassJoin::Stream otherOf(PassJoin::Stream stream) {
  return stream == PassJoin::kVideo ? PassJoin::kAudio : PassJoin::kVideo;
}

}  // namespace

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
  const bool keep = plan_.loop && pass_.whole && slots_[stream].phase != Phase::kReplaying;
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

void PassJoin::startReplay(Stream stream, int64_t baseNs) {
  Slot& slot = slots_[stream];
  setPhase(stream, Phase::kReplaying);
  slot.replayBaseNs = baseNs;
  slot.replayPass = 0;
  slot.replayNext = 0;
  // Until its first pass begins, it stands where the decoded pass ended.
  slot.sendingBaseNs = baseNs - std::max<int64_t>(stretchNs_, 0);
  slot.taskWanted = true;
}

// ---- the pass's end -----------------------------------------------------------------------

void PassJoin::markPlayed(Stream stream, Actions& actions) {
  Slot& slot = slots_[stream];
  if (slot.phase != Phase::kPlaying && slot.phase != Phase::kWaiting) return;
  if (slot.phase == Phase::kPlaying && !slot.sentAny) {
    // Nothing of the stream lies in the stretch: its sink learns that the
    // stretch passes without it (a paused file prerolls on it).
    const auto from = static_cast<GstClockTime>(slot.out.start);
    const GstClockTime length = pass_.stopNs >= 0 && static_cast<guint64>(pass_.stopNs) > from
                                    ? static_cast<GstClockTime>(pass_.stopNs) - from
                                    : 0;
    send(actions, stream, gst_event_new_gap(from, length));
  }
  setPhase(stream, Phase::kPlayed);
  for (int each = 0; each < 2; ++each) {
    if (decoded(static_cast<Stream>(each)) && !played(slots_[each])) return;
  }
  endPass(actions);
}

void PassJoin::endPass(Actions& actions) {
  if (pass_.ended) return;
  pass_.ended = true;
  // It ends at its out point, or where its streams ended when none reached
  // that (the file ends before it).
  int64_t endNs = pass_.stopNs;
  bool reached = false;
  for (int stream = 0; stream < 2; ++stream) {
    reached |= decoded(static_cast<Stream>(stream)) && slots_[stream].reachedStop;
  }
  if (endNs < 0 || !reached) {
    endNs = -1;
    for (int stream = 0; stream < 2; ++stream) {
      if (decoded(static_cast<Stream>(stream))) endNs = std::max(endNs, slots_[stream].endNs);
    }
  }
  int64_t length = std::max<int64_t>(endNs - pass_.startNs, 0);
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
  GST_DEBUG_OBJECT(element_,
                   "pass %" G_GUINT64_FORMAT " ended: %" G_GINT64_FORMAT " to %" G_GINT64_FORMAT
                   " at %" G_GINT64_FORMAT ", %" G_GINT64_FORMAT " ns",
                   pass_.id, pass_.startNs, pass_.stopNs, pass_.baseNs, lengthEff);
  if (decoded(kVideo)) kept_.endPictures(pass_.whole && length <= kLongestKeptPicturesNs);
  if (decoded(kAudio)) {
    kept_.endSound(pass_.whole && pass_.settled,
                   pass_.startNs + nsOf(slots_[kAudio], samplesOf(slots_[kAudio], length)));
  }

  // No picture in the stretch: told, and the loop goes on (playback tells
  // a stretch before the file's pictures begin, which plays its sound, from
  // an in point past the file's last picture).
  if (pass_.fromIn && decoded(kVideo) && !slots_[kVideo].sentAny) actions.noPicture = true;
  // Without a loop every pass is the last; a loop turned off ends with the
  // pass the streams send now.
  if (pass_.baseNs >= endBaseNs_ || (!plan_.loop && endBaseNs_ == INT64_MAX)) {
    endBaseNs_ = std::min(endBaseNs_, pass_.baseNs);
    for (int stream = 0; stream < 2; ++stream) {
      const auto each = static_cast<Stream>(stream);
      if (decoded(each) || slots_[stream].phase == Phase::kStanding) end(each, actions);
    }
    takeWaiting(actions);
    return;
  }
  const int64_t nextBase = pass_.baseNs + lengthEff;
  if (decoded(kAudio) && kept_.soundKept()) startReplay(kAudio, nextBase);
  if (decoded(kVideo) && kept_.picturesKept()) startReplay(kVideo, nextBase);
  // A stream that had nothing in the whole stretch stands while the other
  // replays: a pass sought for it alone would come back at once, passes
  // racing ahead of the other stream, the file sought without a pause.
  for (const Stream stream : {kVideo, kAudio}) {
    if (!decoded(stream) || !pass_.whole || slots_[stream].sentAny ||
        slots_[otherOf(stream)].phase != Phase::kReplaying) {
      continue;
    }
    setPhase(stream, Phase::kStanding);
    slots_[stream].sendingBaseNs = nextBase - std::max<int64_t>(stretchNs_, 0);
  }
  if (!decoded(kVideo) && !decoded(kAudio)) {
    GST_DEBUG_OBJECT(element_, "replaying from %" G_GINT64_FORMAT ", %" G_GINT64_FORMAT " ns a pass",
                     nextBase, stretchNs_);
    takeWaiting(actions);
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
  GST_DEBUG_OBJECT(element_, "pass %" G_GUINT64_FORMAT " sought from %" G_GINT64_FORMAT, next.id,
                   seekStart);
  beginPass(next);
  nextSeek_ = {ownSeqnum_, seekStart, plan_.outNs >= 0 ? plan_.outNs + kTailNs : -1};
  takeWaiting(actions);
}

// ---- the pace of the next pass ------------------------------------------------------------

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
  while (true) {
    // The queues' levels, read without the lock: their own locks order
    // them.
    lock.unlock();
    const guint64 queued = queuedAfter(slot.src);
    lock.lock();
    if (slot.interruptions != interruptions || slot.phase == Phase::kInactive) return false;
    if (queued < static_cast<guint64>(leadNs)) return true;
    paced_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void PassJoin::interrupt(Slot& slot) {
  ++slot.interruptions;
  paced_.notify_all();
}

}  // namespace tolvan
