// GStreamer's default allocator, made to keep the large blocks it hands out
// for their next use.
//
// The video mixers allocate a fresh picture per converting pad and frame
// (gst_buffer_new_allocate with the default allocator), at least the size of
// their output: at 1080p, 8 MB each, several per frame. Every block of 1 MiB
// or more is a mapping of its own in this process (see core/FreedMemory.h),
// so without reuse each one costs some 2000 page faults to touch and an
// unmapping that interrupts every thread of the process; on a virtual
// machine that alone held a four-input 1080p Program on "cpu" to half its
// rate.
//
// A freed block of 1 MiB or more goes on a shelf, and the next request of
// the same size takes it back; so does a copy of that size of any system
// memory (a decoder copies each picture it still reads as a reference). The shelf holds at most kShelfBytes; a block
// left on it for kIdleMs is given back, so a show that changes its sizes
// keeps no picture it no longer makes. Smaller blocks go to GStreamer's
// system memory as before. Memory handed out is ordinary system memory
// (mappable, shareable, copyable as such), laid out as GStreamer's own: its
// start is aligned as asked and the prefix is its offset, so it stays
// aligned when a buffer pool resets it to offset 0 or GStreamer copies it.
//
//   The effect, on a four-input 1080p composition (compare the CPU time):
//   gst-launch-1.0 compositor name=c sink_0::width=1920 sink_0::height=1080
//     ! video/x-raw,width=1920,height=1080 ! fakesink
//     videotestsrc num-buffers=300 ! video/x-raw,width=960,height=540 ! c.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>

namespace tolvan::recycling_allocator {

constexpr size_t kLargeBlockBytes = size_t{1} << 20;
constexpr size_t kShelfBytes = size_t{192} << 20;
constexpr unsigned kIdleMs = 2000;

// Makes it GStreamer's default allocator. Once, after gst_init; later calls
// do nothing.
void install();

// Gives back every block that has waited on the shelf for kIdleMs or more
// (all of them with `everything`). Any thread.
void giveBackIdle(bool everything = false);

struct Figures {
  uint64_t made = 0;    // large blocks allocated anew
  uint64_t reused = 0;  // large blocks taken back from the shelf
  size_t shelvedBytes = 0;
};
Figures figures();

}  // namespace tolvan::recycling_allocator
