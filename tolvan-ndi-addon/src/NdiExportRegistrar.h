#pragma once

#include <node_api.h>

namespace tolvan {

// Enters one export into NdiExportTable while the module file is loaded,
// before the module is initialised. Instances live at namespace scope.
class NdiExportRegistrar {
public:
  NdiExportRegistrar(const char* jsName, const char* snakeName, napi_callback callback);
};

}  // namespace tolvan
