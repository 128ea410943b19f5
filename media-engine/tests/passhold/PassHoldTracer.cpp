// A test plug-in, "tolvanpasshold": a tracer that ends a looping file's
// first pass while its streams' threads stand in a push, as if the chain
// after the file's join had no room. Loaded into an engine with
// GST_TRACERS="tolvanpasshold(hold-ms=<ms>)" and this folder on
// GStreamer's plug-in path, it holds the push of each stream's last buffer
// of its first pass with an out point (the first whose end reaches its
// segment's stop) out of the file's join ("tolvanpassjoin"), for hold-ms
// from the first such push on, or until a flush starts through one of
// them. By then the join has marked the stream played and counted the
// push: the pass ends with the pushes under way, and the decoder's thread,
// held, holds up the demuxer's once the queue between them fills.
//
// It tells the engine's log, as one of its JSON lines on standard error:
// "Test hold of a looping file's streams as its first pass ends, for <ms>
// ms" as it begins, and "Test hold of a looping file's streams let go
// after <ms> ms" or "... let go early" (a flush) as it ends.
// Never installed nor linked into the engine.
#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

enum class Stage { kWaiting, kHolding, kDone };

struct Hold {
  std::mutex lock;
  std::condition_variable changed;
  int holdMs = 3000;
  Stage stage = Stage::kWaiting;
  Clock::time_point until{};
  // The join pads whose last push of the first pass was held or let by.
  std::set<GstPad*> passed;
};

// The process has one tracer; the record outlives the streaming threads.
Hold& hold() {
  static auto* record = new Hold;
  return *record;
}

// One line of the engine's log, written whole.
void tell(const std::string& message) {
  const std::string line =
      "{\"level\":\"INFO\",\"subsystem\":\"TEST\",\"message\":\"" + message + "\"}\n";
  const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}

// Whether `pad` is a source pad of a file's join.
bool joinSource(GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return false;
  GstObject* parent = gst_pad_get_parent(pad);
  if (!parent) return false;
  const bool join = std::strcmp(G_OBJECT_TYPE_NAME(parent), "TolvanPassJoin") == 0;
  gst_object_unref(parent);
  return join;
}

// Whether `buffer` reaches the stop of the segment `pad` sends it in.
bool reachesStop(GstPad* pad, GstBuffer* buffer) {
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return false;
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!event) return false;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  const GstClockTime end =
      GST_BUFFER_PTS(buffer) + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
  const bool reaches = segment->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(segment->stop) &&
                       end >= segment->stop;
  gst_event_unref(event);
  return reaches;
}

void onPush(GObject*, GstClockTime, GstPad* pad, GstBuffer* buffer) {
  Hold& h = hold();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.stage == Stage::kDone || h.passed.count(pad)) return;
  }
  if (!joinSource(pad) || !reachesStop(pad, buffer)) return;
  std::unique_lock<std::mutex> guard(h.lock);
  if (h.stage == Stage::kDone || !h.passed.insert(pad).second) return;
  if (h.stage == Stage::kWaiting) {
    h.stage = Stage::kHolding;
    h.until = Clock::now() + std::chrono::milliseconds(h.holdMs);
    tell("Test hold of a looping file's streams as its first pass ends, for " +
         std::to_string(h.holdMs) + " ms");
  }
  h.changed.wait_until(guard, h.until, [&h] { return h.stage != Stage::kHolding; });
  if (h.stage != Stage::kHolding) return;
  h.stage = Stage::kDone;
  tell("Test hold of a looping file's streams let go after " + std::to_string(h.holdMs) + " ms");
  h.changed.notify_all();
}

void onEvent(GObject*, GstClockTime, GstPad* pad, GstEvent* event) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_FLUSH_START || !joinSource(pad)) return;
  Hold& h = hold();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.stage != Stage::kHolding) return;
    h.stage = Stage::kDone;
    tell("Test hold of a looping file's streams let go early");
  }
  h.changed.notify_all();
}

struct TolvanPassHold {
  GstTracer parent;
};

struct TolvanPassHoldClass {
  GstTracerClass parent_class;
};

GType tolvan_pass_hold_get_type();
G_DEFINE_TYPE(TolvanPassHold, tolvan_pass_hold, GST_TYPE_TRACER)

void constructed(GObject* object) {
  G_OBJECT_CLASS(tolvan_pass_hold_parent_class)->constructed(object);
  gchar* params = nullptr;
  g_object_get(object, "params", &params, nullptr);
  const std::string text = std::string("hold,") + (params ? params : "");
  g_free(params);
  if (GstStructure* settings = gst_structure_from_string(text.c_str(), nullptr)) {
    gst_structure_get_int(settings, "hold-ms", &hold().holdMs);
    gst_structure_free(settings);
  }
}

void tolvan_pass_hold_class_init(TolvanPassHoldClass* klass) {
  G_OBJECT_CLASS(klass)->constructed = constructed;
}

void tolvan_pass_hold_init(TolvanPassHold* self) {
  GstTracer* tracer = GST_TRACER(self);
  gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(onPush));
  gst_tracing_register_hook(tracer, "pad-push-event-pre", G_CALLBACK(onEvent));
}

gboolean pluginInit(GstPlugin* plugin) {
  return gst_tracer_register(plugin, "tolvanpasshold", tolvan_pass_hold_get_type());
}

}  // namespace

#define PACKAGE "tolvan-media-engine-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tolvanpasshold,
                  "Holds a looping file's streams in their pushes as its first pass ends",
                  pluginInit, "0.1.0", "LGPL", "tolvan-media-engine-tests", "local")
