// The element that joins one stream of a media file's passes
// ("tolvanpassjoin", PassJoin.h): a sink and a source pad that proxy caps and
// allocation, whose buffers and events go to the shared join, and a task on
// the source pad that replays a kept pass. Registered by the engine for its
// own pipelines, not as a plugin; unattached, it passes everything through.
#include <gst/gst.h>

#include <memory>

#include "input/PassJoin.h"

namespace {

struct TolvanPassJoin {
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  std::shared_ptr<tolvan::PassJoin>* join;  // null until attached
  tolvan::PassJoin::Stream stream;
};

struct TolvanPassJoinClass {
  GstElementClass parent_class;
};

GType tolvan_pass_join_get_type();

G_DEFINE_TYPE(TolvanPassJoin, tolvan_pass_join, GST_TYPE_ELEMENT)

TolvanPassJoin* selfOf(gpointer object) { return reinterpret_cast<TolvanPassJoin*>(object); }

GstStaticPadTemplate kSinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate kSrcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GstFlowReturn onChain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  TolvanPassJoin* self = selfOf(parent);
  if (!self->join) return gst_pad_push(self->src, buffer);
  return (*self->join)->chain(self->stream, buffer);
}

gboolean onSinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  TolvanPassJoin* self = selfOf(parent);
  if (!self->join) return gst_pad_event_default(pad, parent, event);
  return (*self->join)->sinkEvent(self->stream, event) ? TRUE : FALSE;
}

gboolean onSrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  TolvanPassJoin* self = selfOf(parent);
  if (!self->join) return gst_pad_event_default(pad, parent, event);
  return (*self->join)->srcEvent(self->stream, event) ? TRUE : FALSE;
}

gboolean onSrcActivateMode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  TolvanPassJoin* self = selfOf(parent);
  if (active) {
    if (self->join) (*self->join)->activate(self->stream);
    return TRUE;
  }
  // Nothing more is sought or replayed; the replay's task ends here (its
  // push was flushed as the pad went inactive).
  if (self->join) (*self->join)->deactivate(self->stream);
  return gst_pad_stop_task(pad);
}

void finalize(GObject* object) {
  TolvanPassJoin* self = selfOf(object);
  if (self->join) {
    (*self->join)->unbind(self->stream);
    delete self->join;
    self->join = nullptr;
  }
  G_OBJECT_CLASS(tolvan_pass_join_parent_class)->finalize(object);
}

void tolvan_pass_join_class_init(TolvanPassJoinClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      element, "Pass join", "Filter",
      "Joins a media file's passes into one stream, cut to the stretch played",
      "Tolvan media engine");
  gst_element_class_add_static_pad_template(element, &kSinkTemplate);
  gst_element_class_add_static_pad_template(element, &kSrcTemplate);
}

void tolvan_pass_join_init(TolvanPassJoin* self) {
  self->join = nullptr;
  self->stream = tolvan::PassJoin::kVideo;
  self->sink = gst_pad_new_from_static_template(&kSinkTemplate, "sink");
  gst_pad_set_chain_function(self->sink, onChain);
  gst_pad_set_event_function(self->sink, onSinkEvent);
  GST_PAD_SET_PROXY_CAPS(self->sink);
  GST_PAD_SET_PROXY_ALLOCATION(self->sink);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src = gst_pad_new_from_static_template(&kSrcTemplate, "src");
  gst_pad_set_event_function(self->src, onSrcEvent);
  gst_pad_set_activatemode_function(self->src, onSrcActivateMode);
  GST_PAD_SET_PROXY_CAPS(self->src);
  gst_element_add_pad(GST_ELEMENT(self), self->src);
}

}  // namespace

namespace tolvan {

void PassJoin::registerElement() {
  static gsize registered = 0;
  if (g_once_init_enter(&registered)) {
    gst_element_register(nullptr, "tolvanpassjoin", GST_RANK_NONE, tolvan_pass_join_get_type());
    g_once_init_leave(&registered, 1);
  }
}

void PassJoin::attach(GstElement* element, std::shared_ptr<PassJoin> join, Stream stream) {
  TolvanPassJoin* self = selfOf(element);
  join->bind(stream, element, self->sink, self->src);
  self->stream = stream;
  self->join = new std::shared_ptr<PassJoin>(std::move(join));
}

void PassJoin::replayTask(gpointer element) {
  TolvanPassJoin* self = selfOf(element);
  if (!self->join) {
    gst_pad_pause_task(self->src);
    return;
  }
  (*self->join)->replayStep(self->stream);
}

}  // namespace tolvan
