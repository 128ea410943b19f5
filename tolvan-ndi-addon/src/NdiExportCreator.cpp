/*
 * Wraps a table entry's native callback in a JavaScript function; a failure throws with the
 * entry's snake-case name in the message and the Node-API status as its code.
 */
#include "NdiExportCreator.h"

#include "NdiError.h"

#include <string>

namespace tolvan {

Napi::Function NdiExportCreator::create(Napi::Env env, const NdiExport& entry) {
  napi_value function = nullptr;
  const napi_status status = napi_create_function(env, entry.jsName, NAPI_AUTO_LENGTH,
                                                  entry.callback, nullptr, &function);
  if (status != napi_ok) {
    throw NdiError::make(env, std::string("Failed to register function `") + entry.snakeName + "`",
                         status);
  }
  return Napi::Function(env, function);
}

}  // namespace tolvan
