// Loading an element's plug-in, and setting up its class, off the main
// loop. The first element made of a plug-in loads it and the first of a
// kind sets up its class, and some take long: gst-libav registers every
// codec it wraps, and its AAC encoder's class reads the codec's formats (a
// quarter of a second together, for the first recording). That held the
// main loop. A start that is about to make elements has this done on a
// thread of its own first, and makes them on the main loop once it is done,
// as before.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tolvan {

// Whether every named element factory's plug-in is loaded and its element
// class set up. Names the registry lacks count as ready: making them fails
// as it always did.
bool factoriesReady(const std::vector<std::string>& names);

// Loads the named factories' plug-ins and sets up their element classes on
// a thread of its own, then runs `done` on the main loop; `done` checks its
// owner's alive flag. Neither changes any state of the engine, and GStreamer
// and GLib serialise both with the same done by the main loop meanwhile.
void prepareFactoriesOffMainLoop(std::vector<std::string> names, std::function<void()> done);

// Waits up to `bound` for every such thread to be done with GStreamer;
// false when one still isn't. GStreamer is deinitialised only after they
// are: a plug-in still loading then would run on in freed state.
bool finishFactoryLoads(std::chrono::milliseconds bound);

}  // namespace tolvan
