// The default allocator the runtime installs: large blocks come back for
// their next use, every block keeps the layout asked for, and the shelf
// stays within its bound.
#include "gst/RecyclingAllocator.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/EngineProcess.h"
#include "support/GStreamerEnvironment.h"
#include "support/PlayToEnd.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

namespace ra = recycling_allocator;
using namespace std::chrono_literals;

// Every large block a mapping of its own, whose data glibc puts 16 bytes
// past the page's start: off every boundary above 16 bytes, whatever blocks
// were freed before. Left to itself, glibc raises its mapping threshold once
// a mapped block is freed and then hands out heap blocks, which fall on a
// 32- or 64-byte boundary often enough for a layout that ignores the
// alignment to pass row after row.
class LargeBlocksOffAlignment : public ::testing::Environment {
 public:
  void SetUp() override { mallopt(M_MMAP_THRESHOLD, 512 * 1024); }
};

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);
const auto* const kOffAlignment = ::testing::AddGlobalTestEnvironment(new LargeBlocksOffAlignment);

constexpr gsize k1080pAyuv = 1920 * 1080 * 4;

uintptr_t address(const void* data) { return reinterpret_cast<uintptr_t>(data); }

// Where malloc puts a large block's data, off a 128-byte boundary by so much.
// The sanitizers' allocators place it as they like, so it is only known here
// for glibc's.
uintptr_t largeBlockMisalignment() {
  void* block = std::malloc(k1080pAyuv);
  const uintptr_t off = address(block) & 127;
  std::free(block);
  return off;
}

// Where a memory's data lies now.
const guint8* dataOf(GstMemory* memory) {
  GstMapInfo map;
  if (!gst_memory_map(memory, &map, GST_MAP_READ)) return nullptr;
  const guint8* data = map.data;
  gst_memory_unmap(memory, &map);
  return data;
}

const guint8* dataOf(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return nullptr;
  const guint8* data = map.data;
  gst_buffer_unmap(buffer, &map);
  return data;
}

struct Layout {
  gsize size;
  gsize align;  // a mask, as GStreamer has it: 31 asks for 32 bytes
  gsize prefix;
  gsize padding;
  int flags;

  std::string name() const {
    return std::to_string(size) + " bytes aligned to " + std::to_string(align + 1) +
           ", prefix " + std::to_string(prefix) + ", padding " + std::to_string(padding);
  }
  GstAllocationParams params() const {
    GstAllocationParams params;
    gst_allocation_params_init(&params);
    params.align = align;
    params.prefix = prefix;
    params.padding = padding;
    params.flags = static_cast<GstMemoryFlags>(flags);
    return params;
  }
  gsize mask() const { return align | gst_memory_alignment; }
};

// Every alignment a caller asks for in practice (8 to 128 bytes), with and
// without a prefix (one that keeps the data aligned and one that doesn't)
// and padding; a small block beside each, which the system allocator makes.
std::vector<Layout> layouts() {
  std::vector<Layout> all;
  for (gsize align : {7, 15, 31, 63, 127}) {
    for (gsize prefix : {gsize{0}, gsize{64}, gsize{24}}) {
      for (gsize padding : {gsize{0}, gsize{4096}}) {
        const int flags = (prefix ? GST_MEMORY_FLAG_ZERO_PREFIXED : 0) |
                          (padding ? GST_MEMORY_FLAG_ZERO_PADDED : 0);
        all.push_back({k1080pAyuv, align, prefix, padding, flags});
      }
    }
    all.push_back({4096, align, 0, 0, 0});
  }
  return all;
}

// A block is laid out as GStreamer's own system memory: its data less the
// prefix, and its start (offset 0, where a buffer pool's reset puts it), are
// aligned as asked, whatever address malloc gave. What GStreamer makes of it
// stays so: a share is the same bytes, a copy and a deep copy of a buffer
// are aligned as the original asked.
void expectAlignedThroughout(GstMemory* memory, const Layout& layout) {
  const guint8* data = dataOf(memory);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(address(data - layout.prefix) & layout.mask(), 0u) << "fresh";
  gsize offset = 0;
  gst_memory_get_sizes(memory, &offset, nullptr);
  EXPECT_EQ(address(data - offset) & layout.mask(), 0u) << "the start, at offset 0";

  GstMemory* share = gst_memory_share(memory, 0, -1);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(dataOf(share), data) << "shared";
  gst_memory_unref(share);

  GstMemory* copy = gst_memory_copy(memory, 0, -1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(address(dataOf(copy)) & layout.mask(), 0u) << "gst_memory_copy";
  gst_memory_unref(copy);

  GstBuffer* buffer = gst_buffer_new();
  gst_buffer_append_memory(buffer, gst_memory_ref(memory));
  GstBuffer* deep = gst_buffer_copy_deep(buffer);
  EXPECT_EQ(address(dataOf(deep)) & layout.mask(), 0u) << "gst_buffer_copy_deep";
  gst_buffer_unref(deep);
  gst_buffer_unref(buffer);
}

TEST(RecyclingAllocator, EveryBlockIsAlignedAsAskedFreshReusedAndCopied) {
  ASSERT_EQ(gst_allocator_find(nullptr)->mem_type, std::string("TolvanRecycledMemory"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The rows above 16 bytes then start from an address that needs moving.
  ASSERT_EQ(largeBlockMisalignment() & 31, 16u) << "glibc no longer maps large blocks so";
#else
  std::printf("[ info ] a large block's data lies %u bytes past a 128-byte boundary\n",
              static_cast<unsigned>(largeBlockMisalignment()));
#endif
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name());
    ra::giveBackIdle(true);  // room on the shelf for this layout's block
    const bool large = layout.size >= ra::kLargeBlockBytes;
    GstAllocationParams params = layout.params();
    const guint8* first = nullptr;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "fresh" : "taken back from the shelf");
      const ra::Figures before = ra::figures();
      GstMemory* memory = gst_allocator_alloc(nullptr, layout.size, &params);
      ASSERT_NE(memory, nullptr);
      const ra::Figures after = ra::figures();
      EXPECT_TRUE(gst_memory_is_type(memory, GST_ALLOCATOR_SYSMEM));
      GstMapInfo map;
      ASSERT_TRUE(gst_memory_map(memory, &map, GST_MAP_READWRITE));
      EXPECT_EQ(map.size, layout.size);
      gsize offset = 0, maxsize = 0;
      gst_memory_get_sizes(memory, &offset, &maxsize);
      EXPECT_EQ(offset, layout.prefix);
      EXPECT_GE(maxsize - offset - layout.size, layout.padding);
      if (layout.flags & GST_MEMORY_FLAG_ZERO_PREFIXED) {
        const guint8* prefix = map.data - layout.prefix;
        for (gsize i = 0; i < layout.prefix; ++i) ASSERT_EQ(prefix[i], 0) << i;
      }
      if (layout.flags & GST_MEMORY_FLAG_ZERO_PADDED) {
        const guint8* padding = map.data + layout.size;
        for (gsize i = 0; i < maxsize - offset - layout.size; ++i) ASSERT_EQ(padding[i], 0) << i;
      }
      // Dirty, the whole block, for the next round's zeroed prefix and padding.
      std::memset(map.data - offset, 0xAB, maxsize);
      gst_memory_unmap(memory, &map);
      expectAlignedThroughout(memory, layout);

      if (!large) {
        EXPECT_EQ(after.made + after.reused, before.made + before.reused);
      } else if (round == 1) {
        EXPECT_EQ(after.reused, before.reused + 1);
        EXPECT_EQ(dataOf(memory), first) << "the block freed last is the one handed out next";
      } else {
        first = dataOf(memory);
      }
      gst_memory_unref(memory);
    }
  }
  ra::giveBackIdle(true);
  EXPECT_EQ(ra::figures().shelvedBytes, 0u);
}

// A buffer pool resets every buffer it takes back to the memory's offset 0
// before it hands it out again; the start there must still be aligned.
TEST(RecyclingAllocator, PooledBuffersStayAlignedWhenThePoolHandsThemOutAgain) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name());
    GstBufferPool* pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    GstAllocationParams params = layout.params();
    gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(layout.size), 1, 1);
    gst_buffer_pool_config_set_allocator(config, nullptr, &params);
    ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
    ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("hand-out " + std::to_string(round + 1));
      GstBuffer* buffer = nullptr;
      ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
      gsize offset = 0;
      gst_buffer_get_sizes(buffer, &offset, nullptr);
      EXPECT_EQ(address(dataOf(buffer) - offset) & layout.mask(), 0u);
      if (round > 0) {
        EXPECT_EQ(address(dataOf(buffer)) & layout.mask(), 0u) << "after the pool's reset";
      }
      gst_buffer_unref(buffer);
    }
    ASSERT_TRUE(gst_buffer_pool_set_active(pool, FALSE));
    gst_object_unref(pool);
  }
  ra::giveBackIdle(true);
}

// The pool libav's decoders write into: 720p I420 with the padding and the
// 64-byte stride alignment they ask for. Each plane of every picture, the
// first hand-outs and the reused ones, starts on a 64-byte boundary.
TEST(RecyclingAllocator, ADecodersVideoPoolHandsOutAlignedPlanesEveryTime) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, 1280, 720);
  GstVideoAlignment alignment;
  gst_video_alignment_reset(&alignment);
  alignment.padding_bottom = 18;
  for (guint& stride : alignment.stride_align) stride = 63;
  GstCaps* caps = gst_video_info_to_caps(&info);
  GstBufferPool* pool = gst_video_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(info.size), 2, 0);
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  params.align = 63;
  gst_buffer_pool_config_set_allocator(config, nullptr, &params);
  gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
  gst_buffer_pool_config_set_video_alignment(config, &alignment);
  ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
  gst_video_info_align(&info, &alignment);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("hand-out " + std::to_string(round + 1));
    GstBuffer* held[2] = {nullptr, nullptr};
    for (GstBuffer*& buffer : held) {
      ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
      GstVideoFrame frame;
      ASSERT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READWRITE));
      for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
        EXPECT_EQ(address(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane)) & 63u, 0u) << plane;
      }
      gst_video_frame_unmap(&frame);
    }
    for (GstBuffer* buffer : held) gst_buffer_unref(buffer);
  }
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, FALSE));
  gst_object_unref(pool);
  gst_caps_unref(caps);
  ra::giveBackIdle(true);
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

// A copy of 1 MiB or more of any system memory, ours or the system
// allocator's, whole or a part, is a block taken back from the shelf and
// holds the bytes copied.
TEST(RecyclingAllocator, LargeCopiesAreBlocksTakenBackHoldingTheBytes) {
  struct Case {
    const char* what;
    bool ours;
    gssize offset;
    gssize size;  // -1: to the end
  };
  const Case cases[] = {
      {"the system allocator's memory, whole", false, 0, -1},
      {"the system allocator's memory, a part", false, 4096, (1 << 20) + 100},
      {"a recycled block, whole", true, 0, -1},
      {"a recycled block, a part", true, 100, (2 << 20) + 3},
  };
  GstAllocator* system = gst_allocator_find(GST_ALLOCATOR_SYSMEM);
  ASSERT_NE(system, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ra::giveBackIdle(true);
    GstMemory* source = gst_allocator_alloc(c.ours ? nullptr : system, k1080pAyuv, nullptr);
    ASSERT_NE(source, nullptr);
    GstMapInfo map;
    ASSERT_TRUE(gst_memory_map(source, &map, GST_MAP_WRITE));
    for (gsize i = 0; i < map.size; ++i) map.data[i] = static_cast<guint8>(i * 7 + i / 4096);
    gst_memory_unmap(source, &map);
    const gsize length = c.size < 0 ? k1080pAyuv - c.offset : static_cast<gsize>(c.size);
    const ra::Figures before = ra::figures();
    constexpr int kCopies = 10;
    for (int n = 0; n < kCopies; ++n) {
      GstMemory* copy = gst_memory_copy(source, c.offset, c.size);
      ASSERT_NE(copy, nullptr);
      GstMapInfo from, to;
      ASSERT_TRUE(gst_memory_map(source, &from, GST_MAP_READ));
      ASSERT_TRUE(gst_memory_map(copy, &to, GST_MAP_READ));
      ASSERT_EQ(to.size, length);
      EXPECT_EQ(std::memcmp(to.data, from.data + c.offset, length), 0) << "copy " << n;
      gst_memory_unmap(copy, &to);
      gst_memory_unmap(source, &from);
      gst_memory_unref(copy);
    }
    const ra::Figures after = ra::figures();
    EXPECT_LE(after.made - before.made, 1u);
    EXPECT_GE(after.reused - before.reused, static_cast<uint64_t>(kCopies - 1));
    gst_memory_unref(source);
  }
  gst_object_unref(system);
  ra::giveBackIdle(true);
}

// The blocks made anew and taken back while `launch` plays to its end.
ra::Figures blocksOver(const std::string& launch) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  EXPECT_NE(pipeline, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  if (!pipeline) return {};
  const ra::Figures before = ra::figures();
  EXPECT_EQ(test::playToEnd(pipeline, 120 * GST_SECOND), "eos");
  gst_object_unref(pipeline);
  const ra::Figures after = ra::figures();
  return {after.made - before.made, after.reused - before.reused, 0};
}

// The copy that made it matter: a libav decoder writing straight into the
// pictures of a converter after it hands over each one while it still reads
// it as a reference, and it is copied to be made writable, once a frame.
TEST(RecyclingAllocator, ADecodersCopiesOfItsPicturesAreBlocksTakenBack) {
  const std::string clip = test::codecClip("x264enc");  // 90 pictures of 720p I420
  const ra::Figures spent = blocksOver("filesrc location=" + clip +
                                       " ! qtdemux ! h264parse ! avdec_h264 "
                                       "! videoscale ! video/x-raw,width=640,height=360 ! fakesink");
  std::printf("[ info ] 90 decoded pictures: %llu blocks made, %llu taken back\n",
              static_cast<unsigned long long>(spent.made),
              static_cast<unsigned long long>(spent.reused));
  EXPECT_GE(spent.reused, 60u);
  ra::giveBackIdle(true);
}

// The case it is for: a mixer scaling an input to a 1080p frame allocates a
// converted picture per frame; nearly all of them must be blocks taken back.
TEST(RecyclingAllocator, AScalingCompositorAllocatesItsPicturesOnce) {
  const ra::Figures spent =
      blocksOver("videotestsrc num-buffers=60 ! video/x-raw,format=I420,width=960,height=540 "
                 "! compositor name=c sink_0::width=1920 sink_0::height=1080 "
                 "! video/x-raw,format=AYUV,width=1920,height=1080 ! fakesink");
  EXPECT_GE(spent.reused, 50u);
  EXPECT_LE(spent.made, 10u);
}

}  // namespace
}  // namespace tolvan
