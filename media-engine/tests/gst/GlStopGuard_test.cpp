// GL filters stopped before their upstream during a pipeline's stop: a
// streaming thread still negotiating above them may ask them for a buffer
// pool, which GStreamer 1.22's GL filters build on the context they have
// already dropped, aborting the process. The stop must refuse those queries.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gst/GlStopGuard.h"
#include "gst/ManagedPipeline.h"
#include "support/CallbackRecorder.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::gstreamer;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Holds the source's streaming thread, once armed, until the GL filter below
// it has stopped, then asks the filter for a buffer pool from that thread,
// as a source negotiating its first picture during the stop does.
struct LateAllocationQuery {
  GstElement* filter = nullptr;  // borrowed
  GstCaps* caps = nullptr;       // what the filter negotiated
  std::atomic<bool> armed{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> asked{false};
  std::atomic<bool> answered{false};

  ~LateAllocationQuery() {
    if (caps) gst_caps_unref(caps);
  }

  static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<LateAllocationQuery*>(data);
    if (!self->armed.exchange(false)) return GST_PAD_PROBE_OK;
    self->holding = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (GST_STATE(self->filter) > GST_STATE_READY &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    if (GST_STATE(self->filter) <= GST_STATE_READY) {
      GstPad* sink = gst_element_get_static_pad(self->filter, "sink");
      GstQuery* query = gst_query_new_allocation(self->caps, TRUE);
      self->answered = gst_pad_query(sink, query);
      self->asked = true;
      gst_query_unref(query);
      gst_object_unref(sink);
    }
    return GST_PAD_PROBE_REMOVE;
  }
};

// videotestsrc (live) ! RGBA ! glupload ! gloverlaycompositor ! fakesink;
// the overlay compositor is a GL filter of the kind that aborts.
struct GlChain {
  GstElement* source = nullptr;
  GstElement* filter = nullptr;

  bool build(ManagedPipeline& p) {
    PipelineError error;
    source = p.add("videotestsrc", "src", error);
    GstElement* caps = p.add("capsfilter", "caps", error);
    GstElement* upload = p.add("glupload", "upload", error);
    filter = p.add("gloverlaycompositor", "filter", error);
    GstElement* sink = p.add("fakesink", "sink", error);
    if (!source || !caps || !upload || !filter || !sink) return false;
    g_object_set(source, "is-live", TRUE, nullptr);
    GstCaps* format =
        gst_caps_from_string("video/x-raw, format=RGBA, width=64, height=48, framerate=30/1");
    g_object_set(caps, "caps", format, nullptr);
    gst_caps_unref(format);
    return p.link(source, caps, error) && p.link(caps, upload, error) &&
           p.link(upload, filter, error) && p.link(filter, sink, error);
  }

  // The caps on the filter's sink pad once GL runs; null when it does not.
  GstCaps* negotiated() const {
    GstPad* pad = gst_element_get_static_pad(filter, "sink");
    GstCaps* caps = nullptr;
    test::pumpUntil([&] { return (caps = gst_pad_get_current_caps(pad)) != nullptr; });
    gst_object_unref(pad);
    return caps;
  }
};

TEST(GlStopGuard, AGlFilterAskedForAPoolAfterItStoppedRefusesInsteadOfAborting) {
  if (!gstreamer().hasElement("gloverlaycompositor")) GTEST_SKIP() << "no GL plugin";
  LateAllocationQuery late;  // outlives the pipeline its probe is on
  test::CallbackRecorder rec;
  ManagedPipeline p("gl-stop", "test", rec.callbacks());
  GlChain chain;
  ASSERT_TRUE(chain.build(p));
  PipelineError error;
  ASSERT_TRUE(p.start(error)) << error.message;
  late.filter = chain.filter;
  late.caps = chain.negotiated();
  if (!late.caps) {
    p.stop("GL does not run here");
    GTEST_SKIP() << "GL does not run here";
  }
  GstPad* produced = gst_element_get_static_pad(chain.source, "src");
  gst_pad_add_probe(produced, GST_PAD_PROBE_TYPE_BUFFER, LateAllocationQuery::onBuffer, &late,
                    nullptr);
  gst_object_unref(produced);
  late.armed = true;
  ASSERT_TRUE(test::pumpUntil([&] { return late.holding.load(); }));

  p.stop("done");  // aborts here without the guard
  EXPECT_EQ(GST_STATE(p.pipeline), GST_STATE_NULL);
  ASSERT_TRUE(late.asked) << "the filter never stopped while its source was held";
  EXPECT_FALSE(late.answered);
  EXPECT_TRUE(rec.restartRequests.empty());
}

TEST(GlStopGuard, GuardsOnlyGlElementsAndOnlyWhileItLives) {
  if (!gstreamer().hasElement("gloverlaycompositor")) GTEST_SKIP() << "no GL plugin";
  test::CallbackRecorder rec;
  ManagedPipeline p("gl-guard", "test", rec.callbacks());
  GlChain chain;
  ASSERT_TRUE(chain.build(p));
  PipelineError error;
  ASSERT_TRUE(p.start(error)) << error.message;
  GstCaps* negotiated = chain.negotiated();
  if (!negotiated) {
    p.stop("GL does not run here");
    GTEST_SKIP() << "GL does not run here";
  }
  gst_caps_unref(negotiated);
  // glupload proposes a pool for what it receives; the filter, passing its
  // pictures through, would only ask the fake sink, which has none.
  GstElement* upload = gst_bin_get_by_name(GST_BIN(p.pipeline), "upload");
  GstPad* sink = gst_element_get_static_pad(upload, "sink");
  GstCaps* caps = gst_pad_get_current_caps(sink);
  ASSERT_NE(caps, nullptr);
  const auto answered = [&] {
    GstQuery* query = gst_query_new_allocation(caps, TRUE);
    const bool yes = gst_pad_query(sink, query);
    gst_query_unref(query);
    return yes;
  };
  EXPECT_TRUE(answered()) << "a running glupload proposes its pool";
  {
    const GlStopGuard guard(p.pipeline);
    EXPECT_EQ(guard.guardedPads(), 2u) << "glupload's and the filter's sink pads alone";
    EXPECT_FALSE(answered());
  }
  EXPECT_TRUE(answered()) << "answered again once the guard is gone";
  gst_caps_unref(caps);
  gst_object_unref(sink);
  gst_object_unref(upload);
  p.stop("done");
}

}  // namespace
}  // namespace tolvan
