/*
 * Constructing a registrar appends its export to the shared table; the object itself stores
 * nothing.
 */
#include "NdiExportRegistrar.h"

#include "NdiExportTable.h"

namespace tolvan {

NdiExportRegistrar::NdiExportRegistrar(const char* jsName, const char* snakeName,
                                       napi_callback callback) {
  NdiExportTable::add(NdiExport{jsName, snakeName, callback});
}

}  // namespace tolvan
