// What the tests of drawn pictures through the binary share: an engine
// composing on the backend a test names, a 640x360 Program, still-image
// inputs, and Program read back through a frame surface at its own size.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/JpegPicture.h"
#include "support/LeanRegistry.h"
#include "support/TestListener.h"

namespace tolvan::test {

using namespace std::chrono_literals;

using Rgb = std::array<int, 3>;

// Within `tolerance` on each colour: JPEG and the compositors' conversions
// move colours by a few steps.
inline bool near(const std::optional<Rgb>& got, const Rgb& expected, int tolerance = 28) {
  if (!got) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (std::abs((*got)[i] - expected[i]) > tolerance) return false;
  }
  return true;
}

// A grey of `level` as the frame surface shows it: its JPEGs may carry
// video-range levels (16 for black, 235 for white) as they are.
inline bool nearGrey(const std::optional<Rgb>& got, int level, int tolerance = 12) {
  const int squeezed = 16 + (level * 219 + 127) / 255;
  return near(got, {level, level, level}, tolerance) ||
         near(got, {squeezed, squeezed, squeezed}, tolerance);
}

inline std::string describe(const std::optional<Rgb>& rgb) {
  if (!rgb) return "none";
  return "(" + std::to_string((*rgb)[0]) + ", " + std::to_string((*rgb)[1]) + ", " +
         std::to_string((*rgb)[2]) + ")";
}

class PictureEngine {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 360;

  // `plugins`: more than the file profile's.
  explicit PictureEngine(const std::string& backend, EngineOptions options = {},
                         const std::vector<std::string>& plugins = {}) {
    std::vector<std::string> all = filePlugins();
    all.insert(all.end(), plugins.begin(), plugins.end());
    for (const auto& [name, value] :
         registryProfileEnv(plugins.empty() ? "lean-files" : "lean-files-more", all)) {
      options.env[name] = value;
    }
    options.leanRegistry = false;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = backend;
    engine = startedEngine(std::move(options));
    if (!engine) return;
    okResult(*engine, "production.configure", {{"width", kWidth}, {"height", kHeight}, {"fps", 15}});
  }

  bool ready() const { return engine != nullptr; }

  // The backend production runs on; null while none is chosen.
  Json backend() { return okResult(*engine, "production.getState")["backend"]; }

  // A still image input, once it is live.
  bool addStill(const std::string& id, const std::string& path) {
    const Json answer =
        engine->call("input.addFile", {{"inputId", id}, {"path", path}, {"image", true}}, 30s);
    EXPECT_EQ(answer["success"], true) << answer.dump();
    return waitForInputState(*engine, id, "live", 60s);
  }

  // Sends Program (or a scene, with its id) to the test's listener, at
  // Program's size.
  void watchProgram(const std::string& sceneId = "") {
    Json params = {{"surfaceId", "check"}, {"source", sceneId.empty() ? "program" : "scene"},
                   {"width", kWidth},      {"height", kHeight},
                   {"fps", 10},            {"quality", 100},
                   {"port", listener_.port()}, {"token", "tok"}};
    if (!sceneId.empty()) params["sourceId"] = sceneId;
    const Json answer = engine->call("surface.frames", params, 30s);
    EXPECT_EQ(answer["success"], true) << answer.dump();
  }

  // Waits until a picture that arrives from now on passes `check`; the last
  // one seen stays in `last` either way.
  bool waitForPicture(const std::function<bool(const JpegPicture&)>& check,
                      std::chrono::milliseconds bound = 20s) {
    const uint64_t from = records_;
    return eventually(
        [&] {
          const std::optional<std::string> jpeg = newestRecord();
          if (!jpeg || records_ <= from) return false;
          last = std::make_unique<JpegPicture>(*jpeg);
          return !last->empty() && check(*last);
        },
        bound);
  }

  // The last picture's colour at (x, y), for messages.
  std::string at(int x, int y) const {
    return last ? describe(last->rgb(x, y)) : std::string("no picture");
  }

  // The input's first box in Program, from the state report: x, y, width,
  // height; none while it has no visible box.
  std::optional<std::array<int, 4>> rect(const std::string& inputId) {
    const Json entry = inputEntry(*engine, inputId);
    const Json& r = entry["rect"];
    if (!r.is_object()) return std::nullopt;
    return std::array<int, 4>{r["x"].get<int>(), r["y"].get<int>(), r["width"].get<int>(),
                              r["height"].get<int>()};
  }

  std::unique_ptr<EngineProcess> engine;
  std::unique_ptr<JpegPicture> last;

 private:
  // The newest whole record the listener got, reading on from where the
  // last call stopped; none when nothing new came.
  std::optional<std::string> newestRecord() {
    const std::string fresh = listener_.receivedFrom(0, received_);
    received_ += fresh.size();
    pending_ += fresh;
    size_t at = 0;
    if (!tokenRead_) {
      const size_t newline = pending_.find('\n');
      if (newline == std::string::npos) return std::nullopt;
      tokenRead_ = true;
      at = newline + 1;
    }
    std::optional<std::string> newest;
    auto number = [&](size_t offset, int bytes) {
      uint64_t value = 0;
      for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(pending_[offset + i]);
      return value;
    };
    // A record: 4 bytes of length, 8 of time, then the JPEG.
    while (at + 12 <= pending_.size()) {
      const uint64_t length = number(at, 4);
      if (at + 12 + length > pending_.size()) break;
      newest = pending_.substr(at + 12, length);
      ++records_;
      at += 12 + length;
    }
    pending_.erase(0, at);
    return newest;
  }

  TestListener listener_;
  std::string pending_;    // received and not yet read as whole records
  size_t received_ = 0;    // bytes taken from the listener so far
  bool tokenRead_ = false;
  uint64_t records_ = 0;
};

}  // namespace tolvan::test
