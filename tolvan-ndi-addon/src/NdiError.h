#pragma once

#include <napi.h>

#include <string>

namespace tolvan {

// Errors of the NDI addon: each carries the name of a Node-API status as its
// `code`, so the app can tell a bad argument from the unavailable feature.
class NdiError {
public:
  static Napi::Error make(Napi::Env env, const std::string& message, napi_status status);

  // The one error of every function that would send or connect.
  static Napi::Error unavailable(Napi::Env env);

  // "Ok", "InvalidArg", ...; "Unknown" for a value Node-API doesn't define.
  static const char* statusName(napi_status status);
};

}  // namespace tolvan
