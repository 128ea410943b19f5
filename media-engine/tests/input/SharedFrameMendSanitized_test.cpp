// Frames files are data from another process. Headers that no sound writer
// makes (rows padded by gigabytes, more rows than the file holds) are
// refused before anything is allocated, and producer times near the top of
// the range never overflow. Built with the address and undefined-behaviour
// sanitizers (see CMakeLists.txt), so an oversized allocation, a read past a
// buffer or a signed overflow fails the test.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "input/GraphicDueTimes.h"
#include "input/SharedFrameFile.h"
#include "input/SharedFrameReader.h"
#include "support/FrameFileWriter.h"
#include "support/GstTest.h"
#include "support/TempDir.h"

// GStreamer keeps one-time allocations for the whole process; leaks are not
// what this test looks for.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace tolvan {
namespace {

using test::FrameFileWriter;
using test::FrameHeader;

// Counts what the default allocator hands out, by wrapping its class's
// allocation function for the length of the test.
std::atomic<int> allocations{0};
GstMemory* (*realAlloc)(GstAllocator*, gsize, GstAllocationParams*) = nullptr;

GstMemory* countingAlloc(GstAllocator* allocator, gsize size, GstAllocationParams* params) {
  allocations.fetch_add(1);
  return realAlloc(allocator, size, params);
}

class SharedFrameMend : public test::GstTest {
 protected:
  void SetUp() override {
    sysmem = gst_allocator_find(GST_ALLOCATOR_SYSMEM);
    ASSERT_NE(sysmem, nullptr);
    GstAllocatorClass* klass = GST_ALLOCATOR_GET_CLASS(sysmem);
    realAlloc = klass->alloc;
    klass->alloc = countingAlloc;
    appsrc = gst_element_factory_make("appsrc", "src");
    ASSERT_NE(appsrc, nullptr);
    gst_object_ref_sink(appsrc);
    g_signal_connect(appsrc, "push-buffer",
                     G_CALLBACK(+[](GstElement*, GstBuffer*, gpointer count) -> GstFlowReturn {
                       ++*static_cast<int*>(count);
                       return GST_FLOW_OK;
                     }),
                     &pushes);
  }
  void TearDown() override {
    GST_ALLOCATOR_GET_CLASS(sysmem)->alloc = realAlloc;
    gst_object_unref(sysmem);
    gst_object_unref(appsrc);
  }

  test::TempDir dir;
  GstAllocator* sysmem = nullptr;
  GstElement* appsrc = nullptr;
  int pushes = 0;
};

TEST_F(SharedFrameMend, RefusesHugeStridesAndHeadersLargerThanTheirFileWithoutAllocating) {
  struct Case {
    const char* what;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    size_t pixelBytes;
  };
  const std::vector<Case> cases = {
      {"stride 0xFFFFFFFF at height 8192", 1, 8192, 0xFFFFFFFFu, 4096},
      {"stride just over width x 4 + 4096", 16, 4, 16 * 4 + 4097, 4 * (16 * 4 + 4097)},
      {"8192 rows in a file of 64 pixel bytes", 8192, 8192, 8192 * 4, 64},
      {"one row short", 64, 64, 64 * 4 + 16, 63 * (64 * 4 + 16) + 64 * 4},
  };
  FrameFileWriter writer(dir.file("frames"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameHeader header;
    header.width = c.width;
    header.height = c.height;
    header.stride = c.stride;
    std::vector<uint8_t> bytes = FrameFileWriter::headerBytes(header, 2);
    bytes.resize(bytes.size() + c.pixelBytes, 0x40);
    writer.writeRaw(bytes);
    SharedFrameReader reader(writer.path, appsrc);
    allocations = 0;
    reader.poll();
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(reader.scratchBytes(), 0u);
    EXPECT_EQ(reader.frames.load(), 0u);
    EXPECT_EQ(pushes, 0);
  }

  // The widest padding a sound writer may use still reads.
  FrameHeader header;
  header.width = 16;
  header.height = 4;
  header.stride = 16 * 4 + 4096;
  writer.writeSolid(header, 1, 2, 3, 255);
  SharedFrameReader reader(writer.path, appsrc);
  reader.poll();
  EXPECT_EQ(reader.frames.load(), 1u);
  EXPECT_EQ(pushes, 1);
}

TEST(SharedFrameDueTimes, ProducerTimesNearTheLimitNeverOverflow) {
  // The largest producer time still taken, in ns, at a steady pace, then
  // with jitter and a jump: every sum stays in range.
  const int64_t top = static_cast<int64_t>((shared_frame_file::kMaxProducerUs - 1) * 1000);
  GraphicDueTimes times;
  uint64_t clock = 1'000'000'000;
  const std::vector<int64_t> steps = {-200'000'000, -160'000'000, -120'000'000, -80'000'000,
                                      -40'000'000,  -1'000,       0};
  for (const int64_t step : steps) {
    clock += 40'000'000;
    EXPECT_GT(times.due(top + step, clock), clock);
  }
  GraphicDueTimes fresh;
  EXPECT_EQ(fresh.due(top, 5), 5u + 1'000'000u);
  EXPECT_EQ(fresh.due(1, 6), 6u + 1'000'000u) << "a producer time going back resets";
}

}  // namespace
}  // namespace tolvan
