// surface.update over the real engine's protocol: its checks, then the
// fixed refusal of native video surfaces on this platform.
#include <gtest/gtest.h>

#include <string>

#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineProcess;

// Starts one engine process and sends it surface.update requests, most of them one valid set of
// parameters with a single key changed. The valid set is itself refused, so the error code tells
// how far a request got: BAD_REQUEST means a parameter check stopped it, UNSUPPORTED means the
// checks passed. Nothing is started or kept between requests, so the rows share the process and
// end with one clean exit.
TEST(SurfaceUpdate, ChecksItsParametersThenRefusesNativeSurfaces) {
  EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);

  const Json valid = {{"surfaceId", "program"}, {"parentHandle", "12345"}, {"width", 640},
                      {"height", 360}, {"visible", true}, {"holes", Json::array()}};
  struct Case {
    const char* name;
    Json params;
    const char* code;
    std::string message;
  };
  // Works on a copy, so one row's change never reaches the next; a key already in the valid set is
  // replaced.
  auto with = [&valid](const char* key, Json value) {
    Json params = valid;
    params[key] = std::move(value);
    return params;
  };
  const std::string surfaceRule =
      "surfaceId must be preview, program, thumbnail:<inputId> or output:<outputId>";
  // One more than the limit of 8. The rects are empty objects, yet the expected message speaks of
  // the count.
  const Json nineHoles = Json::array({Json::object(), Json::object(), Json::object(), Json::object(),
                                     Json::object(), Json::object(), Json::object(), Json::object(),
                                     Json::object()});
  // The last row is 2^64, one more than an unsigned 64-bit integer holds: all its characters are
  // digits, and it is still refused.
  const Case cases[] = {
      {"valid", valid, "UNSUPPORTED",
       "Native video surfaces are not supported on this platform yet"},
      {"thumbnail with id", with("surfaceId", "thumbnail:cam"), "UNSUPPORTED",
       "Native video surfaces are not supported on this platform yet"},
      {"no surface id", Json{{"parentHandle", "1"}}, "BAD_REQUEST", "surfaceId is required"},
      {"empty thumbnail", with("surfaceId", "thumbnail:"), "BAD_REQUEST", surfaceRule},
      {"empty output", with("surfaceId", "output:"), "BAD_REQUEST", surfaceRule},
      {"capital", with("surfaceId", "Preview"), "BAD_REQUEST", surfaceRule},
      {"nine holes", with("holes", nineHoles), "BAD_REQUEST",
       "holes must be an array of at most 8 rects"},
      {"null holes", with("holes", nullptr), "BAD_REQUEST",
       "holes must be an array of at most 8 rects"},
      {"sign", with("parentHandle", "-1"), "BAD_REQUEST", "parentHandle must be a decimal string"},
      {"blank", with("parentHandle", " 1"), "BAD_REQUEST", "parentHandle must be a decimal string"},
      {"too large", with("parentHandle", "18446744073709551616"), "BAD_REQUEST",
       "parentHandle must be a decimal string"},
  };
  for (const Case& c : cases) {
    const Json response = engine.call("surface.update", c.params);
    EXPECT_EQ(response["success"], false) << c.name;
    EXPECT_EQ(response["error"]["code"], c.code) << c.name;
    EXPECT_EQ(response["error"]["message"], c.message) << c.name;
    EXPECT_EQ(response["error"]["recoverable"], false) << c.name;
  }

  // A single rect passes the count check, so the refusal is about the rect itself. Only the
  // "holes: " prefix is pinned, not the detail after it.
  const Json wide = engine.call("surface.update",
                                with("holes", Json::array({{{"width", 20000}}})));
  ASSERT_EQ(wide["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(wide["error"]["message"].get<std::string>().rfind("holes: ", 0), 0u)
      << wide["error"]["message"];
  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

}  // namespace
}  // namespace tolvan
