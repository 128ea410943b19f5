// Where the test microphones' plug-in (tests/devices) is built, and the
// environment that hands it to an engine.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tolvan::test {

std::string testMicrophonesPluginDir();

// Adds the plug-in to GStreamer's plug-in path of `env` (a registry
// profile's environment); the microphones listed are the lines of
// `listFile` at each listing.
void addTestMicrophones(std::map<std::string, std::optional<std::string>>& env,
                        const std::string& listFile);

}  // namespace tolvan::test
