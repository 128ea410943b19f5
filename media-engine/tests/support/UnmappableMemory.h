// Memory that can be neither mapped nor copied, as some hardware memory is:
// for checking that code mapping buffers copes with a refusal.
#pragma once

#include <gst/gst.h>

namespace tolvan::test {

// A buffer of `size` bytes in one such memory; gst_buffer_map fails on it.
GstBuffer* newUnmappableBuffer(gsize size);

}  // namespace tolvan::test
