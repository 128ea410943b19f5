// One video input's own pipeline, carrying its frames into its frame bridge.
#pragma once

#include <string>

#include "composition/CompositionBackend.h"

namespace tolvan {

class InputPipeline {
 public:
  std::string id;
  // The composition backend the pipeline was built for; production attaches
  // the input only to a production pipeline of the same backend.
  CompositionBackend backend;
};

}  // namespace tolvan
