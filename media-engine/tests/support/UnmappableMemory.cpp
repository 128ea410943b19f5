/*
 * Builds buffers around a custom GstAllocator whose map, copy and share functions all return null,
 * so code under test meets a refusal from GStreamer itself. The memory is only a GstMemory header
 * that claims a size, with no bytes behind it.
 */
#include "support/UnmappableMemory.h"

namespace tolvan::test {
namespace {

void initAllocator(GTypeInstance* instance, gpointer) {
  auto* allocator = GST_ALLOCATOR(instance);
  allocator->mem_type = "TolvanUnmappable";
  allocator->mem_map = [](GstMemory*, gsize, GstMapFlags) -> gpointer { return nullptr; };
  allocator->mem_unmap = [](GstMemory*) {};
  allocator->mem_copy = [](GstMemory*, gssize, gssize) -> GstMemory* { return nullptr; };
  allocator->mem_share = [](GstMemory*, gssize, gssize) -> GstMemory* { return nullptr; };
  allocator->mem_is_span = [](GstMemory*, GstMemory*, gsize*) -> gboolean { return FALSE; };
  GST_OBJECT_FLAG_SET(allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

void initClass(gpointer klass, gpointer) {
  auto* allocatorClass = GST_ALLOCATOR_CLASS(klass);
  // Allocating through the allocator yields nothing; newUnmappableBuffer makes the header itself
  // and needs the allocator only for its functions.
  allocatorClass->alloc = [](GstAllocator*, gsize, GstAllocationParams*) -> GstMemory* {
    return nullptr;
  };
  // Matches the g_new0 in newUnmappableBuffer; it runs when the memory's last reference goes.
  allocatorClass->free = [](GstAllocator*, GstMemory* memory) { g_free(memory); };
}

GstAllocator* allocator() {
  // The static initialiser runs once, even with several threads, which matters because a type name
  // can be registered only once. Sinking the floating reference keeps the instance for the life of
  // the process.
  static GstAllocator* const instance = [] {
    GTypeInfo info{};
    info.class_size = sizeof(GstAllocatorClass);
    info.class_init = initClass;
    info.instance_size = sizeof(GstAllocator);
    info.instance_init = initAllocator;
    const GType type =
        g_type_register_static(GST_TYPE_ALLOCATOR, "TolvanUnmappableAllocator", &info, GTypeFlags(0));
    return GST_ALLOCATOR(gst_object_ref_sink(g_object_new(type, nullptr)));
  }();
  return instance;
}

}  // namespace

GstBuffer* newUnmappableBuffer(gsize size) {
  GstMemory* memory = g_new0(GstMemory, 1);
  gst_memory_init(memory, GstMemoryFlags(0), allocator(), nullptr, size, 0, 0, size);
  GstBuffer* buffer = gst_buffer_new();
  // The buffer takes ownership of the memory, so the caller has only the buffer to unref.
  gst_buffer_append_memory(buffer, memory);
  return buffer;
}

}  // namespace tolvan::test
