#include "platform/linux/SurfaceGlReader.h"

#include <gst/gl/gstglfuncs.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

#include "core/Log.h"
#include "core/TargetClones.h"
#include "platform/linux/SurfaceBlit.h"

namespace tolvan {
namespace {

// Far beyond any frame's GL work; a context that hangs this long is broken.
constexpr GLuint64 kFenceWaitNs = 5'000'000'000;

// RGBA rows to BGRA in place, eight pixels a step where the rows allow (in
// one instruction each with AVX2, where the machine has it).
TOLVAN_TARGET_CLONES("avx2", "default") void swapRedAndBlue(uint8_t* rows, uint32_t width, uint32_t height, uint32_t bytesPerRow) {
  using Pixels = uint32_t __attribute__((vector_size(32)));
  const Pixels greenAlpha = {0xff00ff00u, 0xff00ff00u, 0xff00ff00u, 0xff00ff00u,
                             0xff00ff00u, 0xff00ff00u, 0xff00ff00u, 0xff00ff00u};
  const Pixels low = greenAlpha >> 8;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = rows + size_t{y} * bytesPerRow;
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
      Pixels v;
      std::memcpy(&v, row + size_t{x} * 4, sizeof v);
      v = (v & greenAlpha) | ((v << 16) & (low << 16)) | ((v >> 16) & low);
      std::memcpy(row + size_t{x} * 4, &v, sizeof v);
    }
    for (; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, row + size_t{x} * 4, sizeof v);
      v = (v & 0xff00ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu);
      std::memcpy(row + size_t{x} * 4, &v, sizeof v);
    }
  }
}

bool canRead(GstGLContext* context) {
  const GstGLFuncs* gl = context->gl_vtable;
  const auto desktopGl = static_cast<GstGLAPI>(GST_GL_API_OPENGL | GST_GL_API_OPENGL3);
  return gst_gl_context_check_gl_version(context, desktopGl, 1, 2) && gl->ReadPixels &&
         gl->PixelStorei;
}

// Named so its CPU can be told apart from the composing GL thread's.
void nameThread(GstGLContext*, gpointer) { prctl(PR_SET_NAME, "surface-reader"); }

// A context on a thread of its own sharing the textures of `frames`; null
// when the platform can't make one.
GstGLContext* makeReaderContext(GstGLContext* frames) {
  GstGLContext* reader = gst_gl_context_new(frames->display);
  if (!reader) return nullptr;
  GError* failure = nullptr;
  if (!gst_gl_context_create(reader, frames, &failure)) {
    log::info(Subsystem::ENGINE,
              std::string("Shared surfaces are read back on the frames' own GL thread: a GL "
                          "context of their own couldn't be made (") +
                  (failure && failure->message ? failure->message : "no reason given") + ")");
    g_clear_error(&failure);
    gst_object_unref(reader);
    return nullptr;
  }
  gst_gl_context_thread_add(reader, nameThread, nullptr);
  return reader;
}

}  // namespace

struct SurfaceGlReader::Job {
  SurfaceGlReader* reader;
  GstBuffer* buffer;
  GstGLMemory* memory;
  const SurfacePixels* target;
  GLsync fence = nullptr;  // placed on the frames' thread, waited for on the reader's
  std::string error;
  bool ok = false;
};

SurfaceGlReader::~SurfaceGlReader() {
  if (reader_) {
    gst_gl_context_thread_add(reader_, deleteOnReaderThread, this);
    gst_object_unref(reader_);
  }
  if (frames_) gst_object_unref(frames_);
}

bool SurfaceGlReader::read(GstBuffer* buffer, GstGLMemory* memory, const SurfacePixels& target,
                           std::string& error) {
  GstGLContext* context = GST_GL_BASE_MEMORY_CAST(memory)->context;
  if (!frames_) {
    frames_ = GST_GL_CONTEXT(gst_object_ref(context));
    reader_ = makeReaderContext(context);
    if (!reader_) reader_ = GST_GL_CONTEXT(gst_object_ref(context));
  } else if (context != frames_) {
    error = "The frames' GL context changed";
    return false;
  }
  Job job{this, buffer, memory, &target, nullptr, {}, false};
  if (reader_ != frames_) {
    gst_gl_context_thread_add(frames_, fenceOnFramesThread, &job);
    if (!job.ok) {
      error = job.error;
      return false;
    }
    job.ok = false;
  }
  gst_gl_context_thread_add(reader_, readOnReaderThread, &job);
  if (!job.ok) error = job.error;
  return job.ok;
}

// On the frames' thread: the frame's texture made current, and a fence
// after the commands that drew it; a whole finish where GL has no fences.
void SurfaceGlReader::fenceOnFramesThread(GstGLContext* context, gpointer data) {
  Job& job = *static_cast<Job*>(data);
  const GstGLFuncs* gl = context->gl_vtable;
  GstMapInfo map;
  if (!gst_memory_map(GST_MEMORY_CAST(job.memory), &map,
                      static_cast<GstMapFlags>(GST_MAP_READ | GST_MAP_GL))) {
    job.error = "IOSurface frames need frames in GL memory";
    return;
  }
  if (gl->FenceSync && gl->ClientWaitSync && gl->DeleteSync) {
    job.fence = gl->FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  }
  if (job.fence) {
    gl->Flush();
  } else {
    gl->Finish();
  }
  gst_memory_unmap(GST_MEMORY_CAST(job.memory), &map);
  job.ok = true;
}

void SurfaceGlReader::readOnReaderThread(GstGLContext* context, gpointer data) {
  Job& job = *static_cast<Job*>(data);
  const GstGLFuncs* gl = context->gl_vtable;
  if (job.fence) {
    const GLenum waited = gl->ClientWaitSync(job.fence, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceWaitNs);
    gl->DeleteSync(job.fence);
    if (waited != GL_ALREADY_SIGNALED && waited != GL_CONDITION_SATISFIED) {
      job.error = "The frame's GL work didn't finish";
      return;
    }
  }
  if (!canRead(context)) {
    job.error = "This GL context can't read frames back";
    return;
  }
  if (job.reader->reader_ != job.reader->frames_) {
    job.ok = job.reader->copy(context, job.memory, *job.target, job.error);
    return;
  }
  // Reading on the frames' own context: the producer's commands for this
  // frame come first in its stream.
  if (GstGLSyncMeta* sync = gst_buffer_get_gl_sync_meta(job.buffer)) {
    gst_gl_sync_meta_wait(sync, context);
  }
  GstMapInfo map;
  if (!gst_memory_map(GST_MEMORY_CAST(job.memory), &map,
                      static_cast<GstMapFlags>(GST_MAP_READ | GST_MAP_GL))) {
    job.error = "IOSurface frames need frames in GL memory";
    return;
  }
  job.ok = job.reader->copy(context, job.memory, *job.target, job.error);
  gst_memory_unmap(GST_MEMORY_CAST(job.memory), &map);
}

bool SurfaceGlReader::copy(GstGLContext* context, GstGLMemory* memory, const SurfacePixels& target,
                           std::string& error) {
  const GstGLFuncs* gl = context->gl_vtable;
  while (gl->GetError() != GL_NO_ERROR) {
  }
  // A frame of the surface's size fills it as it is: read straight from its
  // texture, a whole copy fewer where the renderer is the CPU. Any other is
  // drawn centred into a framebuffer of the surface's size first.
  if (gst_gl_memory_get_texture_width(memory) == target.width &&
      gst_gl_memory_get_texture_height(memory) == target.height) {
    if (!bindForReading(context, memory, readFramebuffer_)) {
      gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
      error = "A framebuffer for copying the frame is incomplete";
      return false;
    }
  } else {
    if (texture_ == 0) makeDrawTarget(context, target.width, target.height);
    if (!blitCentered(context, memory, readFramebuffer_,
                      {drawFramebuffer_, target.width, target.height}, error)) {
      return false;
    }
    gl->BindFramebuffer(GL_READ_FRAMEBUFFER, drawFramebuffer_);
  }
  if (gl->BindBuffer) gl->BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  gl->PixelStorei(GL_PACK_ALIGNMENT, 4);
  gl->PixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(target.bytesPerRow / 4));
  // GL's first row is the frame's first row: read in order, never flipped.
  // Read as stored and made BGRA here: Mesa's software renderer converts
  // pixel by pixel, at well over twice the cost.
  // In bands of about 256 KiB, each made BGRA while it is still in the
  // cache rather than in a second pass over the whole frame.
  const auto bandRows =
      static_cast<GLint>(std::max<uint32_t>(1, (256 * 1024) / target.bytesPerRow));
  for (GLint y = 0; y < target.height; y += bandRows) {
    const GLint count = std::min(bandRows, target.height - y);
    uint8_t* band = target.rows + static_cast<size_t>(y) * target.bytesPerRow;
    gl->ReadPixels(0, y, target.width, count, GL_RGBA, GL_UNSIGNED_BYTE, band);
    swapRedAndBlue(band, static_cast<uint32_t>(target.width), static_cast<uint32_t>(count),
                   target.bytesPerRow);
  }
  gl->PixelStorei(GL_PACK_ROW_LENGTH, 0);
  // Let go of the frame's texture: attached, it would outlive its frame.
  gl->BindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_);
  gl->FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
  const GLenum failure = gl->GetError();
  if (failure != GL_NO_ERROR) {
    error = "Couldn't read the frame back (GL error " + std::to_string(failure) + ")";
    return false;
  }
  return true;
}

void SurfaceGlReader::makeDrawTarget(GstGLContext* context, int32_t width, int32_t height) {
  const GstGLFuncs* gl = context->gl_vtable;
  gl->GenTextures(1, &texture_);
  gl->BindTexture(GL_TEXTURE_2D, texture_);
  gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
  gl->BindTexture(GL_TEXTURE_2D, 0);
  gl->GenFramebuffers(1, &drawFramebuffer_);
  gl->BindFramebuffer(GL_FRAMEBUFFER, drawFramebuffer_);
  gl->FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void SurfaceGlReader::deleteOnReaderThread(GstGLContext* context, gpointer data) {
  SurfaceGlReader& reader = *static_cast<SurfaceGlReader*>(data);
  deleteFramebuffer(context, reader.drawFramebuffer_);
  if (reader.texture_ != 0) {
    context->gl_vtable->DeleteTextures(1, &reader.texture_);
    reader.texture_ = 0;
  }
  deleteFramebuffer(context, reader.readFramebuffer_);
}

}  // namespace tolvan
