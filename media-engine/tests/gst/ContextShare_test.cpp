// One GL display for every pipeline of the process, and the D3D adapter
// description that reads the same store.
#include "gst/ContextShare.h"

#include <gst/gl/gl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "core/Log.h"
#include "gst/Adapters.h"
#include "gst/GStreamerRuntime.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

const std::string kSharingLine = "Sharing gst.gl.GLDisplay with every engine pipeline";

GStreamerRuntime g_runtime;

class StartGStreamer : public ::testing::Environment {
 public:
  void SetUp() override {
    log::setLevel(LogLevel::DEBUG);
    test::StderrCapture capture;
    std::string error;
    ASSERT_TRUE(g_runtime.initialize(nullptr, nullptr, error)) << error;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartGStreamer);

// Runs a small GL pipeline to its end and returns the GL display its
// download element worked with (a new reference), or null.
GstGLDisplay* runGlPipeline(bool share) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "gltestsrc num-buffers=2 ! video/x-raw(memory:GLMemory),width=64,height=48 ! "
      "gldownload name=download ! video/x-raw,format=RGBA ! fakesink",
      &error);
  if (!pipeline) {
    ADD_FAILURE() << (error ? error->message : "no pipeline");
    if (error) g_error_free(error);
    return nullptr;
  }
  if (share) context_share::install(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  GstGLDisplay* display = nullptr;
  if (!message || GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS) {
    GError* failure = nullptr;
    if (message) gst_message_parse_error(message, &failure, nullptr);
    ADD_FAILURE() << "GL pipeline did not finish: " << (failure ? failure->message : "timeout");
    if (failure) g_error_free(failure);
  } else {
    GstElement* download = gst_bin_get_by_name(GST_BIN(pipeline), "download");
    GstGLContext* context = nullptr;
    g_object_get(download, "context", &context, nullptr);
    if (context) {
      display = gst_gl_context_get_display(context);
      gst_object_unref(context);
    }
    gst_object_unref(download);
  }
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return display;
}

// Announces `context` on an installed pipeline's bus, as an element would.
void announce(GstContext* context) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* element = gst_element_factory_make("identity", nullptr);
  gst_bin_add(GST_BIN(pipeline), element);
  context_share::install(pipeline);
  gst_element_post_message(element, gst_message_new_have_context(GST_OBJECT(element), context));
  gst_object_unref(pipeline);
}

// Asks for `type` from an element of an installed pipeline; a new reference
// to the context the element was given, or null.
GstContext* ask(const char* type) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* element = gst_element_factory_make("identity", nullptr);
  gst_bin_add(GST_BIN(pipeline), element);
  context_share::install(pipeline);
  gst_element_post_message(element, gst_message_new_need_context(GST_OBJECT(element), type));
  GstContext* context = gst_element_get_context(element, type);
  gst_object_unref(pipeline);
  return context;
}

GstContext* deviceContext(const char* type, GObject* device) {
  GstContext* context = gst_context_new(type, TRUE);
  gst_structure_set(gst_context_writable_structure(context), "device", G_TYPE_OBJECT, device,
                    nullptr);
  return context;
}

TEST(ContextShare, GlPipelinesShareOneDisplay) {
  context_share::reset();
  // Without the sharing each pipeline makes a display of its own.
  GstGLDisplay* alone1 = runGlPipeline(false);
  GstGLDisplay* alone2 = runGlPipeline(false);
  ASSERT_NE(alone1, nullptr);
  ASSERT_NE(alone2, nullptr);
  EXPECT_NE(alone1, alone2);

  test::StderrCapture capture;
  GstGLDisplay* first = runGlPipeline(true);
  GstGLDisplay* second = runGlPipeline(true);
  const std::string text = capture.text();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, alone1);
  const auto lines = test::linesWithMessage(text, kSharingLine);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0]["level"], "DEBUG");
  EXPECT_EQ(lines[0]["subsystem"], "GPU");

  // A display announced later changes nothing.
  GstContext* other = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
  gst_context_set_gl_display(other, alone2);
  test::StderrCapture quiet;
  announce(other);
  GstGLDisplay* third = runGlPipeline(true);
  EXPECT_TRUE(test::linesWithMessage(quiet.text(), kSharingLine).empty());
  EXPECT_EQ(third, first);

  // The GL display context holds no "device".
  EXPECT_EQ(context_share::sharedDevice(GST_GL_DISPLAY_CONTEXT_TYPE), nullptr);

  // After a reset the next announcement is stored and logged again.
  context_share::reset();
  test::StderrCapture again;
  GstGLDisplay* fresh = runGlPipeline(true);
  EXPECT_EQ(test::linesWithMessage(again.text(), kSharingLine).size(), 1u);
  EXPECT_NE(fresh, first);

  for (GstGLDisplay* d : {alone1, alone2, first, second, third, fresh}) {
    if (d) gst_object_unref(d);
  }
  context_share::reset();
}

TEST(ContextShare, OnlySharedTypesAreStoredAndAnswered) {
  context_share::reset();
  GObject* device = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  // Not a shared type: neither stored nor answered.
  announce(deviceContext("tolvan.test.other", device));
  EXPECT_EQ(context_share::sharedDevice("tolvan.test.other"), nullptr);
  EXPECT_EQ(ask("tolvan.test.other"), nullptr);
  // A shared type not stored yet is left to GStreamer.
  EXPECT_EQ(ask("gst.cuda.context"), nullptr);

  announce(deviceContext("gst.cuda.context", device));
  GObject* stored = context_share::sharedDevice("gst.cuda.context");
  EXPECT_EQ(stored, device);
  if (stored) g_object_unref(stored);
  GstContext* given = ask("gst.cuda.context");
  ASSERT_NE(given, nullptr);
  const GValue* value = gst_structure_get_value(gst_context_get_structure(given), "device");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(g_value_get_object(value), device);
  gst_context_unref(given);

  // The first announced context of a type stays.
  GObject* later = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  announce(deviceContext("gst.cuda.context", later));
  stored = context_share::sharedDevice("gst.cuda.context");
  EXPECT_EQ(stored, device);
  if (stored) g_object_unref(stored);

  // A "device" field that holds no object gives no device.
  GstContext* plain = gst_context_new("gst.d3d12.device.handle", TRUE);
  gst_structure_set(gst_context_writable_structure(plain), "device", G_TYPE_INT, 5, nullptr);
  announce(plain);
  EXPECT_EQ(context_share::sharedDevice("gst.d3d12.device.handle"), nullptr);

  context_share::reset();
  EXPECT_EQ(context_share::sharedDevice("gst.cuda.context"), nullptr);
  g_object_unref(later);
  g_object_unref(device);
}

TEST(Adapters, NeutralAnswersWithoutD3D) {
  context_share::reset();
  EXPECT_TRUE(adapters::sharedAdapterJson().is_null());
  setenv("TOLVAN_ENGINE_ADAPTER", "1", 1);
  EXPECT_EQ(adapters::followAppAdapter(), "");
  unsetenv("TOLVAN_ENGINE_ADAPTER");
  EXPECT_FALSE(adapters::seed("d3d11convert", 0));
  EXPECT_FALSE(adapters::seed("no-such-element", 0));
}

TEST(Adapters, DescribesAStoredD3DDevice) {
  context_share::reset();
  GObject* device = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  announce(deviceContext("gst.d3d11.device.handle", device));
  EXPECT_EQ(adapters::sharedAdapterJson(),
            (Json{{"api", "d3d11"}, {"description", ""}, {"vendorId", 0}, {"deviceId", 0}}));
  announce(deviceContext("gst.d3d12.device.handle", device));
  EXPECT_EQ(adapters::sharedAdapterJson()["api"], "d3d12");
  context_share::reset();
  EXPECT_TRUE(adapters::sharedAdapterJson().is_null());
  g_object_unref(device);
}

}  // namespace
}  // namespace tolvan
