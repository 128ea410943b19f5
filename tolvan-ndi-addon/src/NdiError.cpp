/*
 * Builds JavaScript errors whose code is the name of a Node-API status; they are returned, not
 * thrown, so the caller picks the moment.
 */
#include "NdiError.h"

#include <array>
#include <string_view>

namespace tolvan {

namespace {

// Indexed by the numeric napi_status, so the order must follow that enum: napi_generic_failure is
// 9 and finds GenericFailure.
constexpr std::array<std::string_view, 23> statusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

Napi::Error NdiError::make(Napi::Env env, const std::string& message, napi_status status) {
  napi_value error = nullptr;
  const napi_status made = napi_create_error(
      env, Napi::String::New(env, statusName(status)), Napi::String::New(env, message), &error);
  if (made != napi_ok) {
    // Node-API's own error about the failed creation is the best left to say.
    return Napi::Error::New(env);
  }
  return Napi::Error(env, error);
}

Napi::Error NdiError::unavailable(Napi::Env env) {
  return make(env, "NDI isn't available on this platform yet.", napi_generic_failure);
}

const char* NdiError::statusName(napi_status status) {
  // A negative status turns into a huge unsigned index, so the single bound check below covers
  // both ends.
  const auto index = static_cast<std::size_t>(status);
  if (index >= statusNames.size()) {
    return "Unknown";
  }
  // The view covers a whole string literal, so data() is NUL-terminated and stays valid after the
  // return.
  return statusNames[index].data();
}

}  // namespace tolvan
