/*
 * Builds folders of links to chosen GStreamer plugins and the environment that makes GStreamer
 * scan just those. A plugin list and a profile name go into registryProfileEnv, which reuses or
 * creates the matching folder. The resulting map is either given to another process or applied
 * here, where an empty value means the variable is removed.
 */
#include "support/LeanRegistry.h"

#include "support/BuildPaths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <unistd.h>

namespace tolvan::test {

namespace fs = std::filesystem;

const std::vector<std::string>& leanPlugins() {
  static const std::vector<std::string> plugins = {
      "coreelements", "app",        "videotestsrc", "videoconvertscale", "videorate",
      "compositor",   "audiotestsrc", "audioconvert", "audioresample",   "audiorate",
      "volume",       "level",      "audiomixer",   "typefindfunctions", "autodetect",
      "videocrop",    "videofilter", "jpeg",        "playback",          "rawparse",
      "opengl",       "debugutilsbad", "videoparsersbad", "pbtypes",     "videobox",
      "ximagesrc",    "srt",        "mpegtsdemux",
  };
  return plugins;
}

const std::vector<std::string>& filePlugins() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<std::string> plugins = [] {
    std::vector<std::string> all = leanPlugins();
    for (const char* name : {"isomp4", "matroska", "libav", "audioparsers", "wavparse", "ogg",
                             "png", "imagefreeze"}) {
      all.emplace_back(name);
    }
    return all;
  }();
  return plugins;
}

const std::vector<std::string>& networkPlugins() {
  static const std::vector<std::string> plugins = [] {
    std::vector<std::string> all = leanPlugins();
    all.emplace_back("libav");
    return all;
  }();
  return plugins;
}

std::map<std::string, std::optional<std::string>> registryProfileEnv(
    const std::string& profile, const std::vector<std::string>& plugins) {
  const fs::path root = fs::path(testBinaryDir()) / "gst-profiles";
  // Named after its plugins too: a build folder made before the list changed
  // never hands out a stale profile.
  std::string names;
  for (const std::string& name : plugins) names += name + ",";
  // The order of the names counts as well: the same plugins listed differently get another folder.
  const fs::path dir = root / (profile + "-" + std::to_string(std::hash<std::string>{}(names)));
  std::error_code ec;
  if (!fs::exists(dir / "plugins", ec)) {
    // Built aside and renamed into place, so parallel tests never see a
    // half-made folder.
    fs::create_directories(root, ec);
    // The process id keeps two processes from building in the same staging folder.
    const fs::path staging = root / (profile + ".tmp." + std::to_string(::getpid()));
    fs::remove_all(staging, ec);
    fs::create_directories(staging / "plugins", ec);
    for (const std::string& name : plugins) {
      const fs::path so = fs::path(TOLVAN_GST_PLUGINS_DIR) / ("libgst" + name + ".so");
      // A plugin that is not installed is skipped silently; its elements are then simply absent
      // from the profile.
      if (fs::exists(so, ec)) fs::create_symlink(so, staging / "plugins" / so.filename(), ec);
    }
    // When another process got there first, the rename fails because the target folder is not
    // empty. Its folder is then used and this staging copy is removed.
    fs::rename(staging, dir, ec);
    if (ec) fs::remove_all(staging, ec);
  }
  // The system path replaces GStreamer's default plugin folder, and the unset plugin paths keep
  // inherited ones from adding more. The registry file carries the id of the calling process, so
  // test processes running in parallel do not write the same one.
  return {
      {"GST_PLUGIN_SYSTEM_PATH_1_0", (dir / "plugins").string()},
      {"GST_PLUGIN_SYSTEM_PATH", (dir / "plugins").string()},
      {"GST_PLUGIN_PATH_1_0", std::nullopt},
      {"GST_PLUGIN_PATH", std::nullopt},
      {"GST_REGISTRY_1_0", (dir / ("registry." + std::to_string(::getpid()) + ".bin")).string()},
  };
}

void useRegistryProfileHere(const std::map<std::string, std::optional<std::string>>& env) {
  for (const auto& [name, value] : env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace tolvan::test
