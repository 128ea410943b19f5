// The surface addon: the app registers a receiver for the engine's shared
// frame surfaces, holds the frames it gets, reads pixels of them and
// releases them. Releasing is the flow control: the engine draws only into
// surfaces nobody holds.
//
// Every function runs on the JavaScript thread; the receive thread only
// checks, holds and queues frames (SurfaceReceiver).
#include <napi.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "HeldFrames.h"
#include "SurfaceReceiver.h"

namespace tolvan {
namespace {

// The prefix of every receiver's name, then the process id and a counter.
constexpr const char* kNamePrefix = "org.tolvan.stream.surfaces.";
// The most frames that wait for the JavaScript thread.
constexpr size_t kQueuedFrames = 16;

std::atomic<uint32_t> receiverCount{0};
SurfaceReceiver* current = nullptr;  // the JavaScript thread's

void stopCurrent() {
  delete current;
  current = nullptr;
}

Napi::Value startReceiver(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) {
    throw Napi::TypeError::New(env, "startReceiver(onFrame)");
  }
  if (current) return Napi::String::New(env, current->name());
  const std::string name = std::string(kNamePrefix) + std::to_string(getpid()) + "." +
                           std::to_string(receiverCount.fetch_add(1) + 1);
  std::string failure;
  const int listener = SurfaceReceiver::listenAs(name, failure);
  if (listener < 0) {
    throw Napi::Error::New(env, "Couldn't register the IOSurface receiver" + failure);
  }
  auto frames = SurfaceReceiver::FrameFunction::New(env, info[0].As<Napi::Function>(),
                                                     "tolvan-surface-frames", kQueuedFrames, 1);
  // Frames never keep the app's event loop alive.
  frames.Unref(env);
  current = new SurfaceReceiver(listener, name, frames);
  return Napi::String::New(env, name);
}

Napi::Value stopReceiver(const Napi::CallbackInfo& info) {
  stopCurrent();
  return info.Env().Undefined();
}

Napi::Value release(const Napi::CallbackInfo& info) {
  if (info.Length() >= 1 && info[0].IsNumber()) {
    const auto frame = HeldFrames::instance().take(info[0].As<Napi::Number>().DoubleValue());
    if (frame) giveBack(*frame);
  }
  return info.Env().Undefined();
}

Napi::Value readPixel(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 3 || !info[0].IsNumber() || !info[1].IsNumber() || !info[2].IsNumber()) {
    throw Napi::TypeError::New(env, "readPixel(id, x, y)");
  }
  Pixel pixel;
  switch (HeldFrames::instance().readPixel(info[0].As<Napi::Number>().DoubleValue(),
                                           info[1].As<Napi::Number>().Int64Value(),
                                           info[2].As<Napi::Number>().Int64Value(), pixel)) {
    case HeldFrames::Read::NoFrame:
      throw Napi::Error::New(env, "No such frame (released?)");
    case HeldFrames::Read::Outside:
      throw Napi::RangeError::New(env, "Outside the surface");
    case HeldFrames::Read::Ok:
      break;
  }
  Napi::Object result = Napi::Object::New(env);
  result.Set("b", Napi::Number::New(env, pixel.b));
  result.Set("g", Napi::Number::New(env, pixel.g));
  result.Set("r", Napi::Number::New(env, pixel.r));
  result.Set("a", Napi::Number::New(env, pixel.a));
  return result;
}

Napi::Value held(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(HeldFrames::instance().count()));
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("available", Napi::Boolean::New(env, true));
  exports.Set("startReceiver", Napi::Function::New(env, startReceiver));
  exports.Set("stopReceiver", Napi::Function::New(env, stopReceiver));
  exports.Set("release", Napi::Function::New(env, release));
  exports.Set("readPixel", Napi::Function::New(env, readPixel));
  exports.Set("held", Napi::Function::New(env, held));
  // The receive thread ends with the app's environment, before the function
  // it queues on goes.
  napi_add_env_cleanup_hook(env, [](void*) { stopCurrent(); }, nullptr);
  return exports;
}

}  // namespace
}  // namespace tolvan

// Exports the module initialiser and the Node-API version (8) it needs.
using tolvan::init;
NODE_API_MODULE(zadudi_dadudav_eriri, init)
