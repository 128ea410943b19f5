// Runs an AudioProcessor on the sound passing a pad, in place, on the pad's
// streaming thread. The mixer puts one on each source's appsrc (so levels and
// every mix hear the processed sound) and one after the master volume.
#pragma once

#include <gst/gst.h>

#include <memory>

#include "audio/AudioProcessor.h"

namespace tolvan {

// Buffers pass untouched while the processor is inactive or the pad's caps
// are not interleaved stereo F32LE. The probe holds a share of the processor
// until it is removed or the pad goes. Returns the probe id.
gulong addProcessorProbe(GstPad* pad, std::shared_ptr<AudioProcessor> processor);

}  // namespace tolvan
