#include "audio/MonitorOutput.h"

#include <utility>

namespace tolvan {

MonitorOutput::MonitorOutput(std::shared_ptr<MediaTap> tap, CallbacksFactory callbacksFor)
    : tap_(std::move(tap)), callbacksFor_(std::move(callbacksFor)) {}

MonitorOutput::~MonitorOutput() { stop(); }

void MonitorOutput::start() {}

void MonitorOutput::stop() {}

}  // namespace tolvan
