/*
 * Defines a bin around a live videotestsrc, whose output it shows through a ghost "src" pad. Its
 * three properties are plain stored values: setting them changes nothing in the pictures, but
 * readers can fetch them and listen for their change. The GObject type can be used on its own
 * through testCaptureSourceType(), while registering the element makes it available by factory
 * name.
 */
#include "support/TestCaptureSource.h"

#include <gst/gst.h>

namespace {

struct TolvanTestCaptureSrc {
  GstBin parent;
  gchar* devicePath;
  gchar* deviceIdentifier;
  gboolean signal;
};

struct TolvanTestCaptureSrcClass {
  GstBinClass parent_class;
};

GType tolvan_test_capture_src_get_type();
G_DEFINE_TYPE(TolvanTestCaptureSrc, tolvan_test_capture_src, GST_TYPE_BIN)

enum { PROP_0, PROP_DEVICE_PATH, PROP_DEVICE_IDENTIFIER, PROP_SIGNAL };

TolvanTestCaptureSrc* self(GObject* object) { return reinterpret_cast<TolvanTestCaptureSrc*>(object); }

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  switch (id) {
    case PROP_DEVICE_PATH:
      // The property can be set many times, so the old string goes first. Both calls accept null,
      // which clears the path.
      g_free(self(object)->devicePath);
      self(object)->devicePath = g_value_dup_string(value);
      break;
    case PROP_DEVICE_IDENTIFIER:
      g_free(self(object)->deviceIdentifier);
      self(object)->deviceIdentifier = g_value_dup_string(value);
      break;
    case PROP_SIGNAL: self(object)->signal = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  switch (id) {
    case PROP_DEVICE_PATH: g_value_set_string(value, self(object)->devicePath); break;
    case PROP_DEVICE_IDENTIFIER: g_value_set_string(value, self(object)->deviceIdentifier); break;
    case PROP_SIGNAL: g_value_set_boolean(value, self(object)->signal); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void finalize(GObject* object) {
  g_free(self(object)->devicePath);
  g_free(self(object)->deviceIdentifier);
  G_OBJECT_CLASS(tolvan_test_capture_src_parent_class)->finalize(object);
}

void tolvan_test_capture_src_class_init(TolvanTestCaptureSrcClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  objectClass->finalize = finalize;
  // Without G_PARAM_EXPLICIT_NOTIFY, GObject emits "notify" after each set, even when the value is
  // unchanged. A watcher of "signal" relies on that, as setProperty sends nothing itself.
  const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      objectClass, PROP_DEVICE_PATH,
      g_param_spec_string("device-path", "Device path", "The device node", nullptr, flags));
  g_object_class_install_property(
      objectClass, PROP_DEVICE_IDENTIFIER,
      g_param_spec_string("device-identifier", "Device identifier", "The card's identifier",
                          nullptr, flags));
  g_object_class_install_property(
      objectClass, PROP_SIGNAL,
      g_param_spec_boolean("signal", "Signal", "Whether the input has a signal", TRUE, flags));
  // Static, because the class keeps using the template after this function returns.
  static GstStaticPadTemplate srcTemplate =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &srcTemplate);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Tolvan test capture source",
                                        "Source/Video", "A capture element for tests", "tolvan");
}

void tolvan_test_capture_src_init(TolvanTestCaptureSrc* self) {
  // The default in the param spec is only told to callers, not applied, so the field is set here
  // to match it. The two strings start as null because GObject zeroes new instances.
  self->signal = TRUE;
  GstElement* source = gst_element_factory_make("videotestsrc", "source");
  g_object_set(source, "is-live", TRUE, nullptr);
  // The bin takes over the source's floating reference and frees it along with itself.
  gst_bin_add(GST_BIN(self), source);
  // This returns a reference of our own; the ghost pad keeps its own to the target, so ours is
  // dropped below.
  GstPad* target = gst_element_get_static_pad(source, "src");
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("src", target));
  gst_object_unref(target);
}

}  // namespace

namespace tolvan::test {

// The first call creates the GObject type, so this works before the element is registered.
GType testCaptureSourceType() { return tolvan_test_capture_src_get_type(); }

void registerTestCaptureSource() {
  // A null plugin registers the element for this process only, and rank none keeps autoplugging
  // from choosing it.
  static const gboolean registered = gst_element_register(
      nullptr, kTestCaptureSource, GST_RANK_NONE, tolvan_test_capture_src_get_type());
  (void)registered;
}

}  // namespace tolvan::test
