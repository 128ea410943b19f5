/*
 * Defines a GStreamer sink that discards its buffers and misbehaves on request when its state
 * changes. Tests set properties, possibly from another thread, and the state change handler reads
 * them under one lock. It can refuse to start, block while stopping or fail a number of times on
 * the way to NULL; otherwise it passes the change to the base sink. The element must be registered
 * before a pipeline can create it by name.
 */
#include "support/StallSink.h"

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

namespace {

struct TolvanStallSink {
  // Must stay first: GObject treats a pointer to the instance as a pointer to its parent.
  GstBaseSink parent;
  GMutex lock;
  GCond changed;
  guint stopDelayMs;
  gboolean refuseStart;
  // Refusals left; it counts down, so reading the property shows what remains.
  guint refuseNull;
  guint64 dropped;
};

struct TolvanStallSinkClass {
  GstBaseSinkClass parent_class;
};

// GObject property ids start at 1, so 0 stays unused.
enum { PROP_0, PROP_STOP_DELAY_MS, PROP_REFUSE_START, PROP_REFUSE_NULL, PROP_DROPPED };

GType tolvan_stall_sink_get_type();
G_DEFINE_TYPE(TolvanStallSink, tolvan_stall_sink, GST_TYPE_BASE_SINK)

TolvanStallSink* cast(gpointer object) { return reinterpret_cast<TolvanStallSink*>(object); }

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  TolvanStallSink* self = cast(object);
  g_mutex_lock(&self->lock);
  switch (id) {
    case PROP_STOP_DELAY_MS: self->stopDelayMs = g_value_get_uint(value); break;
    case PROP_REFUSE_START: self->refuseStart = g_value_get_boolean(value); break;
    case PROP_REFUSE_NULL: self->refuseNull = g_value_get_uint(value); break;
    case PROP_DROPPED: self->dropped = g_value_get_uint64(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
  // Wakes a stop in progress so that it works out its end again with the new delay.
  g_cond_broadcast(&self->changed);
  g_mutex_unlock(&self->lock);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  TolvanStallSink* self = cast(object);
  g_mutex_lock(&self->lock);
  switch (id) {
    case PROP_STOP_DELAY_MS: g_value_set_uint(value, self->stopDelayMs); break;
    case PROP_REFUSE_START: g_value_set_boolean(value, self->refuseStart); break;
    case PROP_REFUSE_NULL: g_value_set_uint(value, self->refuseNull); break;
    case PROP_DROPPED: g_value_set_uint64(value, self->dropped); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
  g_mutex_unlock(&self->lock);
}

// Waits until the delay, measured from the start of the change, has passed;
// a shorter delay set meanwhile ends the wait early.
void waitStopDelay(TolvanStallSink* self) {
  const gint64 start = g_get_monotonic_time();
  g_mutex_lock(&self->lock);
  while (true) {
    // Worked out afresh on each pass from the fixed start. If the delay drops from 5000 to 500 ms
    // one second in, the end is already past and the wait is over; a longer delay extends it. The
    // cast comes before the multiplication, so large delays don't overflow 32 bits.
    const gint64 end = start + static_cast<gint64>(self->stopDelayMs) * G_TIME_SPAN_MILLISECOND;
    if (g_get_monotonic_time() >= end) break;
    // Releases the lock while waiting, so properties can still be set; early wakeups just go round
    // the loop.
    g_cond_wait_until(&self->changed, &self->lock, end);
  }
  g_mutex_unlock(&self->lock);
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
  TolvanStallSink* self = cast(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    g_mutex_lock(&self->lock);
    const bool refuse = self->refuseStart;
    g_mutex_unlock(&self->lock);
    // Returns before the base class runs, so the sink hasn't begun to start.
    if (refuse) return GST_STATE_CHANGE_FAILURE;
  }
  // Blocks the thread that changes the state, and does so before the base class stops the sink.
  // The wait takes the lock itself, so it must not be held here.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) waitStopDelay(self);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    g_mutex_lock(&self->lock);
    const bool refuse = self->refuseNull > 0;
    // Each refused attempt uses one up: with 2 set, the first two changes to NULL fail and the
    // third goes through.
    if (refuse) --self->refuseNull;
    g_mutex_unlock(&self->lock);
    if (refuse) return GST_STATE_CHANGE_FAILURE;
  }
  // The base class does the real work of a change, such as activating pads, so every change not
  // refused has to reach it.
  return GST_ELEMENT_CLASS(tolvan_stall_sink_parent_class)->change_state(element, transition);
}

GstFlowReturn render(GstBaseSink*, GstBuffer*) { return GST_FLOW_OK; }

void finalize(GObject* object) {
  TolvanStallSink* self = cast(object);
  // Own members are cleared first, because the parent's finalize leads to the instance being
  // freed.
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->changed);
  G_OBJECT_CLASS(tolvan_stall_sink_parent_class)->finalize(object);
}

void tolvan_stall_sink_class_init(TolvanStallSinkClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  objectClass->finalize = finalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      objectClass, PROP_STOP_DELAY_MS,
      g_param_spec_uint("stop-delay-ms", "Stop delay", "Blocks PAUSED->READY this long", 0,
                        G_MAXUINT, 0, flags));
  g_object_class_install_property(
      objectClass, PROP_REFUSE_START,
      g_param_spec_boolean("refuse-start", "Refuse start", "Fails READY->PAUSED", FALSE, flags));
  g_object_class_install_property(
      objectClass, PROP_REFUSE_NULL,
      g_param_spec_uint("refuse-null", "Refuse NULL", "Fails READY->NULL this many times", 0,
                        G_MAXUINT, 0, flags));
  g_object_class_install_property(
      objectClass, PROP_DROPPED,
      g_param_spec_uint64("dropped", "Dropped", "A drop count set by the test", 0, G_MAXUINT64,
                          0, flags));

  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  // The template must be named "sink", as the base sink class creates its pad from it. It accepts
  // any caps, so the element fits behind any stream.
  static GstStaticPadTemplate sinkTemplate =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_set_static_metadata(elementClass, "Stall sink", "Sink",
                                        "A sink that stalls or refuses state changes for tests",
                                        "tolvan");
  elementClass->change_state = changeState;
  GST_BASE_SINK_CLASS(klass)->render = render;
}

// Runs for each new instance before its properties can be set; with these values it behaves as an
// ordinary sink.
void tolvan_stall_sink_init(TolvanStallSink* self) {
  g_mutex_init(&self->lock);
  g_cond_init(&self->changed);
  self->stopDelayMs = 0;
  self->refuseStart = FALSE;
  self->refuseNull = 0;
  self->dropped = 0;
}

}  // namespace

namespace tolvan::test {

void registerStallSink() {
  // The static makes repeated calls harmless: registration runs once per process. Rank NONE keeps
  // autoplugging from choosing this sink.
  static const gboolean registered = gst_element_register(
      nullptr, "tolvanstallsink", GST_RANK_NONE, tolvan_stall_sink_get_type());
  (void)registered;
}

}  // namespace tolvan::test
