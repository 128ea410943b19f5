// Screen inputs through the real engine binary ("cpu" composition): refused
// without an X display and for single windows, both retried like any
// failure; the handle refusals of "input.addScreen"; and, under Xvfb, a
// live capture at the asked rate that a replacing request re-targets. Each
// case runs an engine of its own, in parallel.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/TimedActions.h"
#include "engine/SourceEngine.h"
#include "support/XvfbDisplay.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::eventually;
using namespace std::chrono_literals;

// Each test starts its engine through startEngine() before it sends requests, since the display is
// passed in the environment and has to be known when the process starts.
class ScreenInputs : public test::SourceEngine {
 protected:
  // `display` empty: the engine has none.
  void startEngine(const std::string& display) {
    EngineOptions options;
    // The variable is set to nullopt and not just left out of the options, which makes the missing
    // display explicit whatever the test itself runs under.
    options.env["DISPLAY"] =
        display.empty() ? std::nullopt : std::optional<std::string>(display);
    start(std::move(options));
  }
};

TEST_F(ScreenInputs, WithoutADisplayOrForAWindowTheInputFailsAndIsRetried) {
  startEngine("");
  // Both requests succeed: that the capture can't be opened is reported later, as the input's
  // "error" state.
  ok("input.addScreen", {{"inputId", "s"}});
  ok("input.addScreen", {{"inputId", "w"}, {"kind", "window"}, {"windowHandle", "42"}});
  struct Case {
    const char* id;
    const char* reason;
  };
  const Case cases[] = {
      {"s", "Screen capture needs an X display, and the media engine has none (DISPLAY isn't set)"},
      {"w", "Capturing a single window isn't available on macOS yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The delay is part of the message, so each pass waits for a different event: first "trying
    // again in 1 s", then "in 2 s". The second one shows that the input was really tried again and
    // that the wait grew.
    for (const char* retry : {"1", "2"}) {
      const auto failed = engine->waitForEvent("input.stateChanged", 15s, [&](const Json& data) {
        return data.value("inputId", "") == c.id && data.value("state", "") == "error" &&
               data["error"] == std::string("Couldn't open Screen: ") + c.reason +
                                    " — trying again in " + retry + " s";
      });
      EXPECT_TRUE(failed.has_value()) << "retry " << retry;
    }
  }
}

TEST_F(ScreenInputs, AWindowNeedsAWindowsNumber) {
  startEngine("");
  struct Case {
    Json params;
    const char* message;  // null: accepted
  };
  const char* notANumber = "windowHandle must be a window's number";
  // 18446744073709551615 is the largest unsigned 64-bit number and is accepted; one more is
  // refused, although its 20 characters pass the length check. The empty handle fails that length
  // check first, hence its other message. For a screen the handle isn't checked, so "12a" passes.
  const std::vector<Case> cases = {
      {{{"kind", "window"}}, notANumber},
      {{{"kind", "window"}, {"windowHandle", "12a"}}, notANumber},
      {{{"kind", "window"}, {"windowHandle", "18446744073709551616"}}, notANumber},
      {{{"kind", "window"}, {"windowHandle", ""}},
       "windowHandle must be a string of 1 to 24 characters"},
      {{{"kind", "window"}, {"windowHandle", "18446744073709551615"}}, nullptr},
      {{{"kind", "screen"}, {"windowHandle", "12a"}}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    Json params = c.params;
    // Ids follow the order of the table, in1 to in6; the checks after the loop rely on the
    // accepted cases being the fifth and sixth.
    params["inputId"] = "in" + std::to_string(++n);
    const Json response = engine->call("input.addScreen", params);
    SCOPED_TRACE(params.dump());
    if (!c.message) {
      EXPECT_EQ(response["success"], true) << response.dump();
      continue;
    }
    EXPECT_EQ(response["error"]["code"], "BAD_REQUEST") << response.dump();
    EXPECT_EQ(response["error"]["message"], c.message) << response.dump();
    // A refused request must not leave an input behind.
    EXPECT_TRUE(entry(params["inputId"]).is_null());
  }
  // The handle comes back digit for digit; passing through a double would have rounded it to
  // 18446744073709551616.
  EXPECT_EQ(entry("in5")["device"]["id"], "window:18446744073709551615");
  EXPECT_EQ(entry("in6")["device"]["id"], "screen");
}

TEST_F(ScreenInputs, UnderXvfbTheScreenIsCapturedAtProgramsRateAndReTargeted) {
  // Started before the engine, which needs the display's name in its environment.
  test::XvfbDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb didn't start";
  startEngine(display.name());
  // Without "fps" the screen is captured at Program's rate.
  ok("production.configure", {{"width", 640}, {"height", 360}, {"fps", 10}});
  ok("input.addScreen", {{"inputId", "s"}, {"showCursor", false}});
  ASSERT_TRUE(reaches("s", "live", 30s));
  Json report = entry("s");
  EXPECT_EQ(report["decoder"], "screen");
  // The size is the captured screen's, not the 640x360 production was configured with.
  EXPECT_EQ(report["size"], (Json{{"width", 1280}, {"height", 720}}));

  // Frames are counted from here, so those delivered while the input was starting don't distort
  // the rate.
  const uint64_t before = report["frames"].get<uint64_t>();
  const double from = epochMsNow();
  ASSERT_TRUE(eventually([&] { return epochMsNow() - from >= 3000; }, 5s));
  const uint64_t frames = entry("s")["frames"].get<uint64_t>() - before;
  // Divides by the time really passed, which may be more than 3 s. At 10 fps about 30 frames come
  // in 3 s; the bounds allow 18 to 36, so a capture at 30 fps, with about 90, would fail.
  const double seconds = (epochMsNow() - from) / 1000.0;
  EXPECT_GE(frames / seconds, 6.0) << frames << " frames in " << seconds << " s";
  EXPECT_LE(frames / seconds, 12.0) << frames << " frames in " << seconds << " s";

  // Taken before the replacing request, so that the waits below don't settle for the "live" the
  // first capture reported.
  const size_t mark = engine->messageCount();
  ok("input.addScreen", {{"inputId", "s"}, {"name", "Left"}, {"replace", true}});
  EXPECT_TRUE(engine->waitForLog("Screen capture s now captures Left (screen)"));
  EXPECT_TRUE(reaches("s", "starting", 10s, mark));
  EXPECT_TRUE(reaches("s", "live", 30s, mark));
  EXPECT_EQ(entry("s")["device"]["name"], "Left");
  // Replacing keeps the input and counts as one restart of it.
  EXPECT_EQ(entry("s")["restarts"], 1);

  // Without "replace" an id in use is refused.
  const Json again = engine->call("input.addScreen", {{"inputId", "s"}});
  EXPECT_EQ(again["error"]["message"], "Input s already exists") << again.dump();
}

}  // namespace
}  // namespace tolvan
