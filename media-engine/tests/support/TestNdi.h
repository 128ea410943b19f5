// Where the test NDI plug-in (ndisrc, ndisrcdemux) and the test NDI runtime
// library are built, and the environment that hands them to an engine.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tolvan::test {

std::string testNdiPluginDir();
std::string testNdiRuntimeDir();

// Adds the test plug-in to GStreamer's plug-in path of `env` (a registry
// profile's environment) and, with `runtime`, names the test runtime's
// folder; `sources` becomes TOLVAN_TEST_NDI (see tests/ndi/TestNdiPlugin.cpp).
void addTestNdi(std::map<std::string, std::optional<std::string>>& env, bool runtime,
                const std::string& sources = "");

}  // namespace tolvan::test
