#include "input/FilePasses.h"

#include <gst/video/video.h>

#include <chrono>

namespace tolvan {
namespace {

constexpr int64_t kNoRatePassNs = 100'000'000;  // a still's ten frames a second
constexpr int64_t kSoundPassNs = 10'000'000;

// One frame of the sample's picture: its buffer's duration, else its rate.
int64_t frameOf(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer && GST_BUFFER_DURATION_IS_VALID(buffer) && GST_BUFFER_DURATION(buffer) > 0) {
    return static_cast<int64_t>(GST_BUFFER_DURATION(buffer));
  }
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  if (caps && gst_video_info_from_caps(&info, caps) && info.fps_n > 0 && info.fps_d > 0) {
    return static_cast<int64_t>(
        gst_util_uint64_scale_int(GST_SECOND, info.fps_d, info.fps_n));
  }
  return 0;
}

}  // namespace

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FilePasses::plan(bool loop, bool segments, int64_t startNs, int64_t stopNs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = loop;
    segments_ = segments;
    startNs_ = startNs;
    stopNs_ = stopNs;
  }
  woken_.notify_all();
}

void FilePasses::rest(bool resting) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resting_ = resting;
  }
  woken_.notify_all();
}

void FilePasses::supersede() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++seeks_;
    sought_ = 0;
  }
  woken_.notify_all();
}

uint64_t FilePasses::seeks() const { return seeks_.load(); }

void FilePasses::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  woken_.notify_all();
}

int64_t FilePasses::shortestPassNs(bool hasVideo) const {
  if (!hasVideo) return kSoundPassNs;
  const int64_t frame = frameNs_.load();
  return frame > 0 ? frame : kNoRatePassNs;
}

FilePasses::SegmentEnd FilePasses::onSegmentDone(GstPad* seekPad, bool hasVideo) {
  int64_t start = 0;
  int64_t stop = -1;
  const uint64_t seeks = seeks_.load();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A pass that played nothing (an empty stretch, a one-picture file whose
    // segments add no time) would otherwise follow the last at once.
    const auto due = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(lastSegmentPassNs_ + shortestPassNs(hasVideo)));
    for (;;) {
      if (stopped_ || seeks_.load() != seeks || ownSeek_.load()) {
        return SegmentEnd::kSuperseded;
      }
      if (!loop_ || !segments_) return SegmentEnd::kNotLooping;
      if (resting_) return SegmentEnd::kResting;
      if (std::chrono::steady_clock::now() >= due) break;
      woken_.wait_until(lock, due);
    }
    start = startNs_;
    stop = stopNs_;
    lastSegmentPassNs_ = steadyNowNs();
    ++sought_;
  }
  // Upstream from a sink pad, as a pipeline's seek goes, but without taking
  // the pipeline's state lock: a stop holds it while it waits for this
  // thread to leave the demuxer.
  GstEvent* seek = gst_event_new_seek(
      1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_SEGMENT, GST_SEEK_TYPE_SET, start,
      stop >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
      stop >= 0 ? stop : static_cast<int64_t>(GST_CLOCK_TIME_NONE));
  if (seekPad && gst_pad_push_event(seekPad, seek)) return SegmentEnd::kLooped;
  // Refused by the flush of a seek the main loop began meanwhile?
  if (ownSeek_.load() || seeks_.load() != seeks) return SegmentEnd::kSuperseded;
  return SegmentEnd::kRefused;
}

void FilePasses::notePicture(GstSample* sample) {
  const int64_t frame = frameOf(sample);
  if (frame > 0) frameNs_ = frame;
}

int64_t FilePasses::nextFlushedPassNs(bool hasVideo) const {
  return lastFlushedPassNs_.load() + shortestPassNs(hasVideo);
}

void FilePasses::noteFlushedPass() { lastFlushedPassNs_ = steadyNowNs(); }

}  // namespace tolvan
