// A media file's passes joined into one stream, between its decoder and the
// rest of its pipeline: one join element for the picture ("video-join",
// before "video-in") and one for the sound ("audio-join", after the sound's
// conversion to the mixer's format), sharing this record. Each cuts its
// stream to the stretch being played (from where the last seek landed, or
// the in point, to the out point: pictures by their times, sound to the
// sample) and stamps each pass to follow the one before, so that the chain
// and the hand-offs see one stream whatever the container does at a seam.
//
// A looping file's next pass is sought by a flushing seek from GStreamer's
// thread pool once every stream has played its part of the pass: never on
// the main loop, never on a streaming thread. The flush of that seek stops
// here; what is queued after the joins plays on across the seam while the
// next pass decodes. A pass sought for the loop with its sound unsettled
// (a decoder sought to a point begins there with a fade or a silence) is
// sought a little before the in point; the stretch's first settled sound is
// kept and begins every later pass, which is sought to the in point itself.
//
// A short stretch is kept whole once such a pass came, and replayed from
// memory by each join's own task into the chain, the decoder resting: a
// crop, look, rotation or fit applies to it as to a decoded pass, and a
// pause, a seek or the loop's end is the pipeline's own.
//
// Seeks of the app (through the pipeline) pass the joins upstream and set
// where the next pass begins. Streaming threads and the pool run all of
// this; the main loop only plans.
#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "input/KeptPass.h"

namespace tolvan {

class PassJoin : public std::enable_shared_from_this<PassJoin> {
 public:
  enum Stream : int { kVideo = 0, kAudio = 1 };

  // The stretch, in the demuxer's stream time.
  struct Plan {
    bool loop = false;
    int64_t inNs = 0;
    int64_t outNs = -1;        // -1: to the file's end
    int64_t fileStartNs = 0;   // where the file begins: nothing is sought before it
  };

  // Told from streaming threads or the pool: each only posts.
  struct Events {
    // A pass from the in point brought no picture although the file has
    // one: the in point lies past the file's last picture.
    std::function<void()> stretchWithoutPicture;
  };

  // At most this much is kept whole and replayed.
  static constexpr int64_t kLongestKeptNs = 250'000'000;
  static constexpr size_t kMostKeptPictures = 16;
  // A decoder sought to a point is settled this far after it: sound
  // sought for a loop begins this far before the in point, and this much
  // of the stretch's settled sound begins every later pass.
  static constexpr int64_t kSettleNs = 200'000'000;
  // A pass is sought this far past the out point: demuxers end a segment
  // at the last block that starts before its stop, whose sound may end
  // short of it.
  static constexpr int64_t kTailNs = 50'000'000;

  explicit PassJoin(Events events);
  ~PassJoin();
  PassJoin(const PassJoin&) = delete;
  PassJoin& operator=(const PassJoin&) = delete;

  // The element type, registered once as "tolvanpassjoin".
  static void registerElement();
  // Makes `element` (a "tolvanpassjoin") the join of `stream`.
  static void attach(GstElement* element, std::shared_ptr<PassJoin> join, Stream stream);

  // Main loop.
  void plan(const Plan& plan);
  // The decoder's pad of `stream` was linked to its join (streaming
  // thread): a pass ends once each such stream played its part.
  void expect(Stream stream);
  // Whether a kept pass is being replayed now.
  bool replaying() const;

  // The element's pads and task (PassJoinElement.cpp); streaming threads.
  void bind(Stream stream, GstElement* element, GstPad* sink, GstPad* src);
  void unbind(Stream stream);
  GstFlowReturn chain(Stream stream, GstBuffer* buffer);
  bool sinkEvent(Stream stream, GstEvent* event);
  bool srcEvent(Stream stream, GstEvent* event);
  void replayStep(Stream stream);
  // The task function of a join element's source pad (PassJoinElement.cpp).
  static void replayTask(gpointer element);
  // The element left PAUSED: nothing more is sought or replayed.
  void deactivate(Stream stream);
  void activate(Stream stream);

 private:
  struct Slot {
    GstElement* element = nullptr;  // borrowed from the element, which holds this
    GstPad* sink = nullptr;
    GstPad* src = nullptr;
    bool active = false;
    GstSegment in{};   // the demuxer's segment
    bool hasIn = false;
    GstSegment out{};  // the pass's segment, as sent on
    uint64_t pass = UINT64_MAX;
    bool done = false;
    bool eosSent = false;
    bool ownFlush = false;
    bool discont = true;
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;
    int64_t endNs = -1;  // stream time the data sent on this pass reaches
    bool pictureSeen = false;
    int rate = 0;
    int bpf = 0;
    int64_t frameNs = 0;  // one picture, from the caps
    // Replaying: the pass counted from the first replayed one, and the next
    // item of it (0: its segment, then its buffers).
    bool replaying = false;
    uint64_t replayPass = 0;
    size_t replayNext = 0;
  };

  struct Pass {
    uint64_t id = 0;
    int64_t startNs = -1;  // stream time; -1: from its first segment's
    int64_t stopNs = -1;
    int64_t baseNs = 0;    // the running time it begins at
    bool fromIn = false;   // it begins at the in point
    bool settled = false;  // its sound was decoded from far enough before it
    bool withHead = false; // its sound begins with the kept head
    bool ended = false;
  };

  // What a thread does once it let go of the lock.
  struct Actions {
    std::vector<GstPad*> ends;     // held: an end to send on each
    std::vector<GstPad*> replays;  // held: a replay to start on each
    bool seek = false;
    uint32_t seekSeqnum = 0;
    int64_t seekStartNs = 0;
    int64_t seekStopNs = -1;
    bool noPicture = false;
  };

  GstFlowReturn chainVideo(Slot& slot, GstBuffer* buffer, std::unique_lock<std::mutex>& lock);
  GstFlowReturn chainAudio(Slot& slot, GstBuffer* buffer, std::unique_lock<std::mutex>& lock);
  bool onSegment(Stream stream, GstEvent* event);
  bool onFlush(Stream stream, GstEvent* event);
  bool onUserSeek(Stream stream, GstEvent* event);
  // The stream played its part of the pass; the last one ends the pass.
  void markDone(Slot& slot, Actions& actions);
  void endPass(Actions& actions);
  void run(Stream stream, const Actions& actions);
  // The pool thread's seek of the next pass.
  void seekNextPass(uint32_t seqnum, int64_t startNs, int64_t stopNs);
  // The segment a slot sends on for the current pass.
  GstSegment passSegment(const Slot& slot) const;
  void resetSlot(Slot& slot);
  void beginPass(const Pass& pass);
  // Stream times of the stretch's start and of where the kept head ends.
  int64_t windowStartOf(const Slot& slot) const;
  int64_t shortestPassNs() const;
  bool anyActive() const;

  mutable std::mutex mutex_;
  std::condition_variable seekDone_;
  Events events_;
  Plan plan_;
  Slot slots_[2];
  Pass pass_;
  // The pending window of the app's last seek (its seqnum; -1 start: none).
  uint32_t userSeqnum_ = 0;
  // The flush that began the current pass, when an app's seek did.
  uint32_t flushSeqnum_ = 0;
  bool userSeekResult_ = false;
  int64_t userStartNs_ = -1;
  int64_t userStopNs_ = -1;
  // Our own seek: its seqnum (0: none), and whether it is being made now.
  uint32_t ownSeqnum_ = 0;
  bool ownInFlight_ = false;
  bool expected_[2] = {false, false};
  KeptPass kept_;
  // Where the first replayed pass begins (running time), and how long each
  // lasts.
  int64_t replayBaseNs_ = 0;
  int64_t replayLengthNs_ = 0;
};

}  // namespace tolvan
