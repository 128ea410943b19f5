// Marks a hand-over of memory between threads that happens through GLib or
// GStreamer, for the thread sanitizer: GLib is not instrumented, so the
// sanitizer can't see its locks and would take what the receiving thread
// reads for a race. Nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tolvan {

// On the giving thread, after the last write to what `token` stands for.
inline void handOverFrom([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(token));
#endif
}

// On the receiving thread, before the first read.
inline void handOverTo([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace tolvan
