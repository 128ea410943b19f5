// Reads pictures in GL memory back into shared surfaces. The frames' own GL
// context is usually the one production composes on, and a read-back is a
// whole frame's copy (on the CPU where the renderer is the CPU): it runs on a
// GL context of its own that shares the frames' textures, so the composing
// thread only places a fence after each frame. Where no such context can be
// made, it reads on the frames' context, as before.
//
// One caller at a time (the frame surface's streaming thread); every GL call
// runs on a context's own thread, and `read` waits for it.
#pragma once

#include <gst/gl/gl.h>

#include <cstdint>
#include <string>

#include "platform/linux/SurfacePixels.h"

namespace tolvan {

class SurfaceGlReader {
 public:
  SurfaceGlReader() = default;
  ~SurfaceGlReader();
  SurfaceGlReader(const SurfaceGlReader&) = delete;
  SurfaceGlReader& operator=(const SurfaceGlReader&) = delete;

  // The picture of `memory` (the first memory of `buffer`) into `target` as
  // BGRA: as it is when it has the target's size, else centred on black and
  // shrunk to fit. The first frame's context is the only one taken. False
  // with `error` when it can't be read.
  bool read(GstBuffer* buffer, GstGLMemory* memory, const SurfacePixels& target,
            std::string& error);

 private:
  struct Job;
  static void fenceOnFramesThread(GstGLContext* context, gpointer job);
  static void readOnReaderThread(GstGLContext* context, gpointer job);
  static void deleteOnReaderThread(GstGLContext* context, gpointer reader);
  bool copy(GstGLContext* context, GstGLMemory* memory, const SurfacePixels& target,
            std::string& error);
  void makeDrawTarget(GstGLContext* context, int32_t width, int32_t height);

  GstGLContext* frames_ = nullptr;  // held: the frames' context
  GstGLContext* reader_ = nullptr;  // held: its own, or `frames_` once more
  // GL objects of `reader_`: the target-sized picture a frame of another
  // size is drawn into, and the framebuffer frames are read through.
  unsigned texture_ = 0;
  unsigned drawFramebuffer_ = 0;
  unsigned readFramebuffer_ = 0;
};

}  // namespace tolvan
