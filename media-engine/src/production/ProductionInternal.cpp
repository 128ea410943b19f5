/*
 * Gives the production code its clock reading, bounded environment settings, element names and the
 * release of GStreamer pads and elements. The two functions for an Output both end its hold on the
 * background pad, but only one hands the pad back to the compositor. postRedraw carries a copy of
 * its EngineRef to the main loop and tests it there, just before use.
 */
#include "production/ProductionInternal.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "core/MainLoop.h"
#include "gst/BinRemoval.h"

namespace tolvan::production_detail {

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t envNumber(const char* name, int32_t min, int32_t max, int32_t fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  // Text without leading digits reads as 0, so with limits 1 to 8 "abc" gives 1, not the fallback.
  return static_cast<int32_t>(std::clamp<long long>(std::atoll(value), min, max));
}

void releaseOutputPad(ProductionEngine::Output& output) {
  if (output.backgroundPad) {
    // Releasing a request pad does not drop the caller's own reference, hence the unref after it.
    if (output.compositor) gst_element_release_request_pad(output.compositor, output.backgroundPad);
    gst_object_unref(output.backgroundPad);
  }
  output.backgroundPad = nullptr;
}

void clearOutput(ProductionEngine::Output& output) {
  if (output.backgroundPad) gst_object_unref(output.backgroundPad);
  output.backgroundPad = nullptr;
  output.compositor = nullptr;
  output.capsFilter = nullptr;
  output.sinkName.clear();
  output.nativeSurface = false;
}

std::string branchPrefix(uint32_t number) { return "in" + std::to_string(number) + "-"; }

void removeElements(GstElement* bin, const std::vector<GstElement*>& elements) {
  for (GstElement* element : elements) {
    if (element) removeFromRunningBin(bin, element);
  }
}

void deleteEngineRef(gpointer data) { delete static_cast<EngineRef*>(data); }

void postRedraw(const EngineRef& ref) {
  postToMainLoop([ref] {
    if (ref.live()) ref.engine->applyAlphas();
  });
}

}  // namespace tolvan::production_detail
