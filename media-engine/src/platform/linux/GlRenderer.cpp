/*
 * Asks the GL driver for its renderer text through a short-lived context. The text is read by a
 * callback on the context's own thread and lands in the caller's string, which doubles as the
 * success signal: still empty afterwards means failure.
 */
#include "platform/linux/GlRenderer.h"

#include <gst/gl/gl.h>
#include <gst/gl/gstglfuncs.h>

namespace tolvan {
namespace {

void readRenderer(GstGLContext* context, gpointer data) {
  const GstGLFuncs* gl = context->gl_vtable;
  const GLubyte* text = gl->GetString ? gl->GetString(GL_RENDERER) : nullptr;
  if (text) *static_cast<std::string*>(data) = reinterpret_cast<const char*>(text);
}

}  // namespace

bool queryGlRenderer(std::string& renderer, std::string& error) {
  GstGLDisplay* display = gst_gl_display_new();
  if (!display) {
    error = "no GL display";
    return false;
  }
  GstGLContext* context = nullptr;
  GError* gerror = nullptr;
  // As GStreamer's elements do it: the display's lock is held while a
  // context is made on it.
  GST_OBJECT_LOCK(display);
  const gboolean made = gst_gl_display_create_context(display, nullptr, &context, &gerror);
  GST_OBJECT_UNLOCK(display);
  if (!made || !context) {
    error = gerror && gerror->message ? gerror->message : "the context could not be made";
    if (gerror) g_error_free(gerror);
    if (context) gst_object_unref(context);
    gst_object_unref(display);
    return false;
  }
  // Text left by the caller would otherwise pass the emptiness check below when the callback
  // writes nothing.
  renderer.clear();
  // Returns only after the callback has run on the GL thread, so the string is filled and the
  // context can be released next.
  gst_gl_context_thread_add(context, readRenderer, &renderer);
  gst_object_unref(context);
  gst_object_unref(display);
  if (renderer.empty()) {
    error = "GL reported no renderer";
    return false;
  }
  return true;
}

}  // namespace tolvan
