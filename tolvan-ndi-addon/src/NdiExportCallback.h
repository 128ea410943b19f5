#pragma once

#include "NdiError.h"

#include <napi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tolvan {

// One call of an exported function: reads exactly the function's parameters
// (missing ones read as undefined, extra ones are ignored) and converts them
// one at a time. A conversion that fails throws its NdiError, so the
// arguments after it are never looked at and the body never runs.
class NdiExportCallback {
public:
  static constexpr std::size_t maxParameters = 4;

  struct BufferView {
    void* data = nullptr;
    std::size_t length = 0;
  };

  NdiExportCallback(napi_env env, napi_callback_info info, std::size_t parameters);
  ~NdiExportCallback();
  NdiExportCallback(const NdiExportCallback&) = delete;
  NdiExportCallback& operator=(const NdiExportCallback&) = delete;

  Napi::Env env() const { return env_; }

  std::string string(std::size_t index) const;
  // undefined and null give no value; anything else must be a string.
  std::optional<std::string> optionalString(std::size_t index) const;
  std::uint32_t uint32(std::size_t index) const;
  double number(std::size_t index) const;
  // The Buffer is kept referenced until the call ends.
  BufferView buffer(std::size_t index);

  // Throws an NdiError with `message` unless making a result succeeded.
  napi_value result(napi_status status, napi_value value, const char* message) const;

  // Runs `body` as the call of a function with `parameters` parameters and
  // turns whatever it throws into the JavaScript exception of the call.
  template <typename Body>
  static napi_value run(napi_env env, napi_callback_info info, std::size_t parameters, Body&& body) {
    try {
      NdiExportCallback call(env, info, parameters);
      return body(call);
    } catch (const Napi::Error& error) {
      error.ThrowAsJavaScriptException();
    } catch (const std::exception& error) {
      // Nothing may unwind into the JavaScript engine.
      NdiError::make(Napi::Env(env), error.what(), napi_generic_failure).ThrowAsJavaScriptException();
    }
    return nullptr;
  }

private:
  napi_value argument(std::size_t index) const;

  Napi::Env env_;
  std::size_t parameters_;
  std::array<napi_value, maxParameters> arguments_{};
  std::vector<napi_ref> references_;
};

}  // namespace tolvan
