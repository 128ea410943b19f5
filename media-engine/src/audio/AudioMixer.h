// The audio mixer: program mix, aux buses and monitor mix.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string_view>
#include <vector>

#include "gst/ManagedPipeline.h"

namespace tolvan {

class AudioMixer {
 public:
  // A pipeline being stopped in the background, with the GStreamer objects
  // (request pads) to release once its stop has completed.
  struct RetiringProgram {
    RetiringProgram() = default;
    RetiringProgram(const RetiringProgram&) = delete;
    RetiringProgram& operator=(const RetiringProgram&) = delete;
    ~RetiringProgram() { releaseObjects(); }
    void releaseObjects() {
      for (GstObject* object : release) gst_object_unref(object);
      release.clear();
    }

    std::unique_ptr<ManagedPipeline> pipeline;
    std::vector<GstObject*> release;  // held references
  };

  // Whether a text can name an aux bus: 1 to 32 ASCII letters, digits, "_"
  // or "-", and not one of the fixed mixes "master" and "monitor". Says
  // nothing about whether such a bus exists.
  static bool validBusId(std::string_view id);
};

}  // namespace tolvan
