#include "gst/RecyclingAllocator.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/MainLoop.h"

namespace tolvan::recycling_allocator {
namespace {

// A large block and its record, which travel together between the memory
// that wraps the block and the shelf.
struct Block {
  void* data = nullptr;
  size_t bytes = 0;
  int64_t shelvedAtUs = 0;
};

constexpr size_t kMaxShelved = 64;

struct Shelf {
  std::mutex mutex;
  std::vector<Block*> blocks;  // oldest first; its room reserved once
  size_t bytes = 0;
  std::atomic<uint64_t> made{0};
  std::atomic<uint64_t> reused{0};
  std::atomic<bool> sweepPending{false};
  GstAllocator* system = nullptr;
  // The system memory's own copy, for small blocks.
  GstMemoryCopyFunction systemCopy = nullptr;
};

// Never destroyed: buffers may still be freed while the process exits.
Shelf& shelf() {
  static Shelf* const instance = new Shelf;
  return *instance;
}

void release(Block* block) {
  std::free(block->data);
  delete block;
}

void releaseAll(const std::vector<Block*>& blocks) {
  for (Block* block : blocks) release(block);
}

// Takes out of the shelf, under its lock, the blocks that waited long
// enough (all with `everything`). Blocks are shelved in time order, so those
// are its first ones.
std::vector<Block*> takeIdle(Shelf& s, int64_t nowUs, bool everything) {
  const int64_t limitUs = static_cast<int64_t>(kIdleMs) * 1000;
  auto stays = std::find_if(s.blocks.begin(), s.blocks.end(), [&](const Block* block) {
    return !everything && nowUs - block->shelvedAtUs < limitUs;
  });
  std::vector<Block*> idle(s.blocks.begin(), stays);
  for (const Block* block : idle) s.bytes -= block->bytes;
  s.blocks.erase(s.blocks.begin(), stays);
  return idle;
}

void scheduleSweep() {
  Shelf& s = shelf();
  if (s.sweepPending.exchange(true)) return;
  postToMainLoopAfter(kIdleMs + 100, [] {
    Shelf& shelf = recycling_allocator::shelf();
    shelf.sweepPending.store(false);
    giveBackIdle();
    bool left;
    {
      std::lock_guard<std::mutex> lock(shelf.mutex);
      left = !shelf.blocks.empty();
    }
    if (left) scheduleSweep();
  });
}

// The newest shelved block of exactly `bytes`, or none.
Block* take(size_t bytes) {
  Shelf& s = shelf();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.blocks.rbegin(); it != s.blocks.rend(); ++it) {
    if ((*it)->bytes != bytes) continue;
    Block* block = *it;
    s.blocks.erase(std::next(it).base());
    s.bytes -= bytes;
    return block;
  }
  return nullptr;
}

// The memory wrapping a block was freed.
void shelve(gpointer data) {
  auto* block = static_cast<Block*>(data);
  Shelf& s = shelf();
  const int64_t nowUs = g_get_monotonic_time();
  std::vector<Block*> idle;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the oldest is looked at here: the sweep gives back the rest.
    if (!s.blocks.empty() &&
        nowUs - s.blocks.front()->shelvedAtUs >= static_cast<int64_t>(kIdleMs) * 1000) {
      idle = takeIdle(s, nowUs, false);
    }
    if (s.blocks.size() < kMaxShelved && s.bytes + block->bytes <= kShelfBytes) {
      block->shelvedAtUs = nowUs;
      s.blocks.push_back(block);
      s.bytes += block->bytes;
      kept = true;
    }
  }
  releaseAll(idle);
  if (kept) {
    scheduleSweep();
  } else {
    release(block);
  }
}

GstMemory* allocate(GstAllocator*, gsize size, GstAllocationParams* params) {
  Shelf& s = shelf();
  GstAllocationParams defaults;
  if (!params) {
    gst_allocation_params_init(&defaults);
    params = &defaults;
  }
  const gsize align = params->align | gst_memory_alignment;
  const gsize bytes = params->prefix + size + params->padding + align;
  if (bytes < kLargeBlockBytes) return gst_allocator_alloc(s.system, size, params);

  Block* block = take(bytes);
  if (block) {
    s.reused.fetch_add(1, std::memory_order_relaxed);
  } else {
    void* data = std::malloc(bytes);
    if (!data) return nullptr;
    block = new Block{data, bytes, 0};
    s.made.fetch_add(1, std::memory_order_relaxed);
  }
  // The block's start is the aligned address and the prefix its offset, as
  // in GStreamer's own system memory: a buffer pool resets every buffer it
  // takes back to offset 0 (its reset resizes by minus the offset), so an
  // offset that also held the alignment shift left the next user's picture
  // at the malloc address, 16 bytes off a 32-byte boundary. A decoder's AVX2
  // loads fault there.
  auto* base = static_cast<guint8*>(block->data);
  const gsize shift = (align + 1 - (reinterpret_cast<uintptr_t>(base) & align)) & align;
  guint8* start = base + shift;
  const gsize maxsize = bytes - shift;
  if ((params->flags & GST_MEMORY_FLAG_ZERO_PREFIXED) && params->prefix) {
    std::memset(start, 0, params->prefix);
  }
  if (params->flags & GST_MEMORY_FLAG_ZERO_PADDED) {
    const gsize end = params->prefix + size;
    std::memset(start + end, 0, maxsize - end);
  }
  GstMemory* memory = gst_memory_new_wrapped(static_cast<GstMemoryFlags>(params->flags), start,
                                             maxsize, params->prefix, size, block, shelve);
  // Wrapped memory says it has no alignment, and a copy of it (a buffer made
  // writable while a decoder still reads it, a deep copy) is aligned by what
  // it says.
  memory->align = align;
  return memory;
}

// A copy of system memory (ours included) of 1 MiB or more is a block from
// the shelf too. A decoder's picture that it still reads as a reference is
// copied whenever it is made writable, every frame, by the system memory's
// copy: a fresh mapping each time, faulted in page by page.
GstMemory* copy(GstMemory* memory, gssize offset, gssize size) {
  Shelf& s = shelf();
  if (size == -1) size = memory->size > static_cast<gsize>(offset) ? memory->size - offset : 0;
  if (static_cast<gsize>(size) + memory->align < kLargeBlockBytes) {
    return s.systemCopy(memory, offset, size);
  }
  GstMapInfo source;
  if (!gst_memory_map(memory, &source, GST_MAP_READ)) return s.systemCopy(memory, offset, size);
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  params.align = memory->align;
  GstMemory* out = allocate(nullptr, size, &params);
  GstMapInfo target;
  if (out && gst_memory_map(out, &target, GST_MAP_WRITE)) {
    std::memcpy(target.data, source.data + offset, size);
    gst_memory_unmap(out, &target);
  } else if (out) {
    gst_memory_unref(out);
    out = nullptr;
  }
  gst_memory_unmap(memory, &source);
  return out;
}

void initClass(gpointer klass, gpointer) {
  auto* allocatorClass = GST_ALLOCATOR_CLASS(klass);
  allocatorClass->alloc = allocate;
  // Every memory handed out belongs to the system allocator, which frees it.
  allocatorClass->free = [](GstAllocator*, GstMemory*) {};
}

void initInstance(GTypeInstance* instance, gpointer) {
  GST_ALLOCATOR(instance)->mem_type = "TolvanRecycledMemory";
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    Shelf& s = shelf();
    s.system = gst_allocator_find(GST_ALLOCATOR_SYSMEM);
    if (!s.system) return;
    // Every system memory is copied through it; there is one system
    // allocator, and the field is its instance's to set.
    s.systemCopy = s.system->mem_copy;
    s.system->mem_copy = copy;
    s.blocks.reserve(kMaxShelved);
    GTypeInfo info{};
    info.class_size = sizeof(GstAllocatorClass);
    info.class_init = initClass;
    info.instance_size = sizeof(GstAllocator);
    info.instance_init = initInstance;
    const GType type = g_type_register_static(GST_TYPE_ALLOCATOR, "TolvanRecyclingAllocator",
                                              &info, GTypeFlags(0));
    gst_allocator_set_default(GST_ALLOCATOR(gst_object_ref_sink(g_object_new(type, nullptr))));
  });
}

void giveBackIdle(bool everything) {
  Shelf& s = shelf();
  std::vector<Block*> idle;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    idle = takeIdle(s, g_get_monotonic_time(), everything);
  }
  releaseAll(idle);
}

Figures figures() {
  Shelf& s = shelf();
  Figures out;
  out.made = s.made.load(std::memory_order_relaxed);
  out.reused = s.reused.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(s.mutex);
  out.shelvedBytes = s.bytes;
  return out;
}

}  // namespace tolvan::recycling_allocator
