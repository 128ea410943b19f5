// Preview's rate, eased while Program falls behind its own.
#include "production/ProductionEngine.h"

#include <algorithm>
#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

void ProductionEngine::watchProgramRate(Json&, double) {
  // The Preview rate does not adapt yet.
}

void ProductionEngine::setPreviewDivisor(int32_t divisor, const std::string&) {
  previewDivisor_ = std::max(divisor, 1);
}

}  // namespace tolvan
