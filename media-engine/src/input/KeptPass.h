// The last whole pass of a looping file whose stretch is short, kept as the
// hand-offs gave it over: its pictures and sound, each with its running
// time. Such a file is replayed from this rather than decoded again at
// every pass (LoopReplay.h). Every pass cost a seek, a decoder's restart
// and the pictures from the key frame before the in point; a 40 ms loop
// cost three times a still image.
//
// Streaming threads keep; the main loop takes. A pass begins with a
// segment and ends with a segment's end or the stream's end; a flush
// forgets what was being kept.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvan {

// A sample held by reference, with its time within its pass (from the pass's
// start, in running time) and duration (0 when the picture tells none).
class KeptSample {
 public:
  KeptSample(GstSample* owned, int64_t running, int64_t duration)
      : sample_(owned), runningNs(running), durationNs(duration) {}
  KeptSample(const KeptSample& other)
      : sample_(gst_sample_ref(other.sample_)),
        runningNs(other.runningNs),
        durationNs(other.durationNs) {}
  KeptSample& operator=(const KeptSample& other) {
    if (this != &other) {
      gst_sample_ref(other.sample_);
      gst_sample_unref(sample_);
      sample_ = other.sample_;
      runningNs = other.runningNs;
      durationNs = other.durationNs;
    }
    return *this;
  }
  ~KeptSample() { gst_sample_unref(sample_); }
  GstSample* sample() const { return sample_; }

 private:
  GstSample* sample_;

 public:
  int64_t runningNs;
  int64_t durationNs;
};

// One whole pass: its samples, and how long it lasts (its segment's length,
// else up to the end of its last picture, or sound without one).
struct KeptPassData {
  std::vector<KeptSample> pictures;
  std::vector<KeptSample> sounds;
  int64_t startNs = 0;
  int64_t endNs = 0;
};

class KeptPass {
 public:
  // At most this much is kept: a longer pass is played by seeking.
  static constexpr int64_t kLongestNs = 250'000'000;
  static constexpr size_t kMostPictures = 16;
  static constexpr size_t kMostSounds = 64;

  KeptPass() = default;
  KeptPass(const KeptPass&) = delete;
  KeptPass& operator=(const KeptPass&) = delete;

  // Main loop: whether passes are kept at all (a looping file whose stretch
  // may be short).
  void setWanted(bool wanted);

  // Streaming threads. A sample handed over: kept while its pass is short,
  // as a copy (the decoder's or converter's own buffers go back to them).
  // A picture that tells no duration lasts `frameNs`.
  void note(GstSample* sample, bool video, int64_t frameNs);
  // The stream's pass ended; whether the pass is whole now (every stream
  // that came ended it, within the bounds).
  bool ended(bool video);
  // A flush ended: what was being kept is forgotten.
  void forget(bool video);
  // Main loop, before a seek into the stretch: the pass it begins is not
  // whole, and is not kept.
  void skipNextPass();

  // Main loop: the last whole pass, if any.
  std::optional<KeptPassData> last() const;
  // Where the latest sample handed over ends, in running time; -1 before
  // any since the last flush.
  int64_t latestEndNs() const;

 private:
  struct Stream {
    std::vector<KeptSample> samples;
    bool open = false;      // a pass is being kept
    bool overflow = false;  // too long or too many: not kept
    int64_t startNs = -1;
    int64_t endNs = -1;
  };
  void clear(Stream& stream);
  bool wholeLocked() const;

  mutable std::mutex mutex_;
  bool wanted_ = false;
  bool skipVideo_ = false;
  bool skipSound_ = false;
  Stream video_;
  Stream sound_;
  bool videoCame_ = false;
  bool soundCame_ = false;
  bool videoEnded_ = false;
  bool soundEnded_ = false;
  std::optional<KeptPassData> last_;
  int64_t latestEndNs_ = -1;
};

// Watches the appsink `sink`'s pad for the ends of passes and flushes; the
// context's `onPassEnded` runs on the streaming thread at each pass's end.
struct FileContext;
void keepPassesAt(GstElement* sink, std::shared_ptr<FileContext> context, bool video);

}  // namespace tolvan
