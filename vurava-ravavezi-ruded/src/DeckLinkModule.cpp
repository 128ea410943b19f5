// The DeckLink addon. DeckLink cards are captured by the engine through
// GStreamer, so the app's interface here only answers with neutral values:
// no devices, no capture. It reads no argument and keeps no state.
#include <napi.h>

namespace tolvan {
namespace {

Napi::Value listDevices(const Napi::CallbackInfo& info) {
  return Napi::Array::New(info.Env(), 0);
}

Napi::Value startCapture(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), false);
}

Napi::Value stopCapture(const Napi::CallbackInfo& info) {
  return info.Env().Undefined();
}

Napi::Value getCaptureStatus(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object status = Napi::Object::New(env);
  status.Set("capturing", Napi::Boolean::New(env, false));
  status.Set("format", env.Null());
  status.Set("frameCount", Napi::Number::New(env, 0));
  status.Set("lastFrameAtMs", env.Null());
  return status;
}

napi_value registerModule(napi_env rawEnv, napi_value rawExports) {
  Napi::Env env(rawEnv);
  try {
    Napi::Object exports(env, rawExports);
    exports.Set("listDevices", Napi::Function::New(env, listDevices));
    exports.Set("startCapture", Napi::Function::New(env, startCapture));
    exports.Set("stopCapture", Napi::Function::New(env, stopCapture));
    exports.Set("getCaptureStatus", Napi::Function::New(env, getCaptureStatus));
    return exports;
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
}

}  // namespace
}  // namespace tolvan

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tolvan::registerModule(env, exports);
}

}  // extern "C"
