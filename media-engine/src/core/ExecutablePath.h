#pragma once

#include <string>

namespace tolvan {

// The running executable's resolved path; the unresolved one when it can't be
// resolved, empty when it can't be found at all. Used to start probe children
// from the engine's own file.
std::string currentExecutablePath();

}  // namespace tolvan
