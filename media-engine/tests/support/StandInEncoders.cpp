/*
 * Turns each encoder description into a GStreamer element type of its own, while all these types
 * share one instance struct and one set of functions. Registration copies the descriptions for the
 * life of the process and attaches one to each type; a new instance looks its description up there
 * and builds its property values and pads from it. Buffers then pass through chain, which acts on
 * the described behaviour, and caps through sinkEvent, which notes the input format and answers
 * with the described output caps. One mutex guards the state shared between streaming threads and
 * the test: plugin names, last formats and the stall counters.
 */
#include "support/StandInEncoders.h"

#include <gst/gst.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace tolvan::test {
namespace {

struct StandIn {
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  const StandInEncoder* spec;
  GValue* values;  // one per property of the spec, in its order
  bool released;   // a STALL stand-in that has been let go
};

// Guards the globals below, and is the mutex g_released waits with.
std::mutex g_mutex;
std::set<std::string> g_plugins;
std::map<std::string, std::string> g_lastFormat;
std::condition_variable g_released;
// A count, not a flag, so that a release frees those waiting at that moment and nobody who comes
// later.
uint64_t g_releases = 0;  // counts releaseStalledStandIns calls
int g_stalled = 0;

// Blocks the streaming thread until the next release.
void stall(StandIn* self) {
  // A waiter remembers the count it saw: entering at 2, it sleeps until the count differs, so a
  // spurious wake changes nothing and a release made earlier doesn't help it. Afterwards
  // `released` lets this instance's further buffers through without waiting. The pad's stream lock
  // is held all this time, so stopping the element waits for the release too.
  std::unique_lock<std::mutex> lock(g_mutex);
  if (self->released) return;
  const uint64_t before = g_releases;
  ++g_stalled;
  g_released.wait(lock, [before] { return g_releases != before; });
  --g_stalled;
  self->released = true;
}

GQuark specQuark() {
  static const GQuark quark = g_quark_from_static_string("tolvan-stand-in-spec");
  return quark;
}

// Type data isn't inherited, so this works for the exact type pluginInit marked and gives null for
// others.
const StandInEncoder* specOf(GType type) {
  return static_cast<const StandInEncoder*>(g_type_get_qdata(type, specQuark()));
}

GstFlowReturn chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  auto* self = reinterpret_cast<StandIn*>(parent);
  // The chain function owns the buffer: ENCODE hands it on with the push, and the other cases must
  // unref it.
  switch (self->spec->behaviour) {
    case StandInBehaviour::ENCODE:
      return gst_pad_push(self->src, buffer);
    case StandInBehaviour::FAIL:
      gst_buffer_unref(buffer);
      // The bus message tells the application; the flow error returned below makes upstream stop.
      GST_ELEMENT_ERROR(parent, STREAM, ENCODE, ("stand-in encoder refuses to encode"),
                        ("%s", standInDebugText().c_str()));
      return GST_FLOW_ERROR;
    case StandInBehaviour::STALL:
      stall(self);
      break;
    case StandInBehaviour::SWALLOW:
    // HANG differs from SWALLOW in sinkEvent, not here. REFUSE_START fails before data can flow
    // and is listed to keep the switch complete.
    case StandInBehaviour::HANG:
    case StandInBehaviour::REFUSE_START:
      break;
  }
  (void)pad;
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = reinterpret_cast<StandIn*>(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    // The string belongs to the caps, which belong to the event, so it is copied into the map
    // before the event is released. Caps without a "format" are noted as an empty string.
    const gchar* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
    {
      // The scope ends before the push below, so downstream code never runs with the mutex held.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_lastFormat[self->spec->name] = format ? format : "";
    }
    gst_event_unref(event);
    // A caps event must carry fixed caps, so ranges and lists in the first source caps are
    // narrowed to single values. The result doesn't depend on the input: its size or rate isn't
    // carried over. The description needs at least one source caps string, here and in
    // instanceInit.
    GstCaps* out = gst_caps_fixate(gst_caps_from_string(self->spec->srcCaps.front().c_str()));
    const gboolean pushed = gst_pad_push_event(self->src, gst_event_new_caps(out));
    gst_caps_unref(out);
    return pushed;
  }
  // TRUE claims the event was handled, so the sender sees no failure while the end of stream never
  // arrives downstream. Other behaviours, and other events, take the default path to the source
  // pad.
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && self->spec->behaviour == StandInBehaviour::HANG) {
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_event_default(pad, parent, event);
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
  auto* self = reinterpret_cast<StandIn*>(element);
  // Refusing before the parent's handler runs leaves the element in READY, with an error on the
  // bus to explain it.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED &&
      self->spec->behaviour == StandInBehaviour::REFUSE_START) {
    GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ_WRITE, ("stand-in encoder can't open its device"),
                      (nullptr));
    return GST_STATE_CHANGE_FAILURE;
  }
  return GST_ELEMENT_CLASS(g_type_class_peek(GST_TYPE_ELEMENT))->change_state(element, transition);
}

// Property ids are 1 + the index in the spec's list.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<StandIn*>(object);
  // With three properties ids 1 to 3 are valid and id 3 lands in values[2]. Zero must be refused,
  // as subtracting one would wrap around.
  if (id == 0 || id > self->spec->properties.size()) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  // The copy needs a target already initialised to the same type, which instanceInit sees to.
  g_value_copy(value, &self->values[id - 1]);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<StandIn*>(object);
  if (id == 0 || id > self->spec->properties.size()) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  g_value_copy(&self->values[id - 1], value);
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<StandIn*>(object);
  // Values may own memory, so each is unset before the array goes. The description is still
  // readable here because it is never freed.
  for (size_t i = 0; i < self->spec->properties.size(); ++i) g_value_unset(&self->values[i]);
  g_free(self->values);
  G_OBJECT_CLASS(g_type_class_peek(GST_TYPE_ELEMENT))->finalize(object);
}

// An enumeration type of its own per property; kept for the life of the
// process, as the types are.
GType enumType(const std::string& element, const StandInProperty& property) {
  // One entry more than there are nicks: the zeroed last one ends the table for GObject.
  auto* values = g_new0(GEnumValue, property.nicks.size() + 1);
  for (size_t i = 0; i < property.nicks.size(); ++i) {
    values[i].value = static_cast<gint>(i);
    values[i].value_name = g_strdup(property.nicks[i].c_str());
    values[i].value_nick = g_strdup(property.nicks[i].c_str());
  }
  // Type names are shared by the whole process, so both names go in: "enc" with "tune" gives
  // "StandIn_enc_tune".
  const std::string name = "StandIn_" + element + "_" + property.name;
  return g_enum_register_static(g_intern_string(name.c_str()), values);
}

// The limits arrive as doubles, which hold whole numbers exactly up to 2^53. GObject wants the
// initial value within min..max, so a number property left at the struct's defaults accepts
// nothing but 0.
GParamSpec* paramSpec(const std::string& element, const StandInProperty& p) {
  const char* name = p.name.c_str();
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  switch (p.type) {
    case StandInPropertyType::UINT:
      return g_param_spec_uint(name, name, name, static_cast<guint>(p.min),
                               static_cast<guint>(p.max), static_cast<guint>(p.initial), flags);
    case StandInPropertyType::INT:
      return g_param_spec_int(name, name, name, static_cast<gint>(p.min), static_cast<gint>(p.max),
                              static_cast<gint>(p.initial), flags);
    case StandInPropertyType::UINT64:
      return g_param_spec_uint64(name, name, name, static_cast<guint64>(p.min),
                                 static_cast<guint64>(p.max), static_cast<guint64>(p.initial),
                                 flags);
    case StandInPropertyType::INT64:
      return g_param_spec_int64(name, name, name, static_cast<gint64>(p.min),
                                static_cast<gint64>(p.max), static_cast<gint64>(p.initial), flags);
    case StandInPropertyType::FLOAT:
      return g_param_spec_float(name, name, name, static_cast<gfloat>(p.min),
                                static_cast<gfloat>(p.max), static_cast<gfloat>(p.initial), flags);
    case StandInPropertyType::DOUBLE:
      return g_param_spec_double(name, name, name, p.min, p.max, p.initial, flags);
    case StandInPropertyType::BOOLEAN:
      return g_param_spec_boolean(name, name, name, p.initial != 0, flags);
    case StandInPropertyType::ENUM:
      // Starts at value 0 whatever `initial` says, so there must be at least one nick.
      return g_param_spec_enum(name, name, name, enumType(element, p), 0, flags);
  }
  return nullptr;
}

void classInit(gpointer klass, gpointer data) {
  const auto* spec = static_cast<const StandInEncoder*>(data);
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  objectClass->finalize = finalize;
  // The spec's strings live as long as the type, so the names may be static.
  for (size_t i = 0; i < spec->properties.size(); ++i) {
    // Ids start at 1 because GObject reserves 0; setProperty and getProperty undo the shift.
    g_object_class_install_property(objectClass, static_cast<guint>(i + 1),
                                    paramSpec(spec->name, spec->properties[i]));
  }
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  elementClass->change_state = changeState;
  // This variant copies its strings, which the temporary long name needs.
  gst_element_class_set_metadata(elementClass, ("Stand-in " + spec->name).c_str(),
                                 spec->klass.c_str(), "Test stand-in encoder", "tests");
  auto add = [&](const std::vector<std::string>& list, GstPadDirection direction,
                 const char* prefix) {
    for (size_t i = 0; i < list.size(); ++i) {
      // Two sink caps give templates "sink" and "sink1". The first must keep the bare prefix,
      // since instanceInit finds it by that name; the others show up in the factory's templates
      // but get no pad.
      const std::string name = i == 0 ? prefix : prefix + std::to_string(i);
      GstCaps* caps = list[i] == "ANY" ? gst_caps_new_any() : gst_caps_from_string(list[i].c_str());
      gst_element_class_add_pad_template(
          elementClass, gst_pad_template_new(name.c_str(), direction, GST_PAD_ALWAYS, caps));
      gst_caps_unref(caps);
    }
  };
  add(spec->sinkCaps, GST_PAD_SINK, "sink");
  add(spec->srcCaps, GST_PAD_SRC, "src");
}

void instanceInit(GTypeInstance* instance, gpointer klass) {
  auto* self = reinterpret_cast<StandIn*>(instance);
  self->spec = specOf(G_TYPE_FROM_CLASS(klass));
  self->values = g_new0(GValue, self->spec->properties.size());
  for (size_t i = 0; i < self->spec->properties.size(); ++i) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_CLASS(klass),
                                                     self->spec->properties[i].name.c_str());
    // The value's type comes from the installed property, so an enumeration gets its own
    // registered type. Loading the default makes a property read back its initial value before
    // anyone sets it.
    g_value_init(&self->values[i], G_PARAM_SPEC_VALUE_TYPE(pspec));
    g_param_value_set_default(pspec, &self->values[i]);
  }
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  self->sink = gst_pad_new_from_template(gst_element_class_get_pad_template(elementClass, "sink"),
                                         "sink");
  gst_pad_set_chain_function(self->sink, chain);
  gst_pad_set_event_function(self->sink, sinkEvent);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src =
      gst_pad_new_from_template(gst_element_class_get_pad_template(elementClass, "src"), "src");
  gst_element_add_pad(GST_ELEMENT(self), self->src);
}


gboolean pluginInit(GstPlugin* plugin, gpointer data) {
  auto* encoders = static_cast<std::vector<StandInEncoder>*>(data);
  for (const auto& encoder : *encoders) {
    // Kept for the life of the process, as the types are.
    auto* spec = new StandInEncoder(encoder);
    // The type takes the element's name, and type names are unique in the process, so an element
    // name can be used by one plugin only.
    GTypeInfo info{};
    info.class_size = sizeof(GstElementClass);
    info.class_init = classInit;
    info.class_data = spec;
    info.instance_size = sizeof(StandIn);
    info.instance_init = instanceInit;
    // Named like the element, so instances are named "<element>N".
    const GType type = g_type_register_static(GST_TYPE_ELEMENT, encoder.name.c_str(), &info,
                                              static_cast<GTypeFlags>(0));
    // Done before the element can be created by name, because instanceInit depends on it.
    g_type_set_qdata(type, specQuark(), spec);
    if (!gst_element_register(plugin, encoder.name.c_str(), encoder.rank, type)) return FALSE;
  }
  return TRUE;
}

}  // namespace

void registerStandInPlugin(const std::string& plugin, const std::vector<StandInEncoder>& encoders) {
  // Each plugin's list lives as long as the process, as its types do; kept
  // here, where the leak checker sees it held.
  static auto* lists = new std::deque<std::vector<StandInEncoder>>;
  // Points into the deque, whose elements stay put when more are appended; a vector could move
  // them and leave earlier plugins with a dangling pointer.
  std::vector<StandInEncoder>* copy = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Inserting claims the name under the lock, so of two threads registering the same plugin one
    // returns here. The name stays claimed even if the registration below fails.
    if (!g_plugins.insert(plugin).second) return;
    copy = &lists->emplace_back(encoders);
  }
  gst_plugin_register_static_full(GST_VERSION_MAJOR, GST_VERSION_MINOR, plugin.c_str(),
                                  "Stand-in encoders for tests", pluginInit, "1.0", "LGPL",
                                  "tests", "tolvan-tests", "https://example.invalid", copy);
}

std::string standInDebugText() {
  return "stand-in.c(1): first line\nsecond line\n" + std::string(400, 'x');
}

void releaseStalledStandIns() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Changed under the mutex, so a thread between checking the count and falling asleep can't miss
  // it.
  ++g_releases;
  g_released.notify_all();
}

// A woken thread lowers the count once it has the mutex again, so right after a release the number
// may still include it.
int stalledStandIns() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_stalled;
}

// Kept by element name, not by instance: with two instances of one encoder the latest caps win.
std::string lastInputFormat(const std::string& element) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_lastFormat.find(element);
  return it == g_lastFormat.end() ? std::string() : it->second;
}

}  // namespace tolvan::test
