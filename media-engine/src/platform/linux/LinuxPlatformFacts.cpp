/*
 * Gathers platform facts from text files and directories under /proc, /etc, /sys and /dev, and
 * decides whether GL renders only in software. The functions in linux_facts take their paths or
 * their GL query as arguments, while the outer functions supply the system's own, or those named
 * by two environment variables. Unreadable sources don't throw: they turn into empty text, an
 * absent id or an empty list, and callers choose a fallback. The software decision checks the
 * device directory first and makes a GL context only if that leaves the question open.
 */
#include "platform/linux/LinuxPlatformFacts.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/Log.h"
#include "platform/linux/GlRenderer.h"

namespace tolvan {
namespace {

// Blank text is emptied by the first erase, and the second then has nothing to do. The reverse
// search's base() points one past the last non-blank character, so exactly the tail goes. The
// unsigned char parameter matters: std::isspace is undefined for negative values.
std::string trim(std::string text) {
  const auto notBlank = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notBlank));
  text.erase(std::find_if(text.rbegin(), text.rend(), notBlank).base(), text.end());
  return text;
}

// A file that can't be opened gives the same empty string as one whose first line is blank.
std::string readFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return trim(line);
}

// Base 16 accepts an optional 0x prefix, so "0x8086" gives 32902. Empty text, text without hex
// digits, anything trailing the digits and values over 32 bits all give no id rather than a
// partial one.
std::optional<uint32_t> readHexId(const std::filesystem::path& path) {
  const std::string text = readFirstLine(path);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  if (end == text.c_str() || *end != '\0' || value > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// "card" followed by digits only; connectors ("card0-HDMI-A-1") and render
// nodes are not adapters of their own.
bool isCardName(const std::string& name, unsigned& number) {
  if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
  if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  number = static_cast<unsigned>(std::strtoul(name.c_str() + 4, nullptr, 10));
  return true;
}

// The two common architectures are fixed at build time, so 64-bit ARM reads "arm64" where uname
// would say "aarch64". Other builds report uname's machine text, or empty if that call fails.
std::string builtArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
  struct utsname names {};
  return uname(&names) == 0 ? names.machine : "";
#endif
}

// Test seams, unset in normal use: TOLVAN_ENGINE_TEST_DRM_ROOT names a
// directory whose sys/class/drm and dev/dri stand in for the system's, and
// TOLVAN_ENGINE_TEST_GL_RENDERER is the renderer text GL is taken to report,
// no context made; so that tests of the engine binary can give it either
// answer on any machine.
constexpr const char* kDrmRootVariable = "TOLVAN_ENGINE_TEST_DRM_ROOT";
constexpr const char* kGlRendererVariable = "TOLVAN_ENGINE_TEST_GL_RENDERER";

// The root is put in front as it is, with no separator added, so `path` must start with a slash:
// "/tmp/t" and "/dev/dri" give "/tmp/t/dev/dri". An empty variable counts as unset.
std::string systemPath(const std::string& path) {
  const char* root = std::getenv(kDrmRootVariable);
  return root && *root ? std::string(root) + path : path;
}

linux_facts::GlRendererQuery rendererQuery() {
  const char* stated = std::getenv(kGlRendererVariable);
  if (!stated || !*stated) return queryGlRenderer;
  log::warning(Subsystem::GPU, std::string("GL renderer stated by ") + kGlRendererVariable +
                                   ": " + stated);
  // The lambda owns a copy of the text, so it doesn't depend on the environment's storage staying
  // unchanged until the query runs.
  return [text = std::string(stated)](std::string& renderer, std::string&) {
    renderer = text;
    return true;
  };
}

}  // namespace

namespace linux_facts {

std::string osReleaseVersion(const std::string& osReleasePath) {
  std::ifstream in(osReleasePath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 11, "VERSION_ID=") != 0) continue;
    std::string value = trim(line.substr(11));
    // The length check keeps a lone quote character from being taken as both ends of a pair.
    // Quotes are removed only when the first and last match.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

std::string cpuModel(const std::string& cpuinfoPath) {
  std::string hardware;
  std::ifstream in(cpuinfoPath);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trim(line.substr(0, colon));
    if (key == "model name") return trim(line.substr(colon + 1));
    // Only a fallback, so the scan goes on: a "model name" line wins even when it comes after this
    // one. The first non-empty "Hardware" value is kept.
    if (key == "Hardware" && hardware.empty()) hardware = trim(line.substr(colon + 1));
  }
  return hardware;
}

GpuEnumeration drmGpus(const std::string& drmRoot) {
  namespace fs = std::filesystem;
  std::vector<std::pair<unsigned, GpuInfo>> found;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing. An error part way
  // ends the loop, and the cards found so far are kept.
  for (fs::directory_iterator it(drmRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string card = it->path().filename().string();
    unsigned number = 0;
    if (!isCardName(card, number)) continue;
    const fs::path device = it->path() / "device";
    GpuInfo gpu;
    gpu.vendorId = readHexId(device / "vendor");
    gpu.deviceId = readHexId(device / "device");
    gpu.vendor = gpu.vendorId ? vendorFromPciId(*gpu.vendorId) : "other";
    std::error_code linkError;
    const fs::path driver = fs::read_symlink(device / "driver", linkError);
    // The last component of the driver link names the driver: a link ending in "drivers/i915" on
    // card0 gives "i915 card0". Without a readable link the card name stands alone.
    gpu.name = linkError ? card : driver.filename().string() + " " + card;
    found.emplace_back(number, std::move(gpu));
  }
  // Directory order is unspecified, and sorting by name would put card10 before card2, so the
  // parsed numbers are compared.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  GpuEnumeration out;
  for (auto& entry : found) out.gpus.push_back(std::move(entry.second));
  if (out.gpus.empty()) out.note = "No graphics devices found under " + drmRoot;
  return out;
}

bool hasRenderNode(const std::string& devDri) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(devDri, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 7 && name.compare(0, 7, "renderD") == 0 &&
        std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

// Matches by substring in lower case, since the driver's text may carry more than the rasterizer's
// name, as in "llvmpipe (LLVM ...)".
bool softwareRenderer(const std::string& renderer) {
  std::string lower = renderer;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

SoftwareRendering softwareRendering(const std::string& devDri, const GlRendererQuery& query) {
  // Without a render node GL can only be Mesa's software renderer: it is
  // not even asked, as making a context costs a noticeable moment.
  if (!hasRenderNode(devDri)) return {true, "No DRM render node under " + devDri};
  std::string renderer;
  std::string error;
  // A failed query counts as software rendering, with the GL error kept in the note.
  if (!query(renderer, error)) return {true, "GL made no context: " + error};
  if (softwareRenderer(renderer)) return {true, "GL renders in software: " + renderer};
  return {false, "GL renders on " + renderer};
}

}  // namespace linux_facts

PlatformInfo detectPlatform() {
  PlatformInfo info;
  info.os = kPlatformName;
  info.osVersion = linux_facts::osReleaseVersion("/etc/os-release");
  // Distributions without a VERSION_ID, such as rolling ones, get the kernel release instead.
  if (info.osVersion.empty()) {
    struct utsname names {};
    if (uname(&names) == 0) info.osVersion = names.release;
  }
  info.arch = builtArchitecture();
  info.cpuModel = linux_facts::cpuModel("/proc/cpuinfo");
  // Zero when the core count can't be determined.
  info.logicalCores = static_cast<int>(std::thread::hardware_concurrency());
  return info;
}

GpuEnumeration enumerateGpus() {
  const std::string drmRoot = systemPath("/sys/class/drm");
  if (drmRoot != "/sys/class/drm") {
    log::warning(Subsystem::GPU, std::string("DRM devices read from ") + kDrmRootVariable + ": " +
                                     drmRoot);
  }
  GpuEnumeration out = linux_facts::drmGpus(drmRoot);
  for (const auto& gpu : out.gpus) {
    std::string line = "Adapter: " + gpu.name + " (" + gpu.vendor;
    if (gpu.software) line += ", software";
    if (gpu.driverVersion) line += ", driver " + *gpu.driverVersion;
    line += ")";
    log::info(Subsystem::GPU, line);
  }
  return out;
}

SoftwareRendering onlySoftwareRendering() {
  // The DRM root variable moves /dev/dri too, so a stated renderer is consulted only if that
  // directory holds a render node.
  const SoftwareRendering answer =
      linux_facts::softwareRendering(systemPath("/dev/dri"), rendererQuery());
  log::info(Subsystem::GPU, answer.note);
  return answer;
}

const char* vendorFromPciId(uint32_t vendorId) {
  switch (vendorId) {
    case 0x1002:
    case 0x1022: return "amd";
    case 0x106B: return "apple";
    case 0x10DE: return "nvidia";
    case 0x1414: return "microsoft";
    case 0x8086: return "intel";
    default: return "other";
  }
}

}  // namespace tolvan
