// The "tolvanpassjoin" element (PassJoin.h): a sink and a source pad for
// each stream, whose buffers and events go to the element's join, and a
// task on each source pad that replays a kept pass. A pad's internal link
// is its own stream's other pad: queries (caps, allocation, position) and
// upstream events stay within their stream.
#include <gst/gst.h>

#include "input/PassJoin.h"

namespace {

using tolvan::PassJoin;

// GObject allocates this struct zero-filled and runs no C++ constructor, which is why the join is
// held by pointer. The parent must stay the first member: selfOf and the GStreamer cast macros
// treat both as one address.
struct TolvanPassJoin {
  GstElement parent;
  // Both arrays are indexed by PassJoin::Stream, so the template order in init must match that
  // enum. The element owns the pads once they are added; these pointers hold no reference of their
  // own.
  GstPad* sinks[2];
  GstPad* srcs[2];
  PassJoin* join;  // made in init, deleted in finalize
};

struct TolvanPassJoinClass {
  GstElementClass parent_class;
};

GType tolvan_pass_join_get_type();

// Also defines tolvan_pass_join_parent_class, through which changeState and finalize chain up.
G_DEFINE_TYPE(TolvanPassJoin, tolvan_pass_join, GST_TYPE_ELEMENT)

TolvanPassJoin* selfOf(gpointer object) { return reinterpret_cast<TolvanPassJoin*>(object); }

GstStaticPadTemplate kVideoSinkTemplate =
    GST_STATIC_PAD_TEMPLATE("video_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate kAudioSinkTemplate =
    GST_STATIC_PAD_TEMPLATE("audio_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate kVideoSrcTemplate =
    GST_STATIC_PAD_TEMPLATE("video_src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate kAudioSrcTemplate =
    GST_STATIC_PAD_TEMPLATE("audio_src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Any pad that is not one of the two audio pads counts as video, with no check that it belongs to
// the element.
PassJoin::Stream streamOf(TolvanPassJoin* self, GstPad* pad) {
  return pad == self->sinks[PassJoin::kAudio] || pad == self->srcs[PassJoin::kAudio]
             ? PassJoin::kAudio
             : PassJoin::kVideo;
}

// A chain function owns its buffer, and that ownership passes on to the join here.
GstFlowReturn onChain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  TolvanPassJoin* self = selfOf(parent);
  return self->join->chain(streamOf(self, pad), buffer);
}

gboolean onSinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  TolvanPassJoin* self = selfOf(parent);
  return self->join->sinkEvent(streamOf(self, pad), event) ? TRUE : FALSE;
}

gboolean onSrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  TolvanPassJoin* self = selfOf(parent);
  return self->join->srcEvent(streamOf(self, pad), event) ? TRUE : FALSE;
}

// GStreamer's default links a pad to all pads of the opposite direction, which would mix the two
// streams' queries. Here the audio source pad, for example, yields only sinks[kAudio], and that
// sink yields only srcs[kAudio].
GstIterator* internalLinks(GstPad* pad, GstObject* parent) {
  TolvanPassJoin* self = selfOf(parent);
  const PassJoin::Stream stream = streamOf(self, pad);
  GstPad* other = pad == self->srcs[stream] ? self->sinks[stream] : self->srcs[stream];
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GST_TYPE_PAD);
  g_value_set_object(&value, other);
  GstIterator* links = gst_iterator_new_single(GST_TYPE_PAD, &value);
  // The iterator keeps its own copy of the value, so this one can be released.
  g_value_unset(&value);
  return links;
}

gboolean onSrcActivateMode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  // Refusing pull mode leaves pushing as the only way data goes downstream.
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  TolvanPassJoin* self = selfOf(parent);
  const PassJoin::Stream stream = streamOf(self, pad);
  if (active) {
    self->join->activate(stream);
    return TRUE;
  }
  // Marked inactive first, under the join's lock: no task starts on the pad
  // after this, and the one that ran ends here.
  self->join->deactivate(stream);
  // This waits for the task's thread to leave its function, so it must not be called from that
  // task. A streaming thread held in paceLoop gives up once it sees the inactive phase.
  return gst_pad_stop_task(pad);
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
  TolvanPassJoin* self = selfOf(element);
  // The parent's change_state activates the pads, and data may arrive before it returns, so the
  // run has to begin first.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) self->join->beginRun();
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(tolvan_pass_join_parent_class)->change_state(element, transition);
  // By now the parent has deactivated the pads, so the run ends after their streaming has stopped.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) self->join->endRun();
  return result;
}

void finalize(GObject* object) {
  TolvanPassJoin* self = selfOf(object);
  // The parent's finalize comes last because the join was built on this element. GstElement's
  // dispose has removed the pads by this point, so sinks and srcs are not used here.
  delete self->join;
  self->join = nullptr;
  G_OBJECT_CLASS(tolvan_pass_join_parent_class)->finalize(object);
}

void tolvan_pass_join_class_init(TolvanPassJoinClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  element->change_state = changeState;
  gst_element_class_set_static_metadata(
      element, "Pass join", "Filter",
      "Joins a media file's passes into one stream per kind, cut to the stretch played",
      "Tolvan media engine");
  for (GstStaticPadTemplate* pad :
       {&kVideoSinkTemplate, &kAudioSinkTemplate, &kVideoSrcTemplate, &kAudioSrcTemplate}) {
    gst_element_class_add_static_pad_template(element, pad);
  }
}

void tolvan_pass_join_init(TolvanPassJoin* self) {
  GstStaticPadTemplate* sinks[2] = {&kVideoSinkTemplate, &kAudioSinkTemplate};
  GstStaticPadTemplate* srcs[2] = {&kVideoSrcTemplate, &kAudioSrcTemplate};
  for (int stream = 0; stream < 2; ++stream) {
    // The template names hold no wildcard, so each serves unchanged as its pad's name.
    GstPad* sink = gst_pad_new_from_static_template(sinks[stream], sinks[stream]->name_template);
    gst_pad_set_chain_function(sink, onChain);
    gst_pad_set_event_function(sink, onSinkEvent);
    gst_pad_set_iterate_internal_links_function(sink, internalLinks);
    // Caps queries go through internalLinks to the stream's other side; otherwise the ANY template
    // would answer them.
    GST_PAD_SET_PROXY_CAPS(sink);
    // Allocation queries travel downstream, so only the sink pad has to proxy them.
    GST_PAD_SET_PROXY_ALLOCATION(sink);
    gst_element_add_pad(GST_ELEMENT(self), sink);
    self->sinks[stream] = sink;
    GstPad* src = gst_pad_new_from_static_template(srcs[stream], srcs[stream]->name_template);
    gst_pad_set_event_function(src, onSrcEvent);
    gst_pad_set_activatemode_function(src, onSrcActivateMode);
    gst_pad_set_iterate_internal_links_function(src, internalLinks);
    GST_PAD_SET_PROXY_CAPS(src);
    gst_element_add_pad(GST_ELEMENT(self), src);
    self->srcs[stream] = src;
  }
  // Made last, since it takes the filled pad arrays. The pad callbacks use it unchecked, which
  // holds because pads are activated only on a later state change.
  self->join = new PassJoin(GST_ELEMENT(self), self->sinks, self->srcs);
}

}  // namespace

namespace tolvan {

void PassJoin::registerElement() {
  // Concurrent callers wait until the first has registered the element, and later calls do
  // nothing.
  static gsize registered = 0;
  if (g_once_init_enter(&registered)) {
    // With no plugin given, the element is known to this process only; rank NONE keeps
    // autoplugging from choosing it.
    gst_element_register(nullptr, "tolvanpassjoin", GST_RANK_NONE, tolvan_pass_join_get_type());
    g_once_init_leave(&registered, 1);
  }
}

// The cast is unchecked: the element must be a "tolvanpassjoin", and the reference lasts only as
// long as it does.
PassJoin& PassJoin::of(GstElement* element) { return *selfOf(element)->join; }

// These names must stay equal to those in the pad templates, here and in srcPadName.
const char* PassJoin::sinkPadName(Stream stream) {
  return stream == kVideo ? "video_sink" : "audio_sink";
}

const char* PassJoin::srcPadName(Stream stream) {
  return stream == kVideo ? "video_src" : "audio_src";
}

}  // namespace tolvan
