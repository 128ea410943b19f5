// Looking for optional runtime libraries without ever calling into them.
// Implemented by the platform code.
#pragma once

#include <string>
#include <vector>

namespace tolvan {

// Loads `path` (a path or a bare file name for the system's library search),
// checks that it exports `symbol` and unloads it again. On true,
// `resolvedPath` holds the file the symbol was found in.
bool probeSharedLibrary(const std::string& path, const char* symbol, std::string& resolvedPath);

// File names of the NDI runtime library, most wanted first.
std::vector<std::string> ndiRuntimeFileNames();

}  // namespace tolvan
