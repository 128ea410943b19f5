// Reads the frames file of a shared-graphic input (SharedFrameFile.h) on a
// thread of its own, every 4 ms, and pushes each new picture, as straight-
// alpha BGRA, into the input's appsrc. A picture the app stops writing is
// pushed again every 200 ms, so the input never starves; a fade asked by the
// app blends old into new at most once per 16.7 ms. Pictures stamped by the
// app carry the clock time they are due at ("timestamp/x-tolvan-due").
// The appsrc is the shared-graphic head's "src" (live, stamped on push,
// non-blocking, at most 2 queued buffers). The pipeline starts it after its own start and stops it before tearing
// down. Nothing is logged: a missing, refused, half-written or unchanged
// file only means no new picture.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/GraphicDueTimes.h"

namespace tolvan {

class SharedFrameReader {
 public:
  // Where the reader reads the time; tests hand in their own.
  struct Clock {
    std::function<int64_t()> monotonicUs;  // empty: GLib's monotonic clock
    std::function<uint64_t()> systemNs;    // empty: GStreamer's system clock
  };

  // Holds a reference to the appsrc; does not start.
  SharedFrameReader(std::string path, GstElement* appsrc, Clock clock = {});
  ~SharedFrameReader();
  SharedFrameReader(const SharedFrameReader&) = delete;
  SharedFrameReader& operator=(const SharedFrameReader&) = delete;

  // Starts the thread unless it runs.
  void start();
  // Ends the thread and waits for it.
  void stop();
  // One pass of the thread; called directly only while the thread does not
  // run (tests and benchmarks).
  void poll();
  // The bytes set aside for files whose rows are padded.
  size_t scratchBytes() const { return scratch_.capacity(); }

  const std::string path;

  // Read by the pipeline's description on the main loop.
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> missed{0};
  std::atomic<uint64_t> copyUsTotal{0};
  std::atomic<uint64_t> copyUsMax{0};
  std::atomic<int32_t> width{0};
  std::atomic<int32_t> height{0};

 private:
  struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t layout = 0;
    uint64_t sequence = 0;
    uint32_t fadeMs = 0;
    uint64_t producerUs = 0;
  };

  // Reads a new complete picture, converted, into `picture` (owned by the
  // caller); false when there is none.
  bool readPicture(Header& header, GstBuffer*& picture);
  bool readPixels(int fd, const Header& header, uint8_t* out);
  void setCaps(uint32_t pictureWidth, uint32_t pictureHeight);
  // A pooled buffer of `size` bytes that nobody else holds, or a new one.
  GstBuffer* takeBuffer(size_t size);
  void takeNewPicture(GstBuffer* picture, const Header& header, int64_t nowUs);
  void stepFade(int64_t nowUs);
  void endFade();
  void push(GstBuffer* picture, bool withDue, uint64_t dueNs, int64_t nowUs);
  void replaceCurrent(GstBuffer* picture);
  int64_t monotonicUs() const;
  uint64_t systemNs() const;
  void run();

  GstElement* appsrc_ = nullptr;  // held
  GstClock* systemClock_ = nullptr;  // held
  const Clock clock_;

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex wakeMutex_;
  std::condition_variable wake_;

  // The reader thread's own.
  bool hasSequence_ = false;
  uint64_t lastSequence_ = 0;
  GstBuffer* current_ = nullptr;  // the picture last pushed
  GstBuffer* fadeFrom_ = nullptr;
  GstBuffer* fadeTo_ = nullptr;
  int64_t fadeStartUs_ = 0;
  int64_t fadeDurationUs_ = 0;
  int64_t lastPushUs_ = 0;
  GraphicDueTimes dueTimes_;
  std::vector<GstBuffer*> pool_;  // oldest first
  std::vector<uint8_t> scratch_;
  uint32_t capsWidth_ = 0;
  uint32_t capsHeight_ = 0;
};

}  // namespace tolvan
