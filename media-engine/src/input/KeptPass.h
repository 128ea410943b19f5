// What a file's joins keep of its stretch (PassJoin.h), guarded by the
// join's lock:
// - the last whole pass while the stretch is short: each stream's buffers as
//   they were sent on (deep copies: the decoder's own go back to its pool)
//   and the segment they were sent in, replayed in place of decoding the
//   stretch again (every pass cost a seek, a decoder's restart and the
//   pictures from the key frame before the in point: a 40 ms loop cost three
//   times a still image);
// - the head: the stretch's first settled sound, each chunk with its stream
//   time, which begins every pass sought to the in point.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tolvan {

class KeptPass {
 public:
  KeptPass() = default;
  ~KeptPass();
  KeptPass(const KeptPass&) = delete;
  KeptPass& operator=(const KeptPass&) = delete;

  // ---- the whole pass
  // A pass begins: kept whole when `wanted`, with at most `mostPictures`
  // pictures; what was being kept is dropped, a pass already whole stays.
  void beginPass(bool wanted, size_t mostPictures);
  // The segment `stream` (0 picture, 1 sound) sends this pass in, and each
  // buffer it sends on.
  void noteSegment(int stream, const GstSegment& segment);
  void note(int stream, GstBuffer* buffer);
  // The pass ended, `lengthNs` long: whole now when it was kept to its end
  // for every stream in `streams` and lasts at most `longestNs`.
  bool endPass(const bool streams[2], int64_t lengthNs, int64_t longestNs);
  bool whole() const { return whole_; }
  int64_t lengthNs() const { return lengthNs_; }
  const std::vector<GstBuffer*>& buffers(int stream) const { return kept_[stream].buffers; }
  const GstSegment& segment(int stream) const { return kept_[stream].segment; }
  // Drops the whole pass and what is being kept.
  void forgetPass();

  // ---- the head
  // Keeps settled sound from `inNs` to `endNs` (stream times); what was kept
  // of another stretch goes.
  void beginHead(int64_t inNs, int64_t endNs);
  // Sound sent on at stream time `startNs`, `rate` samples a second of
  // `bpf` bytes: its part inside the head is kept.
  void noteHead(GstBuffer* buffer, int64_t startNs, int rate, int bpf);
  // Sound reached `reachedNs` (or ended, with -1): the head is complete.
  void headReached(int64_t reachedNs);
  bool headComplete(int64_t inNs) const { return headComplete_ && headInNs_ == inNs; }
  int64_t headEndNs() const { return headEndNs_; }
  const std::vector<std::pair<GstBuffer*, int64_t>>& head() const { return head_; }
  void forgetHead();

 private:
  struct Stream {
    std::vector<GstBuffer*> buffers;  // owned
    GstSegment segment{};
    bool overflow = false;
  };
  void clear(Stream& stream);

  // Sound beyond the longest pass kept, with room for its chunks' edges:
  // 48 kHz stereo float.
  static constexpr size_t kMostSoundBytes = 400 * 48 * 8;

  bool wanted_ = false;
  bool whole_ = false;
  size_t mostPictures_ = 0;
  size_t soundBytes_ = 0;
  int64_t lengthNs_ = 0;
  // The pass being kept, and the last whole one.
  Stream keeping_[2];
  Stream kept_[2];

  std::vector<std::pair<GstBuffer*, int64_t>> head_;  // owned, with stream times
  int64_t headInNs_ = -1;
  int64_t headEndNs_ = -1;
  bool headComplete_ = false;
  bool headKeeping_ = false;
};

}  // namespace tolvan
