// Helpers shared by the production engine's source files; not for use
// outside production/.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "production/ProductionEngine.h"

namespace tolvan::production_detail {

constexpr double kSlowdownThreshold = 0.9;
constexpr uint32_t kTapQueueBuffers = 4;
// A bridge that delivered a frame this recently still receives frames.
constexpr int64_t kStillReceivingNs = 1000000000;
constexpr const char* kProductionFailurePrefix = "The media engine could not start Preview/Program (";

int64_t steadyNowNs();
// Leading decimal digits as atoi reads them, clamped.
int32_t envNumber(const char* name, int32_t min, int32_t max, int32_t fallback);
void releaseOutputPad(ProductionEngine::Output& output);
// "in" + number + "-": the prefix of every element of input `number`.
std::string branchPrefix(uint32_t number);
// Sets each element (null ones skipped) to NULL and takes it out of the bin.
void removeElements(GstElement* bin, const std::vector<GstElement*>& elements);
void clearOutput(ProductionEngine::Output& output);

// What a timer or a posted job holds of the engine: it does nothing once the
// engine is gone, or once the production pipeline it was made for is.
struct EngineRef {
  ProductionEngine* engine;
  std::weak_ptr<bool> alive;
  uint64_t generation = 0;

  bool live() const {
    auto flag = alive.lock();
    return flag && *flag;
  }
};

void deleteEngineRef(gpointer data);
// The queue's overrun count and the pad probes of a branch: a plain
// branch's caps watch on its queue, or a cutting branch's caps, entry and
// exit probes on its valve and on `last`, the end of its chain. Each holds
// the records it uses and goes with its pad.
void addBranchProbes(const ProductionBranch& branch, GstElement* last, const EngineRef& ref,
                     int32_t testDelayMs);

// Runs the composition once on the main loop, unless the engine is gone by
// then. Any thread.
void postRedraw(const EngineRef& ref);

}  // namespace tolvan::production_detail
