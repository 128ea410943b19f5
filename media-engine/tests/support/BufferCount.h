// Counts the buffers passing one pad of a running pipeline, for tests and
// benchmarks that watch where frames go.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>

namespace tolvan::test {

// The count grows on the streaming thread for as long as the pad lives.
std::shared_ptr<std::atomic<int>> countBuffers(GstElement* element, const char* padName);

}  // namespace tolvan::test
