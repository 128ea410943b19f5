// Proves one encoder works by encoding ten small test frames in a throw-away
// pipeline. Runs only inside the encoder probe child, since vendor encoders
// may hang or crash the process they run in.
#pragma once

#include <atomic>
#include <string>

#include "capabilities/EncoderCatalogue.h"

typedef struct _GstMessage GstMessage;

namespace tolvan {

// Blocks the calling thread for the whole probe; needs an initialised
// GStreamer. The cancel flag and the limit are looked at every 200 ms.
ProbeOutcome probeEncoder(const EncoderInfo& encoder, int timeLimitMs,
                          const std::atomic<bool>& cancel);

// "source: message (last line of the debug text)", the debug line cut to 300
// bytes plus "...".
std::string errorFromMessage(GstMessage* message);

}  // namespace tolvan
