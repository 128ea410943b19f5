/*
 * Drives a MirrorFeed against a real appsrc to appsink pipeline and checks what comes out the far
 * end. The fixture counts every notification of the appsrc's caps property, while pull() reads
 * samples back from the appsink in push order. One test pushes the same stamped buffer under two
 * different caps and compares the settings counted, the caps received and the time stamps. It then
 * releases the feed, pushes once more and ends the stream, so that an empty pull can be told from
 * a slow one.
 */
#include "input/MirrorFeed.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/GstTest.h"

namespace tolvan {
namespace {

class MirrorFeedTest : public test::GstTest {
 protected:
  void SetUp() override {
    // The appsrc's do-timestamp stays at its default of off, so a buffer pushed without a time
    // stamp arrives without one. With sync=false the sink hands samples over without waiting for
    // the clock.
    pipeline = gst_parse_launch("appsrc name=src format=time ! appsink name=sink sync=false", nullptr);
    ASSERT_NE(pipeline, nullptr);
    appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    appsink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // GObject runs the handler in the thread that sets the property, before the setter returns.
    // The plus turns the lambda into the plain function pointer that G_CALLBACK can cast.
    g_signal_connect(appsrc, "notify::caps",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }),
                     &capsSettings);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  void TearDown() override {
    // The NULL state ends the streaming threads before the references go; gst_bin_get_by_name gave
    // one reference for each element.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(appsink);
    gst_object_unref(appsrc);
    gst_object_unref(pipeline);
  }

  // The caps and time stamp of the next sample, or empty caps when none
  // arrives within the bound.
  std::pair<std::string, GstClockTime> pull() {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(appsink, "try-pull-sample", GST_SECOND * 5, &sample);
    if (!sample) return {"", GST_CLOCK_TIME_NONE};
    gchar* text = gst_caps_to_string(gst_sample_get_caps(sample));
    // The caps text is copied and the stamp read while the sample still holds its buffer.
    std::pair<std::string, GstClockTime> out{text, GST_BUFFER_PTS(gst_sample_get_buffer(sample))};
    g_free(text);
    gst_sample_unref(sample);
    return out;
  }

  GstElement* pipeline = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* appsink = nullptr;
  int capsSettings = 0;
};

GstBuffer* stampedBuffer() {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64, nullptr);
  GST_BUFFER_PTS(buffer) = 5 * GST_SECOND;
  GST_BUFFER_DTS(buffer) = 5 * GST_SECOND;
  return buffer;
}

TEST_F(MirrorFeedTest, SetsCapsOnlyWhenTheyChangeAndPushesUnstampedCopies) {
  MirrorFeed feed(appsrc);
  // Both sizes need 64 bytes in RGBA (4 x 4 x 4 and 8 x 2 x 4), so the one 64-byte buffer fits
  // either caps.
  GstCaps* small = gst_caps_from_string("video/x-raw, format=(string)RGBA, width=(int)4, height=(int)4");
  GstCaps* large = gst_caps_from_string("video/x-raw, format=(string)RGBA, width=(int)8, height=(int)2");
  GstBuffer* buffer = stampedBuffer();

  feed.push(buffer, small);
  feed.push(buffer, small);
  feed.push(buffer, large);
  EXPECT_EQ(capsSettings, 2) << "unchanged caps are not set again";
  const auto first = pull();
  const auto second = pull();
  const auto third = pull();
  EXPECT_NE(first.first.find("width=(int)4"), std::string::npos) << first.first;
  EXPECT_NE(second.first.find("width=(int)4"), std::string::npos) << second.first;
  EXPECT_NE(third.first.find("width=(int)8"), std::string::npos) << third.first;
  EXPECT_EQ(first.second, GST_CLOCK_TIME_NONE) << "the mirror's own appsrc stamps its frames";
  EXPECT_EQ(GST_BUFFER_PTS(buffer), 5 * GST_SECOND) << "the mirrored input's buffer is untouched";

  feed.release();
  feed.push(buffer, large);
  // End the stream behind it: a frame pushed after the release would reach
  // the sink before the end of stream does.
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(appsrc, "end-of-stream", &flow);
  GstSample* late = nullptr;
  g_signal_emit_by_name(appsink, "try-pull-sample", GST_SECOND * 10, &late);
  EXPECT_EQ(late, nullptr) << "nothing is pushed once released";
  gboolean eos = FALSE;
  g_object_get(appsink, "eos", &eos, nullptr);
  EXPECT_TRUE(eos) << "the pull ended on the end of stream, not on the bound";
  if (late) gst_sample_unref(late);

  gst_buffer_unref(buffer);
  gst_caps_unref(small);
  gst_caps_unref(large);
}

}  // namespace
}  // namespace tolvan
