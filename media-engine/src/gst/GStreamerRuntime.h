// GStreamer's start and end in the process, and the questions the engine asks
// about the installation: version, registry contents, NDI availability.
// GStreamer's own debug messages leave the process only as engine log lines.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace tolvan {

// What the NDI diagnosis found; made fresh at every call.
struct NdiSupport {
  bool receive = false;       // "ndisrc" and "ndisrcdemux" are registered
  bool send = false;          // "ndisink" and "ndisinkcombiner" are registered
  std::string pluginVersion;  // of the GStreamer plugin "ndi"
  std::string pluginPath;
  std::string runtimePath;    // the NDI runtime library found, or empty
  std::string reason;         // empty when both directions are usable
};

class GStreamerRuntime {
 public:
  GStreamerRuntime() = default;
  ~GStreamerRuntime();
  GStreamerRuntime(const GStreamerRuntime&) = delete;
  GStreamerRuntime& operator=(const GStreamerRuntime&) = delete;

  // True at once when already initialised; on failure `error` holds why and
  // the object stays as it was made.
  bool initialize(int* argc, char*** argv, std::string& error);
  // Deinitialises GStreamer once; GStreamer cannot be started again after.
  void shutdown();

  bool initialized() const { return initialized_; }
  std::string versionString() const;
  // "major.minor.micro"
  std::string versionNumber() const;
  // major, minor, micro, nano
  std::array<unsigned, 4> version() const;
  unsigned pluginCount() const;
  bool hasElement(const std::string& factoryName) const;
  // Element factories of the named plugin, in registry order.
  std::vector<std::string> elementsOfPlugin(const std::string& pluginName) const;

  NdiSupport ndiSupport() const;
  // Empty when NDI input (`output` false) or output (`output` true) is
  // usable; otherwise a sentence for the user.
  std::string ndiUnavailable(bool output) const;

 private:
  bool initialized_ = false;
  bool ndiRuntimeAtStart_ = false;
};

}  // namespace tolvan
