// linkDecodedPad: frames in GL memory (headless EGL) reach their branch
// through a gldownload it adds; system-memory frames are linked straight;
// a branch already linked is refused.
#include "input/DecodedPads.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "support/BufferCount.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::gstreamer;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// A source whose last element "decoded" offers frames as its caps say, and a
// branch "target" → "out" waiting for them that only takes system memory, as
// the file head's does.
class Graph {
 public:
  explicit Graph(const std::string& source) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(
        (source + " ! capsfilter name=decoded  queue name=target ! video/x-raw ! fakesink name=out sync=false")
            .c_str(),
        &error);
    EXPECT_NE(pipeline_, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
  }
  ~Graph() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  GstElement* pipeline() const { return pipeline_; }
  GstElement* element(const char* name) const {
    GstElement* found = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    if (found) gst_object_unref(found);  // the pipeline holds it
    return found;
  }
  bool link() const {
    GstPad* pad = gst_element_get_static_pad(element("decoded"), "src");
    const bool linked = linkDecodedPad(pipeline_, pad, element("target"));
    gst_object_unref(pad);
    return linked;
  }
  // The factory names of the elements the pipeline holds.
  std::string factories() const {
    std::string names;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
      names += std::string(factory ? GST_OBJECT_NAME(factory) : "?") + " ";
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return names;
  }

 private:
  GstElement* pipeline_ = nullptr;
};

TEST(LinkDecodedPad, FramesInGlMemoryAreDownloadedFirst) {
  if (!gstreamer().hasElement("glupload")) GTEST_SKIP() << "no GL plugin";
  Graph graph("videotestsrc is-live=true ! video/x-raw,width=64,height=48 ! glupload "
              "! video/x-raw(memory:GLMemory)");
  ASSERT_NE(graph.pipeline(), nullptr);
  ASSERT_TRUE(graph.link());
  EXPECT_NE(graph.factories().find("gldownload"), std::string::npos) << graph.factories();
  const auto frames = test::countBuffers(graph.element("out"), "sink");
  if (gst_element_set_state(graph.pipeline(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    GTEST_SKIP() << "GL does not run here";
  }
  EXPECT_TRUE(test::pumpUntil([&] { return frames->load() >= 3; })) << "frames reach the branch";
  GstPad* arriving = gst_element_get_static_pad(graph.element("out"), "sink");
  GstCaps* caps = gst_pad_get_current_caps(arriving);
  ASSERT_NE(caps, nullptr);
  EXPECT_TRUE(gst_caps_features_contains(gst_caps_get_features(caps, 0),
                                         GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY));
  gst_caps_unref(caps);
  gst_object_unref(arriving);

  EXPECT_FALSE(graph.link()) << "the branch is taken already";
}

TEST(LinkDecodedPad, SystemMemoryIsLinkedStraight) {
  Graph graph("videotestsrc ! video/x-raw,width=64,height=48");
  ASSERT_NE(graph.pipeline(), nullptr);
  const std::string before = graph.factories();
  ASSERT_TRUE(graph.link());
  EXPECT_EQ(graph.factories(), before) << "nothing added";
  EXPECT_FALSE(graph.link());
}

}  // namespace
}  // namespace tolvan
