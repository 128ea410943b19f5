/*
 * Provides a sink that discards what it gets and a combiner to put in front of it. The combiner
 * passes picture buffers and their events from "video" to "src", while buffers on the requested
 * "audio" pad are counted and dropped there. That count is shared by all combiners in the process
 * and is how a test can tell that sound arrived. Registration makes both elements available by
 * name and has to come before a pipeline uses them.
 */
#include "support/StandInNdi.h"

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include <atomic>

namespace {

// Raised on streaming threads and read by the test, hence atomic. It is never reset here, so one
// pipeline's share is the difference between two readings.
std::atomic<uint64_t> g_audioBuffers{0};

// ---- ndisink ------------------------------------------------------------

struct TolvanStandInNdiSink {
  GstBaseSink parent;
  gchar* ndiName;
};

struct TolvanStandInNdiSinkClass {
  GstBaseSinkClass parent_class;
};

// PROP_0 occupies id 0, which GObject doesn't allow for a property.
enum { PROP_0, PROP_NDI_NAME };

GType tolvan_stand_in_ndi_sink_get_type();
G_DEFINE_TYPE(TolvanStandInNdiSink, tolvan_stand_in_ndi_sink, GST_TYPE_BASE_SINK)

TolvanStandInNdiSink* sinkCast(gpointer object) {
  return reinterpret_cast<TolvanStandInNdiSink*>(object);
}

void sinkSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  if (id != PROP_NDI_NAME) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  // The object lock keeps a reader on another thread from copying the string while it is freed and
  // replaced. Setting null clears the name.
  GST_OBJECT_LOCK(object);
  g_free(sinkCast(object)->ndiName);
  sinkCast(object)->ndiName = g_value_dup_string(value);
  GST_OBJECT_UNLOCK(object);
}

void sinkGetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (id != PROP_NDI_NAME) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  GST_OBJECT_LOCK(object);
  g_value_set_string(value, sinkCast(object)->ndiName);
  GST_OBJECT_UNLOCK(object);
}

// No lock: the last reference is gone, so no other thread can be using the name.
void sinkFinalize(GObject* object) {
  g_free(sinkCast(object)->ndiName);
  G_OBJECT_CLASS(tolvan_stand_in_ndi_sink_parent_class)->finalize(object);
}

// The base sink keeps ownership of the buffer and releases it after this call, so there is no
// unref here, unlike in audioChain.
GstFlowReturn sinkRender(GstBaseSink*, GstBuffer*) { return GST_FLOW_OK; }

GstStaticPadTemplate anySink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void tolvan_stand_in_ndi_sink_class_init(TolvanStandInNdiSinkClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = sinkSetProperty;
  objectClass->get_property = sinkGetProperty;
  objectClass->finalize = sinkFinalize;
  g_object_class_install_property(
      objectClass, PROP_NDI_NAME,
      g_param_spec_string("ndi-name", "NDI name", "Name the source is announced under", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &anySink);
  gst_element_class_set_static_metadata(elementClass, "Stand-in NDI sink", "Sink/Audio/Video",
                                        "Swallows what an NDI sink would send", "tolvan");
  // Render alone is replaced; preroll, waiting on the clock and end of stream stay with the base
  // class.
  GST_BASE_SINK_CLASS(klass)->render = sinkRender;
}

void tolvan_stand_in_ndi_sink_init(TolvanStandInNdiSink* self) { self->ndiName = nullptr; }

// ---- ndisinkcombiner ----------------------------------------------------

struct TolvanStandInNdiCombiner {
  GstElement parent;
  GstPad* video;
  GstPad* src;
};

struct TolvanStandInNdiCombinerClass {
  GstElementClass parent_class;
};

GType tolvan_stand_in_ndi_combiner_get_type();
G_DEFINE_TYPE(TolvanStandInNdiCombiner, tolvan_stand_in_ndi_combiner, GST_TYPE_ELEMENT)

GstStaticPadTemplate videoTemplate =
    GST_STATIC_PAD_TEMPLATE("video", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate audioTemplate =
    GST_STATIC_PAD_TEMPLATE("audio", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The result goes back as it is, so an error or flush downstream reaches the picture's producer.
GstFlowReturn videoChain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  return gst_pad_push(reinterpret_cast<TolvanStandInNdiCombiner*>(parent)->src, buffer);
}

GstFlowReturn audioChain(GstPad*, GstObject*, GstBuffer* buffer) {
  // Success is reported whatever happens on the picture side, so the sound branch runs on
  // independently of "src".
  g_audioBuffers.fetch_add(1);
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

// Sound never reaches "src": its events end here.
gboolean audioEvent(GstPad*, GstObject*, GstEvent* event) {
  gst_event_unref(event);
  return TRUE;
}

// Caps questions are answered here with "anything", so what the sound branch may send doesn't
// depend on what "src" is linked to. Other queries take the default path.
gboolean audioQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
    gst_query_set_accept_caps_result(query, TRUE);
    return TRUE;
  }
  if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
    GstCaps* any = gst_caps_new_any();
    gst_query_set_caps_result(query, any);
    gst_caps_unref(any);
    return TRUE;
  }
  return gst_pad_query_default(pad, parent, query);
}

GstPad* requestNewPad(GstElement* element, GstPadTemplate* templ, const gchar* name,
                      const GstCaps*) {
  // The video pad is counted as well: the first request sees 1 and passes, the second sees 2 and
  // gets null. After releasePad the count is back to 1 and a pad can be requested again.
  if (GST_ELEMENT(element)->numsinkpads > 1) return nullptr;  // one sound pad
  GstPad* pad = gst_pad_new_from_template(templ, name ? name : "audio");
  gst_pad_set_chain_function(pad, audioChain);
  gst_pad_set_event_function(pad, audioEvent);
  gst_pad_set_query_function(pad, audioQuery);
  // A pad may be requested while the element is running, and it has to be active to accept data
  // then.
  gst_pad_set_active(pad, TRUE);
  gst_element_add_pad(element, pad);
  return pad;
}

void releasePad(GstElement* element, GstPad* pad) {
  // Deactivating first waits for a buffer still inside audioChain and turns later ones away, so
  // the pad is idle when it is removed.
  gst_pad_set_active(pad, FALSE);
  gst_element_remove_pad(element, pad);
}

void tolvan_stand_in_ndi_combiner_class_init(TolvanStandInNdiCombinerClass* klass) {
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &videoTemplate);
  gst_element_class_add_static_pad_template(elementClass, &audioTemplate);
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(elementClass, "Stand-in NDI sink combiner",
                                        "Combiner/Audio/Video",
                                        "Passes pictures on and drops sound", "tolvan");
  elementClass->request_new_pad = requestNewPad;
  elementClass->release_pad = releasePad;
}

void tolvan_stand_in_ndi_combiner_init(TolvanStandInNdiCombiner* self) {
  self->video = gst_pad_new_from_static_template(&videoTemplate, "video");
  gst_pad_set_chain_function(self->video, videoChain);
  // A caps query on "video" is answered with what the element after "src" accepts, so the producer
  // settles on a format the far end can take.
  GST_PAD_SET_PROXY_CAPS(self->video);
  gst_element_add_pad(GST_ELEMENT(self), self->video);
  self->src = gst_pad_new_from_static_template(&srcTemplate, "src");
  GST_PAD_SET_PROXY_CAPS(self->src);
  gst_element_add_pad(GST_ELEMENT(self), self->src);
}

}  // namespace

namespace tolvan::test {

void registerStandInNdi() {
  // Runs once; a failure is remembered and not retried, and if the sink fails the combiner isn't
  // tried. The null plugin registers the elements on their own, without a plugin around them.
  static const bool registered =
      gst_element_register(nullptr, "ndisink", GST_RANK_NONE,
                           tolvan_stand_in_ndi_sink_get_type()) &&
      gst_element_register(nullptr, "ndisinkcombiner", GST_RANK_NONE,
                           tolvan_stand_in_ndi_combiner_get_type());
  (void)registered;
}

uint64_t standInNdiAudioBuffers() { return g_audioBuffers.load(); }

}  // namespace tolvan::test
