/*
 * Checks how an InputSource describes itself as JSON, which values a freshly built one holds, and
 * what copying or moving it shares. The JSON checks run from a table: each row changes a
 * default-built source, and the result of deviceJson() is compared with the whole expected object.
 * Rows set just the fields they need, so many expectations also rest on the defaults that the
 * second test pins down. Changing a default can therefore break rows in the table as well.
 */
#include "input/InputSource.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gst/MediaTap.h"

namespace tolvan {
namespace {

// One table row. The fill function edits a source in place, so whatever it leaves alone keeps its
// default value.
struct DeviceJsonCase {
  std::string label;
  std::function<void(InputSource&)> fill;
  Json expected;
};

// Equality covers the entire object, so an additional key fails a row just as a missing one does.
// The kinds 1 to 6 must yield exactly id, name and api, while kind 0 also carries backend and
// vendor.
TEST(InputSource, DeviceJsonNamesEachKindOfSource) {
  const DeviceJsonCase cases[] = {
      {"test signal",
       [](InputSource& s) {
         s.kind = 1;
         s.testSignal.pattern = "ball";
       },
       {{"id", "test-signal"}, {"name", "Test signal (ball)"}, {"api", "videotestsrc"}}},
      {"default test signal", [](InputSource& s) { s.kind = 1; },
       {{"id", "test-signal"}, {"name", "Test signal (smpte)"}, {"api", "videotestsrc"}}},
      {"file",
       [](InputSource& s) {
         s.kind = 2;
         s.file.path = "/clips/intro.mov";
       },
       {{"id", "/clips/intro.mov"}, {"name", "intro.mov"}, {"api", "file"}}},
      {"file with backslashes",
       [](InputSource& s) {
         s.kind = 2;
         // Backslashes count as separators too: the text after the last one, a.mov, becomes the
         // name, while the id keeps the path unchanged.
         s.file.path = "D:\\clips\\a.mov";
       },
       {{"id", "D:\\clips\\a.mov"}, {"name", "a.mov"}, {"api", "file"}}},
      {"folder",
       [](InputSource& s) {
         s.kind = 2;
         // Nothing follows the final slash, so the name is empty rather than falling back to the
         // folder's own name.
         s.file.path = "/clips/";
       },
       {{"id", "/clips/"}, {"name", ""}, {"api", "file"}}},
      {"bare image name",
       [](InputSource& s) {
         s.kind = 2;
         // With no separator in the path, the whole string is the name. The image flag changes api
         // from file to image.
         s.file.path = "intro.png";
         s.file.image = true;
       },
       {{"id", "intro.png"}, {"name", "intro.png"}, {"api", "image"}}},
      {"graphic without a name",
       [](InputSource& s) {
         s.kind = 3;
         // The shared name stays empty here, which selects the fallback Graphic; the next row
         // shows a set name winning.
         s.shared.path = "/tmp/frames.bin";
       },
       {{"id", "/tmp/frames.bin"}, {"name", "Graphic"}, {"api", "graphics"}}},
      {"named graphic",
       [](InputSource& s) {
         s.kind = 3;
         s.shared.path = "/tmp/frames.bin";
         s.shared.name = "Lower third";
       },
       {{"id", "/tmp/frames.bin"}, {"name", "Lower third"}, {"api", "graphics"}}},
      {"window",
       [](InputSource& s) {
         s.kind = 4;
         s.screen.kind = "window";
         // This is 2 to the power 32, one past the largest unsigned 32-bit value. Narrowing the
         // handle to 32 bits would turn the id into window:0.
         s.screen.windowHandle = 4294967296ull;
         s.screen.name = "Slides";
       },
       {{"id", "window:4294967296"}, {"name", "Slides"}, {"api", "screen"}}},
      {"window written in another case",
       [](InputSource& s) {
         s.kind = 4;
         // The match on window is case-sensitive. This spelling gives the plain screen id, the
         // handle 7 is left out, and the empty name becomes Screen.
         s.screen.kind = "Window";
         s.screen.windowHandle = 7;
       },
       {{"id", "screen"}, {"name", "Screen"}, {"api", "screen"}}},
      {"NDI without an address",
       [](InputSource& s) {
         s.kind = 5;
         // Without an address the name serves as both id and name. Once an address is set, as in
         // the next row, it takes over the id alone.
         s.ndi.name = "STUDIO (Cam 1)";
       },
       {{"id", "STUDIO (Cam 1)"}, {"name", "STUDIO (Cam 1)"}, {"api", "ndi"}}},
      {"NDI with an address",
       [](InputSource& s) {
         s.kind = 5;
         s.ndi.name = "STUDIO (Cam 1)";
         s.ndi.address = "10.0.0.5:5961";
       },
       {{"id", "10.0.0.5:5961"}, {"name", "STUDIO (Cam 1)"}, {"api", "ndi"}}},
      {"network camera without a name",
       [](InputSource& s) {
         s.kind = 6;
         // The port goes into the id, so 9000 gives srt:9000.
         s.network.port = 9000;
       },
       {{"id", "srt:9000"}, {"name", "Network camera"}, {"api", "srt"}}},
      {"capture device",
       [](InputSource& s) {
         s.kind = 0;
         s.device.id = "/dev/video0";
         s.device.name = "Webcam";
         s.device.api = "v4l2";
         s.device.backend = "platform";
         s.device.vendor = "Acme";
       },
       {{"id", "/dev/video0"},
        {"name", "Webcam"},
        {"api", "v4l2"},
        {"backend", "platform"},
        {"vendor", "Acme"}}},
      {"capture device without a vendor",
       [](InputSource& s) {
         // The kind is not set because it already defaults to 0. An empty vendor must appear as a
         // null value, not as an empty string or an absent key.
         s.device.id = "test:card-1";
         s.device.name = "Card";
         s.device.api = "test";
         s.device.backend = "test";
       },
       {{"id", "test:card-1"},
        {"name", "Card"},
        {"api", "test"},
        {"backend", "test"},
        {"vendor", nullptr}}},
      {"mirror",
       [](InputSource& s) {
         s.kind = 7;
         // The mirrored id does not surface in the JSON: the result equals that of an untouched
         // source, as it does for the unknown kind 42 below.
         s.mirrorSourceId = "cam";
       },
       {{"id", ""}, {"name", ""}, {"api", ""}, {"backend", ""}, {"vendor", nullptr}}},
      {"default source", [](InputSource&) {},
       {{"id", ""}, {"name", ""}, {"api", ""}, {"backend", ""}, {"vendor", nullptr}}},
      {"unknown kind", [](InputSource& s) { s.kind = 42; },
       {{"id", ""}, {"name", ""}, {"api", ""}, {"backend", ""}, {"vendor", nullptr}}},
  };
  for (const auto& c : cases) {
    // A new source for each row keeps fields set by one row from leaking into the next.
    InputSource source;
    c.fill(source);
    // EXPECT_EQ lets the loop go on after a mismatch, and the label tells which row failed.
    EXPECT_EQ(source.deviceJson(), c.expected) << c.label;
  }
}

TEST(InputSource, DefaultsAreWhatANewInputHolds) {
  const InputSource source;
  EXPECT_EQ(source.kind, 0);
  EXPECT_EQ(source.connection, "auto");
  EXPECT_TRUE(source.embeddedAudio);
  EXPECT_EQ(source.sourceMode.format, "");
  EXPECT_FALSE(source.sourceMode.compressed);
  EXPECT_EQ(source.sourceMode.rateDenominator, 1);
  EXPECT_FALSE(source.requestedMode.has_value());
  EXPECT_FALSE(source.conversionTarget.has_value());
  EXPECT_EQ(source.testSignal.width, 1280);
  EXPECT_EQ(source.testSignal.height, 720);
  EXPECT_EQ(source.testSignal.fps, 30);
  // The default test signal row relies on this value for its name, Test signal (smpte).
  EXPECT_EQ(source.testSignal.pattern, "smpte");
  EXPECT_EQ(source.testSignal.errorAfterFrames, 0);
  EXPECT_FALSE(source.file.image);
  EXPECT_FALSE(source.file.loop);
  EXPECT_TRUE(source.file.paused);
  EXPECT_EQ(source.file.inMs, 0);
  // The out point starts at -1, not 0, so it stays distinct from an out point at the very start of
  // the file.
  EXPECT_EQ(source.file.outMs, -1);
  EXPECT_EQ(source.shared.gpuSource, nullptr);
  EXPECT_EQ(source.screen.kind, "screen");
  EXPECT_EQ(source.screen.fps, 30);
  EXPECT_TRUE(source.screen.showCursor);
  EXPECT_EQ(source.network.transport, "srt");
  EXPECT_EQ(source.network.latencyMs, 80);
  EXPECT_EQ(source.network.signalLossMs, 1000);
  EXPECT_EQ(source.network.relistenMs, 2000);
  EXPECT_EQ(source.mirrorTap, nullptr);
  EXPECT_EQ(source.device.kind, "camera");
}

TEST(InputSource, CopiesShareTheMirrorTapAndKeepTheirOwnConfiguration) {
  InputSource source;
  source.kind = 7;
  // A real tap is needed here, since two null pointers would compare equal and prove nothing about
  // sharing.
  source.mirrorTap = std::make_shared<MediaTap>();
  source.file.path = "/a.mov";
  InputSource copy = source;
  // Changing the copy after it is made shows that the path is held by value, while the tap pointer
  // still refers to the same object.
  copy.file.path = "/b.mov";
  EXPECT_EQ(copy.mirrorTap, source.mirrorTap);
  EXPECT_EQ(source.file.path, "/a.mov");
  // The move must carry over both the shared tap and the copy's edited path. After this line copy
  // is not read again, as its contents are no longer something to rely on.
  const InputSource moved = std::move(copy);
  EXPECT_EQ(moved.mirrorTap, source.mirrorTap);
  EXPECT_EQ(moved.file.path, "/b.mov");
}

}  // namespace
}  // namespace tolvan
