// The shared-graphics reader in-process: frames files written as the app
// writes them, the reader polled by hand on a clock the test moves (or on
// its own thread for torn reads), and its appsrc's output read by an
// appsink. Every push is also recorded as it happens, with the test clock's
// time.
#include "input/SharedFrameReader.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/SharedFrameFile.h"
#include "input/SharedFramePixels.h"
#include "support/FrameFileWriter.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tolvan {
namespace {

using test::FrameFileWriter;
using test::FrameHeader;

// One buffer as onPush saw it. The bytes are a deep copy, so tests can compare pushes long after
// the buffers are gone, and `due` stays empty when the buffer carries no due-time meta, which is
// how tests tell unstamped from stamped.
struct Pushed {
  int64_t atUs;
  std::vector<uint8_t> bytes;
  std::optional<GstClockTime> due;
};

// Joins three parties: the writer makes the frames file, the reader turns it into buffers on
// appsrc, and both onPush and the appsink observe the result. Tests that care about timing look at
// `pushes`; tests that care about caps or delivery use pull().
class SharedFrameReaderTest : public test::GstTest {
 protected:
  void SetUp() override {
    // With sync=false the sink doesn't hold buffers back for their timestamps, and with
    // max-buffers=0 and drop=false it queues without limit. A test can therefore push a whole fade
    // first and pull the pictures afterwards.
    pipeline = gst_parse_launch(
        "appsrc name=src format=time is-live=true do-timestamp=true block=false ! "
        "appsink name=sink sync=false max-buffers=0 drop=false",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    appsink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // "push-buffer" is an action signal, so a connected handler runs within the emission, on the
    // pushing thread. This sees pushes made by emitting the signal; a direct call to
    // gst_app_src_push_buffer would go unrecorded.
    g_signal_connect(appsrc, "push-buffer", G_CALLBACK(onPush), this);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  void TearDown() override {
    // The reader goes first: it was given appsrc, and its clock callbacks point into this fixture,
    // so it must not outlive either. The two elements are then released as well as the pipeline,
    // because gst_bin_get_by_name returned a reference to each.
    reader.reset();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(appsink);
    gst_object_unref(appsrc);
    gst_object_unref(pipeline);
  }

  static GstFlowReturn onPush(GstElement*, GstBuffer* buffer, gpointer data) {
    auto* self = static_cast<SharedFrameReaderTest*>(data);
    // Under the test clock this is the time passed to pollAt, since a push happens inside poll().
    // In the threaded test nothing moves nowUs, so atUs means nothing there.
    Pushed pushed{self->nowUs.load(), {}, std::nullopt};
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      pushed.bytes.assign(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    GstCaps* dueCaps = gst_caps_new_empty_simple("timestamp/x-tolvan-due");
    // The meta belongs to the buffer, so its timestamp is copied out and only the caps made for
    // the lookup are released.
    if (GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, dueCaps)) {
      pushed.due = meta->timestamp;
    }
    gst_caps_unref(dueCaps);
    std::lock_guard<std::mutex> lock(self->pushesMutex);
    self->pushes.push_back(std::move(pushed));
    return GST_FLOW_OK;
  }

  // Replaces the previous reader, so a reference from an earlier call dangles afterwards. Without
  // the test clock the callbacks stay unset, which is what the threaded test runs with; the file
  // path is the same either way.
  SharedFrameReader& makeReader(bool testClock = true) {
    SharedFrameReader::Clock clock;
    if (testClock) {
      clock.monotonicUs = [this] { return nowUs.load(); };
      clock.systemNs = [this] { return systemNowNs; };
    }
    reader = std::make_unique<SharedFrameReader>(writer.path, appsrc, clock);
    return *reader;
  }
  size_t pushCount() {
    std::lock_guard<std::mutex> lock(pushesMutex);
    return pushes.size();
  }
  // Copies the tail under the lock, so the result stays valid while more pushes arrive. `from`
  // must be an earlier pushCount(); a larger value would run past the end.
  std::vector<Pushed> pushesSince(size_t from) {
    std::lock_guard<std::mutex> lock(pushesMutex);
    return {pushes.begin() + static_cast<std::ptrdiff_t>(from), pushes.end()};
  }
  // Polls once at the given test time.
  void pollAt(int64_t us) {
    nowUs = us;
    reader->poll();
  }
  // The pixels of the next buffer the appsink receives; empty when none
  // comes within 5 s.
  std::vector<uint8_t> pull(GstCaps** caps = nullptr) {
    GstSample* sample = nullptr;
    // The emission hands over ownership of the sample, or leaves null on a timeout or end of
    // stream.
    g_signal_emit_by_name(appsink, "try-pull-sample", 5 * GST_SECOND, &sample);
    if (!sample) return {};
    std::vector<uint8_t> bytes;
    GstMapInfo map;
    if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
      bytes.assign(map.data, map.data + map.size);
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    // The caps belong to the sample, so they need their own reference before it is released, and
    // the caller must unref them. On a timeout *caps is left untouched, so callers start it at
    // null.
    if (caps) *caps = gst_caps_ref(gst_sample_get_caps(sample));
    gst_sample_unref(sample);
    return bytes;
  }

  test::TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order, and the path comes from
  // that directory.
  FrameFileWriter writer{dir.file("frames")};
  GstElement* pipeline = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* appsink = nullptr;
  std::unique_ptr<SharedFrameReader> reader;
  // Atomic because onPush reads it on whichever thread pushes. systemNowNs can be a plain integer,
  // as its callback is installed only for readers polled by hand.
  std::atomic<int64_t> nowUs{1'000'000};
  uint64_t systemNowNs = 50'000'000'000;
  std::mutex pushesMutex;
  std::vector<Pushed> pushes;
};

// An empty vector is not solid, so a pull that timed out or a buffer that failed to map can't pass
// as a match. `pixel` is in the order of the output bytes: blue, green, red, alpha.
bool solid(const std::vector<uint8_t>& bytes, std::array<uint8_t, 4> pixel) {
  if (bytes.empty()) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != pixel[i % 4]) return false;
  }
  return true;
}

// Layout 1 is premultiplied with blue first, layout 2 is straight with red first, as the
// conversion test below shows. Fields not set here keep the header's defaults.
FrameHeader picture(uint32_t width, uint32_t height, uint32_t layout = 1) {
  FrameHeader header;
  header.width = width;
  header.height = height;
  header.layout = layout;
  return header;
}

// ---- headers --------------------------------------------------------------------------

TEST_F(SharedFrameReaderTest, ReadsOnlyHeadersWithinTheRules) {
  struct Case {
    const char* what;
    FrameHeader header;
    size_t pixelBytes;  // written after the header
    size_t fileBytes;   // 0: the whole header and pixels
    bool read;
  };
  // Takes the header by value, so each variation starts from an unchanged `small` and breaks one
  // rule alone.
  auto with = [](FrameHeader header, auto change) {
    change(header);
    return header;
  };
  const FrameHeader small = picture(16, 8);
  // The sizes isolate the rule under test. Width 8193 comes with all its pixels, and stride 63
  // with its full 63 x 8 bytes, so neither can fail for being short. A 16 x 8 picture needs 512
  // bytes, so 511 is one too few. The accepted case is 256 MiB of pixels.
  const std::vector<Case> cases = {
      {"8192 x 8192", picture(8192, 8192), 8192ull * 8192 * 4, 0, true},
      {"width 8193", picture(8193, 1), 8193 * 4, 0, false},
      {"height 0", picture(16, 0), 0, 0, false},
      {"stride below width x 4", with(small, [](auto& h) { h.stride = 63; }), 63 * 8, 0, false},
      {"layout 3", with(small, [](auto& h) { h.layout = 3; }), 512, 0, false},
      {"version 2", with(small, [](auto& h) { h.version = 2; }), 512, 0, false},
      {"another magic", with(small, [](auto& h) { h.magic[3] = 'X'; }), 512, 0, false},
      {"a 47-byte file", small, 512, 47, false},
      {"short pixels", small, 511, 0, false},
  };
  test::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sequence 2 is even, which marks a finished frame; an odd one would be passed over whatever
    // the header said.
    std::vector<uint8_t> bytes = FrameFileWriter::headerBytes(c.header, 2);
    bytes.resize(bytes.size() + c.pixelBytes, 0x80);
    if (c.fileBytes != 0) bytes.resize(c.fileBytes);
    writer.writeRaw(bytes);
    const size_t before = pushCount();
    // A new reader per case starts its counters at zero, while `pushes` keeps growing across cases
    // and so is compared by difference.
    SharedFrameReader& r = makeReader();
    pollAt(1'000'000);
    EXPECT_EQ(pushCount() - before, c.read ? 1u : 0u);
    EXPECT_EQ(r.frames.load(), c.read ? 1u : 0u);
    if (c.read) {
      EXPECT_EQ(r.width.load(), 8192);
      EXPECT_EQ(r.height.load(), 8192);
    }
    reader.reset();
  }
  // A refused file is refused silently: a reader polling every few milliseconds would otherwise
  // repeat the same line endlessly.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SharedFrameReaderTest, DropsRowPaddingAndReadsTightRowsStraightIntoTheBuffer) {
  FrameHeader header = picture(5, 3, 2);
  // Each row is 20 bytes of pixels and 12 of padding, so the file holds 96 bytes of rows and the
  // buffer must hold 60. A padding byte left in would break the solid colour.
  header.stride = 5 * 4 + 12;  // padding bytes are 0xEE
  SharedFrameReader& r = makeReader();
  writer.writeSolid(header, 10, 20, 30, 255);
  pollAt(1'000'000);
  GstCaps* caps = nullptr;
  const std::vector<uint8_t> padded = pull(&caps);
  EXPECT_EQ(padded.size(), 5u * 3 * 4);
  EXPECT_TRUE(solid(padded, {30, 20, 10, 255}));
  ASSERT_NE(caps, nullptr);
  GstCaps* expected = gst_caps_from_string(
      "video/x-raw, format=(string)BGRA, width=(int)5, height=(int)3, framerate=(fraction)0/1, "
      "pixel-aspect-ratio=(fraction)1/1");
  EXPECT_TRUE(gst_caps_is_equal(caps, expected));
  gst_caps_unref(expected);
  gst_caps_unref(caps);
  EXPECT_GT(r.scratchBytes(), 0u);

  // A fresh reader, so its scratch size tells of the tight read alone. Stride 0 stands for width x
  // 4.
  SharedFrameReader& tight = makeReader();
  header.stride = 0;
  writer.writeSolid(header, 1, 2, 3, 255);
  pollAt(1'000'000);
  EXPECT_TRUE(solid(pull(), {3, 2, 1, 255}));
  EXPECT_EQ(tight.scratchBytes(), 0u);
}

// ---- pixels ---------------------------------------------------------------------------

TEST_F(SharedFrameReaderTest, ConvertsPremultipliedAndRgbaPixelsToStraightBgra) {
  struct Case {
    uint32_t layout;
    std::array<uint8_t, 4> in;
    std::array<uint8_t, 4> out;
  };
  // For alpha 128 the factor is 255 * 65536 / 128 = 130560, so 100 becomes (100 * 130560 + 32768)
  // >> 16 = 199 and 50 becomes 100. Alpha 0 and 255 leave the colours alone, and layout 2 only
  // swaps red and blue.
  const std::vector<Case> cases = {
      {1, {100, 50, 0, 128}, {199, 100, 0, 128}},
      {1, {100, 50, 7, 0}, {100, 50, 7, 0}},
      {1, {100, 50, 7, 255}, {100, 50, 7, 255}},
      {1, {255, 255, 255, 1}, {255, 255, 255, 1}},  // over the top: capped
      {2, {10, 20, 30, 40}, {30, 20, 10, 40}},
  };
  SharedFrameReader& r = makeReader();
  for (const Case& c : cases) {
    // Fourteen pixels: eight at once and the six left over.
    writer.writeSolid(picture(7, 2, c.layout), c.in[0], c.in[1], c.in[2], c.in[3]);
    // Steps of 10 ms keep the whole loop under the 200 ms repeat, so each pull gets the picture
    // just written.
    pollAt(nowUs + 10'000);
    const std::vector<uint8_t> out = pull();
    EXPECT_TRUE(solid(out, c.out)) << "layout " << c.layout << " alpha " << int(c.in[3]) << ": "
                                   << (out.empty() ? -1 : int(out[0]));
  }
  EXPECT_EQ(r.frames.load(), cases.size());
}

// Every alpha with every colour byte, once with the alpha changing from
// pixel to pixel and once in runs of one alpha: the two ways eight pixels
// are taken at once, and the pixels left over, against the rule itself.
TEST(SharedFramePixels, EveryPremultipliedPixelBecomesStraightByTheRule) {
  std::vector<uint8_t> pixels;
  for (const bool runs : {false, true}) {
    for (uint32_t outer = 0; outer < 256; ++outer) {
      for (uint32_t inner = 0; inner < 256; ++inner) {
        const uint32_t alpha = runs ? outer : inner;
        const uint32_t colour = runs ? inner : outer;
        pixels.insert(pixels.end(), {static_cast<uint8_t>(colour), static_cast<uint8_t>(255 - colour),
                                     static_cast<uint8_t>(colour / 3), static_cast<uint8_t>(alpha)});
      }
    }
  }
  // The loops give 131,072 pixels, a multiple of eight, so without these two the leftover path
  // would not run.
  pixels.insert(pixels.end(), {90, 45, 30, 100, 7, 8, 9, 2});  // two left over
  const std::vector<uint8_t> in = pixels;
  shared_frame_pixels::unpremultiply(pixels.data(), pixels.size() / 4);
  size_t wrong = 0;
  for (size_t i = 0; i < in.size(); i += 4) {
    const uint32_t a = in[i + 3];
    // A factor of 65536 is exactly one, so it returns the colour unchanged. The largest product,
    // 255 * 255 * 65536 plus the rounding, is 4,261,511,168 and still fits in 32 bits.
    const uint32_t factor = (a == 0 || a == 255) ? 65536 : 255 * 65536 / a;
    for (size_t c = 0; c < 3; ++c) {
      const uint32_t expected = std::min<uint32_t>((in[i + c] * factor + 32768) >> 16, 255);
      // `wrong` goes up only on a mismatch, and the first five are printed, so a broken conversion
      // doesn't flood the log.
      if (pixels[i + c] != expected && ++wrong <= 5) {
        ADD_FAILURE() << "pixel " << i / 4 << " byte " << c << " alpha " << a << ": "
                      << int(pixels[i + c]) << ", not " << expected;
      }
    }
    EXPECT_EQ(pixels[i + 3], a);
  }
  EXPECT_EQ(wrong, 0u);
}

// ---- sequences ------------------------------------------------------------------------

TEST_F(SharedFrameReaderTest, CountsMissedFramesAndReadsNothingWhileTheWriterWrites) {
  SharedFrameReader& r = makeReader();
  const FrameHeader header = picture(4, 4);
  struct Step {
    uint64_t sequence;
    uint64_t frames;
    uint64_t missed;
  };
  // A finished frame moves the sequence on by 2, so from 10 to 16 the frames 12 and 14 were
  // missed. Going back from 20 to 12 is taken as a new start and adds nothing to the count.
  const std::vector<Step> steps = {
      {10, 1, 0}, {16, 2, 2}, {18, 3, 2}, {20, 4, 2}, {12, 5, 2}, {14, 6, 2},
  };
  for (const Step& step : steps) {
    writer.nextSequence(step.sequence);
    writer.writeSolid(header, 1, 2, 3, 255);
    pollAt(nowUs + 4000);
    EXPECT_EQ(r.frames.load(), step.frames) << step.sequence;
    EXPECT_EQ(r.missed.load(), step.missed) << step.sequence;
  }
  writer.setSequence(15);  // a frame being written
  pollAt(nowUs + 4000);
  pollAt(nowUs + 4000);
  EXPECT_EQ(r.frames.load(), steps.size());
  // A frame already marked as being written is skipped before any read, so it doesn't count as
  // torn.
  EXPECT_EQ(r.torn.load(), 0u);
}

TEST_F(SharedFrameReaderTest, NeverPushesAHalfWrittenPicture) {
  // The real thread against a writer rewriting the file as fast as it can.
  const FrameHeader header = picture(512, 256, 2);
  const std::vector<uint8_t> red = test::solidPixels(header, 255, 0, 0, 255);
  const std::vector<uint8_t> blue = test::solidPixels(header, 0, 0, 255, 255);
  writer.write(header, red);
  SharedFrameReader& r = makeReader(false);
  std::atomic<bool> writing{true};
  // Bursts of 20 ms as fast as it can, then 6 ms of rest, so that the
  // reader both tears reads and gets clean ones.
  std::thread writerThread([&] {
    // The first write in the loop is blue, after the red written before the thread began, so
    // successive frames differ and a mix of two shows up as two colours.
    uint64_t i = 0;
    while (writing) {
      const auto burstEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (std::chrono::steady_clock::now() < burstEnd) writer.write(header, ++i % 2 ? blue : red);
      std::this_thread::sleep_for(std::chrono::milliseconds(6));
    }
  });
  r.start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int pulled = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<uint8_t> bytes = pull();
    ASSERT_FALSE(bytes.empty());
    ++pulled;
    const bool oneColour = solid(bytes, {255, 0, 0, 255}) || solid(bytes, {0, 0, 255, 255});
    ASSERT_TRUE(oneColour) << "picture " << pulled;
  }
  writing = false;
  writerThread.join();
  // Stopped before the counters are checked, so they no longer move between one expectation and
  // the next.
  r.stop();
  // Both outcomes happened: pictures were taken, and reads were torn.
  EXPECT_GE(r.frames.load(), 10u);
  EXPECT_GT(r.torn.load(), 0u);
  EXPECT_GT(r.missed.load(), 0u);
  RecordProperty("torn", static_cast<int>(r.torn.load()));
  RecordProperty("frames", static_cast<int>(r.frames.load()));
}

// ---- fades and repeats ----------------------------------------------------------------

class SharedFrameFade : public SharedFrameReaderTest {
 protected:
  // Polls every 4 ms of test time up to `endUs`.
  void pollUntil(int64_t endUs) {
    while (nowUs + 4000 <= endUs) pollAt(nowUs + 4000);
  }
};

TEST_F(SharedFrameFade, FadesFromACopyOfTheOldPictureToTheNewOne) {
  SharedFrameReader& r = makeReader();
  FrameHeader header = picture(8, 4, 2);
  writer.writeSolid(header, 0, 100, 200, 255);  // BGRA (200, 100, 0)
  pollAt(1'000'000);
  ASSERT_EQ(pushCount(), 1u);
  header.fadeMs = 500;
  header.producerUs = 7'000'000;  // a fading picture carries no due time
  writer.writeSolid(header, 200, 100, 0, 255);  // BGRA (0, 100, 200)
  const int64_t start = 1'004'000;
  pollAt(start);
  pollUntil(start + 700'000);

  // Skips the push of the first picture; the fade begins with the push made at `start`.
  const std::vector<Pushed> fade = pushesSince(1);
  ASSERT_GE(fade.size(), 3u);
  EXPECT_TRUE(solid(fade.front().bytes, {200, 100, 0, 255})) << "first the old picture again";
  EXPECT_EQ(fade.front().atUs, start);
  EXPECT_FALSE(fade.front().due.has_value()) << "a picture that starts a fade has no due time";
  size_t blends = 0;
  int lastBlue = 200;
  for (size_t i = 1; i < fade.size(); ++i) {
    const Pushed& step = fade[i];
    EXPECT_FALSE(step.due.has_value());
    EXPECT_GE(step.atUs - fade[i - 1].atUs, 16'666) << "no more than one step per 16.7 ms";
    if (step.atUs < start + 500'000) {
      ++blends;
      // Progress runs from 0 to 256. At 20 ms it is 20000 * 256 / 500000 = 10, giving blue 200 +
      // (-2000 >> 8) = 192, as the shift rounds down, and red 2000 >> 8 = 7.
      const int64_t t = std::min<int64_t>((step.atUs - start) * 256 / 500'000, 256);
      const auto blue = static_cast<uint8_t>(200 + ((t * (0 - 200)) >> 8));
      const auto red = static_cast<uint8_t>(0 + ((t * 200) >> 8));
      EXPECT_TRUE(solid(step.bytes, {blue, 100, red, 255})) << "at " << step.atUs - start;
      EXPECT_LE(step.bytes[0], lastBlue);
      lastBlue = step.bytes[0];
    } else if (step.atUs < start + 520'000) {
      EXPECT_TRUE(solid(step.bytes, {0, 100, 200, 255})) << "the new picture at 500 ms";
    }
  }
  // About one blend per 16.7 ms (on 4 ms polls: one per 20 ms).
  EXPECT_GE(blends, 24u);
  // Steps 20 ms apart fall at 20 to 480 ms, which makes 24 blends; the one at 500 ms is already
  // the new picture.
  EXPECT_LE(blends, 30u);
  const Pushed& last = fade.back();
  EXPECT_TRUE(solid(last.bytes, {0, 100, 200, 255}));
  // Blends and repeats are pushes but not frames; the count covers pictures read from the file.
  EXPECT_EQ(r.frames.load(), 2u);
  // The appsink saw the same pictures.
  for (size_t i = 0; i < fade.size() + 1; ++i) EXPECT_FALSE(pull().empty());
}

TEST_F(SharedFrameFade, LongFadesLastTenSecondsAndANewSizeCuts) {
  makeReader();
  FrameHeader header = picture(4, 4, 2);
  writer.writeSolid(header, 0, 0, 0, 255);
  pollAt(1'000'000);
  header.fadeMs = 20000;
  writer.writeSolid(header, 0, 0, 250, 255);
  const int64_t start = 1'004'000;
  pollAt(start);
  const size_t fadeFrom = pushCount();
  pollUntil(start + 9'990'000);
  std::vector<Pushed> steps = pushesSince(fadeFrom);
  ASSERT_FALSE(steps.empty());
  // Near the end progress is 255 of 256, so blue is 250 * 255 >> 8 = 249, one short of the final
  // picture.
  EXPECT_FALSE(solid(steps.back().bytes, {250, 0, 0, 255})) << "still fading at 9.99 s";
  pollUntil(start + 10'030'000);
  steps = pushesSince(fadeFrom);
  EXPECT_TRUE(solid(steps.back().bytes, {250, 0, 0, 255})) << "done at 10 s";

  // A picture of another size is cut in, even when a fade is asked.
  header.width = 8;
  header.fadeMs = 500;
  writer.writeSolid(header, 9, 9, 9, 255);
  const size_t before = pushCount();
  pollAt(nowUs + 4000);
  ASSERT_EQ(pushCount(), before + 1);
  EXPECT_TRUE(solid(pushesSince(before).back().bytes, {9, 9, 9, 255}));
  // 100 ms is long enough for several fade steps but shorter than the 200 ms repeat, so any
  // further push would have to be a fade.
  pollUntil(nowUs + 100'000);
  EXPECT_EQ(pushCount(), before + 1) << "no fade steps";
}

TEST_F(SharedFrameFade, AnUnchangedPictureIsPushedAgainEvery200Milliseconds) {
  SharedFrameReader& r = makeReader();
  writer.writeSolid(picture(4, 4), 1, 2, 3, 255);
  pollAt(1'000'000);
  pollUntil(1'000'000 + 1'000'000);
  const std::vector<Pushed> all = pushesSince(0);
  // One push at the start and one at each 200 ms up to 1 s.
  ASSERT_EQ(all.size(), 6u);
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].atUs - all[i - 1].atUs, 200'000);
    EXPECT_EQ(all[i].bytes, all[0].bytes);
  }
  EXPECT_EQ(r.frames.load(), 1u);
  // A removed file only stops new pictures.
  std::remove(writer.path.c_str());
  // Two more repeats fit in 400 ms, which takes the count to 8 with the file gone: the reader
  // repeats the picture it holds.
  pollUntil(nowUs + 400'000);
  EXPECT_EQ(pushCount(), 8u);
}

// ---- due times ------------------------------------------------------------------------

TEST_F(SharedFrameReaderTest, StampsAppTimedPicturesWithTheirDueTime) {
  makeReader();
  struct Case {
    uint64_t producerUs;
    bool stamped;
    const char* what;
  };
  // The order matters: the last case follows two unstamped ones and jumps far ahead of the 5 s
  // producer time, yet must still be due 1 ms after its own reading.
  const std::vector<Case> cases = {
      {0, false, "no producer time"},
      {5'000'000, true, "a producer time: due 1 ms after reading"},
      {shared_frame_file::kMaxProducerUs, false, "2^52 us: taken as none"},
      {uint64_t{1} << 63, false, "2^63 us: taken as none"},
      {(uint64_t{1} << 52) - 1, true, "just below 2^52 us: a due time, after a reset"},
  };
  for (const Case& c : cases) {
    FrameHeader header = picture(4, 4);
    header.producerUs = c.producerUs;
    writer.writeSolid(header, 1, 2, 3, 255);
    // The system clock moves 1 s while the monotonic one moves 4 ms, so a due time left over from
    // an earlier case, or one taken from the wrong clock, can't match.
    systemNowNs += 1'000'000'000;
    const size_t before = pushCount();
    pollAt(nowUs + 4000);
    ASSERT_EQ(pushCount(), before + 1) << c.what;
    const Pushed pushed = pushesSince(before).front();
    EXPECT_EQ(pushed.due.has_value(), c.stamped) << c.what;
    if (c.stamped && pushed.due) {
      EXPECT_EQ(*pushed.due, systemNowNs + 1'000'000) << c.what;
    }
  }
}

}  // namespace
}  // namespace tolvan
