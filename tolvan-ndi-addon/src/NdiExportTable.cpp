/*
 * Keeps the export list in a function-local static that registration appends to and module
 * initialisation reads.
 */
#include "NdiExportTable.h"

namespace tolvan {

void NdiExportTable::add(const NdiExport& entry) {
  table().push_back(entry);
}

const std::vector<NdiExport>& NdiExportTable::entries() {
  return table();
}

std::vector<NdiExport>& NdiExportTable::table() {
  static std::vector<NdiExport> exports;
  return exports;
}

}  // namespace tolvan
