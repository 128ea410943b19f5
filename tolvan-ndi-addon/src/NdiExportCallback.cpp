/*
 * Turns the raw arguments of one JavaScript call into C++ values. The constructor fetches the
 * argument handles, the readers convert them on demand by index, and a failed conversion becomes a
 * thrown NdiError. References taken for buffers collect in the object and are deleted when it is
 * destroyed, whether the body returned or threw.
 */
#include "NdiExportCallback.h"

#include <stdexcept>

namespace tolvan {

NdiExportCallback::NdiExportCallback(napi_env env, napi_callback_info info, std::size_t parameters)
    : env_(env), parameters_(parameters) {
  if (parameters_ > maxParameters) {
    throw std::logic_error("an NDI export declares too many parameters");
  }
  // Functions without parameters don't look at their arguments at all.
  if (parameters_ == 0) {
    return;
  }
  // Goes in as the capacity of the array; Node-API fills the slots the caller left out with
  // undefined. With three parameters and one argument, slots 1 and 2 are undefined.
  std::size_t count = parameters_;
  const napi_status status =
      napi_get_cb_info(env, info, &count, arguments_.data(), nullptr, nullptr);
  if (status != napi_ok) {
    throw NdiError::make(env_, "Failed to initialize napi function call.", status);
  }
}

NdiExportCallback::~NdiExportCallback() {
  for (napi_ref reference : references_) {
    napi_delete_reference(env_, reference);
  }
}

napi_value NdiExportCallback::argument(std::size_t index) const {
  if (index >= parameters_) {
    throw std::logic_error("an NDI export reads past its parameters");
  }
  return arguments_[index];
}

std::string NdiExportCallback::string(std::size_t index) const {
  napi_value value = argument(index);
  std::size_t length = 0;
  // Without a buffer this call only measures: "abc" gives 3, not counting the NUL.
  napi_status status = napi_get_value_string_utf8(env_, value, nullptr, 0, &length);
  if (status != napi_ok) {
    throw NdiError::make(env_, "Expected a string", status);
  }
  std::string text(length, '\0');
  // The copy needs room for its terminating NUL, which std::string keeps.
  status = napi_get_value_string_utf8(env_, value, text.data(), length + 1, &length);
  if (status != napi_ok) {
    throw NdiError::make(env_, "Expected a string", status);
  }
  text.resize(length);
  return text;
}

// Looks at the type first, because string() would reject null and undefined.
std::optional<std::string> NdiExportCallback::optionalString(std::size_t index) const {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env_, argument(index), &type);
  if (status != napi_ok) {
    throw NdiError::make(env_, "Expected a string, null or undefined", status);
  }
  if (type == napi_undefined || type == napi_null) {
    return std::nullopt;
  }
  return string(index);
}

// Only the type is checked: a number outside the range wraps, so -1 reads as 4294967295.
std::uint32_t NdiExportCallback::uint32(std::size_t index) const {
  std::uint32_t value = 0;
  const napi_status status = napi_get_value_uint32(env_, argument(index), &value);
  if (status != napi_ok) {
    throw NdiError::make(env_, "Expected a number", status);
  }
  return value;
}

double NdiExportCallback::number(std::size_t index) const {
  double value = 0;
  const napi_status status = napi_get_value_double(env_, argument(index), &value);
  if (status != napi_ok) {
    throw NdiError::make(env_, "Expected a number", status);
  }
  return value;
}

NdiExportCallback::BufferView NdiExportCallback::buffer(std::size_t index) {
  napi_value value = argument(index);
  napi_ref reference = nullptr;
  napi_status status = napi_create_reference(env_, value, 1, &reference);
  if (status != napi_ok) {
    throw NdiError::make(env_, "Expected a Buffer", status);
  }
  // Recorded before the next check, so the destructor deletes the reference even when the value
  // turns out not to be a Buffer.
  references_.push_back(reference);
  BufferView view;
  status = napi_get_buffer_info(env_, value, &view.data, &view.length);
  if (status != napi_ok) {
    throw NdiError::make(env_, "Expected a Buffer", status);
  }
  return view;
}

// Taking status and value together lets a body end in one return; the value is not used when the
// status is bad.
napi_value NdiExportCallback::result(napi_status status, napi_value value,
                                     const char* message) const {
  if (status != napi_ok) {
    throw NdiError::make(env_, message, status);
  }
  return value;
}

}  // namespace tolvan
