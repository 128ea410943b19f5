/*
 * Hands an engine the NDI plug-in and, on request, the runtime library, both taken from the test
 * binary directory.
 */
#include "support/TestNdi.h"

#include "support/BuildPaths.h"

namespace tolvan::test {

std::string testNdiPluginDir() { return std::string(testBinaryDir()) + "/ndi/plugin"; }

std::string testNdiRuntimeDir() { return std::string(testBinaryDir()) + "/ndi/runtime"; }

void addTestNdi(std::map<std::string, std::optional<std::string>>& env, bool runtime,
                const std::string& sources) {
  env["GST_PLUGIN_PATH_1_0"] = testNdiPluginDir();
  env["GST_PLUGIN_PATH"] = testNdiPluginDir();
  // An empty optional unsets the variable instead of leaving it alone, so no runtime folder named
  // in the inherited environment is picked up.
  env["NDI_RUNTIME_DIR_V6"] = runtime ? std::optional<std::string>(testNdiRuntimeDir()) : std::nullopt;
  env["NDI_RUNTIME_DIR_V5"] = std::nullopt;
  env["TOLVAN_TEST_NDI"] = sources;
}

}  // namespace tolvan::test
