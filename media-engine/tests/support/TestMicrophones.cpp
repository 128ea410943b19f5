/*
 * Points an engine's environment at the plug-in built under the test binary directory and at the
 * device list file, overwriting whatever the map held for those variables.
 */
#include "support/TestMicrophones.h"

#include "support/BuildPaths.h"

namespace tolvan::test {

std::string testMicrophonesPluginDir() {
  return std::string(testBinaryDir()) + "/devices/plugin";
}

void addTestMicrophones(std::map<std::string, std::optional<std::string>>& env,
                        const std::string& listFile) {
  env["GST_PLUGIN_PATH_1_0"] = testMicrophonesPluginDir();
  env["GST_PLUGIN_PATH"] = testMicrophonesPluginDir();
  env["TOLVAN_TEST_DEVICES_FILE"] = listFile;
}

}  // namespace tolvan::test
