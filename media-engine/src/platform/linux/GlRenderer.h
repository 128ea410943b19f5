// The renderer of the GL context that GStreamer makes for its GL elements.
#pragma once

#include <string>

namespace tolvan {

// Makes a context on the display GStreamer would choose (its environment
// variables apply), reads GL_RENDERER on the context's thread and releases
// both. Blocks until the driver answers: never on the main loop.
bool queryGlRenderer(std::string& renderer, std::string& error);

}  // namespace tolvan
