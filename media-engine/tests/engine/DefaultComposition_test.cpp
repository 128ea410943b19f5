// Which backend composes Program and the test pattern when nobody names one,
// through the real engine binary (lean registry): "gl" on a machine with a
// graphics card, "cpu" on one that draws in software only, and "gl"
// wherever it is named. The machine's facts come from a stand-in DRM tree
// and a stated GL renderer, so that every machine checks both answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/TempDir.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHardwareRenderer = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
constexpr const char* kSoftwareRenderer = "llvmpipe (LLVM 15.0.6, 256 bits)";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A stand-in for /sys/class/drm and /dev/dri under `root`: one Intel card
// bound to i915, with or without its render node.
void writeDrmTree(const std::string& root, bool renderNode) {
  const fs::path device = fs::path(root) / "sys/class/drm/card0/device";
  writeFile(device / "vendor", "0x8086\n");
  writeFile(device / "device", "0x5917\n");
  fs::create_symlink("../../../../bus/pci/drivers/i915", device / "driver");
  writeFile(fs::path(root) / "dev/dri/card0", "");
  if (renderNode) writeFile(fs::path(root) / "dev/dri/renderD128", "");
}

// What the engine reports with a 320x180 test signal live.
struct Reported {
  std::unique_ptr<test::EngineProcess> engine;
  Json state;         // production.getState
  Json pattern;       // testPattern.start with "auto"
  Json capabilities;  // engine.getCapabilities
};

void runShow(test::EngineOptions options, Reported& out) {
  out.engine = test::startedEngine(std::move(options));
  ASSERT_NE(out.engine, nullptr);
  test::EngineProcess& engine = *out.engine;
  test::okResult(engine, "production.configure", {{"width", 320}, {"height", 180}});
  ASSERT_EQ(engine.call("input.addTestSignal",
                        {{"inputId", "bars"}, {"width", 320}, {"height", 180}})["success"],
            true);
  ASSERT_TRUE(test::waitForInputState(engine, "bars", "live", 60s));
  out.state = test::okResult(engine, "production.getState");
  out.pattern = test::okResult(engine, "testPattern.start",
                               {{"backend", "auto"}, {"width", 320}, {"height", 180}});
  test::okResult(engine, "testPattern.stop");
  out.capabilities = test::okResult(engine, "engine.getCapabilities");
}

void shutDown(test::EngineProcess& engine) {
  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

TEST(DefaultComposition, ProgramIsComposedAsTheMachineDrawsUnlessABackendIsNamed) {
  struct Case {
    std::string what;
    bool renderNode;
    std::string renderer;              // TOLVAN_ENGINE_TEST_GL_RENDERER
    std::optional<std::string> named;  // TOLVAN_ENGINE_COMPOSITION; none: unset
    bool softwareOnly;
    std::string backend;
    std::string why;  // the software-only note, relative to the tree's root
  } cases[] = {
      {"a graphics card", true, kHardwareRenderer, std::nullopt, false, "gl", ""},
      {"no render node", false, kHardwareRenderer, std::nullopt, true, "cpu",
       "No DRM render node under <root>/dev/dri"},
      {"a software renderer", true, kSoftwareRenderer, std::nullopt, true, "cpu",
       std::string("GL renders in software: ") + kSoftwareRenderer},
      {"a software renderer, \"gl\" named", true, kSoftwareRenderer, "gl", true, "gl",
       std::string("GL renders in software: ") + kSoftwareRenderer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    writeDrmTree(root.path(), c.renderNode);
    std::string why = c.why;
    if (const auto at = why.find("<root>"); at != std::string::npos) {
      why.replace(at, 6, root.path());
    }
    test::EngineOptions options;
    options.env["TOLVAN_ENGINE_TEST_DRM_ROOT"] = root.path();
    options.env["TOLVAN_ENGINE_TEST_GL_RENDERER"] = c.renderer;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = c.named;
    Reported reported;
    runShow(std::move(options), reported);
    if (HasFatalFailure()) return;
    test::EngineProcess& engine = *reported.engine;

    EXPECT_EQ(reported.state["softwareRenderingOnly"], c.softwareOnly);
    EXPECT_EQ(reported.state["backend"], c.backend);
    EXPECT_EQ(reported.state["failedBackends"], Json::array());
    // The test pattern's "auto" composes where production does.
    EXPECT_EQ(reported.pattern["backend"], c.backend);
    EXPECT_EQ(reported.pattern["failedBackends"], Json::array());

    // The card is the stand-in tree's, not the machine's.
    const Json& gpus = reported.capabilities["gpus"];
    ASSERT_EQ(gpus.size(), 1u) << gpus.dump();
    EXPECT_EQ(gpus[0]["name"], "i915 card0");
    EXPECT_EQ(gpus[0]["vendor"], "intel");
    EXPECT_EQ(gpus[0]["vendorId"], 0x8086);
    EXPECT_EQ(gpus[0]["deviceId"], 0x5917);
    const Json& note = reported.capabilities["gpuNote"];
    if (c.softwareOnly) {
      EXPECT_EQ(note, why + ": pictures are composed on the processor");
      EXPECT_TRUE(engine.waitForLog("Software rendering only (" + why +
                                    "): Preview and Program are composed on the processor"));
    } else {
      EXPECT_TRUE(note.is_null()) << note.dump();
      EXPECT_TRUE(engine.waitForLog(std::string("GL renders on ") + kHardwareRenderer));
    }
    shutDown(engine);
    // A stand-in in force is told.
    EXPECT_EQ(engine.warnings("DRM devices read from"),
              std::vector<std::string>{"DRM devices read from TOLVAN_ENGINE_TEST_DRM_ROOT: " +
                                       root.path() + "/sys/class/drm"});
    EXPECT_EQ(engine.warnings("GL renderer stated by"),
              std::vector<std::string>{"GL renderer stated by TOLVAN_ENGINE_TEST_GL_RENDERER: " +
                                       c.renderer});
  }
}

// Without the stand-ins the engine asks the machine itself; whatever it
// finds, Program and the test pattern compose where that answer says.
TEST(DefaultComposition, ThisMachineComposesWhereItsOwnAnswerSays) {
  test::EngineOptions options;
  options.env["TOLVAN_ENGINE_TEST_DRM_ROOT"] = std::nullopt;
  options.env["TOLVAN_ENGINE_TEST_GL_RENDERER"] = std::nullopt;
  options.env["TOLVAN_ENGINE_COMPOSITION"] = std::nullopt;
  Reported reported;
  runShow(std::move(options), reported);
  if (HasFatalFailure()) return;
  const Json& softwareOnly = reported.state["softwareRenderingOnly"];
  ASSERT_TRUE(softwareOnly.is_boolean()) << reported.state.dump();
  const std::string backend = softwareOnly.get<bool>() ? "cpu" : "gl";
  EXPECT_EQ(reported.state["backend"], backend);
  EXPECT_EQ(reported.pattern["backend"], backend);
  const Json& note = reported.capabilities["gpuNote"];
  const std::string text = note.is_string() ? note.get<std::string>() : "";
  EXPECT_EQ(text.find("composed on the processor") != std::string::npos, softwareOnly.get<bool>())
      << text;
  shutDown(*reported.engine);
  // Nothing was read from a stand-in.
  EXPECT_EQ(reported.engine->warnings("DRM devices read from"), std::vector<std::string>{});
  EXPECT_EQ(reported.engine->warnings("GL renderer stated by"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvan
