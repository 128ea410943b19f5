// A media file's pass join ("tolvanpassjoin", PassJoin.h) driven alone. The
// test is its decoder: pads of the rig's own, linked to the join's sink
// pads, push what the test says from the thread that asks (a thread of the
// test's own for a push the test holds). The test is its seeker: a seek the
// join sends upstream is recorded and answered true, and the test then
// plays the demuxer's part (the flushes and the pass's segment) as it
// chooses. And the test is downstream: what comes out of each of the
// join's source pads is recorded as text, and a push out of it can be held
// (a blocking probe: a flush or the pad's stop lets it go, as a full queue
// would). Nothing waits on a wall clock but the rig's bounded waits for
// what another thread does.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/PassJoin.h"

namespace tolvan::test {

class JoinRig {
 public:
  using Stream = PassJoin::Stream;
  // Pictures at 25 a second: their times are whole milliseconds.
  static constexpr int64_t kFrameNs = 40'000'000;

  struct Seek {
    Stream stream;
    uint32_t seqnum = 0;
    int64_t startNs = -1;
    int64_t stopNs = -1;
  };

  // A push out of a source pad held until let go.
  class Hold {
   public:
    Hold(JoinRig& rig, Stream stream, std::function<bool(GstBuffer*)> which);
    ~Hold();
    // Waits until a push is held there.
    bool held();
    void letGo();

   private:
    static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data);
    JoinRig& rig_;
    GstPad* pad_;
    gulong probe_ = 0;
    std::function<bool(GstBuffer*)> which_;
    bool held_ = false;  // rig's lock
  };

  // What is queued after a source of the join, as an element between it
  // and the rig reports it (its "current-level-time"): the join reads it
  // before it sends a loop's next pass on, decoded or replayed. `queuedNs`
  // is told but for the next `budget` reads, which are told nothing is
  // queued: so many passes go on.
  struct Level {
    uint64_t queuedNs = 0;
    int budget = 0;
    int reads = 0;
  };

  // The join in PAUSED with `plan`, both streams linked (their starts and
  // caps sent).
  explicit JoinRig(const PassJoin::Plan& plan);
  ~JoinRig();
  JoinRig(const JoinRig&) = delete;
  JoinRig& operator=(const JoinRig&) = delete;

  GstElement* element() const { return join_; }
  PassJoin& join() const { return PassJoin::of(join_); }
  GstPad* joinSrc(Stream stream) const;
  bool setState(GstState state);

  // ---- as the decoder
  bool flushStart(Stream stream, uint32_t seqnum);
  bool flushStop(Stream stream, uint32_t seqnum);
  bool segment(Stream stream, int64_t startNs, int64_t stopNs, uint32_t seqnum = 0);
  // Pictures of kFrameNs and sound (48 kHz stereo float, a ramp that tells
  // each sample's place) stamped in the segment's stream time.
  GstFlowReturn picture(int64_t ptsNs, int64_t durationNs = kFrameNs);
  GstFlowReturn sound(int64_t ptsNs, int64_t durationNs);
  // The pictures from `fromNs` up to `toNs`, the sound in 10 ms buffers.
  void pictures(int64_t fromNs, int64_t toNs);
  void sounds(int64_t fromNs, int64_t toNs);
  bool eos(Stream stream);
  bool send(Stream stream, GstEvent* event);
  // The app's seek of the in point to `stopNs` and what the demuxer sends
  // for it: a flush on each linked stream and its segment.
  uint32_t seekAndFlush(int64_t startNs, int64_t stopNs);
  // A push of the test's on a thread of its own (one that will be held);
  // its result once it returned.
  void pushAside(std::function<GstFlowReturn()> push);
  GstFlowReturn asideResult();

  // ---- as the app's pipeline
  bool appSeek(int64_t startNs, int64_t stopNs, uint32_t& seqnum, Stream through);

  // ---- what came out, and what was sought
  // Each item as text: "segment <start>-<stop> base <base>",
  // "buffer <pts>+<duration>", "gap <pts>+<duration>", "eos",
  // "flush-start <seqnum>", "flush-stop <seqnum>" (times in whole ms, a
  // stop of -1 for none).
  std::vector<std::string> out(Stream stream) const;
  // The same from item `from` on.
  std::vector<std::string> outFrom(Stream stream, size_t from) const;
  std::vector<Seek> seeks() const;
  Level level(Stream stream) const;
  // From now on `queuedNs` is queued after `stream`'s source, but for the
  // next `budget` reads.
  void setLevel(Stream stream, uint64_t queuedNs, int budget = 0);
  // Runs until `condition` holds (checked as the join's threads tell the
  // rig anything, and at least every 10 ms), `bound` at most.
  bool until(const std::function<bool()>& condition,
             std::chrono::milliseconds bound = std::chrono::seconds(10));

  // Text of a seek's window, "<start>-<stop>" in ms.
  static std::string window(const Seek& seek);

 private:
  struct Downstream;
  static gboolean onUpstreamEvent(GstPad* pad, GstObject*, GstEvent* event);
  static GstFlowReturn onChain(GstPad* pad, GstObject*, GstBuffer* buffer);
  static gboolean onEvent(GstPad* pad, GstObject*, GstEvent* event);
  void note(Stream stream, std::string item);
  // The stream's start and caps: the join expects the stream from now on.
  void link(Stream stream);
  Stream streamOfUpstream(GstPad* pad) const;
  Stream streamOfDownstream(GstPad* pad) const;

  GstElement* join_ = nullptr;
  GstElement* levelElements_[2] = {nullptr, nullptr};
  GstPad* upstream_[2] = {nullptr, nullptr};
  GstPad* downstream_[2] = {nullptr, nullptr};
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> out_[2];  // lock_
  std::vector<Seek> seeks_;          // lock_
  Level levels_[2];                  // lock_
  std::thread aside_;
  GstFlowReturn asideResult_ = GST_FLOW_OK;  // lock_
  bool asideDone_ = false;                   // lock_
};

}  // namespace tolvan::test
