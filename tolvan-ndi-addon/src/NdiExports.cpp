// The ten functions of the NDI interface. NDI inputs and outputs are the
// engine's own GStreamer pipelines, so nothing here sends, receives or keeps
// state: the functions that would send or connect check their arguments and
// throw the unavailable error, the others answer with neutral values.
#include "NdiExportCallback.h"
#include "NdiExportRegistrar.h"

namespace tolvan {
namespace {

napi_value startNdiSend(napi_env env, napi_callback_info info) {
  return NdiExportCallback::run(env, info, 1, [](NdiExportCallback& call) -> napi_value {
    call.string(0);  // the sender's name
    throw NdiError::unavailable(call.env());
  });
}

// Serves stopNdiSend and disconnectNdiSource: neither reads its arguments.
napi_value stopOrDisconnect(napi_env env, napi_callback_info info) {
  return NdiExportCallback::run(env, info, 0, [](NdiExportCallback& call) {
    napi_value undefined = nullptr;
    const napi_status status = napi_get_undefined(call.env(), &undefined);
    return call.result(status, undefined, "Failed to get napi undefined");
  });
}

napi_value takeNdiAudio(napi_env env, napi_callback_info info) {
  return NdiExportCallback::run(env, info, 0, [](NdiExportCallback& call) {
    napi_value array = nullptr;
    const napi_status status = napi_create_array_with_length(call.env(), 0, &array);
    return call.result(status, array, "Failed to create napi Array");
  });
}

napi_value sendNdiAudio(napi_env env, napi_callback_info info) {
  return NdiExportCallback::run(env, info, 4, [](NdiExportCallback& call) -> napi_value {
    call.buffer(0);  // interleaved samples
    call.uint32(1);  // sample rate
    call.uint32(2);  // channels
    call.number(3);  // timestamp
    throw NdiError::unavailable(call.env());
  });
}

napi_value sendNdiFrame(napi_env env, napi_callback_info info) {
  return NdiExportCallback::run(env, info, 3, [](NdiExportCallback& call) -> napi_value {
    call.buffer(0);  // pixels
    call.uint32(1);  // width
    call.number(2);  // timestamp
    throw NdiError::unavailable(call.env());
  });
}

napi_value listNdiSources(napi_env env, napi_callback_info info) {
  return NdiExportCallback::run(env, info, 1, [](NdiExportCallback& call) -> napi_value {
    call.uint32(0);  // wait in milliseconds
    throw NdiError::unavailable(call.env());
  });
}

napi_value connectNdiSource(napi_env env, napi_callback_info info) {
  return NdiExportCallback::run(env, info, 2, [](NdiExportCallback& call) -> napi_value {
    call.string(0);          // source name
    call.optionalString(1);  // source URL
    throw NdiError::unavailable(call.env());
  });
}

napi_value getLatestNdiFrame(napi_env env, napi_callback_info info) {
  return NdiExportCallback::run(env, info, 0, [](NdiExportCallback& call) {
    napi_value null = nullptr;
    const napi_status status = napi_get_null(call.env(), &null);
    return call.result(status, null, "Failed to get napi null");
  });
}

napi_value ndiSourceThumbnail(napi_env env, napi_callback_info info) {
  return NdiExportCallback::run(env, info, 3, [](NdiExportCallback& call) {
    call.string(0);          // source name
    call.optionalString(1);  // source URL
    call.uint32(2);          // largest edge in pixels
    napi_value null = nullptr;
    const napi_status status = napi_get_null(call.env(), &null);
    return call.result(status, null, "Failed to get napi null");
  });
}

// Registered at load in this order; the module sets them on `exports` so.
const NdiExportRegistrar registrars[] = {
    {"startNdiSend", "start_ndi_send", startNdiSend},
    {"stopNdiSend", "stop_ndi_send", stopOrDisconnect},
    {"takeNdiAudio", "take_ndi_audio", takeNdiAudio},
    {"sendNdiAudio", "send_ndi_audio", sendNdiAudio},
    {"sendNdiFrame", "send_ndi_frame", sendNdiFrame},
    {"listNdiSources", "list_ndi_sources", listNdiSources},
    {"connectNdiSource", "connect_ndi_source", connectNdiSource},
    {"getLatestNdiFrame", "get_latest_ndi_frame", getLatestNdiFrame},
    {"ndiSourceThumbnail", "ndi_source_thumbnail", ndiSourceThumbnail},
    {"disconnectNdiSource", "disconnect_ndi_source", stopOrDisconnect},
};

}  // namespace
}  // namespace tolvan
