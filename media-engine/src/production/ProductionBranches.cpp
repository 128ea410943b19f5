// Each input's branches from its appsrc and tee to the compositors.
#include "production/ProductionEngine.h"


#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

bool ProductionEngine::attachBranch(Input&, bool, PipelineError&) {
  // No input has branches into the compositors yet.
  return true;
}

void ProductionEngine::detachBranch(Input& input) {
  if (input.frameBridge) input.frameBridge->detach();
  for (auto& list : input.branches) list.clear();
  input.appsrc = nullptr;
  input.tee = nullptr;
}

}  // namespace tolvan
