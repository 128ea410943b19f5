// The monitor's test sink, for tests of its recovery: with
// TOLVAN_ENGINE_TEST_MONITOR_FAULTS set, an open whose entry is N >= 0 gets a
// fake sink that plays N buffers and then fails as a vanished device does,
// with a write error on the bus.
//
//   TOLVAN_ENGINE_TEST_MONITOR_FAULTS=3,-1  the first open fails after three
//                                          buffers, every later one plays
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "audio/MonitorOutput.h"

namespace tolvan {
namespace {

// Opens counted since the variable was first found set, across every
// monitor of the process.
std::atomic<int> g_opens{0};

GstElementClass* g_parentClass = nullptr;

// Refuses to leave PLAYING, as a vanished device does, but only once: an
// element that never reaches NULL again cannot be disposed of cleanly, and
// the bounded teardown's second attempt then stops it.
GstStateChangeReturn faultyChangeState(GstElement* element, GstStateChange transition) {
  const GstStateChangeReturn result = g_parentClass->change_state(element, transition);
  if (transition != GST_STATE_CHANGE_PLAYING_TO_PAUSED ||
      g_object_get_data(G_OBJECT(element), "tolvan-refused")) {
    return result;
  }
  g_object_set_data(G_OBJECT(element), "tolvan-refused", GINT_TO_POINTER(1));
  return GST_STATE_CHANGE_FAILURE;
}

void faultyClassInit(gpointer klass, gpointer) {
  g_parentClass = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  GST_ELEMENT_CLASS(klass)->change_state = faultyChangeState;
}

struct FaultProbe {
  int passLeft;
  bool posted = false;
};

GstPadProbeReturn onSinkBuffer(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto& probe = *static_cast<FaultProbe*>(data);
  if (probe.passLeft > 0) {
    --probe.passLeft;
    return GST_PAD_PROBE_OK;
  }
  if (!probe.posted) {
    probe.posted = true;
    GstElement* sink = GST_PAD_PARENT(pad) ? GST_ELEMENT(GST_PAD_PARENT(pad)) : nullptr;
    if (sink) {
      GST_ELEMENT_ERROR(sink, RESOURCE, WRITE, ("Failed to write to device (test fault)"),
                        ("TOLVAN_ENGINE_TEST_MONITOR_FAULTS"));
    }
  }
  return GST_PAD_PROBE_DROP;
}

}  // namespace

int MonitorOutput::nextMonitorFault() {
  const char* list = std::getenv("TOLVAN_ENGINE_TEST_MONITOR_FAULTS");
  if (!list) return -1;
  const int index = g_opens.fetch_add(1);
  const std::string text = list;
  if (text.empty()) return -1;  // an empty list has no entry at all
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) {
    start = text.find(',', start);
    if (start == std::string::npos) return -1;
    ++start;
  }
  const std::string entry = text.substr(start, text.find(',', start) - start);
  // A decimal integer from the entry's start; no digits read as 0.
  const long value = std::strtol(entry.c_str(), nullptr, 10);
  return value < 0 ? -1 : static_cast<int>(std::min<long>(value, 1'000'000'000));
}

GType MonitorOutput::faultySinkType() {
  static const GType type = [] {
    GType parent = g_type_from_name("GstFakeSink");
    if (!parent) {
      // Its plugin registers the type only once an element is made.
      GstElement* sink = gst_element_factory_make("fakesink", nullptr);
      if (sink) gst_object_unref(sink);
      parent = g_type_from_name("GstFakeSink");
    }
    GTypeQuery query;
    g_type_query(parent, &query);
    return g_type_register_static_simple(parent, "TolvanTestFaultySink", query.class_size,
                                         faultyClassInit, query.instance_size, nullptr,
                                         static_cast<GTypeFlags>(0));
  }();
  return type;
}

void MonitorOutput::injectFault(GstElement* sink, int count) {
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onSinkBuffer, new FaultProbe{count},
                    [](gpointer data) { delete static_cast<FaultProbe*>(data); });
  gst_object_unref(pad);
}

}  // namespace tolvan
