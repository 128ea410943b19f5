// Reads the frames file of a shared-graphic input and pushes each new picture
// into the input's appsrc. The pipeline starts it after its own start and
// stops it before tearing down.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace tolvan {

class SharedFrameReader {
 public:
  // Holds a reference to the appsrc; does not start.
  SharedFrameReader(std::string path, GstElement* appsrc)
      : path(std::move(path)), appsrc_(appsrc ? GST_ELEMENT(gst_object_ref(appsrc)) : nullptr) {}
  ~SharedFrameReader() {
    stop();
    if (appsrc_) gst_object_unref(appsrc_);
  }
  SharedFrameReader(const SharedFrameReader&) = delete;
  SharedFrameReader& operator=(const SharedFrameReader&) = delete;

  // The polling thread comes with the frames-file reading; until then the
  // reader is made by no head and these do nothing.
  void start() {}
  void stop() {}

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
  GstElement* appsrc_ = nullptr;  // held
};

}  // namespace tolvan
