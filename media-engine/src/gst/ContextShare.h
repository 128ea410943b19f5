// One graphics device for every pipeline of the process. GStreamer shares
// contexts only inside one pipeline; this store keeps the first context of
// each shared type that any pipeline announces and answers every later
// request of that type, in any pipeline, with it.
#pragma once

#include <string>

typedef struct _GstElement GstElement;
typedef struct _GObject GObject;
typedef struct _GstMessage GstMessage;

namespace tolvan::context_share {

// Installs the sharing as the synchronous handler of the pipeline's bus.
void install(GstElement* pipeline);
// The sharing's part of a synchronous handler of a bus that does more
// (ManagedPipeline's): answers or stores a context message.
void onMessage(GstMessage* message);
// A new reference to the object stored as "device" in the stored context of
// `type`, or null. The caller releases it.
GObject* sharedDevice(const std::string& type);
// Drops every stored context; the next announcement of a type is stored anew.
void reset();

}  // namespace tolvan::context_share
