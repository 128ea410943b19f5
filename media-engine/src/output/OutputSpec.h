// One device output as requested: what picture it sends, where to, and the
// sound of which mix. Copied by value into the outputs.
#pragma once

#include <string>

namespace tolvan {

struct OutputSpec {
  std::string source = "program";  // "program", "preview", "portrait" or "scene"
  std::string sceneId;             // with source "scene"
  std::string kind = "surface";    // "surface", "ndi", "virtualcam", "audio" or "sdi"
  // SDI: a listed SDI output's id. Audio: a playback device's id; empty for
  // the system's default playback.
  std::string deviceId;
  // Shown in messages and descriptions; also the second way to find a
  // playback device.
  std::string deviceName;
  std::string sdiMode;             // empty: chosen from Program's frame rate
  bool withAudio = true;           // SDI only
  std::string audioBus = "master";  // "master" (the program mix) or an aux bus id
  std::string ndiName;
  bool keepAspect = false;         // surface only

  // The one rule for whether an output carries sound: the mixer is kept
  // alive, a mix tap is looked up and sound is subscribed exactly when this
  // holds. NDI always sends sound, whatever withAudio says.
  bool hasSound() const { return kind == "audio" || kind == "ndi" || (kind == "sdi" && withAudio); }
};

}  // namespace tolvan
