#include "input/KeptPass.h"

#include <algorithm>

namespace tolvan {

KeptPass::~KeptPass() {
  for (Stream& stream : keeping_) clear(stream);
  for (Stream& stream : kept_) clear(stream);
  forgetHead();
}

void KeptPass::clear(Stream& stream) {
  for (GstBuffer* buffer : stream.buffers) gst_buffer_unref(buffer);
  stream.buffers.clear();
  stream.overflow = false;
  gst_segment_init(&stream.segment, GST_FORMAT_UNDEFINED);
}

void KeptPass::beginPass(bool wanted, size_t mostPictures) {
  clear(keeping_[0]);
  clear(keeping_[1]);
  wanted_ = wanted;
  mostPictures_ = mostPictures;
  soundBytes_ = 0;
}

void KeptPass::noteSegment(int stream, const GstSegment& segment) {
  if (wanted_) keeping_[stream].segment = segment;
}

void KeptPass::note(int stream, GstBuffer* buffer) {
  if (!wanted_) return;
  Stream& kept = keeping_[stream];
  if (kept.overflow) return;
  soundBytes_ += stream == 1 ? gst_buffer_get_size(buffer) : 0;
  if ((stream == 0 && kept.buffers.size() >= mostPictures_) || soundBytes_ > kMostSoundBytes) {
    // Too long to keep: dropped at once rather than held to the pass's end.
    clear(kept);
    kept.overflow = true;
    return;
  }
  GstBuffer* copy = gst_buffer_copy_deep(buffer);
  GST_BUFFER_FLAG_UNSET(copy, GST_BUFFER_FLAG_DISCONT);
  kept.buffers.push_back(copy);
}

bool KeptPass::endPass(const bool streams[2], int64_t lengthNs, int64_t longestNs) {
  bool whole = wanted_ && lengthNs <= longestNs;
  for (int stream = 0; stream < 2; ++stream) {
    if (streams[stream] && (keeping_[stream].overflow ||
                            keeping_[stream].segment.format != GST_FORMAT_TIME)) {
      whole = false;
    }
  }
  wanted_ = false;
  if (!whole) {
    clear(keeping_[0]);
    clear(keeping_[1]);
    return false;
  }
  for (int stream = 0; stream < 2; ++stream) {
    clear(kept_[stream]);
    std::swap(kept_[stream], keeping_[stream]);
  }
  lengthNs_ = lengthNs;
  whole_ = true;
  return true;
}

void KeptPass::forgetPass() {
  for (Stream& stream : keeping_) clear(stream);
  for (Stream& stream : kept_) clear(stream);
  wanted_ = false;
  whole_ = false;
  lengthNs_ = 0;
}

void KeptPass::beginHead(int64_t inNs, int64_t endNs) {
  if (headInNs_ != inNs || headEndNs_ != endNs) forgetHead();
  headInNs_ = inNs;
  headEndNs_ = endNs;
  if (headComplete_) return;
  // Only what this pass brings counts: an earlier pass's part may have come
  // from an unsettled decoder.
  for (auto& [buffer, startNs] : head_) gst_buffer_unref(buffer);
  head_.clear();
  headKeeping_ = true;
}

void KeptPass::noteHead(GstBuffer* buffer, int64_t startNs, int rate, int bpf) {
  if (!headKeeping_ || rate <= 0 || bpf <= 0) return;
  const auto samples = static_cast<int64_t>(gst_buffer_get_size(buffer) / static_cast<gsize>(bpf));
  auto sampleAt = [&](int64_t ns) {
    return static_cast<int64_t>(gst_util_uint64_scale_round(static_cast<guint64>(ns), rate, GST_SECOND));
  };
  const int64_t from = std::clamp<int64_t>(sampleAt(std::max<int64_t>(headInNs_ - startNs, 0)), 0, samples);
  const int64_t to = startNs >= headEndNs_ ? 0 : std::clamp<int64_t>(sampleAt(headEndNs_ - startNs), 0, samples);
  if (to > from) {
    GstBuffer* part = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_ALL,
                                             static_cast<gsize>(from * bpf),
                                             static_cast<gsize>((to - from) * bpf));
    GstBuffer* copy = gst_buffer_copy_deep(part);
    gst_buffer_unref(part);
    GST_BUFFER_FLAG_UNSET(copy, GST_BUFFER_FLAG_DISCONT);
    GST_BUFFER_DURATION(copy) = gst_util_uint64_scale_round(static_cast<guint64>(to - from),
                                                            GST_SECOND, rate);
    head_.emplace_back(copy, startNs + static_cast<int64_t>(gst_util_uint64_scale_round(
                                           static_cast<guint64>(from), GST_SECOND, rate)));
  }
  if (to < samples || startNs + static_cast<int64_t>(gst_util_uint64_scale_round(
                                    static_cast<guint64>(samples), GST_SECOND, rate)) >=
                          headEndNs_) {
    headReached(-1);
  }
}

void KeptPass::headReached(int64_t reachedNs) {
  if (!headKeeping_) return;
  if (reachedNs >= 0 && reachedNs < headEndNs_) return;
  headKeeping_ = false;
  headComplete_ = true;
}

void KeptPass::forgetHead() {
  for (auto& [buffer, startNs] : head_) gst_buffer_unref(buffer);
  head_.clear();
  headComplete_ = false;
  headKeeping_ = false;
  headInNs_ = -1;
  headEndNs_ = -1;
}

}  // namespace tolvan
