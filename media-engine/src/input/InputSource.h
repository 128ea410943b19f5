// What one video input captures: its kind and that kind's configuration. A
// plain value: every kind's record is a member of every source and only the
// one matching `kind` means anything. Copies share the mirror tap and the GPU
// frame source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/CameraMode.h"
#include "capture/CameraModeRequest.h"
#include "capture/CaptureDevice.h"
#include "core/Json.h"
#include "network/NetworkConfig.h"

namespace tolvan {

class GpuFrameSource;
class MediaTap;

struct TestSignalConfig {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
  std::string pattern = "smpte";  // a videotestsrc pattern nickname
  int32_t errorAfterFrames = 0;   // above 0: fail after that many frames
};

struct FileConfig {
  std::string path;
  bool image = false;  // a still image
  bool loop = false;
  bool paused = true;  // opens paused
  int64_t inMs = 0;
  int64_t outMs = -1;  // -1: to the end
};

struct SharedConfig {
  std::string path;  // the frames file the app writes
  std::string name;
  std::shared_ptr<GpuFrameSource> gpuSource;  // only for graphics on the graphics card
};

struct ScreenConfig {
  std::string kind = "screen";  // or "window"
  uint64_t windowHandle = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 30;
  bool showCursor = true;
  std::string name;
};

struct NdiConfig {
  std::string name;     // the NDI source name
  std::string address;  // may be empty
};

struct InputSource {
  // The kinds of source.
  static constexpr int32_t kCapture = 0;
  static constexpr int32_t kTestSignal = 1;
  static constexpr int32_t kFile = 2;  // a media file or a still image
  static constexpr int32_t kShared = 3;
  static constexpr int32_t kScreen = 4;
  static constexpr int32_t kNdi = 5;
  static constexpr int32_t kNetwork = 6;  // SRT
  static constexpr int32_t kMirror = 7;   // repeats another input

  int32_t kind = kCapture;
  CaptureDevice device;
  std::string connection = "auto";  // the connector asked of a capture backend
  bool embeddedAudio = true;
  // What a camera is asked to deliver, or what a test signal generates.
  CameraMode sourceMode;
  std::optional<CameraModeRequest> requestedMode;
  // Set when the pipeline converts the captured picture to this size and rate.
  std::optional<CameraModeRequest> conversionTarget;
  TestSignalConfig testSignal;
  FileConfig file;
  SharedConfig shared;
  ScreenConfig screen;
  NdiConfig ndi;
  NetworkConfig network;
  std::string mirrorSourceId;
  std::shared_ptr<MediaTap> mirrorTap;  // the repeated input's source-frames tap

  // The short description of the source sent to the app: "id", "name",
  // "api", and for devices "backend" and "vendor".
  Json deviceJson() const;
};

}  // namespace tolvan
