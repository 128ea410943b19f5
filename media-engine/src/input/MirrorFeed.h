// The appsrc of a mirror input, fed from another input's source tap. The
// tap's consumer pushes under the mutex; the pipeline's stop releases the
// appsrc under the same mutex, so no push reaches a released element.
#pragma once

#include <gst/gst.h>

#include <mutex>

namespace tolvan {

class MirrorFeed {
 public:
  // Holds a reference to the appsrc.
  explicit MirrorFeed(GstElement* appsrc);
  ~MirrorFeed();
  MirrorFeed(const MirrorFeed&) = delete;
  MirrorFeed& operator=(const MirrorFeed&) = delete;

  // The tap consumer, on the mirrored input's streaming thread: sets the
  // caps when they change, then pushes the frame for the appsrc to stamp
  // on arrival. Nothing once released.
  void push(GstBuffer* buffer, GstCaps* caps);
  void release();

 private:
  std::mutex mutex_;
  GstElement* appsrc_ = nullptr;  // held; null once released
  GstCaps* caps_ = nullptr;       // held; the caps last set on the appsrc
};

}  // namespace tolvan
