// Keeps the elements of GStreamer's GL plugin from answering buffer-pool
// (allocation) queries while their pipeline goes to NULL.
//
// A pipeline stops from its sinks upstream, so a GL filter may already be
// stopped, its GL context dropped, while a streaming thread further up still
// negotiates (a live source's first picture, glupload switching its way of
// uploading) and asks it for a buffer pool. GStreamer 1.22's GL filters then
// build the pool on the missing context, and its configuration aborts the
// process on an assertion. While the guard lives, those queries are refused
// at the GL elements' sink pads: the asker goes on without a proposed pool,
// as it would if the element had none to offer.
#pragma once

#include <gst/gst.h>

#include <utility>
#include <vector>

namespace tolvan {

class GlStopGuard {
 public:
  // Guards every GL element in `pipeline` (and in the bins within it).
  // Take it before the NULL change starts, on any thread.
  explicit GlStopGuard(GstElement* pipeline);
  ~GlStopGuard();  // lets queries through again
  GlStopGuard(const GlStopGuard&) = delete;
  GlStopGuard& operator=(const GlStopGuard&) = delete;

  // How many sink pads are guarded.
  size_t guardedPads() const { return probes_.size(); }

 private:
  std::vector<std::pair<GstPad*, gulong>> probes_;  // owned pad references
};

}  // namespace tolvan
