// The default allocator the runtime installs: large blocks come back for
// their next use, every block keeps the layout asked for, and the shelf
// stays within its bound.
#include "gst/RecyclingAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/EngineProcess.h"
#include "support/GStreamerEnvironment.h"
#include "support/PlayToEnd.h"

namespace tolvan {
namespace {

namespace ra = recycling_allocator;
using namespace std::chrono_literals;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr gsize k1080pAyuv = 1920 * 1080 * 4;

struct Layout {
  const char* name;
  gsize size;
  gsize align;
  gsize prefix;
  gsize padding;
  int flags;
  bool recycled;
};

TEST(RecyclingAllocator, EveryBlockHasTheLayoutAskedForAndLargeOnesComeBack) {
  ASSERT_EQ(gst_allocator_find(nullptr)->mem_type, std::string("TolvanRecycledMemory"));
  const Layout layouts[] = {
      {"small", 4096, 0, 0, 0, 0, false},
      {"1080p picture", k1080pAyuv, 15, 0, 0, 0, true},
      {"aligned to 64 with a prefix", k1080pAyuv, 63, 32, 0, GST_MEMORY_FLAG_ZERO_PREFIXED, true},
      {"zeroed padding", 3 << 20, 31, 0, 4096, GST_MEMORY_FLAG_ZERO_PADDED, true},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    GstAllocationParams params;
    gst_allocation_params_init(&params);
    params.align = layout.align;
    params.prefix = layout.prefix;
    params.padding = layout.padding;
    params.flags = static_cast<GstMemoryFlags>(layout.flags);

    void* first = nullptr;
    for (int round = 0; round < 2; ++round) {
      const ra::Figures before = ra::figures();
      GstMemory* memory = gst_allocator_alloc(nullptr, layout.size, &params);
      ASSERT_NE(memory, nullptr);
      EXPECT_TRUE(gst_memory_is_type(memory, GST_ALLOCATOR_SYSMEM));
      GstMapInfo map;
      ASSERT_TRUE(gst_memory_map(memory, &map, GST_MAP_READWRITE));
      EXPECT_EQ(map.size, layout.size);
      // As system memory has it: the block's start is aligned, the prefix
      // lies between it and the data.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(map.data - layout.prefix) &
                    (layout.align | gst_memory_alignment),
                0u);
      if (round == 0) std::memset(map.data, 0xAB, map.size);  // dirty for the next round
      gsize offset = 0, maxsize = 0;
      gst_memory_get_sizes(memory, &offset, &maxsize);
      EXPECT_GE(offset, layout.prefix);
      EXPECT_GE(maxsize - offset - layout.size, layout.padding);
      if (layout.flags & GST_MEMORY_FLAG_ZERO_PREFIXED) {
        const guint8* prefix = map.data - layout.prefix;
        for (gsize i = 0; i < layout.prefix; ++i) ASSERT_EQ(prefix[i], 0) << i;
      }
      if (layout.flags & GST_MEMORY_FLAG_ZERO_PADDED) {
        const guint8* padding = map.data + layout.size;
        for (gsize i = 0; i < maxsize - offset - layout.size; ++i) ASSERT_EQ(padding[i], 0) << i;
      }
      const ra::Figures after = ra::figures();
      if (layout.recycled && round == 1) {
        EXPECT_EQ(after.reused, before.reused + 1);
        EXPECT_EQ(map.data, first) << "the block freed last is the one handed out next";
      } else if (layout.recycled) {
        first = map.data;
      } else {
        EXPECT_EQ(after.made + after.reused, before.made + before.reused);
      }
      gst_memory_unmap(memory, &map);
      gst_memory_unref(memory);
    }
  }
  ra::giveBackIdle(true);
  EXPECT_EQ(ra::figures().shelvedBytes, 0u);
}

TEST(RecyclingAllocator, TheShelfKeepsNoMoreThanItsBound) {
  ra::giveBackIdle(true);
  const gsize size = 16 << 20;
  std::vector<GstMemory*> held;
  for (gsize total = 0; total < ra::kShelfBytes + 4 * size; total += size) {
    held.push_back(gst_allocator_alloc(nullptr, size, nullptr));
    ASSERT_NE(held.back(), nullptr);
  }
  for (GstMemory* memory : held) gst_memory_unref(memory);
  const ra::Figures figures = ra::figures();
  EXPECT_LE(figures.shelvedBytes, ra::kShelfBytes);
  EXPECT_GT(figures.shelvedBytes, ra::kShelfBytes - 2 * size);
  ra::giveBackIdle(false);  // nothing has waited long enough yet
  EXPECT_EQ(ra::figures().shelvedBytes, figures.shelvedBytes);
  // What waited its time is given back.
  EXPECT_TRUE(test::eventually([] {
    ra::giveBackIdle(false);
    return ra::figures().shelvedBytes == 0;
  }, 20s));
}

// The case it is for: a mixer scaling an input to a 1080p frame allocates a
// converted picture per frame; nearly all of them must be blocks taken back.
TEST(RecyclingAllocator, AScalingCompositorAllocatesItsPicturesOnce) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=60 ! video/x-raw,format=I420,width=960,height=540 "
      "! compositor name=c sink_0::width=1920 sink_0::height=1080 "
      "! video/x-raw,format=AYUV,width=1920,height=1080 ! fakesink",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  const ra::Figures before = ra::figures();
  EXPECT_EQ(test::playToEnd(pipeline, 120 * GST_SECOND), "eos");
  gst_object_unref(pipeline);

  const ra::Figures after = ra::figures();
  EXPECT_GE(after.reused - before.reused, 50u);
  EXPECT_LE(after.made - before.made, 10u);
}

}  // namespace
}  // namespace tolvan
