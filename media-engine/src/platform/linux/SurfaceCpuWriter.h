// Writes pictures in system memory into shared surfaces: on Linux a surface
// is plain shared memory, so GStreamer's video converter converts each frame
// to BGRA and scales it straight into the surface's rows, with no GL and no
// picture in between. Like the GL path's, the picture keeps its shape: it is
// fitted inside the surface (enlarged or shrunk) and centred on opaque black.
//
// One caller at a time (the frame surface's streaming thread).
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <string>

#include "platform/linux/SurfacePixels.h"

namespace tolvan {

class SurfaceCpuWriter {
 public:
  SurfaceCpuWriter() = default;
  ~SurfaceCpuWriter();
  SurfaceCpuWriter(const SurfaceCpuWriter&) = delete;
  SurfaceCpuWriter& operator=(const SurfaceCpuWriter&) = delete;

  // The sample's video frame into `target`; every target has the same size
  // and row length. False with `error` when the frame can't be read.
  bool write(GstSample* sample, const SurfacePixels& target, std::string& error);

 private:
  bool prepare(GstCaps* caps, const SurfacePixels& target, std::string& error);

  GstCaps* caps_ = nullptr;  // held: the frames' caps the converter was made for
  GstVideoInfo in_{};
  GstVideoInfo out_{};
  GstVideoConverter* converter_ = nullptr;
};

}  // namespace tolvan
