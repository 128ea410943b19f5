// A media file's passes joined into one stream, between its decoder and the
// rest of its pipeline: one join element for the picture ("video-join",
// before "video-in") and one for the sound ("audio-join", after the sound's
// conversion to the mixer's format), sharing this record. Each cuts its
// stream to the stretch being played (from where the last seek landed, or
// the in point, to the out point: pictures by their times, sound to the
// sample, counted from where its pass began) and stamps each pass to follow
// the one before, so that the chain and the hand-offs see one stream
// whatever the container does at a seam.
//
// A looping file's next pass is sought by a flushing seek from GStreamer's
// thread pool once every stream has played its part of the pass and no push
// past the joins is under way: never on the main loop, never on a streaming
// thread. The flush of that seek stops here; what is queued after the joins
// plays on across the seam while the next pass decodes. Seeks of the file
// are made one at a time, and a flush of any other seek passes the joins
// whole (its start and its stop, from one thread) or not at all.
//
// What is kept (KeptPass.h) is replayed by each join's own task into the
// chain, pass after pass, in place of decoding: the stretch's sound once a
// pass sought early enough for its decoder to settle brought it whole (a
// decoder sought to the in point begins with a fade or a silence), and the
// pictures of a short stretch. A crop, look, rotation or fit applies to them
// as to decoded pictures, and a pause, a seek or the loop's end is the
// pipeline's own.
//
// Seeks of the app (through the pipeline) pass the joins upstream and set
// where the next pass begins. Streaming threads and the pool run all of
// this; the main loop only plans.
//
// A test seam: with TOLVAN_ENGINE_TEST_PASS_END_HOLD_MS set, the first pass
// of a looping file ends while its streams' threads stand in a push, as if
// the chain after the join had no room: for that long from when the first
// stream played its part, each stream's thread that brings the join more is
// held there, counted as a push under way, and the stream that ends the
// pass waits a third of it more (the demuxer's thread, finding no room
// either, stands in a push too). A flush the join passes on or the join's
// stop lets go early. Logged (INFO) as it begins and ends.
#pragma once

#include <gst/gst.h>

#include <chrono>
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
    int64_t outNs = -1;       // -1: to the file's end
    int64_t fileStartNs = 0;  // where the file begins: nothing is sought before it
  };

  // Told from streaming threads or the pool: each only posts.
  struct Events {
    // A pass from the in point brought no picture although the file has
    // one: the in point lies past the file's last picture, or the stretch
    // ends before its first.
    std::function<void()> stretchWithoutPicture;
  };

  // The pictures of a stretch this short are kept and replayed.
  static constexpr int64_t kLongestKeptPicturesNs = 250'000'000;
  static constexpr size_t kMostKeptPictures = 16;
  // The sound of a stretch this short is kept and replayed (48 kHz stereo
  // float: 11.5 MB); a longer one's every pass is sought early enough.
  static constexpr int64_t kLongestKeptSoundNs = 30'000'000'000;
  // A loop's next pass is sent on once what is queued after the join of a
  // stream plays out within this: a loop turned off ends with the pass
  // under way, not with passes queued a second ahead. A decoded pass is
  // given more: its first pictures still cross the chain after the join. A
  // replayed pass is sent whole at once, so its lead grows by the pass.
  static constexpr int64_t kLeadNs = 100'000'000;
  static constexpr int64_t kReplayLeadNs = 50'000'000;
  // A decoder sought this far before a point has settled there.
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
  // Whether `stream` is replayed from memory now.
  bool replaying(Stream stream) const;

  // Streaming thread: the decoder's pad of `stream` was linked to its join.
  // A pass ends once each such stream played its part.
  void expect(Stream stream);

  // The element's pads and task (PassJoinElement.cpp).
  void bind(Stream stream, GstElement* element, GstPad* sink, GstPad* src);
  void unbind(Stream stream);
  void activate(Stream stream);
  // The element leaves PAUSED: nothing more is sought or replayed.
  void deactivate(Stream stream);
  GstFlowReturn chain(Stream stream, GstBuffer* buffer);
  bool sinkEvent(Stream stream, GstEvent* event);
  bool srcEvent(Stream stream, GstEvent* event);
  void replayStep(Stream stream);
  // The task function of a join element's source pad.
  static void replayTask(gpointer element);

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
    // Whether a flush passed on awaits its stop.
    bool flushing = false;
    // Pushes from upstream past the join under way. The next pass's seek
    // waits for them: its flush stops here, so a push held up after the
    // join (a paused pipeline's full queue) would hold the seek up at the
    // demuxer, and any seek after it. So does this stream's replay, which
    // would push beside it.
    int pushing = 0;
    bool replayWaits = false;
    bool discont = true;
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;
    int64_t endNs = -1;  // stream time the data sent on this pass reaches
    // Its part of the pass ended at the out point (not at the file's end).
    bool reachedStop = false;
    bool pictureSeen = false;
    // A picture at or past the out point came: the stretch has no more.
    bool pastStretch = false;
    int rate = 0;
    int bpf = 0;
    int64_t frameNs = 0;  // one picture, from the caps or the buffers
    // Sound: the stream time of the pass's first sample and the samples
    // since, by which each sample is placed.
    int64_t anchorNs = -1;
    int64_t counted = 0;
    // Replaying: the running time of its first pass, the pass counted from
    // there and the next item of it (0: its segment, then its buffers).
    bool replaying = false;
    // Pictures: the stretch has none, and its sound is replayed, so the
    // stream sends nothing more and isn't sought again; it ends with the
    // sound's last pass.
    bool standing = false;
    int64_t replayBaseNs = 0;
    uint64_t replayPass = 0;
    size_t replayNext = 0;
    // The running time of the pass it sends now, decoded or replayed.
    int64_t sendingBaseNs = 0;
    // Counts what calls a wait for the queue after the join off: a flush
    // begun here, the join's stop.
    uint64_t interruptions = 0;
  };

  struct Pass {
    uint64_t id = 0;
    int64_t startNs = -1;  // stream time; -1: from its first segment's
    int64_t stopNs = -1;
    int64_t baseNs = 0;    // the running time it begins at
    bool fromIn = false;   // it begins at the in point
    bool whole = false;    // from the in point to the out point
    bool settled = false;  // its sound was decoded from far enough before it
    bool ended = false;
    // It follows the pass before it in a loop: sent once what is queued
    // after the join is short of kLeadNs.
    bool follows = false;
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

  // The next pass's seek, once planned (0: none).
  struct NextSeek {
    uint32_t seqnum = 0;
    int64_t startNs = 0;
    int64_t stopNs = -1;
  };

  // An in point this close to the file's start is its start: a decoder
  // sought there begins as it does at the file's start.
  static constexpr int64_t kAtStartNs = 1'000'000;

  // Streams (PassJoinStreams.cpp).
  GstFlowReturn chainVideo(Slot& slot, GstBuffer* buffer, std::unique_lock<std::mutex>& lock);
  GstFlowReturn chainAudio(Slot& slot, GstBuffer* buffer, std::unique_lock<std::mutex>& lock);
  // Pushes `buffer` on, counted in the slot's pushes already, then does
  // `actions` and what waited for the push.
  GstFlowReturn pushOn(Stream stream, GstBuffer* buffer, std::unique_lock<std::mutex>& lock,
                       Actions actions);
  int64_t samplesOf(const Slot& slot, int64_t ns) const;
  int64_t nsOf(const Slot& slot, int64_t samples) const;

  // A push from upstream past the join returned: what waited for it.
  void pushed(Stream stream, Actions& actions);
  // What waited for pushes under way, once none is; under the lock.
  void takeWaiting(Actions& actions);

  // Events and passes (PassJoin.cpp).
  bool onSegment(Stream stream, GstEvent* event);
  bool onGap(Stream stream, GstEvent* event);
  bool onFlush(Stream stream, GstEvent* event);
  bool onUserSeek(Stream stream, GstEvent* event);
  // The stream played its part of the pass; the last one ends the pass.
  void markDone(Slot& slot, Actions& actions);
  void endPass(Actions& actions);
  void beginPass(const Pass& pass);
  // The stream's part of the current pass begins: what of it is kept.
  void beginKeeping(Stream stream);
  void startReplay(Stream stream, int64_t baseNs, Actions& actions);
  // The picture stream of a stretch without pictures stands while the sound
  // replays: every pass sought for nothing would come back at once, passes
  // racing ahead of the sound, the file sought without a pause.
  void standWithoutPictures(int64_t baseNs);
  // The standing picture stream, to end with the sound: held, or null.
  GstPad* endStanding();
  void run(Stream stream, Actions& actions);
  // The pool thread's seek of the next pass.
  void seekNextPass(uint32_t seqnum, int64_t startNs, int64_t stopNs);
  // The segment the streams send on for the current pass: in the file's
  // stream time, from where the pass begins, each pass's running time
  // following the one before. Every buffer sent on is stamped with its
  // stream time, so streams that start apart in the file (an edit list's
  // empty edit) keep their places against each other, and a demuxer's
  // segments within a pass change nothing after the join.
  GstSegment passSegment(const Slot& slot) const;
  // Waits, the lock held but for the waits, until what is queued after the
  // join of `stream` plays out within `leadNs`; false when a flush or the
  // join's stop called it off.
  bool paceLoop(Stream stream, std::unique_lock<std::mutex>& lock, int64_t leadNs);
  // A flush begins here or the join stops: waits for the queue after it end.
  void interrupt(Slot& slot);
  void resetSlot(Slot& slot);
  // What a slot counts of a pass, from its start.
  void beginSlotPass(Slot& slot);
  // The test seam's hold of this thread, for `mostMs` at most; under the
  // lock.
  void holdForTest(std::unique_lock<std::mutex>& lock, int64_t mostMs);
  void letGoOfTestHold();
  int64_t shortestPassNs() const;
  // The running time of the latest pass any stream sends now.
  int64_t currentBaseNs() const;
  // Whether the stream needs the decoder: it is expected and not replayed.
  bool decoded(Stream stream) const { return expected_[stream] && !slots_[stream].replaying; }

  mutable std::mutex mutex_;
  // Held while a flush is passed on, by stream, and while a seek is made:
  // one thread at a time. Taken before mutex_, never with it.
  std::mutex flushPush_[2];
  std::mutex seekMutex_;
  Events events_;
  Plan plan_;
  Slot slots_[2];
  Pass pass_;
  bool expected_[2] = {false, false};
  // The app's last seek: its seqnum, result and window (stream times).
  uint32_t userSeqnum_ = 0;
  bool userSeekResult_ = false;
  int64_t userStartNs_ = -1;
  int64_t userStopNs_ = -1;
  // The flush that began the current pass, when an app's seek did.
  uint32_t flushSeqnum_ = 0;
  // Our own seek: its seqnum (0: none); the one made last, whose flushes
  // are ours whatever came since; the one planned, made once no push is
  // under way.
  uint32_t ownSeqnum_ = 0;
  uint32_t madeSeqnum_ = 0;
  NextSeek nextSeek_;
  KeptPass kept_;
  // How long a whole pass lasts, once one played (whole samples of sound).
  int64_t stretchNs_ = -1;
  // The running time of the last pass to play: none while the loop goes
  // on.
  int64_t endBaseNs_ = INT64_MAX;
  // Wakes waits for the queue after the join.
  std::condition_variable paced_;
  // The test seam: its length (0: off), whether it was used, and until
  // when it holds (while holding).
  int64_t testHoldMs_ = 0;
  bool testHoldUsed_ = false;
  bool testHolding_ = false;
  std::chrono::steady_clock::time_point testHoldUntil_{};
  std::condition_variable testHoldEnd_;
};

}  // namespace tolvan
