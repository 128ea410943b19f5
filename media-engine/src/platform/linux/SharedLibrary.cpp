/*
 * Tests whether a library loads and exports a symbol, and reports the path the loader really used.
 */
#include "gst/SharedLibrary.h"

#include <dlfcn.h>

namespace tolvan {

bool probeSharedLibrary(const std::string& path, const char* symbol, std::string& resolvedPath) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return false;
  void* address = dlsym(handle, symbol);
  if (address) {
    Dl_info info{};
    // Copied before dlclose, as dli_fname may die with the library. Without a loader path, the
    // requested one stands in.
    resolvedPath = (dladdr(address, &info) != 0 && info.dli_fname && *info.dli_fname)
                       ? info.dli_fname
                       : path;
  }
  dlclose(handle);
  return address != nullptr;
}

std::vector<std::string> ndiRuntimeFileNames() { return {"libndi.so.6", "libndi.so.5"}; }

}  // namespace tolvan
