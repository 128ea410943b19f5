// GStreamer's start and end in the process, and the questions the engine asks
// about the installation: version, plugin count, which elements exist.
#pragma once

#include <string>

namespace tolvan {

class GStreamerRuntime {
 public:
  GStreamerRuntime() = default;
  ~GStreamerRuntime();
  GStreamerRuntime(const GStreamerRuntime&) = delete;
  GStreamerRuntime& operator=(const GStreamerRuntime&) = delete;

  // True at once when already initialised; on failure `error` holds why.
  bool initialize(int* argc, char*** argv, std::string& error);
  void shutdown();

  bool initialized() const { return initialized_; }
  std::string versionString() const;
  std::string versionNumber() const;
  unsigned pluginCount() const;
  bool hasElement(const std::string& factoryName) const;

 private:
  bool initialized_ = false;
};

}  // namespace tolvan
