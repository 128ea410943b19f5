#pragma once

#include <node_api.h>

#include <vector>

namespace tolvan {

// One function of the module: its JavaScript name, the snake-case name its
// registration errors use, and its native callback.
struct NdiExport {
  const char* jsName;
  const char* snakeName;
  napi_callback callback;
};

// The module's exports in the order in which they were registered at load.
class NdiExportTable {
public:
  static void add(const NdiExport& entry);
  static const std::vector<NdiExport>& entries();

private:
  // Built on first use, so registrars running at load never meet it unmade.
  static std::vector<NdiExport>& table();
};

}  // namespace tolvan
