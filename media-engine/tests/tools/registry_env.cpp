// Prints the environment of the lean registry profile as one JSON object
// (null: unset the variable), for tests outside GoogleTest that start the
// engine. Plugins named as arguments are left out of the profile.
//
//   tolvan-registry-env            the lean profile
//   tolvan-registry-env opengl     the lean profile without GL
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "core/Json.h"
#include "support/LeanRegistry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> without(argv + 1, argv + argc);
  std::vector<std::string> plugins;
  for (const std::string& name : tolvan::test::leanPlugins()) {
    if (std::find(without.begin(), without.end(), name) == without.end()) plugins.push_back(name);
  }
  std::string profile = "lean";
  for (const std::string& name : without) profile += "-without-" + name;
  tolvan::Json env = tolvan::Json::object();
  for (const auto& [name, value] : tolvan::test::registryProfileEnv(profile, plugins)) {
    env[name] = value ? tolvan::Json(*value) : tolvan::Json(nullptr);
  }
  std::cout << env.dump() << "\n";
  return 0;
}
