// The Linux sources of the platform facts, each readable from a given path so
// that other trees (a test's) can stand in for the system's.
#pragma once

#include <functional>
#include <string>

#include "capabilities/PlatformFacts.h"

namespace tolvan::linux_facts {

// VERSION_ID of an os-release file, unquoted; empty when absent.
std::string osReleaseVersion(const std::string& osReleasePath);
// The first "model name" (else "Hardware") line of a cpuinfo file.
std::string cpuModel(const std::string& cpuinfoPath);
// The DRM cards under a /sys/class/drm-like directory, by card number.
GpuEnumeration drmGpus(const std::string& drmRoot);

// Whether a /dev/dri-like directory holds a render node ("renderD" and digits).
bool hasRenderNode(const std::string& devDri);
// Mesa's software rasterizers, by the renderer text GL reports.
bool softwareRenderer(const std::string& renderer);
// Fills the renderer text GL reports and returns true, or fills why GL made
// no context and returns false.
using GlRendererQuery = std::function<bool(std::string& renderer, std::string& error)>;
// Software only when `devDri` holds no render node (GL is then not asked),
// when GL made no context, or when its renderer is a software one.
SoftwareRendering softwareRendering(const std::string& devDri, const GlRendererQuery& query);

}  // namespace tolvan::linux_facts
