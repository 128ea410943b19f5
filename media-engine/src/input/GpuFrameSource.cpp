/*
 * Gives constant answers without touching a graphics card: a submitted graphic is refused at once.
 */
#include "input/GpuFrameSource.h"

namespace tolvan {

struct GpuFrameSource::Platform {};

GpuFrameSource::GpuFrameSource() = default;
GpuFrameSource::~GpuFrameSource() = default;

bool GpuFrameSource::supported() { return false; }

void GpuFrameSource::submit(const GpuFrameTicket&,
                            const std::function<void(const GpuFrameResult&)>& done) {
  if (done) done(GpuFrameResult{false, kUnsupported, true});
}

void GpuFrameSource::attach(GstElement*) {}

void GpuFrameSource::detach() {}

// Null and not an object, so InputPipeline::describe() adds no "cpuStages" to it.
Json GpuFrameSource::counters() const { return nullptr; }

}  // namespace tolvan
