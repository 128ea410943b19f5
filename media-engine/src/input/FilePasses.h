// A looping file's passes. Where the demuxer honours segment seeks, a pass
// ends with a segment's end that the demuxer posts from its own streaming
// thread, holding its stream lock; the next pass is sought from that
// thread, without a flush, so it follows seamlessly. A seek without a flush
// made anywhere else waits for that lock, and so for the demuxer's thread,
// which may itself wait for room in a queue downstream: made on the main
// loop, one such wait froze the whole engine (a looping file whose in point
// lay at its end). Where the demuxer can't loop by segments, a pass ends
// once every stream ended, and the main loop seeks back with a flush
// (FilePlayback.cpp), which stops the streaming threads instead of waiting
// for them.
//
// Passes keep the file's pace: a pass begins no sooner than one frame at
// the file's rate after the one before. Unpaced, a one-picture file looped
// hundreds of times a second, each pass a seek.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvan {

class FilePasses {
 public:
  // What became of a segment's end.
  enum class SegmentEnd {
    kLooped,      // the next pass was sought
    kRefused,     // the demuxer refused the segment seek
    kNotLooping,  // the file doesn't loop by segments (any more)
    kSuperseded,  // the main loop's own seek or the pipeline's stop came first
    kResting,     // the loop is replayed from a kept pass: no pass is sought
  };

  // Main loop: whether the file loops, by segments, and the stretch each
  // pass plays, in the demuxer's stream time (stop -1: to the file's end).
  // A pass waiting for its time reads it again.
  void plan(bool loop, bool segments, int64_t startNs, int64_t stopNs);
  // Main loop: the loop is replayed from a kept pass (KeptPass.h) once the
  // passes already sought have played; none is sought from then on.
  void rest(bool resting);
  // Main loop, before each seek of its own: a pass waiting for its time is
  // called off, so that the seek never waits for it.
  void supersede();
  // Main loop, as each seek of its own begins; it ends at the seek's flush
  // stop (streaming thread) or once the seek returned without one. A
  // segment's end met meanwhile belongs to the segment that seek replaces:
  // a pass sought then would be refused by the seek's flush, and taken for
  // a demuxer that refuses segment seeks (which looped the file back to its
  // start in place of a cue). The new segment's own end, which a short one
  // reaches before the seek returns, comes after the flush stop.
  void ownSeekBegins() { ownSeek_ = true; }
  void ownSeekEnds() { ownSeek_ = false; }
  // The passes sought on the demuxer's thread since the main loop's last
  // seek.
  uint64_t sought() const { return sought_.load(); }
  // The passes the hand-off played to their end since the last flush: one
  // more is noted (streaming thread), or all are forgotten at a flush.
  uint64_t notePlayed() { return played_.fetch_add(1) + 1; }
  void forgetPlayed() { played_ = 0; }
  // How many seeks the main loop made: a segment's end reported under an
  // older count came before the latest seek and tells nothing of it.
  uint64_t seeks() const;
  // The pipeline stops: nothing waits from now on.
  void stop();

  // The demuxer's streaming thread, at its segment's end: the next pass,
  // sought upstream from `seekPad` (a sink pad of the file's hand-off) once
  // it is due. The wait is a frame at most and the main loop ends it before
  // any seek of its own.
  SegmentEnd onSegmentDone(GstPad* seekPad, bool hasVideo);

  // Streaming thread: a picture of the file was handed over; it tells the
  // file's rate.
  void notePicture(GstSample* sample);
  // Main loop: the steady-clock time (ns) from which the next flushed pass
  // may begin, and that one begins now.
  int64_t nextFlushedPassNs(bool hasVideo) const;
  void noteFlushedPass();

  // The shortest pass: one frame at the file's rate, a tenth of a second
  // for a picture without a rate (a still decoded as a file), 10 ms for a
  // file without picture.
  int64_t shortestPassNs(bool hasVideo) const;

 private:
  std::atomic<bool> ownSeek_{false};
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool loop_ = false;
  bool segments_ = false;
  int64_t startNs_ = 0;
  int64_t stopNs_ = -1;
  std::atomic<uint64_t> seeks_{0};
  bool stopped_ = false;
  bool resting_ = false;
  std::atomic<uint64_t> sought_{0};
  std::atomic<uint64_t> played_{0};
  int64_t lastSegmentPassNs_ = 0;  // steady ns; 0: none yet

  // One frame of the file's picture; 0 until a picture with a duration or a
  // rate came.
  std::atomic<int64_t> frameNs_{0};
  std::atomic<int64_t> lastFlushedPassNs_{0};
};

// The steady clock in nanoseconds, as FilePasses counts it.
int64_t steadyNowNs();

}  // namespace tolvan
