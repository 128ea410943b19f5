// Plain facts about the machine: operating system, processor, graphics
// adapters. Implemented by the platform code; none of it fails, what cannot
// be read is left empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Platform.h"

namespace tolvan {

struct PlatformInfo {
  std::string os;
  std::string osVersion;
  std::string arch;      // the architecture the engine is built for
  std::string cpuModel;
  int logicalCores = 0;  // 0 when unknown
};

struct GpuInfo {
  std::string name;
  std::string vendor;  // "amd", "apple", "nvidia", "microsoft", "intel" or "other"
  std::optional<uint32_t> vendorId;
  std::optional<uint32_t> deviceId;
  std::optional<uint64_t> dedicatedVideoMemoryBytes;
  std::optional<std::string> driverVersion;
  std::optional<std::string> adapterLuid;
  bool software = false;
};

struct GpuEnumeration {
  std::vector<GpuInfo> gpus;  // in the order found
  std::string note;           // why the list may be incomplete; empty when complete
};

// Whether the machine draws pictures in software only, and why.
struct SoftwareRendering {
  bool only = false;
  std::string note;  // which case holds, as a sentence
};

PlatformInfo detectPlatform();
// Logs one line per adapter.
GpuEnumeration enumerateGpus();
// May create a GL context and wait for its driver: never on the main loop
// (RenderingCheck runs it on a thread of its own).
SoftwareRendering onlySoftwareRendering();
const char* vendorFromPciId(uint32_t vendorId);

}  // namespace tolvan
