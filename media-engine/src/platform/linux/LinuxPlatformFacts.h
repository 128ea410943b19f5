// The Linux sources of the platform facts, each readable from a given path so
// that other trees (a test's) can stand in for the system's.
#pragma once

#include <string>

#include "capabilities/PlatformFacts.h"

namespace tolvan::linux_facts {

// VERSION_ID of an os-release file, unquoted; empty when absent.
std::string osReleaseVersion(const std::string& osReleasePath);
// The first "model name" (else "Hardware") line of a cpuinfo file.
std::string cpuModel(const std::string& cpuinfoPath);
// The DRM cards under a /sys/class/drm-like directory, by card number.
GpuEnumeration drmGpus(const std::string& drmRoot);

}  // namespace tolvan::linux_facts
