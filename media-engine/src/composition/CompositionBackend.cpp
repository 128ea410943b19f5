/*
 * Keeps a fixed table of two ways to compose pictures, and offers it in order of preference, by
 * id, or as a JSON report. Lookup and ordering hand out pointers into that one table, never
 * copies. Ordering doesn't consult the registry, so a row placed first may still lack its
 * elements; that is a separate check.
 */
#include "composition/CompositionBackend.h"

#include <algorithm>
#include <cstdlib>

#include "gst/GStreamerRuntime.h"

namespace tolvan {

const std::vector<CompositionBackend>& compositionBackends() {
  // Values are matched to fields by position, so a field added mid-struct shifts all that follow.
  // The "gl" row stops at `converter`, leaving `flipper` null.
  static const std::vector<CompositionBackend> table = {
      {"gl", "glupload", "glvideomixer", "memory:GLMemory", "glimagesink", "RGBA", "glimagesink",
       "glcolorscale", "gldownload", false, "glcolorconvert"},
      // Native video surfaces are drawn with the GL sink on this row too.
      {"cpu", nullptr, "compositor", nullptr, "autovideosink", "AYUV", "glimagesink",
       "videoscale", nullptr, false, nullptr, "videoflip"},
  };
  return table;
}

std::vector<const CompositionBackend*> compositionBackendOrder(bool softwareOnly) {
  std::vector<const CompositionBackend*> order;
  for (const CompositionBackend& row : compositionBackends()) order.push_back(&row);
  const auto first = [&order](const std::string& id) {
    // Stable, so the other rows keep their relative order; an id no row has moves nothing.
    std::stable_partition(order.begin(), order.end(),
                          [&id](const CompositionBackend* row) { return row->id == id; });
  };
  if (softwareOnly) first("cpu");
  // Applied last, so it wins: with `softwareOnly` and the variable set to "gl", the order goes gl,
  // cpu, then cpu, gl, then gl, cpu.
  if (const char* named = std::getenv("TOLVAN_ENGINE_COMPOSITION")) first(named);
  return order;
}

const CompositionBackend* findCompositionBackend(const std::string& id) {
  for (const CompositionBackend& row : compositionBackends()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

bool compositionBackendAvailable(const GStreamerRuntime& gstreamer,
                                 const CompositionBackend& backend, bool window,
                                 std::vector<std::string>* missing) {
  bool available = true;
  for (const char* candidate :
       {backend.upload, backend.compositor, window ? backend.previewSink : nullptr}) {
    // A null name means nothing is required. The loop continues past an absent element so that
    // `missing` gets all of them.
    if (!candidate || gstreamer.hasElement(candidate)) continue;
    available = false;
    if (missing) missing->emplace_back(candidate);
  }
  return available;
}

Json compositionBackendsJson(const GStreamerRuntime& gstreamer) {
  Json rows = Json::array();
  for (const CompositionBackend& row : compositionBackends()) {
    std::vector<std::string> missing;
    const bool available = compositionBackendAvailable(gstreamer, row, true, &missing);
    rows.push_back({{"id", row.id},
                    {"available", available},
                    {"compositor", row.compositor},
                    {"format", row.format},
                    {"memory", row.memory ? row.memory : "memory:SystemMemory"},
                    {"missing", missing}});
  }
  return rows;
}

}  // namespace tolvan
