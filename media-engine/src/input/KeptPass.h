// What a file's joins keep of its stretch (PassJoin.h), guarded by the
// join's lock, each with the segment it was sent on in:
// - the pictures of a short stretch, replayed in place of decoding it again
//   (every pass cost a seek, a decoder's restart and the pictures from the
//   key frame before the in point: a 40 ms loop cost three times a still);
// - the stretch's whole sound, from a pass whose decoder had settled before
//   the in point, replayed at every pass: sound decoded after a seek to the
//   in point begins with a fade or a silence, and containers that stamp in
//   milliseconds cannot place two decodes to the sample.
// Buffers are deep copies: the decoder's own go back to its pool.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <vector>

namespace tolvan {

class KeptPass {
 public:
  KeptPass();
  ~KeptPass();
  KeptPass(const KeptPass&) = delete;
  KeptPass& operator=(const KeptPass&) = delete;

  // ---- pictures
  // A pass begins: its pictures are kept when `wanted`, at most `most`.
  void beginPictures(bool wanted, size_t most);
  void notePictureSegment(const GstSegment& segment);
  void notePicture(GstBuffer* buffer);
  // The pass ended; `whole` when it was the whole stretch. True when its
  // pictures are kept from now on.
  bool endPictures(bool whole);
  bool picturesKept() const { return picturesKept_; }
  const std::vector<GstBuffer*>& pictures() const { return pictures_.buffers; }
  const GstSegment& pictureSegment() const { return pictures_.segment; }

  // ---- sound
  // A pass begins: its sound is kept when `wanted`, at most `most` samples
  // of `bytesPerSample` bytes, `rate` a second.
  void beginSound(bool wanted, int64_t most, int bytesPerSample, int rate);
  void noteSoundSegment(const GstSegment& segment);
  void noteSound(GstBuffer* buffer);
  // The pass ended at `endNs` (the stream time its last sample ends at);
  // `whole` when it was the whole stretch. A sound that ended short of it is
  // made up with silence. True when the sound is kept from now on.
  bool endSound(bool whole, int64_t endNs);
  bool soundKept() const { return soundKept_; }
  const std::vector<GstBuffer*>& sound() const { return sound_.buffers; }
  const GstSegment& soundSegment() const { return sound_.segment; }

  void forget();

 private:
  struct Kept {
    std::vector<GstBuffer*> buffers;  // owned
    GstSegment segment{};
    bool overflow = false;
  };
  static void clear(Kept& kept);

  Kept pictures_;  // kept, once picturesKept_
  Kept picturesKeeping_;
  bool picturesWanted_ = false;
  bool picturesKept_ = false;
  size_t mostPictures_ = 0;

  Kept sound_;
  Kept soundKeeping_;
  bool soundWanted_ = false;
  bool soundKept_ = false;
  int64_t soundSamples_ = 0;
  int64_t soundKeptSamples_ = 0;
  int bytesPerSample_ = 0;
  int rate_ = 0;
};

}  // namespace tolvan
