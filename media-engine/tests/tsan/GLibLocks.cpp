// Built into the test programs of the thread sanitizer's build only.
//
// GLib's GMutex and GCond are futexes inside GLib itself, which is not
// instrumented: the thread sanitizer never sees GStreamer take or give one
// (the object lock, a queue's lock, a task's lock), so every hand-over
// between our code on a streaming thread and on the main loop through them
// looks like a race. These definitions take the place of GLib's for every
// library that calls them (GStreamer and its elements call them through the
// dynamic linker; GLib's own calls inside itself stay GLib's), do the same
// through GLib's own functions, and tell the sanitizer what the lock orders.
#include <dlfcn.h>
#include <glib.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <typename Function>
Function glibs(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void g_mutex_lock(GMutex* mutex) {
  static const auto real = glibs<void (*)(GMutex*)>("g_mutex_lock");
  real(mutex);
  __tsan_acquire(mutex);
}

gboolean g_mutex_trylock(GMutex* mutex) {
  static const auto real = glibs<gboolean (*)(GMutex*)>("g_mutex_trylock");
  const gboolean locked = real(mutex);
  if (locked) __tsan_acquire(mutex);
  return locked;
}

void g_mutex_unlock(GMutex* mutex) {
  static const auto real = glibs<void (*)(GMutex*)>("g_mutex_unlock");
  __tsan_release(mutex);
  real(mutex);
}

void g_cond_wait(GCond* cond, GMutex* mutex) {
  static const auto real = glibs<void (*)(GCond*, GMutex*)>("g_cond_wait");
  __tsan_release(mutex);
  real(cond, mutex);
  __tsan_acquire(mutex);
}

gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 endTime) {
  static const auto real = glibs<gboolean (*)(GCond*, GMutex*, gint64)>("g_cond_wait_until");
  __tsan_release(mutex);
  const gboolean signalled = real(cond, mutex, endTime);
  __tsan_acquire(mutex);
  return signalled;
}

}  // extern "C"
