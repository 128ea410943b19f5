/*
 * Copies a GL texture into the middle of another framebuffer on black, through a read framebuffer
 * that the caller keeps between frames. blitCentered checks functions and sizes first, then has
 * bindForReading attach the texture, and only then clears and copies. Both need the context
 * current on the calling thread.
 */
#include "platform/linux/SurfaceBlit.h"

#include <gst/gl/gstglfuncs.h>

#include <algorithm>

namespace tolvan {

bool blitCentered(GstGLContext* context, GstGLMemory* memory, unsigned& readFramebuffer,
                  const GlBlitTarget& target, std::string& error) {
  const GstGLFuncs* gl = context->gl_vtable;
  if (!gl->BlitFramebuffer || !gl->GenFramebuffers || !gl->FramebufferTexture2D) {
    error = "This GL context can't copy between framebuffers (no glBlitFramebuffer)";
    return false;
  }
  const int32_t sourceWidth = gst_gl_memory_get_texture_width(memory);
  const int32_t sourceHeight = gst_gl_memory_get_texture_height(memory);
  if (sourceWidth < 1 || sourceHeight < 1 || target.width < 1 || target.height < 1) {
    error = "Nothing to copy (an empty frame or surface)";
    return false;
  }
  const bool readable = bindForReading(context, memory, readFramebuffer);
  gl->BindFramebuffer(GL_DRAW_FRAMEBUFFER, target.framebuffer);
  // Checked before the clear, so a failure leaves the target's pixels as they were. Binding
  // GL_FRAMEBUFFER to 0 resets the read and draw bindings together.
  if (!readable || gl->CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
    error = "A framebuffer for copying the frame is incomplete";
    return false;
  }
  // A scissor left on would cut off both the clear and the blit.
  gl->Disable(GL_SCISSOR_TEST);
  gl->ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  gl->Clear(GL_COLOR_BUFFER_BIT);
  // Starting from 1.0 as the ceiling means a small frame is never enlarged. A 1600x800 frame in an
  // 800x600 target gives min(0.5, 0.75) = 0.5, so it becomes 800x400 at x 0, y 100.
  double scale = std::min(static_cast<double>(target.width) / sourceWidth, 1.0);
  scale = std::min(scale, static_cast<double>(target.height) / sourceHeight);
  // At least one pixel, as truncation could turn a very thin frame's side into 0.
  const int32_t w = std::max(1, static_cast<int32_t>(scale * sourceWidth));
  const int32_t h = std::max(1, static_cast<int32_t>(scale * sourceHeight));
  const int32_t x0 = (target.width - w) / 2;
  const int32_t y0 = (target.height - h) / 2;
  gl->BlitFramebuffer(0, 0, sourceWidth, sourceHeight, x0, y0, x0 + w, y0 + h,
                      GL_COLOR_BUFFER_BIT, scale < 1.0 ? GL_LINEAR : GL_NEAREST);
  gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
  gl->Flush();
  return true;
}

bool bindForReading(GstGLContext* context, GstGLMemory* memory, unsigned& readFramebuffer) {
  const GstGLFuncs* gl = context->gl_vtable;
  if (readFramebuffer == 0) gl->GenFramebuffers(1, &readFramebuffer);
  gl->BindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer);
  gl->FramebufferTexture2D(
      GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
      gst_gl_texture_target_to_gl(gst_gl_memory_get_texture_target(memory)),
      gst_gl_memory_get_texture_id(memory), 0);
  return gl->CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

void deleteFramebuffer(GstGLContext* context, unsigned& framebuffer) {
  if (framebuffer == 0) return;
  context->gl_vtable->DeleteFramebuffers(1, &framebuffer);
  framebuffer = 0;
}

}  // namespace tolvan
