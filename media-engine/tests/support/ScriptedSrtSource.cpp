/*
 * Derives a type from the SRT plug-in's own source element at run time and overrides one property
 * on it. The test attaches a statistics structure to an element, and each read of "stats" returns
 * a copy of it. The rest of the element's behaviour is inherited.
 */
#include "support/ScriptedSrtSource.h"

namespace tolvan::test {
namespace {

constexpr guint kStatsProperty = 1;

// The statistics hang on the object under this key, so the subclass needs no instance fields.
GQuark statsQuark() { return g_quark_from_static_string("tolvan-scripted-srt-stats"); }

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (id != kStatsProperty) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  const auto* stats = static_cast<const GstStructure*>(g_object_get_qdata(object, statsQuark()));
  // The value takes ownership, hence a copy; before the test sets anything, readers get an empty
  // structure rather than null.
  g_value_take_boxed(value, stats != nullptr
                                ? gst_structure_copy(stats)
                                : gst_structure_new_empty("application/x-srt-statistics"));
}

void classInit(gpointer klass, gpointer) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  // GObject calls the getter of the class that owns a property, so only "stats" arrives here and
  // the others still reach the parent's getter.
  objectClass->get_property = getProperty;
  g_object_class_override_property(objectClass, kStatsProperty, "stats");
}

GType scriptedType() {
  // A type name can be registered only once per process; a failed lookup is remembered as well.
  static const GType type = [] {
    GstElementFactory* factory = gst_element_factory_find("srtsrc");
    if (factory == nullptr) return G_TYPE_INVALID;
    // The factory knows its element type only once the plug-in is loaded.
    auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
    gst_object_unref(factory);
    if (loaded == nullptr) return G_TYPE_INVALID;
    const GType parent = gst_element_factory_get_element_type(loaded);
    gst_object_unref(loaded);
    // The parent's sizes are asked for at run time and reused as they are, because the subclass
    // adds no fields.
    GTypeQuery query;
    g_type_query(parent, &query);
    return g_type_register_static_simple(parent, "TolvanScriptedSrtSource", query.class_size,
                                         classInit, query.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GstElement* makeScriptedSrtSource(const char* name) {
  const GType type = scriptedType();
  if (type == G_TYPE_INVALID) return nullptr;
  return GST_ELEMENT(g_object_new(type, "name", name, nullptr));
}

void setScriptedCallerStats(GstElement* source, const std::string& callerFields) {
  GstStructure* stats = gst_structure_new_empty("application/x-srt-statistics");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* callers = g_value_array_new(1);
  if (!callerFields.empty()) {
    GstStructure* caller = gst_structure_from_string(callerFields.c_str(), nullptr);
    g_assert(caller != nullptr);
    GValue entry = G_VALUE_INIT;
    g_value_init(&entry, GST_TYPE_STRUCTURE);
    // Ownership passes along: the entry takes the caller, the array copies the entry, and
    // unsetting frees the first one.
    g_value_take_boxed(&entry, caller);
    g_value_array_append(callers, &entry);
    g_value_unset(&entry);
  }
  GValue callersValue = G_VALUE_INIT;
  g_value_init(&callersValue, g_value_array_get_type());
  g_value_take_boxed(&callersValue, callers);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gst_structure_take_value(stats, "callers", &callersValue);
  // Setting the data again frees the previous structure through this destroy function.
  g_object_set_qdata_full(G_OBJECT(source), statsQuark(), stats,
                          [](gpointer data) { gst_structure_free(static_cast<GstStructure*>(data)); });
}

}  // namespace tolvan::test
