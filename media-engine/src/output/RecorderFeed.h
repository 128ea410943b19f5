// The half of a recorder that streaming threads touch: the two entry points
// of its graph, the time window that buffers from the taps must fall in, the
// connection to the app, and the counters. The recorder holds it by shared
// pointer and so does every callback it installs in a graph, so a callback
// that runs late (a pipeline stuck in its teardown) never reaches freed
// memory. For the recorder's own source files only.
//
// Every plan that a recorder starts gets a new generation number; callbacks
// of an older plan's pipeline see that they are stale and do nothing.
//
// The taps' threads never wait for a lock: each branch's entry point has a
// lock of its own, which they only try. The main loop holds it briefly while
// building, pausing, resuming and ending; a buffer that meets it then is
// counted as dropped, like one that finds its entry point full. The two
// taps share nothing, so they never meet each other.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "output/RecorderFigures.h"

namespace tolvan::recorder_detail {

enum class FeedKind { VIDEO, AUDIO };

class RecorderFeed {
 public:
  RecorderFeed();
  ~RecorderFeed();
  RecorderFeed(const RecorderFeed&) = delete;
  RecorderFeed& operator=(const RecorderFeed&) = delete;

  // ---- main loop ----------------------------------------------------------
  // A new plan: the generation that its callbacks carry from now on.
  uint64_t beginPlan();
  void setSource(FeedKind kind, GstElement* appsrc);
  // Keeps a reference to the pipeline element for the taps' threads.
  void setPipeline(GstElement* pipeline);
  // Drops the references to the graph: the appsrcs, their caps, the pipeline.
  void releaseGraph();
  // Starts taking buffers with every counter, the window and the pause reset.
  void resetForPlan(const std::string& firstFile);
  void stopAccepting();
  // Stops taking buffers and ends both branches. A sound branch that got no
  // buffer first gets a moment of silence: an MP4 or MOV file with a track
  // that lists no sample can't be played.
  void endStreams();
  void pause(uint64_t now);
  void resume(uint64_t now);
  // What is still queued in the graph, for the stop log line.
  std::string backlog();
  // A new reference to the pipeline element, or null.
  GstElement* pipelineRef();
  // True when the profile differs from the one stored, which it replaces.
  bool updateProfile(const std::string& profile);
  // The frame-rate element's counts as read now; the figures keep the
  // largest of this plan, so that they never fall back once the graph stops.
  void noteRate(uint64_t duplicated, uint64_t dropped);
  // An encoded picture of the current plan has gone towards the muxer.
  bool anyEncoded() const { return firstEncoded_; }
  // The files listed so far, which the list then forgets.
  std::vector<std::string> takeFiles();
  // Takes the last file off the list; empty when there is none.
  std::string takeLastFile();
  // Fills the feed's part of the figures.
  void readFigures(RecorderFigures& out);

  // The connection belongs to the plan of `generation`; writes of any other
  // plan's pipeline never reach it.
  void setConnection(GSocketConnection* connection, uint64_t generation);
  // Null when there is none; the caller owns the returned reference.
  GSocketConnection* takeConnection();

  // ---- taps' streaming threads -----------------------------------------------
  void push(FeedKind kind, GstBuffer* buffer, GstCaps* caps, uint64_t clockTime);

  // ---- pipeline streaming threads ------------------------------------------------
  // A new reference to the connection when it belongs to `generation`.
  GSocketConnection* connectionFor(uint64_t generation);
  // True only for the first failed write to the connection of `generation`
  // while it is the current one.
  bool markWriteFailed(uint64_t generation);
  void addBytesSent(uint64_t bytes) { bytesSent_.fetch_add(bytes); }
  // True for the first encoded frame of the plan of `generation`.
  bool markFirstEncoded(uint64_t generation);
  void countOverrun(uint64_t generation);
  // A split file recording went on into `file`.
  void addFile(const std::string& file);

  static constexpr uint64_t kUnset = ~uint64_t{0};

 private:
  // One branch's entry point, with its own copy of the time window.
  struct Stream {
    std::mutex lock;                 // guards what follows but the atomics
    GstElement* appsrc = nullptr;    // owned reference
    GstElement* pipeline = nullptr;  // owned reference: clock and base time
    GstCaps* caps = nullptr;         // owned reference: last set on the appsrc
    uint32_t maxQueued = 0;
    uint64_t windowStart = kUnset;
    uint64_t pausedAt = kUnset;
    uint64_t pausedTotal = 0;
    std::atomic<bool> accepting{false};
    std::atomic<bool> discont{false};
    std::atomic<uint64_t> pushed{0};
    std::atomic<uint64_t> dropped{0};
  };

  Stream& stream(FeedKind kind) { return kind == FeedKind::VIDEO ? video_ : audio_; }
  // Runs `change` on both streams, each under its lock.
  template <typename Change>
  void forEachStream(Change change) {
    for (Stream* s : {&video_, &audio_}) {
      std::lock_guard<std::mutex> lock(s->lock);
      change(*s);
    }
  }
  static void releaseStream(Stream& stream);
  static void pushSilence(Stream& stream);

  std::atomic<uint64_t> generation_{0};
  // For tests: the sound of each plan's first that many ns is left out.
  const uint64_t soundHoldNs_;
  Stream video_;
  Stream audio_;
  std::atomic<uint64_t> lastVideoPts_{0};
  std::atomic<bool> firstEncoded_{false};
  std::atomic<uint64_t> keepUpOverruns_{0};
  std::atomic<uint64_t> rateDuplicated_{0};
  std::atomic<uint64_t> rateDropped_{0};
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<bool> writeFailed_{false};

  std::mutex mutex_;                // guards what follows; never taken by the taps' threads
  GstElement* pipeline_ = nullptr;  // owned reference
  std::string videoProfile_;
  std::vector<std::string> files_;
  GSocketConnection* connection_ = nullptr;  // owned reference
  uint64_t connectionGeneration_ = 0;
};

}  // namespace tolvan::recorder_detail
