// The machine's facts on Linux, from the system and from stand-in trees.
#include "capabilities/PlatformFacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/linux/LinuxPlatformFacts.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// Checks the Linux machine facts two ways: against what the running system says in /etc, /proc and
// /sys, and against small trees with known contents. The readers take the path to read as an
// argument, so a test writes files through TempTree, passes their path and compares the result.
// The GL question is likewise passed in as a callable, which lets one table script GL's answers.
// Each TempTree has a fresh directory under /tmp and removes it when the test ends.
class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tolvan-facts-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~TempTree() {
    // With an error_code, remove_all reports a filesystem error instead of throwing. A throw from
    // a destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path path(const std::string& relative) const { return root_ / relative; }
  // Makes the parent directories first, so "card2/device/vendor" needs no setup. Writing again
  // replaces the old text, which the table loops rely on, and the temporary stream closes within
  // the statement, so a reader called next sees the full text.
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories(path(relative).parent_path());
    std::ofstream(path(relative)) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(PlatformFacts, ThisMachine) {
  const PlatformInfo info = detectPlatform();
  EXPECT_STREQ(kPlatformName, "linux");
  EXPECT_EQ(info.os, kPlatformName);
  // The release file may be missing or carry no version. Then only the check below applies: some
  // version must still be reported.
  const std::string release = linux_facts::osReleaseVersion("/etc/os-release");
  if (!release.empty()) {
    EXPECT_EQ(info.osVersion, release);
  }
  EXPECT_FALSE(info.osVersion.empty());
#if defined(__x86_64__)
  EXPECT_EQ(info.arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.arch, "arm64");
#endif
  EXPECT_FALSE(info.cpuModel.empty());
  std::ifstream cpuinfo("/proc/cpuinfo");
  const std::string all((std::istreambuf_iterator<char>(cpuinfo)), std::istreambuf_iterator<char>());
  // An empty model would be found at position 0 of any text, so this check means something only
  // together with the non-empty check above.
  EXPECT_NE(all.find(info.cpuModel), std::string::npos) << info.cpuModel;
  EXPECT_EQ(info.logicalCores, static_cast<int>(std::thread::hardware_concurrency()));
  // hardware_concurrency may return 0 when it can't tell, and the equality alone would accept
  // that.
  EXPECT_GT(info.logicalCores, 0);
}

TEST(PlatformFacts, GpusOfThisMachine) {
  test::StderrCapture capture;
  const GpuEnumeration gpus = enumerateGpus();
  // Taken before the direct drmGpus call, so the lines counted below come from enumerateGpus
  // alone, one per card.
  const std::string text = capture.text();
  const GpuEnumeration direct = linux_facts::drmGpus("/sys/class/drm");
  ASSERT_EQ(gpus.gpus.size(), direct.gpus.size());
  EXPECT_EQ(test::jsonLines(text).size(), gpus.gpus.size()) << text;
  if (gpus.gpus.empty()) {
    EXPECT_EQ(gpus.note, "No graphics devices found under /sys/class/drm");
    EXPECT_EQ(text, "");
  } else {
    EXPECT_EQ(gpus.note, "");
  }
}

// The value may be in double quotes, single quotes or none. A VERSION line must not pass for
// VERSION_ID, and a file without the key gives an empty string, just as a missing file does.
TEST(PlatformFacts, OsReleaseVersion) {
  TempTree tree;
  struct Case {
    std::string text, version;
  } cases[] = {
      {"NAME=\"Debian\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"VERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID='3.19'\n", "3.19"},
      {"VERSION=\"12 (bookworm)\"\nID=debian\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    tree.write("os-release", c.text);
    EXPECT_EQ(linux_facts::osReleaseVersion(tree.path("os-release")), c.version) << c.text;
  }
  EXPECT_EQ(linux_facts::osReleaseVersion(tree.path("missing")), "");
}

// The first "model name" wins, so the second processor's "Other" is ignored. Without one the
// "Hardware" line answers, and with neither the model is empty.
TEST(PlatformFacts, CpuModel) {
  TempTree tree;
  struct Case {
    std::string text, model;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: Some CPU @ 3.00GHz\nprocessor\t: 1\nmodel name\t: Other\n",
       "Some CPU @ 3.00GHz"},
      {"processor\t: 0\nBogoMIPS\t: 50.00\nHardware\t: Board X\n", "Board X"},
      {"processor\t: 0\n", ""},
  };
  for (const auto& c : cases) {
    tree.write("cpuinfo", c.text);
    EXPECT_EQ(linux_facts::cpuModel(tree.path("cpuinfo")), c.model) << c.text;
  }
  EXPECT_EQ(linux_facts::cpuModel(tree.path("missing")), "");
}

// Cards sort by number: 2, 3, 10, where sorting as text would put card10 first. The connector
// card2-HDMI-A-1, the render node and the drivers directory sit in the same tree and must not
// count as cards.
TEST(PlatformFacts, DrmCardsInCardOrder) {
  TempTree tree;
  tree.write("card10/device/vendor", "0x10de\n");
  tree.write("card10/device/device", "0x2204\n");
  tree.write("card2/device/vendor", "0x8086\n");
  tree.write("card2/device/device", "0x3e92\n");
  fs::create_directories(tree.path("drivers/i915"));
  // The driver's name comes from this link's target, which turns "card2" into "i915 card2". The
  // other cards have no link and keep their bare names.
  fs::create_symlink(tree.path("drivers/i915"), tree.path("card2/device/driver"));
  tree.write("card2-HDMI-A-1/status", "disconnected\n");
  tree.write("renderD128/device/vendor", "0x8086\n");
  // An unreadable vendor doesn't drop the card: it is listed as "other" with no vendor id.
  tree.write("card3/device/vendor", "garbage\n");

  const GpuEnumeration gpus = linux_facts::drmGpus(tree.root().string());
  ASSERT_EQ(gpus.gpus.size(), 3u);
  EXPECT_EQ(gpus.note, "");
  EXPECT_EQ(gpus.gpus[0].name, "i915 card2");
  EXPECT_EQ(gpus.gpus[0].vendor, "intel");
  EXPECT_EQ(gpus.gpus[0].vendorId, 0x8086u);
  EXPECT_EQ(gpus.gpus[0].deviceId, 0x3e92u);
  EXPECT_EQ(gpus.gpus[1].name, "card3");
  EXPECT_EQ(gpus.gpus[1].vendor, "other");
  EXPECT_FALSE(gpus.gpus[1].vendorId);
  EXPECT_EQ(gpus.gpus[2].name, "card10");
  EXPECT_EQ(gpus.gpus[2].vendor, "nvidia");
  EXPECT_EQ(gpus.gpus[2].deviceId, 0x2204u);
  for (const auto& gpu : gpus.gpus) {
    EXPECT_FALSE(gpu.software);
    EXPECT_FALSE(gpu.dedicatedVideoMemoryBytes);
    EXPECT_FALSE(gpu.adapterLuid);
  }

  const GpuEnumeration none = linux_facts::drmGpus(tree.path("missing").string());
  EXPECT_TRUE(none.gpus.empty());
  EXPECT_EQ(none.note, "No graphics devices found under " + tree.path("missing").string());
}

// The render node is looked for first, and GL is asked only when there is one. Words such as Mesa
// or LLVM don't settle it: the AMD row mentions LLVM and the Intel row Mesa, yet both count as
// hardware.
TEST(PlatformFacts, SoftwareRenderingFromRenderNodesAndGlsRenderer) {
  TempTree tree;
  fs::create_directories(tree.path("cards/by-path"));
  tree.write("cards/card0", "");
  // Starts like a render node but has no number, so "cards" still counts as having none.
  tree.write("cards/renderDx", "");
  tree.write("nodes/card0", "");
  tree.write("nodes/renderD128", "");
  struct Case {
    std::string dir;
    std::optional<std::string> renderer;  // none: GL makes no context
    bool only;
    std::string note;
  } cases[] = {
      {"missing", "AMD Radeon RX 6600", true, "No DRM render node under "},
      {"cards", "AMD Radeon RX 6600", true, "No DRM render node under "},
      {"nodes", "llvmpipe (LLVM 15.0.6, 256 bits)", true,
       "GL renders in software: llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"nodes", "softpipe", true, "GL renders in software: softpipe"},
      {"nodes", "Mesa swrast", true, "GL renders in software: Mesa swrast"},
      {"nodes", "Software Rasterizer", true, "GL renders in software: Software Rasterizer"},
      {"nodes", std::nullopt, true, "GL made no context: eglInitialize failed"},
      {"nodes", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false,
       "GL renders on AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)"},
      {"nodes", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false,
       "GL renders on Mesa Intel(R) UHD Graphics 620 (KBL GT2)"},
      {"nodes", "NVIDIA GeForce RTX 3060/PCIe/SSE2", false,
       "GL renders on NVIDIA GeForce RTX 3060/PCIe/SSE2"},
  };
  for (const auto& c : cases) {
    const std::string dir = tree.path(c.dir).string();
    int asked = 0;
    const SoftwareRendering answer =
        linux_facts::softwareRendering(dir, [&](std::string& renderer, std::string& error) {
          ++asked;
          if (!c.renderer) {
            // This text must come back in the note, after "GL made no context: ".
            error = "eglInitialize failed";
            return false;
          }
          renderer = *c.renderer;
          return true;
        });
    const std::string label = c.dir + " " + c.renderer.value_or("<no context>");
    EXPECT_EQ(answer.only, c.only) << label;
    // For these rows the table holds only the start of the note, because the directory's full path
    // is known only at run time.
    if (c.note == "No DRM render node under ") {
      EXPECT_EQ(answer.note, c.note + dir) << label;
      EXPECT_EQ(asked, 0) << "GL is not asked without a render node: " << label;
    } else {
      EXPECT_EQ(answer.note, c.note) << label;
      EXPECT_EQ(asked, 1) << label;
    }
  }
}

// AMD has two ids here, 0x1002 and 0x1022. Zero and an id without a word of its own, such as
// 0x1AF4, both give "other".
TEST(PlatformFacts, VendorWords) {
  struct Case {
    uint32_t id;
    const char* word;
  } cases[] = {
      {0x1002, "amd"},       {0x1022, "amd"},   {0x106B, "apple"}, {0x10DE, "nvidia"},
      {0x1414, "microsoft"}, {0x8086, "intel"}, {0x0000, "other"}, {0x1AF4, "other"},
  };
  for (const auto& c : cases) EXPECT_STREQ(vendorFromPciId(c.id), c.word) << c.id;
}

}  // namespace
}  // namespace tolvan
