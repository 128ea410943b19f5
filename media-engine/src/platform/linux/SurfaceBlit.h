// GL copies into a shared surface's framebuffer, on the GL context's thread.
#pragma once

#include <gst/gl/gl.h>

#include <cstdint>
#include <string>

namespace tolvan {

struct GlBlitTarget {
  unsigned framebuffer = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Clears the target to opaque black and copies the texture of `memory` into
// its middle: whole when it fits, else shrunk (linear filter) with its shape
// kept. Rows keep their order. `readFramebuffer` is made when 0 and kept by
// the caller. False with `error` when it can't copy.
bool blitCentered(GstGLContext* context, GstGLMemory* memory, unsigned& readFramebuffer,
                  const GlBlitTarget& target, std::string& error);
// Binds `readFramebuffer` (made when 0) as the read framebuffer with the
// texture of `memory` as its colour; false when that is incomplete.
bool bindForReading(GstGLContext* context, GstGLMemory* memory, unsigned& readFramebuffer);
// Deletes the framebuffer (when non-zero) and zeroes the id.
void deleteFramebuffer(GstGLContext* context, unsigned& framebuffer);

}  // namespace tolvan
