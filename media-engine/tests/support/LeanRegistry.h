// GStreamer registry profiles for engine tests. The lean profile holds only
// the plugins the engine's non-encoder work needs, so no encoder probe starts
// and GStreamer's registry scan stays short. The list lives here and nowhere
// else.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::test {

// Plugins of the lean profile (file names without "libgst" and ".so").
const std::vector<std::string>& leanPlugins();
// The lean plugins and those that open media files and still images (MP4
// and MOV, Matroska, WAV, Ogg, libav's decoders, the sound parsers, PNG,
// the still's freeze). libav wraps encoders too, so engines on this profile
// probe one: the lean profile itself keeps without them.
const std::vector<std::string>& filePlugins();
// The lean plugins (which listen to SRT and demux transport streams) and
// libav's H.264 decoder, for network cameras; engines on this profile probe
// libav's encoder as the file profile's do.
const std::vector<std::string>& networkPlugins();

// Makes (once, race-free across processes) a folder of links to `plugins`
// named after `profile`, and returns the environment that points GStreamer at
// it with a registry file of its own.
std::map<std::string, std::optional<std::string>> registryProfileEnv(
    const std::string& profile, const std::vector<std::string>& plugins);

inline std::map<std::string, std::optional<std::string>> leanRegistryEnv() {
  return registryProfileEnv("lean", leanPlugins());
}

inline std::map<std::string, std::optional<std::string>> fileRegistryEnv() {
  return registryProfileEnv("lean-files", filePlugins());
}

// The lean plugins and the deinterlacer the simulated capture card needs.
inline std::map<std::string, std::optional<std::string>> captureRegistryEnv() {
  std::vector<std::string> plugins = leanPlugins();
  plugins.push_back("deinterlace");
  return registryProfileEnv("lean-deinterlace", plugins);
}

// The file profile and the other decoders and parsers this machine's
// GStreamer picks for files (VP9, Motion JPEG, MPEG-2), so that a file of
// any common codec decodes as in a full registry.
inline std::map<std::string, std::optional<std::string>> codecRegistryEnv() {
  std::vector<std::string> plugins = filePlugins();
  for (const char* name : {"vpx", "jpegformat", "mpeg2dec"}) plugins.emplace_back(name);
  return registryProfileEnv("lean-codecs", plugins);
}

inline std::map<std::string, std::optional<std::string>> networkRegistryEnv() {
  return registryProfileEnv("lean-network", networkPlugins());
}

// Sets a profile's environment in this process, for in-process tests that
// want it; before gst_init, in a test binary of its own.
void useRegistryProfileHere(const std::map<std::string, std::optional<std::string>>& env);

}  // namespace tolvan::test
