// The redraw pass: where every input is drawn on Preview, Program and the
// portrait Program.
#include "production/ProductionEngine.h"


#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

void ProductionEngine::applyAlphas() {
  // Nothing is composed onto the backgrounds yet.
}

}  // namespace tolvan
