/*
 * Builds the id, name and api from the record that `kind` selects, filling in a stock name where
 * some kinds have none. The case labels are the header's kind constants written as plain numbers,
 * so the two must change together.
 */
#include "input/InputSource.h"

namespace tolvan {

Json InputSource::deviceJson() const {
  switch (kind) {
    case 1:
      return {{"id", "test-signal"},
              {"name", "Test signal (" + testSignal.pattern + ")"},
              {"api", "videotestsrc"}};
    case 2: {
      // Both separators count, so "C:\clips\a.mp4" and "/clips/a.mp4" both give "a.mp4"; a path
      // with neither is its own name.
      const std::size_t slash = file.path.find_last_of("/\\");
      const std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
      return {{"id", file.path}, {"name", name}, {"api", file.image ? "image" : "file"}};
    }
    case 3:
      return {{"id", shared.path},
              {"name", shared.name.empty() ? "Graphic" : shared.name},
              {"api", "graphics"}};
    case 4:
      return {{"id", screen.kind == "window" ? "window:" + std::to_string(screen.windowHandle)
                                            : std::string("screen")},
              {"name", screen.name.empty() ? "Screen" : screen.name},
              {"api", "screen"}};
    case 5:
      return {{"id", ndi.address.empty() ? ndi.name : ndi.address},
              {"name", ndi.name},
              {"api", "ndi"}};
    case 6:
      return {{"id", network.transport + ":" + std::to_string(network.port)},
              {"name", network.name.empty() ? "Network camera" : network.name},
              {"api", network.transport}};
    // kCapture lands here, and so does kMirror, which has no case of its own. An empty vendor is
    // sent as null.
    default:
      return {{"id", device.id},
              {"name", device.name},
              {"api", device.api},
              {"backend", device.backend},
              {"vendor", device.vendor.empty() ? Json(nullptr) : Json(device.vendor)}};
  }
}

}  // namespace tolvan
