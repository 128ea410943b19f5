#pragma once

#include "NdiExportTable.h"

#include <napi.h>

namespace tolvan {

// Makes the JavaScript function of one export at module initialisation.
class NdiExportCreator {
public:
  // The function is named after the export's JavaScript name and has no data.
  // Throws an NdiError naming the export when Node-API refuses.
  static Napi::Function create(Napi::Env env, const NdiExport& entry);
};

}  // namespace tolvan
