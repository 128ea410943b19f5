// The engine's ways of composing pictures: which element uploads frames into
// the compositor's memory, which compositor composes them, in which format
// and memory the composed pictures come out, and which elements show, scale
// and download them. The table is fixed; callers that try several rows try
// them in `compositionBackendOrder`.
#pragma once

#include <string>
#include <vector>

#include "core/Json.h"

namespace tolvan {

class GStreamerRuntime;

struct CompositionBackend {
  std::string id;
  const char* upload = nullptr;  // null: the compositor works in system memory
  const char* compositor = nullptr;
  const char* memory = nullptr;  // caps feature; null: system memory
  const char* previewSink = nullptr;
  const char* format = nullptr;
  const char* surfaceSink = nullptr;
  const char* scaler = nullptr;
  const char* download = nullptr;  // null: frames are already in system memory
  bool gpuFit = false;
  // Converts formats in the compositor's memory, for elements that take one
  // format only; null: none is needed.
  const char* converter = nullptr;
  // Mirrors pictures in system memory, for compositors whose pads can't;
  // null: the compositor draws frames mirrored by their affine
  // transformation (GL).
  const char* flipper = nullptr;
};

// Built once, thread-safely; rows never change and their addresses stay
// valid for the life of the process.
const std::vector<CompositionBackend>& compositionBackends();

// The order in which a composer that picks its own backend tries the rows:
// table order ("gl", then "cpu"); "cpu" first on a machine that draws in
// software only, where GL is slower than the processor's compositor; and the
// row named by TOLVAN_ENGINE_COMPOSITION before all others, even there.
std::vector<const CompositionBackend*> compositionBackendOrder(bool softwareOnly);

// Exact, case-sensitive; null for an unknown id.
const CompositionBackend* findCompositionBackend(const std::string& id);

// True when the row's upload, compositor and (with `window`) preview sink are
// registered. Absent names are appended to `missing` when given, in that
// order; the list is not cleared first.
bool compositionBackendAvailable(const GStreamerRuntime& gstreamer,
                                 const CompositionBackend& backend, bool window,
                                 std::vector<std::string>* missing = nullptr);

// One object per row, in table order, for the capabilities report.
Json compositionBackendsJson(const GStreamerRuntime& gstreamer);

}  // namespace tolvan
