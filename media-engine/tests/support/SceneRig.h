// A scene pipeline in this test process on taps the test feeds by hand, and
// the frames and colours the scene tests draw with.
#pragma once

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "composition/CompositionBackend.h"
#include "gst/MediaTap.h"
#include "production/ScenePipeline.h"
#include "support/CallbackRecorder.h"

namespace tolvan::test {

// AYUV colours (alpha, Y, U, V; BT.601 studio range).
using Ayuv = std::array<uint8_t, 4>;
inline constexpr Ayuv kRed{255, 81, 90, 240};
inline constexpr Ayuv kGreen{255, 145, 54, 34};
inline constexpr Ayuv kBlue{255, 41, 240, 110};
inline constexpr Ayuv kWhite{255, 235, 128, 128};

GstCaps* ayuvCaps(int width, int height);
// Equal vertical stripes of `colours`, left to right.
GstBuffer* stripesFrame(int width, int height, const std::vector<Ayuv>& colours);
// "black", "red", "green", "blue", "white" or "other" for a pixel of a
// picture in `format` ("AYUV" or "RGBA").
std::string colourName(const std::array<uint8_t, 4>& pixel, const std::string& format);

// Hands one frame to the tap's consumers on the calling thread.
void feed(MediaTap& tap, GstBuffer* buffer, GstCaps* caps);

struct SceneRig {
  SceneRig(const SceneSpec& spec, std::vector<std::shared_ptr<MediaTap>> sources,
           const CompositionBackend& backend);
  ~SceneRig();

  std::shared_ptr<MediaTap> sceneTap = std::make_shared<MediaTap>();
  CallbackRecorder recorder;
  std::vector<std::string> failures;
  std::unique_ptr<ScenePipeline> scene;
};

}  // namespace tolvan::test
