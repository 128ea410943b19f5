// A test stand-in for GStreamer's NDI receiving plug-in, built as the plug-in
// "ndi" into a test folder that tests put on GStreamer's plug-in path. It is
// never installed nor linked into the engine.
//
//   ndisrc       a live source named by "ndi-name" (also "url-address",
//                "timeout", "connect-timeout"): white 320x180 UYVY pictures
//                at 30 fps, each followed by its 1/30 s of a 440 Hz tone
//                when the source has sound, all as "application/x-ndi"
//   ndisrcdemux  splits that stream into a "video" and an "audio" pad, each
//                added when its first buffer comes
//
// How a source behaves comes from TOLVAN_TEST_NDI, a list of
// "name=option,option" separated by ";". Options: "tone" (it has sound),
// "silent" (it never sends), "quiet-after=N" (it falls quiet after N
// pictures), "end-after=N" (its stream ends after N pictures). A name not
// listed sends pictures without sound for ever.
//
//   GST_PLUGIN_PATH=build/media-engine/tests/ndi/plugin TOLVAN_TEST_NDI="Studio=tone" gst-launch-1.0 ndisrc ndi-name=Studio ! ndisrcdemux name=d d.video ! queue ! videoconvert ! autovideosink d.audio ! queue ! audioconvert ! autoaudiosink
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Two GStreamer elements work as a pair here: a live source that makes pictures and tone as one
// stream, and a demuxer that splits it again. The source's create function hands out a picture and
// then, for a source with sound, a tone buffer marked with kSoundFlag. The demuxer's chain
// function reads that mark to pick the output pad, which it creates on first use. What a source
// does is looked up from the environment when it starts, and picture and sample counts give the
// time stamps and the tone's phase. A quiet source waits inside create until the unlock function
// wakes it through the shared flushing flag.
constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFps = 30;
constexpr int kRate = 48000;
// 48000 / 30 is exactly 1600, so the sound neither gains nor loses samples against the pictures.
constexpr int kSamplesPerPicture = kRate / kFps;
// The division truncates to 33333333 ns, so 30 pictures span 10 ns less than a second. Sound is
// stamped from the picture count as well, which keeps both streams on the same rounding.
constexpr GstClockTime kPictureNs = GST_SECOND / kFps;
// Marks the buffers of sound in the combined stream.
constexpr auto kSoundFlag = static_cast<GstBufferFlags>(GST_BUFFER_FLAG_LAST);

// A limit of -1 means there is none. 0 is a real limit: the source ends or falls quiet before its
// first picture.
struct Behaviour {
  bool tone = false;
  bool silent = false;
  gint64 quietAfter = -1;
  gint64 endAfter = -1;
};

// Collects the options of the entries whose whole name matches. The search doesn't stop at the
// first match, so a name listed twice gets the options of both entries. Without the variable, or
// without a match, the defaults stay: pictures, no sound, no end.
Behaviour behaviourOf(const std::string& name) {
  Behaviour behaviour;
  const char* list = std::getenv("TOLVAN_TEST_NDI");
  if (!list) return behaviour;
  gchar** entries = g_strsplit(list, ";", -1);
  for (gchar** entry = entries; *entry; ++entry) {
    // The first "=" ends the name, and later ones belong to the options.
    // "Studio=tone,quiet-after=30" gives the name "Studio" and the options "tone" and
    // "quiet-after=30". An entry without "=" is skipped.
    const char* equals = std::strchr(*entry, '=');
    if (!equals || std::string(*entry, static_cast<size_t>(equals - *entry)) != name) continue;
    gchar** options = g_strsplit(equals + 1, ",", -1);
    for (gchar** option = options; *option; ++option) {
      const std::string text = *option;
      if (text == "tone") behaviour.tone = true;
      if (text == "silent") behaviour.silent = true;
      // 12 is the length of "quiet-after=", as 10 is that of "end-after=" below, so a changed
      // option name needs a changed offset. atoll gives 0 when no digits follow, which means a
      // limit of no pictures.
      if (text.rfind("quiet-after=", 0) == 0) behaviour.quietAfter = std::atoll(text.c_str() + 12);
      if (text.rfind("end-after=", 0) == 0) behaviour.endAfter = std::atoll(text.c_str() + 10);
    }
    g_strfreev(options);
  }
  g_strfreev(entries);
  return behaviour;
}

// ---- ndisrc ---------------------------------------------------------------

struct TestNdiSrc {
  // Must stay the first member: GObject uses one pointer for the instance and its parent, and
  // srcCast relies on that.
  GstPushSrc parent;
  gchar* ndiName;
  gchar* urlAddress;
  guint timeout;
  guint connectTimeout;
  Behaviour behaviour;
  // Pictures made since the start. It is both the next picture's place in time and what the two
  // limits are compared with.
  guint64 pictures;
  guint64 samples;
  // Set when a picture has gone out whose sound must be the next buffer.
  bool soundDue;
  // Guards flushing, and wake is waited on with it. The properties are under the GStreamer object
  // lock instead.
  GMutex lock;
  GCond wake;
  bool flushing;
};

struct TestNdiSrcClass {
  GstPushSrcClass parent_class;
};

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_NDI_NAME, PROP_URL_ADDRESS, PROP_TIMEOUT, PROP_CONNECT_TIMEOUT };

GType test_ndi_src_get_type();
// Generates the get_type function and the parent class pointer that srcFinalize and srcQuery chain
// up through. The macro expects functions called test_ndi_src_init and test_ndi_src_class_init, so
// the prefix and those names change together.
G_DEFINE_TYPE(TestNdiSrc, test_ndi_src, GST_TYPE_PUSH_SRC)

TestNdiSrc* srcCast(gpointer object) { return reinterpret_cast<TestNdiSrc*>(object); }

GstStaticPadTemplate combinedTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-ndi"));

// Runs on whichever thread sets the property. The object lock keeps srcStart from reading a name
// that is just being freed and replaced.
void srcSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  TestNdiSrc* self = srcCast(object);
  GST_OBJECT_LOCK(object);
  switch (id) {
    case PROP_NDI_NAME:
      g_free(self->ndiName);
      self->ndiName = g_value_dup_string(value);
      break;
    case PROP_URL_ADDRESS:
      g_free(self->urlAddress);
      self->urlAddress = g_value_dup_string(value);
      break;
    case PROP_TIMEOUT: self->timeout = g_value_get_uint(value); break;
    case PROP_CONNECT_TIMEOUT: self->connectTimeout = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
  GST_OBJECT_UNLOCK(object);
}

void srcGetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  TestNdiSrc* self = srcCast(object);
  GST_OBJECT_LOCK(object);
  switch (id) {
    case PROP_NDI_NAME: g_value_set_string(value, self->ndiName); break;
    case PROP_URL_ADDRESS: g_value_set_string(value, self->urlAddress); break;
    case PROP_TIMEOUT: g_value_set_uint(value, self->timeout); break;
    case PROP_CONNECT_TIMEOUT: g_value_set_uint(value, self->connectTimeout); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
  GST_OBJECT_UNLOCK(object);
}

void srcFinalize(GObject* object) {
  TestNdiSrc* self = srcCast(object);
  g_free(self->ndiName);
  g_free(self->urlAddress);
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->wake);
  // The parent's finalize comes last because it goes on to release the instance itself.
  G_OBJECT_CLASS(test_ndi_src_parent_class)->finalize(object);
}

// Takes the behaviour once per start, so a name set while the source runs counts from the next
// start. Resetting the counters makes the time stamps begin at 0 again.
gboolean srcStart(GstBaseSrc* base) {
  TestNdiSrc* self = srcCast(base);
  GST_OBJECT_LOCK(base);
  self->behaviour = behaviourOf(self->ndiName ? self->ndiName : "");
  GST_OBJECT_UNLOCK(base);
  self->pictures = 0;
  self->samples = 0;
  self->soundDue = false;
  return TRUE;
}

// The base class calls this from another thread when create has to return. The flag changes under
// the lock, so a create about to wait either sees it or gets the wake-up.
gboolean srcUnlock(GstBaseSrc* base) {
  TestNdiSrc* self = srcCast(base);
  g_mutex_lock(&self->lock);
  self->flushing = true;
  g_cond_broadcast(&self->wake);
  g_mutex_unlock(&self->lock);
  return TRUE;
}

// Without clearing the flag, a quiet source started again would return from its wait at once.
gboolean srcUnlockStop(GstBaseSrc* base) {
  TestNdiSrc* self = srcCast(base);
  g_mutex_lock(&self->lock);
  self->flushing = false;
  g_mutex_unlock(&self->lock);
  return TRUE;
}

// Pictures are due at their time stamps; their sound goes out with them.
void srcGetTimes(GstBaseSrc*, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
  *start = GST_BUFFER_PTS(buffer);
  *end = *start + GST_BUFFER_DURATION(buffer);
}

gboolean srcQuery(GstBaseSrc* base, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    // Reports a live source with one picture's duration as both the least and the greatest
    // latency. Other queries go to the base class.
    gst_query_set_latency(query, TRUE, kPictureNs, kPictureNs);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(test_ndi_src_parent_class)->query(base, query);
}

// Returns a new buffer that the caller owns, of 320 * 180 * 2 = 115200 bytes, as UYVY packs two
// pixels into four bytes.
GstBuffer* picture() {
  const gsize size = static_cast<gsize>(kWidth) * kHeight * 2;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // UYVY white: U, Y, V, Y.
  for (gsize i = 0; i < size; i += 4) {
    // 128 is neutral chroma and 235 is the brightest luma of video range.
    map.data[i] = 128;
    map.data[i + 1] = 235;
    map.data[i + 2] = 128;
    map.data[i + 3] = 235;
  }
  gst_buffer_unmap(buffer, &map);
  return buffer;
}

GstBuffer* tone(guint64 firstSample) {
  GstBuffer* buffer =
      gst_buffer_new_allocate(nullptr, kSamplesPerPicture * 2 * sizeof(float), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  auto* out = reinterpret_cast<float*>(map.data);
  for (int i = 0; i < kSamplesPerPicture; ++i) {
    // Time is counted from the first sample of the stream, not of this buffer, so the sine goes on
    // smoothly from one buffer to the next.
    const double t = static_cast<double>(firstSample + static_cast<guint64>(i)) / kRate;
    const auto value = static_cast<float>(0.5 * std::sin(2.0 * G_PI * 440.0 * t));
    out[2 * i] = value;
    out[2 * i + 1] = value;
  }
  gst_buffer_unmap(buffer, &map);
  // The only thing that tells the demuxer this buffer is sound, since both kinds share one pad and
  // one caps name.
  GST_BUFFER_FLAG_SET(buffer, kSoundFlag);
  return buffer;
}

GstFlowReturn srcCreate(GstPushSrc* push, GstBuffer** out) {
  TestNdiSrc* self = srcCast(push);
  const Behaviour& behaviour = self->behaviour;
  // Comes before the end and quiet checks, so the last picture still gets its sound. With
  // "tone,end-after=2" the order is picture, sound, picture, sound, end of stream.
  if (self->soundDue) {
    self->soundDue = false;
    *out = tone(self->samples);
    // The count has already moved past the picture this sound belongs to, hence the minus one.
    GST_BUFFER_PTS(*out) = (self->pictures - 1) * kPictureNs;
    GST_BUFFER_DURATION(*out) = kPictureNs;
    self->samples += kSamplesPerPicture;
    return GST_FLOW_OK;
  }
  const gint64 sent = static_cast<gint64>(self->pictures);
  // Checked before the quiet case, so with equal limits the stream ends. With
  // "quiet-after=3,end-after=5" it never reaches its end, as the count stays at 3.
  if (behaviour.endAfter >= 0 && sent >= behaviour.endAfter) return GST_FLOW_EOS;
  if (behaviour.silent || (behaviour.quietAfter >= 0 && sent >= behaviour.quietAfter)) {
    // Connected but quiet until the pipeline stops.
    g_mutex_lock(&self->lock);
    while (!self->flushing) g_cond_wait(&self->wake, &self->lock);
    g_mutex_unlock(&self->lock);
    // Tells the base class that streaming was stopped, not that it failed.
    return GST_FLOW_FLUSHING;
  }
  *out = picture();
  GST_BUFFER_PTS(*out) = self->pictures * kPictureNs;
  GST_BUFFER_DURATION(*out) = kPictureNs;
  ++self->pictures;
  self->soundDue = behaviour.tone;
  return GST_FLOW_OK;
}

void test_ndi_src_class_init(TestNdiSrcClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = srcSetProperty;
  objectClass->get_property = srcGetProperty;
  objectClass->finalize = srcFinalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      objectClass, PROP_NDI_NAME,
      g_param_spec_string("ndi-name", "NDI name", "The source to receive", nullptr, flags));
  g_object_class_install_property(
      objectClass, PROP_URL_ADDRESS,
      g_param_spec_string("url-address", "URL address", "The source's address", nullptr, flags));
  g_object_class_install_property(
      objectClass, PROP_TIMEOUT,
      g_param_spec_uint("timeout", "Timeout", "Receive timeout in ms", 0, G_MAXUINT, 5000, flags));
  g_object_class_install_property(
      objectClass, PROP_CONNECT_TIMEOUT,
      g_param_spec_uint("connect-timeout", "Connect timeout", "Connection timeout in ms", 0,
                        G_MAXUINT, 10000, flags));

  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &combinedTemplate);
  gst_element_class_set_static_metadata(elementClass, "Test NDI source", "Source/Audio/Video/Network",
                                        "Sends test pictures and sound as an NDI source would",
                                        "tolvan tests");
  GstBaseSrcClass* baseClass = GST_BASE_SRC_CLASS(klass);
  // The base class calls start before the first create, and the unlock pair around an interrupted
  // one.
  baseClass->start = srcStart;
  baseClass->unlock = srcUnlock;
  baseClass->unlock_stop = srcUnlockStop;
  baseClass->get_times = srcGetTimes;
  baseClass->query = srcQuery;
  GST_PUSH_SRC_CLASS(klass)->create = srcCreate;
}

void test_ndi_src_init(TestNdiSrc* self) {
  self->ndiName = nullptr;
  self->urlAddress = nullptr;
  // Repeats the defaults of the property specs: GObject doesn't write a spec's default into the
  // instance for properties that aren't construct properties.
  self->timeout = 5000;
  self->connectTimeout = 10000;
  self->behaviour = Behaviour{};
  self->pictures = 0;
  self->samples = 0;
  self->soundDue = false;
  self->flushing = false;
  g_mutex_init(&self->lock);
  g_cond_init(&self->wake);
  // Being live makes the base class hold each buffer until the clock reaches the time from
  // srcGetTimes, which paces the pictures at 30 fps. The time format is needed because the base
  // class works in bytes by default.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

// ---- ndisrcdemux ----------------------------------------------------------

struct TestNdiDemux {
  GstElement parent;
  GstPad* sink;
  GstPad* video;  // null until the first picture
  GstPad* audio;  // null until the first sound
};

struct TestNdiDemuxClass {
  GstElementClass parent_class;
};

GType test_ndi_demux_get_type();
G_DEFINE_TYPE(TestNdiDemux, test_ndi_demux, GST_TYPE_ELEMENT)

TestNdiDemux* demuxCast(gpointer object) { return reinterpret_cast<TestNdiDemux*>(object); }

GstStaticPadTemplate demuxSinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-ndi"));
GstStaticPadTemplate videoTemplate = GST_STATIC_PAD_TEMPLATE(
    "video", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate audioTemplate = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("audio/x-raw"));

// A new output pad with its stream start, caps and the input's segment,
// then announced.
GstPad* addOutput(TestNdiDemux* self, bool sound) {
  GstPad* pad = gst_pad_new_from_static_template(sound ? &audioTemplate : &videoTemplate,
                                                 sound ? "audio" : "video");
  gst_pad_use_fixed_caps(pad);
  // An inactive pad refuses events, so this has to come before the stream start below.
  gst_pad_set_active(pad, TRUE);
  gchar* streamId = gst_pad_create_stream_id(pad, GST_ELEMENT(self), sound ? "audio" : "video");
  // Stream start, caps, segment is the order GStreamer requires. The events are sticky, so the pad
  // keeps them for a peer that is linked later.
  gst_pad_push_event(pad, gst_event_new_stream_start(streamId));
  g_free(streamId);
  GstCaps* caps =
      sound ? gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate",
                                  G_TYPE_INT, kRate, "channels", G_TYPE_INT, 2, "layout",
                                  G_TYPE_STRING, "interleaved", nullptr)
            : gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "UYVY", "width",
                                  G_TYPE_INT, kWidth, "height", G_TYPE_INT, kHeight, "framerate",
                                  GST_TYPE_FRACTION, kFps, 1, nullptr);
  gst_pad_push_event(pad, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  // Gives a reference of our own, which the push takes over, or null if no segment has come yet.
  if (GstEvent* segment = gst_pad_get_sticky_event(self->sink, GST_EVENT_SEGMENT, 0)) {
    gst_pad_push_event(pad, segment);
  }
  // Announced last, so a handler of "pad-added" finds the caps already on the pad.
  gst_element_add_pad(GST_ELEMENT(self), pad);
  return pad;
}

GstFlowReturn demuxChain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  TestNdiDemux* self = demuxCast(parent);
  const bool sound = GST_BUFFER_FLAG_IS_SET(buffer, kSoundFlag);
  // A reference to the field itself, so the pad made on the first buffer is stored and used again
  // for the following ones.
  GstPad*& out = sound ? self->audio : self->video;
  if (!out) out = addOutput(self, sound);
  const GstFlowReturn flow = gst_pad_push(out, buffer);
  // Nobody taking one of the two streams doesn't stop the other.
  return flow == GST_FLOW_NOT_LINKED ? GST_FLOW_OK : flow;
}

// The input's stream start and caps describe the combined stream and would be wrong on the
// outputs. Other events take the default path to the existing output pads; a segment that came
// before a pad existed is handed over by addOutput.
gboolean demuxEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    // Each output has its own.
    case GST_EVENT_STREAM_START:
    case GST_EVENT_CAPS:
      gst_event_unref(event);
      return TRUE;
    default: return gst_pad_event_default(pad, parent, event);
  }
}

void test_ndi_demux_class_init(TestNdiDemuxClass* klass) {
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &demuxSinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &videoTemplate);
  gst_element_class_add_static_pad_template(elementClass, &audioTemplate);
  gst_element_class_set_static_metadata(elementClass, "Test NDI demuxer", "Demuxer/Audio/Video",
                                        "Splits the test NDI stream into pictures and sound",
                                        "tolvan tests");
}

void test_ndi_demux_init(TestNdiDemux* self) {
  self->sink = gst_pad_new_from_static_template(&demuxSinkTemplate, "sink");
  gst_pad_set_chain_function(self->sink, demuxChain);
  gst_pad_set_event_function(self->sink, demuxEvent);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  // Null makes demuxChain create the pad with the first buffer of its kind.
  self->video = nullptr;
  self->audio = nullptr;
}

gboolean pluginInit(GstPlugin* plugin) {
  // With no rank the elements aren't picked by automatic plugging, only by name. A failed first
  // registration skips the second and fails the plug-in.
  return gst_element_register(plugin, "ndisrc", GST_RANK_NONE, test_ndi_src_get_type()) &&
         gst_element_register(plugin, "ndisrcdemux", GST_RANK_NONE, test_ndi_demux_get_type());
}

}  // namespace

// GST_PLUGIN_DEFINE uses this macro, so it has to be defined first.
#define PACKAGE "tolvan-media-engine-tests"
// The name "ndi" becomes part of the exported symbol that GStreamer derives from the library's
// file name, so the two have to agree.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ndi,
                  "Test stand-in for the NDI receiving elements", pluginInit, "0.1-test",
                  "MIT/X11", "tolvan-media-engine tests", "https://invalid.example")
