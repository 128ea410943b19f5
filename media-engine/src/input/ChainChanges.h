// Changes to the elements of a running input chain, handed from the main
// loop to the chain's streaming thread and made there just before a frame
// enters the chain (the probe on the crop's sink pad calls `apply`).
//
// capsfilter, videoflip and videobox read their setting once for each half
// of a caps query: what they let through to the next element, then what
// they accept of its answer. A setting changed from the main loop between
// the two halves makes the answer empty, and the source then stops for good
// with "not-negotiated". The streaming thread negotiates only between
// frames, so a change made there never lands inside a query of its own.
//
// Before the chain runs, every change is made at once.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvan {

class ChainChanges {
 public:
  ChainChanges() = default;
  ~ChainChanges();
  ChainChanges(const ChainChanges&) = delete;
  ChainChanges& operator=(const ChainChanges&) = delete;

  // From now on, changes wait for the next frame.
  void setRunning();

  // Keeps the changes of one setting together: the streaming thread makes
  // none of them until the returned lock goes.
  std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(mutex_); }

  // A capsfilter's "caps" (takes `caps`).
  void setCaps(GstElement* filter, GstCaps* caps);
  // "left", "right", "top" and "bottom" of a videocrop or a videobox.
  void setMargins(GstElement* element, int32_t left, int32_t right, int32_t top, int32_t bottom);
  // An enum property by its nick ("clockwise").
  void setEnum(GstElement* element, const char* property, const char* nick);
  // What the streaming thread's own probes read, changed with the elements.
  void setShared(std::shared_ptr<std::atomic<bool>> target, bool value);
  void setShared(std::shared_ptr<std::atomic<double>> target, double value);

  // On the streaming thread: makes the changes asked so far. Never waits:
  // while the main loop is asking, the next frame makes them.
  void apply();
  // How many times `apply` made changes; any thread.
  uint64_t made() const { return made_.load(); }

 private:
  struct Change {
    GstElement* element;  // borrowed from the pipeline
    const char* property;  // a literal
    GValue value;
  };
  // One of the two targets.
  struct SharedWrite {
    std::shared_ptr<std::atomic<bool>> flag;
    std::shared_ptr<std::atomic<double>> number;
    double value;
    void make() const;
  };
  // Asks for `value` (taken). A setting asked for again with the value it
  // was last asked for changes nothing, so that it never renegotiates the
  // chain.
  void set(GstElement* element, const char* property, GValue& value);
  void write(SharedWrite write);

  std::recursive_mutex mutex_;
  bool running_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> made_{0};
  // Guarded by mutex_.
  std::vector<Change> asked_;  // the last value asked of each setting
  std::vector<Change> waiting_;
  std::vector<SharedWrite> writes_;
};

}  // namespace tolvan
