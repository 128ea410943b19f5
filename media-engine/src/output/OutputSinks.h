// The device outputs of the engine, by output id. What a start hands back to
// its caller when it is refused.
#pragma once

#include <functional>
#include <string>

#include "core/Json.h"

namespace tolvan {

class OutputSinks {
 public:
  struct StartError {
    std::string code;
    std::string message;
  };
  // (success, the output's description or null, the error or an empty one)
  using StartCallback = std::function<void(bool ok, Json result, StartError error)>;
};

}  // namespace tolvan
