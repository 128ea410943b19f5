// "tolvanpassjoin": a media file's passes joined into one stream per kind,
// between its decoder and the rest of its pipeline. One element with a pad
// pair per stream, as GStreamer's stream synchronizer has: "video_sink" ->
// "video_src" before the picture's chain ("video-in"), "audio_sink" ->
// "audio_src" after the sound's conversion to the mixer's format. Each
// stream is cut to the stretch played (from where the last seek landed, or
// the in point, to the out point: pictures by their times, sound to the
// sample, counted from where its pass began) and every pass is stamped to
// follow the one before, so that the chain and the hand-offs see one
// stream whatever the container does at a seam. Registered by the engine
// for its own pipelines, not as a plug-in. Where it sits, without it:
//
//   gst-launch-1.0 uridecodebin uri=file:///clips/a.mp4 name=d d. ! queue name=video-in ! fakesink d. ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! queue name=audio-in ! fakesink
//
// Passes. A looping file's next pass is sought by a flushing seek from
// GStreamer's thread pool once every decoded stream played its part of the
// pass and no push from upstream past the join is under way, and it is
// sent on once what is queued after the join plays out within kLeadNs (a
// loop turned off ends with the pass under way). The flush of that seek
// stops here; what is queued after the join plays on across the seam. What
// is kept (KeptPass.h) is replayed by the stream's own task on its source
// pad, pass after pass, in place of decoding: the stretch's sound once a
// pass sought early enough for its decoder to settle brought it whole, and
// the pictures of a short stretch. A stream that has nothing in the stretch
// (a file whose sound ends before its pictures, or whose pictures begin
// after its sound) tells its sink so with a gap, so that a paused file
// prerolls, and stands while the other stream replays: it is never sought
// for nothing, and it ends with the other.
//
// A stream's phase (Phase below) changes only in setPhase, under the lock.
//
// Threads, and what each enters:
// - each stream's upstream streaming thread: chain, serialized sink events
//   (segment, gap, caps, EOS), and for a push-mode demuxer the flushes of
//   every seek;
// - the thread that seeks (the app's seek runs on the main loop, the next
//   pass's on a thread of GStreamer's pool): srcEvent and the seek itself;
//   for a pull-mode demuxer (MP4) the flushes too, so the main loop runs
//   onFlush: it starts replay tasks and pauses one, which waits for the
//   task's current step at most (the flush start, pushed on first, ends its
//   push and its pacing wait);
// - each source pad's replay task: replayStep;
// - the main loop: plan, and state changes (teardown threads too).
//
// Locks, in the order they are taken (never the other way):
//   seekLock_ -> flushLock_[stream] -> pad stream locks -> lock_.
// - seekLock_: one seek of the file at a time, the app's or the join's;
//   held across pushing the seek upstream, never with lock_.
// - flushLock_[stream]: one thread at a time decides what of a flush passes
//   and passes it, so that what passed is what came after the join.
// - lock_: everything below marked "lock_", and KeptPass. Never held across
//   a push, a pad's task pause or stop, or a query of the elements after
//   the join; a task is started under it.
//
// Invariants:
// - A replay task starts only on an active pad, under lock_, with no push
//   on its pad under way; deactivating the pad first marks it inactive
//   under lock_ and then stops its task, so no task starts after that and
//   none outlives the pad (nor the element). A task holds no reference: it
//   runs only while its pad is active, which the element's stop ends.
// - One thread at a time pushes on a source pad, counted in its slot's
//   `pushes`: the stream's upstream thread, or its replay task. Another
//   thread pushes on it only its end or its gap, and only once none is
//   under way; an end decided while one is under way is sent by the thread
//   whose push ends last, after it (a picture pushed as the other stream
//   ended the pass is never cut off by its end). Flushes pass whatever is
//   under way, as flushes do.
// - The next pass's seek is made only once no push from upstream past the
//   join is under way: its flush stops here, and a push held up after the
//   join (a paused pipeline's full queue) would hold the seek up at the
//   demuxer, and any seek after it.
// - The join's own seeks are known by the seqnum it made them with; their
//   flushes never leave the join, whatever the app sought since. Every
//   other flush passes whole, start and stop.
// - A state change from READY to PAUSED begins a new run: nothing of the
//   last one's passes, seeks or kept stretch is left. The plan stays.
#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "input/KeptPass.h"

namespace tolvan {

class PassJoin {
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
    // A pass from the in point brought no picture in the stretch although
    // the file has pictures: the in point lies past the file's last
    // picture, or the stretch ends before its first.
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
  // under way, not with passes queued a second ahead. A replayed pass is
  // sent whole at once, so its lead grows by the pass.
  static constexpr int64_t kLeadNs = 100'000'000;
  static constexpr int64_t kReplayLeadNs = 50'000'000;
  // A decoder sought this far before a point has settled there.
  static constexpr int64_t kSettleNs = 200'000'000;
  // A pass is sought this far past the out point: demuxers end a segment
  // at the last block that starts before its stop, whose sound may end
  // short of it.
  static constexpr int64_t kTailNs = 50'000'000;

  // The element type, registered once as "tolvanpassjoin".
  static void registerElement();
  // The join of a "tolvanpassjoin" element.
  static PassJoin& of(GstElement* element);
  static const char* sinkPadName(Stream stream);
  static const char* srcPadName(Stream stream);

  // Before the element starts.
  void setEvents(Events events);
  // Main loop: the stretch and the loop. Off, the loop ends after the pass
  // the streams send now; on again before that, it plays on.
  void plan(const Plan& plan);
  // Streaming thread: the decoder's pad of `stream` was linked to its
  // join. A pass ends once each such stream played its part.
  void expect(Stream stream);

  // Any thread. What the join decided so far, for the logs and the tests:
  // the pass it plays (its id and running time), the running time of the
  // last pass when its loop was turned off, the next passes' seeks it
  // handed to the pool, and each stream's phase.
  struct State {
    uint64_t pass = 0;
    int64_t passBaseNs = 0;
    int64_t lastBaseNs = INT64_MAX;  // INT64_MAX: the loop goes on
    uint64_t seeksAsked = 0;
    const char* phase[2] = {"", ""};
  };
  State state() const;

  // ---- the element's (PassJoinElement.cpp)
  PassJoin(GstElement* element, GstPad* sinks[2], GstPad* srcs[2]);
  ~PassJoin();
  PassJoin(const PassJoin&) = delete;
  PassJoin& operator=(const PassJoin&) = delete;
  // The thread that changes the element's state (the main loop, or a
  // thread that stops a pipeline). READY -> PAUSED, before the pads are
  // activated:
  void beginRun();
  // PAUSED -> READY, once the pads are deactivated: a seek handed to the
  // pool and not made yet is called off.
  void endRun();
  void activate(Stream stream);
  // Marks the stream inactive; the caller then stops the pad's task.
  void deactivate(Stream stream);
  // The stream's upstream streaming thread; sinkEvent also the thread that
  // seeks, for the flushes.
  GstFlowReturn chain(Stream stream, GstBuffer* buffer);
  bool sinkEvent(Stream stream, GstEvent* event);
  // Whichever thread sends an event upstream: the main loop for the app's
  // seek.
  bool srcEvent(Stream stream, GstEvent* event);
  // The task function of a source pad; `pad` is that pad.
  static void replayTask(gpointer pad);

 private:
  // Where a stream stands.
  enum class Phase : uint8_t {
    kInactive,   // its source pad is inactive: nothing passes, nothing starts
    kFlushing,   // a flush passed on awaits its stop
    kWaiting,    // awaiting its segment of the current pass
    kPlaying,    // sends its decoded part of the pass
    kPlayed,     // its part of the pass played; the pass ends with the others'
    kReplaying,  // its task sends the kept passes
    kStanding,   // nothing of it in the stretch: it sends nothing while the
                 // other stream replays, and ends with it
    kEnded,      // its end is sent on (or due, after the push under way)
  };
  static const char* nameOf(Phase phase);

  struct Slot {
    GstPad* sink = nullptr;  // the element's own, for its life
    GstPad* src = nullptr;
    Phase phase = Phase::kInactive;  // lock_, by setPhase
    // lock_, all below.
    GstSegment in{};  // the demuxer's segment
    bool hasIn = false;
    GstSegment out{};  // the pass's segment, as sent on
    uint64_t pass = UINT64_MAX;
    // Pushes on the source pad under way: of its upstream thread or its
    // task, or an end or a gap by another thread.
    int pushes = 0;
    // Its end is sent (by the thread that decided it or, when a push was
    // under way, by the one that ended it).
    bool endSent = false;
    // Its replay task starts once no push is under way; the starts made.
    bool taskWanted = false;
    uint64_t taskStarts = 0;
    bool discont = true;
    int64_t lastNs = -1;  // stream time of the last picture sent on this pass
    int64_t endNs = -1;  // stream time the data sent on this pass reaches
    // Its part of the pass ended at the out point (not at the file's end).
    bool reachedStop = false;
    // It sent something of the stretch in this pass.
    bool sentAny = false;
    int rate = 0;
    int bpf = 0;
    int64_t frameNs = 0;  // one picture, from the caps or the buffers
    // Sound: the stream time of the pass's first sample and the samples
    // since, by which each sample is placed.
    int64_t anchorNs = -1;
    int64_t counted = 0;
    // Replaying: the running time of its first pass, the pass counted from
    // there and the next item of it (0: its segment, then its buffers).
    int64_t replayBaseNs = 0;
    uint64_t replayPass = 0;
    size_t replayNext = 0;
    // The running time of the pass it sends now, decoded or replayed.
    int64_t sendingBaseNs = 0;
    // Counts what calls a wait for the queue after the join off: a flush
    // begun here, the pad's stop.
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
    explicit Actions(bool fromUpstream) : upstream(fromUpstream) {}
    // The thread is a stream's upstream streaming thread: its pushes hold
    // the next pass's seek back.
    const bool upstream;
    // Gaps and ends to push, each counted in its pad's pushes already.
    std::vector<std::pair<Stream, GstEvent*>> events;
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

  // ---- phases (PassJoin.cpp); lock_
  void setPhase(Stream stream, Phase phase);
  bool decoded(Stream stream) const;
  static bool played(const Slot& slot) {
    return slot.phase == Phase::kPlayed || slot.phase == Phase::kEnded;
  }
  // What a slot counts of a pass, from its start.
  void beginSlotPass(Slot& slot);
  void resetSlot(Slot& slot);
  // The stream ends: its end goes on now (in `actions`) when no push is
  // under way, else after the last.
  void end(Stream stream, Actions& actions);
  // Starts each replay task wanted whose pad has no push under way.
  void startTasks();
  // A push on `stream`'s pad is under way, by an upstream thread or not.
  void pushing(Stream stream, bool upstream);
  // It ended: what waited for it (an end due, the next pass's seek, a
  // task) is taken. Takes lock_.
  void pushed(Stream stream, bool upstream, Actions& actions);
  // `event` is to be pushed on `stream`'s pad by this thread, counted now.
  void send(Actions& actions, Stream stream, GstEvent* event);
  // What waited for pushes under way, once none is.
  void takeWaiting(Actions& actions);
  // Does `actions`, the lock let go.
  void run(Actions& actions);

  // ---- passes (PassJoinPasses.cpp); lock_
  // The stream played its part of the pass; the last one ends the pass.
  void markPlayed(Stream stream, Actions& actions);
  void endPass(Actions& actions);
  void beginPass(const Pass& pass);
  // The stream's part of the current pass begins: what of it is kept.
  void beginKeeping(Stream stream);
  void startReplay(Stream stream, int64_t baseNs);
  int64_t shortestPassNs() const;
  // The running time of the latest pass any stream sends now.
  int64_t currentBaseNs() const;
  // The segment the streams send on for the current pass: in the file's
  // stream time, from where the pass begins, each pass's running time
  // following the one before. Every buffer sent on is stamped with its
  // stream time, so streams that start apart in the file (an edit list's
  // empty edit) keep their places against each other, and a demuxer's
  // segments within a pass change nothing after the join.
  GstSegment passSegment(const Slot& slot) const;
  // Waits, the lock held but for the waits, until what is queued after the
  // join of `stream` plays out within `leadNs`; false when a flush or the
  // pad's stop called it off.
  bool paceLoop(Stream stream, std::unique_lock<std::mutex>& lock, int64_t leadNs);
  // A flush begins here or the pad stops: waits for the queue after it end.
  void interrupt(Slot& slot);

  // ---- upstream's events (PassJoinEvents.cpp)
  bool onSegment(Stream stream, GstEvent* event);
  bool onGap(Stream stream, GstEvent* event);
  bool onEos(Stream stream, GstEvent* event);
  void onCaps(Stream stream, GstEvent* event);

  // ---- buffers (PassJoinStreams.cpp)
  GstFlowReturn chainVideo(GstBuffer* buffer, std::unique_lock<std::mutex>& lock);
  GstFlowReturn chainAudio(GstBuffer* buffer, std::unique_lock<std::mutex>& lock);
  // Pushes `buffer` on, counted as a push from upstream already, then does
  // `actions` and what waited for the push.
  GstFlowReturn pushOn(Stream stream, GstBuffer* buffer, std::unique_lock<std::mutex>& lock,
                       Actions actions);
  // `ts` in the segment's stream time; -1 outside it.
  static int64_t streamTimeIn(const GstSegment& segment, GstClockTime ts);
  int64_t samplesOf(const Slot& slot, int64_t ns) const;
  int64_t nsOf(const Slot& slot, int64_t samples) const;

  // ---- the replay task (PassJoinReplay.cpp)
  void replayStep(Stream stream);

  // ---- seeks and flushes (PassJoinSeeks.cpp)
  bool onFlush(Stream stream, GstEvent* event);
  bool onUserSeek(Stream stream, GstEvent* event);
  // A thread of the pool: the next pass's seek.
  void seekNextPass(uint32_t seqnum, int64_t startNs, int64_t stopNs);

  GstElement* const element_;  // the element this is the join of
  std::mutex seekLock_;
  std::mutex flushLock_[2];
  mutable std::mutex lock_;
  // Wakes waits for the queue after the join.
  std::condition_variable paced_;

  Events events_;    // set before the element starts
  Plan plan_;        // lock_
  Slot slots_[2];    // lock_ (their pads: constant)
  bool expected_[2] = {false, false};  // lock_
  Pass pass_;        // lock_
  // lock_: the app's last seek: its seqnum, result and window (stream
  // times).
  uint32_t userSeqnum_ = 0;
  bool userSeekResult_ = false;
  int64_t userStartNs_ = -1;
  int64_t userStopNs_ = -1;
  // lock_: the flush that began the current pass, when an app's seek did.
  uint32_t flushSeqnum_ = 0;
  // lock_: our own seek: the one planned (0: none, or called off), the one
  // made last, whose flushes are ours whatever came since, and the one
  // waiting for pushes under way.
  uint32_t ownSeqnum_ = 0;
  uint32_t madeSeqnum_ = 0;
  NextSeek nextSeek_;
  KeptPass kept_;  // lock_
  // lock_: the next passes' seeks handed to the pool.
  uint64_t seeksAsked_ = 0;
  // lock_: pushes under way by upstream threads, on either pad.
  int upstreamPushes_ = 0;
  // lock_: how long a whole pass lasts, once one played (whole samples of
  // sound).
  int64_t stretchNs_ = -1;
  // lock_: the running time of the last pass to play: none while the loop
  // goes on.
  int64_t endBaseNs_ = INT64_MAX;
};

}  // namespace tolvan
