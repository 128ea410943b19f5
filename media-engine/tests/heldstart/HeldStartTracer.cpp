// A test plug-in, "tolvanheldstart": a tracer that holds open, on purpose,
// the moment in which a pipeline has prerolled on its way to PLAYING and
// GStreamer has yet to carry it on. GStreamer commits a bin's preroll on the
// thread whose element prerolled last, then hands the change to PLAYING to a
// thread of its pool, which takes the pipeline's state lock first: on an idle
// machine the moment lasts microseconds, on a busy one as long as that thread
// waits for a core.
//
// Loaded into an engine with GST_TRACERS="tolvanheldstart(pipeline=<name>,
// hold-ms=<ms>)" and this folder on GStreamer's plug-in path, it watches the
// pipeline of that name once:
// - as the pipeline commits its first preroll (READY to PAUSED), the engine's
//   main loop takes the pipeline's state lock, before the thread that
//   committed goes on; GStreamer's carrying-on then waits for that lock;
// - the pipeline's first buffer into its "handoff" element waits until then,
//   so every control the file's first picture brings runs inside the moment;
// - the main loop lets the lock go once the pipeline is sought or the main
//   loop changes its state itself (each after that dispatch has ended), or
//   hold-ms after it took it.
// The main loop may set the pipeline's state meanwhile: the lock is its own.
// Never installed nor linked into the engine.
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

// The longest a streaming thread waits for the main loop.
constexpr auto kStreamingWait = std::chrono::seconds(20);

enum class Stage { kWaiting, kOpening, kOpen, kClosed };

struct Held {
  std::mutex lock;
  std::condition_variable changed;
  std::string name;
  int holdMs = 4000;
  Stage stage = Stage::kWaiting;
  GstElement* pipeline = nullptr;  // a reference, from the commit to the close
  bool closeAsked = false;
  std::atomic<bool> firstPassed{false};
};

// The process has one tracer; the record outlives the streaming threads.
Held& held() {
  static auto* record = new Held;
  return *record;
}

GstElement* topOf(GstElement* element) {
  GstElement* top = GST_ELEMENT(gst_object_ref(element));
  while (GstObject* parent = gst_object_get_parent(GST_OBJECT(top))) {
    gst_object_unref(top);
    top = GST_ELEMENT(parent);
  }
  return top;
}

bool watched(GstElement* element) {
  gchar* name = gst_object_get_name(GST_OBJECT(element));
  const bool match = GST_IS_PIPELINE(element) && name && held().name == name;
  g_free(name);
  return match;
}

// Main loop.
gboolean closeOnMainLoop(gpointer) {
  Held& h = held();
  GstElement* pipeline = nullptr;
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.stage != Stage::kOpen) return G_SOURCE_REMOVE;
    h.stage = Stage::kClosed;
    pipeline = h.pipeline;
    h.pipeline = nullptr;
  }
  h.changed.notify_all();
  g_rec_mutex_unlock(GST_STATE_GET_LOCK(pipeline));
  gst_object_unref(pipeline);
  return G_SOURCE_REMOVE;
}

// After the dispatch that asked: what the main loop does there runs inside
// the moment.
void closeSoon() {
  Held& h = held();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.stage != Stage::kOpen || h.closeAsked) return;
    h.closeAsked = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, closeOnMainLoop, nullptr, nullptr);
}

// Main loop. The state lock is taken outside the record's lock: GStreamer's
// threads take the record's lock in the hooks while they hold a state lock.
gboolean openOnMainLoop(gpointer) {
  Held& h = held();
  GstElement* pipeline = nullptr;
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.stage != Stage::kOpening) return G_SOURCE_REMOVE;
    pipeline = h.pipeline;
  }
  g_rec_mutex_lock(GST_STATE_GET_LOCK(pipeline));
  {
    std::lock_guard<std::mutex> guard(h.lock);
    h.stage = Stage::kOpen;
  }
  h.changed.notify_all();
  g_timeout_add(static_cast<guint>(h.holdMs), closeOnMainLoop, nullptr);
  return G_SOURCE_REMOVE;
}

void onPostMessage(GObject*, GstClockTime, GstElement* element, GstMessage* message) {
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STATE_CHANGED ||
      GST_MESSAGE_SRC(message) != GST_OBJECT(element) || !watched(element)) {
    return;
  }
  GstState old = GST_STATE_VOID_PENDING;
  GstState now = GST_STATE_VOID_PENDING;
  gst_message_parse_state_changed(message, &old, &now, nullptr);
  if (old != GST_STATE_READY || now != GST_STATE_PAUSED) return;
  Held& h = held();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.stage != Stage::kWaiting) return;
    h.stage = Stage::kOpening;
    h.pipeline = GST_ELEMENT(gst_object_ref(element));
  }
  // Called at once when this is the main loop's own thread.
  g_main_context_invoke_full(nullptr, G_PRIORITY_HIGH, openOnMainLoop, nullptr, nullptr);
  std::unique_lock<std::mutex> guard(h.lock);
  h.changed.wait_for(guard, kStreamingWait, [&h] { return h.stage != Stage::kOpening; });
}

void onPush(GObject*, GstClockTime, GstPad* pad, GstBuffer*) {
  Held& h = held();
  if (h.firstPassed.load()) return;
  GstPad* peer = gst_pad_get_peer(pad);
  if (!peer) return;
  bool intoHandoff = false;
  if (GstElement* sink = gst_pad_get_parent_element(peer)) {
    gchar* name = gst_object_get_name(GST_OBJECT(sink));
    if (name && std::string(name) == "handoff") {
      GstElement* top = topOf(sink);
      intoHandoff = watched(top);
      gst_object_unref(top);
    }
    g_free(name);
    gst_object_unref(sink);
  }
  gst_object_unref(peer);
  if (!intoHandoff) return;
  std::unique_lock<std::mutex> guard(h.lock);
  h.changed.wait_for(guard, kStreamingWait,
                     [&h] { return h.stage == Stage::kOpen || h.stage == Stage::kClosed; });
  h.firstPassed = true;
}

bool ofHeldPipeline(GstElement* element) {
  Held& h = held();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.stage == Stage::kOpen && element == h.pipeline;
}

void onEvent(GObject*, GstClockTime, GstPad* pad, GstEvent* event) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return;
  GstElement* element = gst_pad_get_parent_element(pad);
  if (!element) return;
  GstElement* top = topOf(element);
  if (ofHeldPipeline(top)) closeSoon();
  gst_object_unref(top);
  gst_object_unref(element);
}

void onChangeState(GObject*, GstClockTime, GstElement* element, GstStateChange) {
  if (ofHeldPipeline(element)) closeSoon();
}

struct TolvanHeldStart {
  GstTracer parent;
};

struct TolvanHeldStartClass {
  GstTracerClass parent_class;
};

GType tolvan_held_start_get_type();
G_DEFINE_TYPE(TolvanHeldStart, tolvan_held_start, GST_TYPE_TRACER)

void constructed(GObject* object) {
  G_OBJECT_CLASS(tolvan_held_start_parent_class)->constructed(object);
  gchar* params = nullptr;
  g_object_get(object, "params", &params, nullptr);
  const std::string text = std::string("held,") + (params ? params : "");
  g_free(params);
  if (GstStructure* settings = gst_structure_from_string(text.c_str(), nullptr)) {
    Held& h = held();
    if (const gchar* name = gst_structure_get_string(settings, "pipeline")) h.name = name;
    gst_structure_get_int(settings, "hold-ms", &h.holdMs);
    gst_structure_free(settings);
  }
}

void tolvan_held_start_class_init(TolvanHeldStartClass* klass) {
  G_OBJECT_CLASS(klass)->constructed = constructed;
}

void tolvan_held_start_init(TolvanHeldStart* self) {
  GstTracer* tracer = GST_TRACER(self);
  gst_tracing_register_hook(tracer, "element-post-message-pre", G_CALLBACK(onPostMessage));
  gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(onPush));
  gst_tracing_register_hook(tracer, "pad-push-event-pre", G_CALLBACK(onEvent));
  gst_tracing_register_hook(tracer, "element-change-state-pre", G_CALLBACK(onChangeState));
}

gboolean pluginInit(GstPlugin* plugin) {
  return gst_tracer_register(plugin, "tolvanheldstart", tolvan_held_start_get_type());
}

}  // namespace

#define PACKAGE "tolvan-media-engine-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tolvanheldstart,
                  "Holds a pipeline's carrying-on to PLAYING back past its preroll", pluginInit,
                  "1.0", "LGPL", "tolvan", "tolvan")
