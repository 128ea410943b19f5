/*
 * Collects deep copies of a pass's pictures and sound, and publishes them only if the pass turns
 * out complete. Each medium has two slots: notes fill the keeping slot, and a successful end swaps
 * it into the kept slot that the accessors read. The calls go begin, segment and buffers, end;
 * notes outside a wanted pass are ignored. Once a medium is kept, later passes leave it alone
 * until forget().
 */
#include "input/KeptPass.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tolvan {

KeptPass::KeptPass() {
  for (Kept* kept : {&pictures_, &picturesKeeping_, &sound_, &soundKeeping_}) clear(*kept);
}

KeptPass::~KeptPass() {
  for (Kept* kept : {&pictures_, &picturesKeeping_, &sound_, &soundKeeping_}) clear(*kept);
}

// Drops the slot's one reference to each buffer. The undefined segment format left behind is how
// the end methods recognise a pass that never got a time segment.
void KeptPass::clear(Kept& kept) {
  for (GstBuffer* buffer : kept.buffers) gst_buffer_unref(buffer);
  kept.buffers.clear();
  kept.overflow = false;
  gst_segment_init(&kept.segment, GST_FORMAT_UNDEFINED);
}

namespace {

GstBuffer* keptCopy(GstBuffer* buffer) {
  GstBuffer* copy = gst_buffer_copy_deep(buffer);
  // A replayed copy must not announce the discontinuity the original buffer carried.
  GST_BUFFER_FLAG_UNSET(copy, GST_BUFFER_FLAG_DISCONT);
  return copy;
}

}  // namespace

// ---- pictures -------------------------------------------------------------------------

void KeptPass::beginPictures(bool wanted, size_t most) {
  clear(picturesKeeping_);
  // A set already kept is not collected again, whatever the caller wants.
  picturesWanted_ = wanted && !picturesKept_;
  mostPictures_ = most;
}

void KeptPass::notePictureSegment(const GstSegment& segment) {
  if (picturesWanted_) picturesKeeping_.segment = segment;
}

void KeptPass::notePicture(GstBuffer* buffer) {
  if (!picturesWanted_ || picturesKeeping_.overflow) return;
  if (picturesKeeping_.buffers.size() >= mostPictures_) {
    // Too many to keep: let go at once rather than at the pass's end.
    clear(picturesKeeping_);
    // Set after clear(), which resets the flag; without it the next picture would start a partial
    // set.
    picturesKeeping_.overflow = true;
    return;
  }
  picturesKeeping_.buffers.push_back(keptCopy(buffer));
}

bool KeptPass::endPictures(bool whole) {
  const bool kept = picturesWanted_ && whole && !picturesKeeping_.overflow &&
                    !picturesKeeping_.buffers.empty() &&
                    picturesKeeping_.segment.format == GST_FORMAT_TIME;
  picturesWanted_ = false;
  if (kept) {
    clear(pictures_);
    // Ownership moves with the swap, so no reference counts change; the clear below then only has
    // buffers to release when the pass was rejected.
    std::swap(pictures_, picturesKeeping_);
    picturesKept_ = true;
  }
  clear(picturesKeeping_);
  return kept;
}

// ---- sound ------------------------------------------------------------------------------

void KeptPass::beginSound(bool wanted, int64_t most, int bytesPerSample, int rate) {
  clear(soundKeeping_);
  // The positive checks also protect the division by bytesPerSample_ in noteSound() and by rate_
  // in endSound().
  soundWanted_ = wanted && !soundKept_ && most > 0 && bytesPerSample > 0 && rate > 0;
  rate_ = rate;
  soundSamples_ = most;
  soundKeptSamples_ = 0;
  bytesPerSample_ = bytesPerSample;
}

void KeptPass::noteSoundSegment(const GstSegment& segment) {
  if (soundWanted_) soundKeeping_.segment = segment;
}

void KeptPass::noteSound(GstBuffer* buffer) {
  if (!soundWanted_ || soundKeeping_.overflow) return;
  const auto samples = static_cast<int64_t>(gst_buffer_get_size(buffer)) / bytesPerSample_;
  // A total of exactly soundSamples_ still fits; one sample more discards the whole pass.
  if (soundKeptSamples_ + samples > soundSamples_) {
    clear(soundKeeping_);
    soundKeeping_.overflow = true;
    return;
  }
  soundKeeping_.buffers.push_back(keptCopy(buffer));
  soundKeptSamples_ += samples;
}

bool KeptPass::endSound(bool whole, int64_t endNs) {
  bool kept = soundWanted_ && whole && !soundKeeping_.overflow &&
              soundKeeping_.segment.format == GST_FORMAT_TIME && !soundKeeping_.buffers.empty();
  soundWanted_ = false;
  GstBuffer* last = kept ? soundKeeping_.buffers.back() : nullptr;
  // Without a timestamp and duration the end of the sound is unknown, so the pass is rejected and
  // no silence is computed.
  if (last && (!GST_BUFFER_PTS_IS_VALID(last) || !GST_BUFFER_DURATION_IS_VALID(last))) kept = false;
  const int64_t lastEnd = last ? static_cast<int64_t>(GST_BUFFER_PTS(last) + GST_BUFFER_DURATION(last)) : 0;
  // The gap is rounded to whole samples: 10 ms at 48000 a second gives 480, and less than half a
  // sample gives none.
  const int64_t missing = kept && endNs > lastEnd
                              ? static_cast<int64_t>(gst_util_uint64_scale_round(
                                    static_cast<guint64>(endNs - lastEnd), rate_, GST_SECOND))
                              : 0;
  if (missing > 0) {
    // The file's sound ended before the stretch did: silence, as it plays.
    const gsize bytes = static_cast<gsize>(missing) * static_cast<gsize>(bytesPerSample_);
    GstBuffer* silence = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    GstMapInfo map;
    if (silence && gst_buffer_map(silence, &map, GST_MAP_WRITE)) {
      std::memset(map.data, 0, map.size);
      gst_buffer_unmap(silence, &map);
      // The silence starts exactly where the last buffer ends, leaving no hole in the replay.
      GST_BUFFER_PTS(silence) = static_cast<GstClockTime>(lastEnd);
      GST_BUFFER_DURATION(silence) =
          gst_util_uint64_scale_round(static_cast<guint64>(missing), GST_SECOND, rate_);
      soundKeeping_.buffers.push_back(silence);
    } else {
      if (silence) gst_buffer_unref(silence);
      kept = false;
    }
  }
  if (kept) {
    clear(sound_);
    std::swap(sound_, soundKeeping_);
    soundKept_ = true;
  }
  clear(soundKeeping_);
  return kept;
}

// Releases the buffers that pictures() and sound() expose, so callers must not hold on to those
// pointers without their own reference. A pass under way stops collecting until the next begin.
void KeptPass::forget() {
  for (Kept* kept : {&pictures_, &picturesKeeping_, &sound_, &soundKeeping_}) clear(*kept);
  picturesWanted_ = picturesKept_ = false;
  soundWanted_ = soundKept_ = false;
}

}  // namespace tolvan
