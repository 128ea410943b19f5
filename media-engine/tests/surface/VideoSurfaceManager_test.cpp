// Native video surfaces: refused on this platform with one fixed message,
// and the manager's calling order with a platform that has native views.
#include "surface/VideoSurfaceManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/StderrCapture.h"

namespace tolvan {
namespace {

// A manager built without a factory must refuse whatever the id or parent, with the same text each
// time, and keep no entry for a refused request.
TEST(VideoSurfaceManager, EveryRequestIsRefusedOnThisPlatform) {
  // Made before the manager so that anything logged from its construction on is captured.
  test::StderrCapture capture;
  VideoSurfaceManager manager;
  std::string message;
  EXPECT_FALSE(manager.update("preview", 42, SurfacePlacement{}, message));
  EXPECT_EQ(message, "Native video surfaces are not supported on this platform yet");
  for (const char* id : {"program", "preview", "thumbnail:cam", "output:sdi"}) {
    EXPECT_FALSE(manager.renderHandle(id)) << id;
    message.clear();
    EXPECT_FALSE(manager.update(id, 1, SurfacePlacement{}, message));
    EXPECT_EQ(message, "Native video surfaces are not supported on this platform yet");
  }
  manager.destroy("preview");  // nothing to close
  EXPECT_EQ(manager.describe(), Json::object());
  EXPECT_FALSE(manager.supported());

  // Five refused updates and four handle requests came before this, yet just one log line may
  // carry the message. Lines without a message field count as an empty string.
  int headless = 0;
  for (const Json& line : capture.jsonLines()) {
    headless += line.value("message", "") ==
                "Native video surfaces are not supported on this platform yet — outputs render "
                "headless";
  }
  EXPECT_EQ(headless, 1) << "logged once, however many surfaces are asked for";
}

// A native view that records what the manager asks of it.
struct FakeSurface : PlatformVideoSurface {
  // Keeps a reference to the test's list, so calls made on different surfaces land in one sequence
  // and the list must outlive them all.
  explicit FakeSurface(std::vector<std::string>& calls) : calls(calls) {}
  bool open(std::string& message) override {
    calls.push_back("open");
    // The text is set only on failure; the test later expects it back unchanged from update().
    if (failOpen) message = "no window server";
    return !failOpen;
  }
  void setParent(uint64_t parent) override { calls.push_back("parent " + std::to_string(parent)); }
  void place(const SurfacePlacement& p) override {
    // Records just the width and the number of holes, enough to tell that the placement came
    // through: "place 640 1" is 640 wide with one hole.
    calls.push_back("place " + std::to_string(p.width) + " " + std::to_string(p.holes.size()));
  }
  uint64_t renderHandle() override { return 77; }
  bool alive() override { return isAlive; }
  void close() override { calls.push_back("close"); }
  std::vector<std::string>& calls;
  bool failOpen = false;
  bool isAlive = true;
};

// Follows one surface through creation, attachment, loss of its window and destruction, with a
// failed open of a second one in between. The exact call lists pin the order as well as the number
// of calls.
TEST(VideoSurfaceManager, WithNativeViewsSurfacesAreMadePlacedAndClosed) {
  std::vector<std::string> calls;
  FakeSurface* last = nullptr;
  bool failOpen = false;
  // The factory captures by reference: changing failOpen later affects surfaces made from then on,
  // and last points to the newest one. The manager is declared after calls, so it is destroyed
  // first.
  VideoSurfaceManager manager([&](const std::string&) {
    auto surface = std::make_unique<FakeSurface>(calls);
    surface->failOpen = failOpen;
    last = surface.get();
    return surface;
  });
  std::string message;
  // Origin (-5, 6), rectangle 640x360 at (10, 20), visible, one hole. The negative origin must
  // come back from describe() as it is.
  SurfacePlacement placement{-5, 6, 10, 20, 640, 360, true, {{1, 2, 3, 4}}};
  ASSERT_TRUE(manager.update("program", 0, placement, message));
  EXPECT_EQ(manager.describe()["program"]["attached"], false) << "no parent yet";
  ASSERT_TRUE(manager.update("program", 9, placement, message));
  ASSERT_TRUE(manager.update("program", 9, placement, message));
  // The first update has parent 0, so it opens and places without setting a parent. The second
  // brings parent 9, set before placing. The third repeats parent 9 and only places again.
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "place 640 1", "parent 9", "place 640 1",
                                             "place 640 1"}));
  EXPECT_EQ(manager.describe()["program"],
            (Json{{"attached", true},
                  {"visible", true},
                  {"origin", {{"x", -5}, {"y", 6}}},
                  {"rect", {{"x", 10}, {"y", 20}, {"width", 640}, {"height", 360}}}}));
  EXPECT_EQ(manager.renderHandle("program"), 77u);

  // Closed with its window: made again.
  calls.clear();
  last->isAlive = false;
  // Asking for the handle is enough to notice the dead view: the same call closes it and opens
  // again, with no update() in between.
  EXPECT_EQ(manager.renderHandle("program"), 77u);
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "open"}));

  // A surface that fails to open must leave no entry behind, and the platform's own message must
  // reach the caller.
  failOpen = true;
  EXPECT_FALSE(manager.update("preview", 1, placement, message));
  EXPECT_EQ(message, "no window server");
  EXPECT_FALSE(manager.describe().contains("preview"));

  calls.clear();
  manager.destroy("program");
  // One close only: the failed "preview" adds none, and "program" is closed once.
  EXPECT_EQ(calls, std::vector<std::string>{"close"});
  EXPECT_EQ(manager.describe(), Json::object());
  EXPECT_TRUE(manager.supported());
}

}  // namespace
}  // namespace tolvan
