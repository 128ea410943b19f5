/*
 * Keeps one GStreamer context per shared type for all pipelines. A bus's synchronous handler
 * passes messages to onMessage: an announced context is stored if its type is new, and a request
 * is answered from the store. Because the handler runs on whichever thread posts the message, a
 * mutex guards the map.
 */
#include "gst/ContextShare.h"

#include <gst/gst.h>

#include <map>
#include <mutex>
#include <string_view>

#include "core/Log.h"

namespace tolvan::context_share {
namespace {

constexpr std::string_view kSharedTypes[] = {
    "gst.d3d12.device.handle",
    "gst.d3d11.device.handle",
    "gst.cuda.context",
    "gst.gl.GLDisplay",
};

std::mutex g_mutex;
// Owns one reference per context. The transparent comparison allows lookups by string_view without
// building a string.
std::map<std::string, GstContext*, std::less<>> g_contexts;

bool isShared(std::string_view type) {
  for (auto shared : kSharedTypes) {
    if (shared == type) return true;
  }
  return false;
}

void onNeedContext(GstMessage* message) {
  const gchar* type = nullptr;
  if (!gst_message_parse_context_type(message, &type) || !type || !isShared(type)) return;
  GstContext* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_contexts.find(std::string_view(type));
    // Takes its own reference under the lock, so a reset() on another thread cannot free the
    // context while it is being handed over.
    if (it != g_contexts.end()) context = gst_context_ref(it->second);
  }
  // Nothing stored yet: the element goes on to find or create its own context.
  if (!context) return;
  // Outside the lock: the element may post further messages from here.
  if (GST_MESSAGE_SRC(message) && GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
    gst_element_set_context(GST_ELEMENT(GST_MESSAGE_SRC(message)), context);
  }
  gst_context_unref(context);
}

void onHaveContext(GstMessage* message) {
  GstContext* context = nullptr;
  // Hands over a reference, which either moves into the map or is released at the end.
  gst_message_parse_have_context(message, &context);
  if (!context) return;
  const gchar* type = gst_context_get_context_type(context);
  if (type && isShared(type)) {
    bool stored = false;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // emplace leaves an existing entry untouched and reports false, so a second context of the
      // same type is dropped.
      stored = g_contexts.emplace(type, context).second;
    }
    if (stored) {
      log::debug(Subsystem::GPU,
                 std::string("Sharing ") + type + " with every engine pipeline");
      return;
    }
  }
  // The first announced context of a type wins for the life of the store.
  gst_context_unref(context);
}

GstBusSyncReply onSyncMessage(GstBus* /*bus*/, GstMessage* message, gpointer /*userData*/) {
  onMessage(message);
  // Passing the message on keeps it on the bus queue, where code such as the wait in
  // adapters::seed still receives messages.
  return GST_BUS_PASS;
}

}  // namespace

void onMessage(GstMessage* message) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_NEED_CONTEXT: onNeedContext(message); break;
    case GST_MESSAGE_HAVE_CONTEXT: onHaveContext(message); break;
    default: break;
  }
}

void install(GstElement* pipeline) {
  if (!pipeline) return;
  GstBus* bus = gst_element_get_bus(pipeline);
  if (!bus) return;
  gst_bus_set_sync_handler(bus, onSyncMessage, nullptr, nullptr);
  gst_object_unref(bus);
}

GObject* sharedDevice(const std::string& type) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_contexts.find(type);
  if (it == g_contexts.end()) return nullptr;
  const GstStructure* structure = gst_context_get_structure(it->second);
  const GValue* value = gst_structure_get_value(structure, "device");
  if (!value || !G_VALUE_HOLDS_OBJECT(value)) return nullptr;
  GObject* device = G_OBJECT(g_value_get_object(value));
  // The reference is taken while the lock is held, so the device outlives a later reset().
  return device ? G_OBJECT(g_object_ref(device)) : nullptr;
}

void reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Releases only the store's references; elements already given a context keep their own.
  for (auto& [type, context] : g_contexts) gst_context_unref(context);
  g_contexts.clear();
}

}  // namespace tolvan::context_share
