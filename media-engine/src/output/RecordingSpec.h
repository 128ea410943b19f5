// One recording or stream as "recording.start" and "stream.start" ask for it.
// Copied by value into the recording manager and the recorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvan {

struct RecordingSpec {
  std::string path;                 // file to write; empty for a stream
  std::string container = "mp4";    // "mp4", "mov", "mkv", "avi" or "flv"
  std::string videoCodec = "h264";  // "h264", "h265", or "raw" for an encoder outside the engine
  std::string encoder = "auto";     // "auto", "gpu", "cpu" or "external"
  int32_t videoBitrateKbps = 12000;
  std::optional<int32_t> width;     // absent: the source's width
  std::optional<int32_t> height;    // absent: the source's height
  int32_t fpsNum = 30;
  int32_t fpsDen = 1;
  std::string audioCodec = "aac";   // "aac" or "pcm"
  int32_t audioBitrateKbps = 320;
  std::string audioBus = "master";  // "master" or an aux bus id
  std::string source = "program";   // "program", "preview", "portrait" or "scene"
  std::string sceneId;
  std::string kind = "recording";   // "recording" or "stream"
  int32_t port = 0;                 // the app's TCP port on 127.0.0.1; 0 = none
  std::string token;                // sent first on that connection
  std::string fit = "fit";          // "fit" (bars) or "crop" (fill)
  double cropOffset = 0;            // -1 left .. 0 centre .. 1 right
  double zoom = 1;                  // 1 .. 3
  double positionY = 0;             // -1 top .. 1 bottom
  // Size of the source picture, set by the recording manager; 0 when unknown.
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;

  bool isStream() const { return kind == "stream"; }
};

}  // namespace tolvan
