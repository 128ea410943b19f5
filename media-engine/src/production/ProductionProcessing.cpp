// An input's CPU look, kept with the input and handed to its pipeline.
#include "production/ProductionEngine.h"

namespace tolvan {

bool ProductionEngine::setInputProcessing(const std::string& id, const LookParams& look) {
  Input* input = find(id);
  if (!input) return false;
  input->processing = look;
  if (input->pipeline) input->pipeline->setLook(look);
  return true;
}

}  // namespace tolvan
