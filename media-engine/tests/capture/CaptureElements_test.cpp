// The signal watch on a capture element and links from pads that appear
// later.
#include "capture/CaptureElements.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/GStreamerEnvironment.h"
#include "support/TestCaptureSource.h"

namespace tolvan {
namespace {

// GoogleTest takes ownership of the environment. The pointer exists only so that the registration
// runs during static initialisation, ahead of the tests, and GStreamer is up before an element is
// made.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

class CaptureElementsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::registerTestCaptureSource(); }
  void TearDown() override { gst_object_unref(pipeline_); }

  // The bin takes over the new element's floating reference, so the returned pointer is borrowed
  // and good only while the element stays in the pipeline.
  GstElement* add(const char* factory, const char* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    gst_bin_add(GST_BIN(pipeline_), element);
    return element;
  }

  // Null stands both for a pad that doesn't exist and for one that isn't linked, so a check for
  // null can't tell the two apart.
  static GstPad* peerOf(GstElement* element, const char* pad) {
    GstPad* own = gst_element_get_static_pad(element, pad);
    GstPad* peer = own ? gst_pad_get_peer(own) : nullptr;
    if (own) gst_object_unref(own);
    if (peer) gst_object_unref(peer);  // only compared, never used
    return peer;
  }

  // A ghost pad without a target is enough here, since only its name and its linking matter.
  // Adding it emits "pad-added" within the call, so tests can check the link on the next line.
  static void addPad(GstElement* bin, const char* name) {
    gst_element_add_pad(bin, gst_ghost_pad_new_no_target(name, GST_PAD_SRC));
  }

  // Sinking the floating reference makes the fixture its owner, and TearDown gives that reference
  // back.
  GstElement* pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("links")));
};

TEST_F(CaptureElementsTest, SignalWatchFollowsTheProperty) {
  GstElement* source = add(test::kTestCaptureSource, "src");
  std::vector<bool> seen;
  // The use count shows whether the callback still exists: one for this variable and one for the
  // copy captured in the lambda.
  auto alive = std::make_shared<int>(0);
  capture::watchSignalProperty(source, [&seen, alive](bool signal) { seen.push_back(signal); });
  // No main loop runs before the check, so both changes must reach the callback inside these
  // calls.
  g_object_set(source, "signal", FALSE, nullptr);
  g_object_set(source, "signal", TRUE, nullptr);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));

  // No "signal" property: no watch, and the callback is let go at once.
  auto dropped = std::make_shared<int>(0);
  capture::watchSignalProperty(add("videotestsrc", "plain"), [dropped](bool) {});
  EXPECT_EQ(dropped.use_count(), 1);
  capture::watchSignalProperty(nullptr, [dropped](bool) {});
  EXPECT_EQ(dropped.use_count(), 1);

  // The watch goes with the element.
  EXPECT_EQ(alive.use_count(), 2);
  // The bin held the only reference, so removal destroys the element and the pointer must not be
  // used afterwards.
  gst_bin_remove(GST_BIN(pipeline_), source);
  EXPECT_EQ(alive.use_count(), 1);
}

TEST_F(CaptureElementsTest, StaticPadsLinkAtOnce) {
  GstElement* source = add("videotestsrc", "src");
  GstElement* queue = add("queue", "q");
  EXPECT_TRUE(capture::linkPadWhenReady(source, "src", queue));
  EXPECT_NE(peerOf(queue, "sink"), nullptr);

  // A downstream element without a sink pad can't be linked.
  GstElement* other = add("videotestsrc", "other");
  EXPECT_FALSE(capture::linkPadWhenReady(other, "src", add("videotestsrc", "no-sink")));
  EXPECT_EQ(peerOf(other, "src"), nullptr);
}

TEST_F(CaptureElementsTest, PadsAddedLaterLinkByName) {
  GstElement* demux = GST_ELEMENT(gst_bin_new("demux"));
  gst_bin_add(GST_BIN(pipeline_), demux);
  GstElement* video = add("queue", "video-queue");
  // True here means only that the link is made or awaited, as no pad named "video" exists yet.
  EXPECT_TRUE(capture::linkPadWhenReady(demux, "video", video));
  EXPECT_EQ(peerOf(video, "sink"), nullptr);

  // A new pad with another name must not use up the wait.
  addPad(demux, "audio");
  EXPECT_EQ(peerOf(video, "sink"), nullptr);
  addPad(demux, "video");
  GstPad* added = gst_element_get_static_pad(demux, "video");
  EXPECT_EQ(peerOf(video, "sink"), added);
  gst_object_unref(added);

  // A sink pad linked meanwhile is left to its first peer.
  GstElement* late = GST_ELEMENT(gst_bin_new("late"));
  gst_bin_add(GST_BIN(pipeline_), late);
  GstElement* taken = add("queue", "taken");
  // The wait starts while the sink is still free and the sink is taken afterwards, so the sink's
  // state has to be looked at again when the pad appears.
  EXPECT_TRUE(capture::linkPadWhenReady(late, "video", taken));
  GstElement* first = add("videotestsrc", "first");
  ASSERT_TRUE(gst_element_link(first, taken));
  addPad(late, "video");
  EXPECT_EQ(peerOf(late, "video"), nullptr);
}

}  // namespace
}  // namespace tolvan
