// Module initialisation: sets every registered export on `exports`.
#include "NdiExportCreator.h"
#include "NdiExportTable.h"

namespace tolvan {
namespace {

// Relies on the registrars having filled the table already; an entry added later would not reach
// this exports object.
napi_value initialise(napi_env rawEnv, napi_value rawExports) {
  Napi::Env env(rawEnv);
  try {
    Napi::Object exports(env, rawExports);
    for (const NdiExport& entry : NdiExportTable::entries()) {
      exports.Set(entry.jsName, NdiExportCreator::create(env, entry));
    }
    return exports;
  } catch (const Napi::Error& error) {
    // A C++ exception must not cross into Node's C interface, so it becomes a pending JavaScript
    // exception.
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
}

}  // namespace
}  // namespace tolvan

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tolvan::initialise(env, exports);
}
