/*
 * Supplies two elements: a source that adds an input choice to the test capture source, and a
 * demuxer that sends each picture on with a stretch of silence beside it. Caps and segment reach
 * the demuxer's sink pad first and are stored, because its output pads may not exist yet. The
 * first buffer then makes the pads if needed and replays stream start, caps and segment on them
 * before data flows. When the pads are added depends on a process-wide flag read as a demuxer is
 * built, so it has to be set before that.
 */
#include "support/StandInAja.h"

#include <gst/gst.h>

#include <atomic>
#include <cstring>

#include "support/TestCaptureSource.h"

namespace {

// Read once per demuxer, in aja_demux_init; a later change leaves existing demuxers as they are.
std::atomic<bool> g_padsLater{false};

// ---- ajasrc -------------------------------------------------------------

constexpr guint kInputSourceProperty = 1;
constexpr const char* kInputSourceKey = "tolvan-input-source";

// The table and the type are function statics: GObject keeps a pointer to the table, and a type
// name can be registered once per process. The all-null row ends the table.
GType inputSourceType() {
  static const GEnumValue values[] = {
      {0, "Auto", "auto"},       {1, "Analog 1", "analog-1"}, {2, "SDI 1", "sdi-1"},
      {3, "SDI 2", "sdi-2"},     {4, "HDMI 1", "hdmi-1"},     {5, "HDMI 2", "hdmi-2"},
      {0, nullptr, nullptr},
  };
  static const GType type = g_enum_register_static("TolvanStandInAjaInputSource", values);
  return type;
}

// The subclass has no instance struct of its own, so the value is attached to the object as data,
// with the number packed into the pointer: "sdi-1" is stored as 2. Before the first set the lookup
// gives null, which reads as 0, "auto", and so agrees with the property's default.
void setInputSource(GObject* object, guint, const GValue* value, GParamSpec*) {
  g_object_set_data(object, kInputSourceKey, GINT_TO_POINTER(g_value_get_enum(value)));
}

void getInputSource(GObject* object, guint, GValue* value, GParamSpec*) {
  g_value_set_enum(value, GPOINTER_TO_INT(g_object_get_data(object, kInputSourceKey)));
}

void ajaSrcClassInit(gpointer klass, gpointer) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  // GObject hands each property to the class that installed it, so these
  // serve "input-source" alone.
  objectClass->set_property = setInputSource;
  objectClass->get_property = getInputSource;
  g_object_class_install_property(
      objectClass, kInputSourceProperty,
      g_param_spec_enum("input-source", "Input source", "The card's input", inputSourceType(), 0,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "AJA source stand-in",
                                        "Audio/Video/Source", "An AJA card for tests", "tolvan");
}

GType ajaSrcType() {
  // The parent's structs aren't visible here, so their sizes are asked of the type system and
  // reused unchanged; the subclass can't add fields this way. As a static's initialiser this runs
  // once, even with several threads calling.
  static const GType type = [] {
    GTypeQuery parent;
    g_type_query(tolvan::test::testCaptureSourceType(), &parent);
    return g_type_register_static_simple(tolvan::test::testCaptureSourceType(),
                                         "TolvanStandInAjaSrc", parent.class_size, ajaSrcClassInit,
                                         parent.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

// ---- ajasrcdemux --------------------------------------------------------

struct AjaDemux {
  GstElement parent;
  GstPad* sink;
  GstPad* video;  // null until added
  GstPad* audio;
  // Streaming-thread state, under the sink pad's stream lock.
  GstCaps* caps;     // the picture's
  bool capsPending;  // `caps` changed since the video pad had them
  // The latest segment received, replayed on both pads when they start. It begins as a plain TIME
  // segment, so there is a valid one to send even if none arrived.
  GstSegment segment;
  bool started;      // the pads' streams have begun
};

struct AjaDemuxClass {
  GstElementClass parent_class;
};

GType aja_demux_get_type();
G_DEFINE_TYPE(AjaDemux, aja_demux, GST_TYPE_ELEMENT)

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
// Sometimes pads: when they are added late, whoever links them has to wait for the element's
// pad-added signal.
GstStaticPadTemplate videoTemplate =
    GST_STATIC_PAD_TEMPLATE("video", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate audioTemplate =
    GST_STATIC_PAD_TEMPLATE("audio", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("audio/x-raw"));

constexpr int kRate = 48000;
constexpr int kBytesPerFrame = 4;  // two S16 channels

AjaDemux* demuxOf(GstObject* parent) { return reinterpret_cast<AjaDemux*>(parent); }

// Runs from aja_demux_init or, with late pads, from the streaming thread at the first picture. In
// the second case the element is already running and won't activate new pads through a state
// change, so each is activated before it is added. Announcing that no more pads follow lets
// listeners finish their linking.
void addPads(AjaDemux* self) {
  self->video = gst_pad_new_from_static_template(&videoTemplate, "video");
  self->audio = gst_pad_new_from_static_template(&audioTemplate, "audio");
  for (GstPad* pad : {self->video, self->audio}) {
    gst_pad_use_fixed_caps(pad);
    gst_pad_set_active(pad, TRUE);
    gst_element_add_pad(GST_ELEMENT(self), pad);
  }
  gst_element_no_more_pads(GST_ELEMENT(self));
}

// Each pad's stream begins with the first picture: its stream start, caps
// and segment.
void startPads(AjaDemux* self) {
  if (!self->video) addPads(self);
  if (self->started) {
    // New caps in mid-stream go out ahead of the picture they describe, since chain calls this
    // before pushing. The sound caps are fixed and need no repeat.
    if (self->capsPending) gst_pad_push_event(self->video, gst_event_new_caps(self->caps));
    self->capsPending = false;
    return;
  }
  self->started = true;
  self->capsPending = false;
  // GStreamer wants stream start, then caps, then segment on a pad before its first buffer; the
  // three steps below keep that order. The pad's name goes into the id, so the two streams get
  // different ids.
  for (GstPad* pad : {self->video, self->audio}) {
    gchar* id = gst_pad_create_stream_id(pad, GST_ELEMENT(self), GST_PAD_NAME(pad));
    gst_pad_push_event(pad, gst_event_new_stream_start(id));
    g_free(id);
  }
  GstCaps* audioCaps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                           G_TYPE_INT, kRate, "channels", G_TYPE_INT, 2, "layout",
                                           G_TYPE_STRING, "interleaved", nullptr);
  gst_pad_push_event(self->audio, gst_event_new_caps(audioCaps));
  gst_caps_unref(audioCaps);
  if (self->caps) gst_pad_push_event(self->video, gst_event_new_caps(self->caps));
  for (GstPad* pad : {self->video, self->audio}) {
    gst_pad_push_event(pad, gst_event_new_segment(&self->segment));
  }
}

// Works out a sound buffer as long as the picture. At 25 pictures a second the duration is
// 40,000,000 ns, giving 1920 frames and 7680 bytes. The scaling rounds down: the fallback of 1/30
// s is 33,333,333 ns and gives 1599 frames, not 1600. The timestamp is copied, so both pads carry
// the same time.
GstBuffer* silenceFor(GstBuffer* picture) {
  const GstClockTime duration =
      GST_BUFFER_DURATION_IS_VALID(picture) ? GST_BUFFER_DURATION(picture) : GST_SECOND / 30;
  const gsize frames = gst_util_uint64_scale(duration, kRate, GST_SECOND);
  GstBuffer* sound = gst_buffer_new_allocate(nullptr, frames * kBytesPerFrame, nullptr);
  gst_buffer_memset(sound, 0, 0, frames * kBytesPerFrame);
  GST_BUFFER_PTS(sound) = GST_BUFFER_PTS(picture);
  GST_BUFFER_DURATION(sound) = duration;
  return sound;
}

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  AjaDemux* self = demuxOf(parent);
  // Has to come before either push: it makes the pads on the first picture and sends pending caps.
  startPads(self);
  // Sound nobody takes is no failure: an input may not want it.
  gst_pad_push(self->audio, silenceFor(buffer));
  // The push gives the buffer away, so silenceFor must have read its time and duration by now. An
  // unlinked video pad counts as success, which lets a pipeline use the sound alone; other results
  // go back upstream.
  const GstFlowReturn result = gst_pad_push(self->video, buffer);
  return result == GST_FLOW_NOT_LINKED ? GST_FLOW_OK : result;
}

gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  AjaDemux* self = demuxOf(parent);
  switch (GST_EVENT_TYPE(event)) {
    // Dropped, since startPads creates a stream start for each pad.
    case GST_EVENT_STREAM_START:
      gst_event_unref(event);
      return TRUE;
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      // The parsed caps belong to the event, so a reference of our own is taken before the event
      // is released. They are sent from startPads, not here.
      gst_caps_replace(&self->caps, caps);
      self->capsPending = true;
      gst_event_unref(event);
      return TRUE;
    }
    case GST_EVENT_SEGMENT:
      gst_event_copy_segment(event, &self->segment);
      // Before the start the copy is enough, as startPads will send it after the caps; forwarding
      // now would break the event order. Once started, the default handler passes the event on to
      // both pads.
      if (!self->started) {
        gst_event_unref(event);
        return TRUE;
      }
      return gst_pad_event_default(pad, parent, event);
    default:
      // Flushes and the end of the stream reach both pads once they exist.
      return gst_pad_event_default(pad, parent, event);
  }
}

void demuxFinalize(GObject* object) {
  gst_caps_replace(&reinterpret_cast<AjaDemux*>(object)->caps, nullptr);
  G_OBJECT_CLASS(aja_demux_parent_class)->finalize(object);
}

void aja_demux_class_init(AjaDemuxClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = demuxFinalize;
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &videoTemplate);
  gst_element_class_add_static_pad_template(elementClass, &audioTemplate);
  gst_element_class_set_static_metadata(elementClass, "AJA demuxer stand-in",
                                        "Audio/Video/Demux", "Splits an AJA stand-in's output",
                                        "tolvan");
}

void aja_demux_init(AjaDemux* self) {
  self->sink = gst_pad_new_from_static_template(&sinkTemplate, "sink");
  gst_pad_set_chain_function(self->sink, chain);
  gst_pad_set_event_function(self->sink, sinkEvent);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->video = nullptr;
  self->audio = nullptr;
  self->caps = nullptr;
  self->capsPending = false;
  self->started = false;
  gst_segment_init(&self->segment, GST_FORMAT_TIME);
  // Stays last: the null assignments above would otherwise wipe out the pads addPads stores.
  if (!g_padsLater.load()) addPads(self);
}

// Rank NONE keeps autopluggers from choosing these elements; they have to be asked for by name.
gboolean pluginInit(GstPlugin* plugin) {
  return gst_element_register(plugin, "ajasrc", GST_RANK_NONE, ajaSrcType()) &&
         gst_element_register(plugin, "ajasrcdemux", GST_RANK_NONE, aja_demux_get_type());
}

}  // namespace

namespace tolvan::test {

void registerStandInAja() {
  // The static makes later calls do nothing, and that includes a retry after a failed
  // registration.
  static const bool registered =
      gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "tolvanstandinaja",
                                 "AJA stand-ins", pluginInit, "1.0", "LGPL", "tolvan", "tolvan",
                                 "tolvan");
  (void)registered;
}

void setAjaDemuxAddsPadsLater(bool later) { g_padsLater.store(later); }

}  // namespace tolvan::test
