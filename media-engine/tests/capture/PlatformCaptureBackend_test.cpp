// The platform backend's capture heads: a raw mode through its caps filter,
// an MJPEG mode through a decoder, and the refusals.
#include "capture/PlatformCaptureBackend.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "capture/CaptureRegistry.h"
#include "gst/ManagedPipeline.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/TestAudioDevices.h"

namespace tolvan {
namespace {

using test::WithoutElements;

// The initializer registers the environment before main() runs the tests, and googletest takes
// ownership of it, so nothing here deletes it.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// The caps of the first buffer leaving a pad.
struct FirstBuffer {
  // The probe runs on a streaming thread while the test thread polls get(), so both take this lock
  // before they touch caps.
  std::mutex lock;
  std::string caps;

  static GstPadProbeReturn probe(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<FirstBuffer*>(data);
    std::lock_guard<std::mutex> held(self->lock);
    // Empty means nothing recorded yet: a buffer that finds no caps on the pad leaves it empty and
    // the next one tries again, while later buffers never overwrite a recorded value.
    if (self->caps.empty()) {
      if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        gchar* text = gst_caps_to_string(caps);
        self->caps = text;
        g_free(text);
        gst_caps_unref(caps);
      }
    }
    // OK lets the buffer pass on and keeps the probe installed.
    return GST_PAD_PROBE_OK;
  }
  std::string get() {
    std::lock_guard<std::mutex> held(lock);
    return caps;
  }
};

class PlatformCaptureBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::registerTestAudioDevices(); }
  void SetUp() override {
    test::setTestAudioDevices({
        {"Raw Cam", "Video/Source",
         "video/x-raw, format=I420, width=320, height=240, framerate=30/1", "", "videotestsrc"},
        {"Jpeg Cam", "Video/Source", "image/jpeg, width=320, height=240, framerate=30/1", "",
         "videotestsrc is-live=true ! jpegenc"},
        {"Broken Cam", "Video/Source",
         "video/x-raw, format=I420, width=320, height=240, framerate=30/1", "", ""},
    });
    // Listed only after the test devices are set. device() hands out references into this vector,
    // so it must stay unchanged for the rest of the test.
    devices_ = CaptureRegistry::list(test::gstreamer());
  }
  // The pipeline goes to NULL here, before the members are destroyed: first_ is declared after
  // pipeline_ and so dies first, and a streaming thread still running would have its probe write
  // into a dead object.
  void TearDown() override {
    if (pipeline_.pipeline) gst_element_set_state(pipeline_.pipeline, GST_STATE_NULL);
    test::setTestAudioDevices({});
  }

  // A failed lookup records the error without ending the test, and the static empty device keeps
  // the returned reference valid.
  const CaptureDevice& device(const std::string& id) {
    std::string error;
    const CaptureDevice* found = findCaptureDevice(devices_, id, "", error);
    EXPECT_NE(found, nullptr) << error;
    static const CaptureDevice none;
    return found ? *found : none;
  }

  bool build(const CaptureDevice& device, const CameraMode* mode) {
    return backend_.build(pipeline_, test::gstreamer(), device, mode, CaptureOptions{}, head_,
                          error_);
  }

  // Plays the head into a fakesink; the caps of its first buffer.
  std::string firstBufferCaps() {
    // The bin takes over the new sink's floating reference, and both elements must share a parent
    // before they can be linked.
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add(GST_BIN(pipeline_.pipeline), sink);
    EXPECT_TRUE(gst_element_link(head_.video, sink));
    GstPad* pad = gst_element_get_static_pad(head_.video, "src");
    // The probe is attached before PLAYING so that the first buffer cannot slip past it. It
    // borrows first_, hence no destroy callback.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, FirstBuffer::probe, &first_, nullptr);
    gst_object_unref(pad);
    // A live source may answer NO_PREROLL and others ASYNC, so only FAILURE is ruled out.
    EXPECT_NE(gst_element_set_state(pipeline_.pipeline, GST_STATE_PLAYING),
              GST_STATE_CHANGE_FAILURE);
    test::pumpUntil([&] { return !first_.get().empty(); });
    return first_.get();
  }

  // A null element gives an empty name, so the comparison fails instead of crashing. The factory
  // is borrowed and not unreferenced.
  std::string factoryOf(GstElement* element) {
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    return factory ? GST_OBJECT_NAME(factory) : "";
  }

  std::vector<CaptureDevice> devices_;
  PlatformCaptureBackend backend_;
  ManagedPipeline pipeline_{"capture-test", "input", {}};
  CaptureHead head_;
  PipelineError error_;
  FirstBuffer first_;
};

TEST_F(PlatformCaptureBackendTest, RawModeEndsInTheCapsFilter) {
  const CameraMode mode{"I420", false, 320, 240, 30, 1};
  ASSERT_TRUE(build(device("Raw Cam"), &mode)) << error_.message;
  ASSERT_NE(head_.video, nullptr);
  EXPECT_STREQ(GST_OBJECT_NAME(head_.video), "caps");
  EXPECT_EQ(head_.audio, nullptr);
  EXPECT_EQ(head_.label, "");
  EXPECT_FALSE(head_.signalWatch);
  // With a start position of 0, rfind gives 0 only if the text begins with this prefix; further
  // caps fields may follow it.
  EXPECT_EQ(firstBufferCaps().rfind("video/x-raw, format=(string)I420, width=(int)320, "
                                    "height=(int)240, framerate=(fraction)30/1",
                                    0),
            0u)
      << first_.get();
}

TEST_F(PlatformCaptureBackendTest, MjpegModeIsDecoded) {
  // The jpegdec expected below holds for a registry without nvjpegdec, so that is asserted first.
  ASSERT_FALSE(test::gstreamer().hasElement("nvjpegdec"));
  const CameraMode mode{"MJPG", true, 320, 240, 30, 1};
  ASSERT_TRUE(build(device("Jpeg Cam"), &mode)) << error_.message;
  ASSERT_NE(head_.video, nullptr);
  EXPECT_STREQ(GST_OBJECT_NAME(head_.video), "decode");
  EXPECT_EQ(factoryOf(head_.video), "jpegdec");
  EXPECT_EQ(head_.label, "jpegdec");
  EXPECT_EQ(firstBufferCaps().rfind("video/x-raw", 0), 0u) << first_.get();
}

TEST_F(PlatformCaptureBackendTest, Refusals) {
  const CameraMode raw{"I420", false, 320, 240, 30, 1};
  const CameraMode mjpeg{"MJPG", true, 320, 240, 30, 1};
  CaptureDevice handleless;
  handleless.name = "Gone Cam";
  struct Row {
    const char* what;
    // A reference, not a copy: the devices live in devices_ or in handleless, which outlive the
    // rows.
    const CaptureDevice& device;
    const CameraMode* mode;
    const char* code;
    const char* message;
    const char* element;
  };
  const Row rows[] = {
      {"no mode", device("Raw Cam"), nullptr, "BAD_REQUEST",
       "No device or mode to capture \"Raw Cam\" in", "src"},
      {"no handle", handleless, &raw, "BAD_REQUEST",
       "No device or mode to capture \"Gone Cam\" in", "src"},
      {"no element", device("Broken Cam"), &raw, "ELEMENT_MISSING",
       "Could not create a capture element for \"Broken Cam\"", "src"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own pipeline, head and error, so nothing left by one refusal can satisfy
    // the checks of the next.
    ManagedPipeline pipeline("refusal", "input", {});
    CaptureHead head;
    PipelineError error;
    EXPECT_FALSE(backend_.build(pipeline, test::gstreamer(), row.device, row.mode,
                                CaptureOptions{}, head, error));
    EXPECT_EQ(error.code, row.code);
    EXPECT_EQ(error.message, row.message);
    EXPECT_EQ(error.element, row.element);
    EXPECT_FALSE(error.recoverable);
  }

  // Taken out after the loop so the rows above ran with the decoder present. The failure now names
  // "decode" rather than "src".
  WithoutElements gone({"jpegdec"});
  ASSERT_FALSE(build(device("Jpeg Cam"), &mjpeg));
  EXPECT_EQ(error_.code, "ELEMENT_MISSING");
  EXPECT_EQ(error_.message, "No MJPEG decoder is available for \"Jpeg Cam\"");
  EXPECT_EQ(error_.element, "decode");
}

}  // namespace
}  // namespace tolvan
