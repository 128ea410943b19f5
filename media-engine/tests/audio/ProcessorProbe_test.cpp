/*
 * Checks which buffers the processor probe changes, and that it changes a copy, never the sender's
 * own buffer. `halfScale` makes a buffer of constant samples, `ProbedPipeline` sends it through an
 * appsrc whose source pad carries the probe and reads back what reaches the appsink, and the test
 * compares both ends. The processor gets its settings before the pipeline is built, and the probe
 * is added before the pipeline starts. The test keeps its own reference to the buffer throughout,
 * which is what makes it shared.
 */
#include "audio/ProcessorProbe.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/GstTest.h"

namespace tolvan {
namespace {

// appsrc ! appsink with the probe on the appsrc's "src" pad.
class ProbedPipeline {
 public:
  ProbedPipeline(const char* caps, std::shared_ptr<AudioProcessor> processor) {
    pipeline_ = gst_parse_launch("appsrc name=in format=time ! appsink name=out sync=false", nullptr);
    in_ = gst_bin_get_by_name(GST_BIN(pipeline_), "in");
    out_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    GstCaps* c = gst_caps_from_string(caps);
    g_object_set(in_, "caps", c, nullptr);
    gst_caps_unref(c);
    GstPad* pad = gst_element_get_static_pad(in_, "src");
    // Added before the state change, so no buffer can leave the appsrc ahead of it.
    addProcessorProbe(pad, std::move(processor));
    gst_object_unref(pad);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~ProbedPipeline() {
    // A pipeline has to be back in NULL before its last reference goes.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(in_);
    gst_object_unref(out_);
    gst_object_unref(pipeline_);
  }
  // Pushes a copy-on-write share of `buffer` and returns what came out.
  std::vector<float> passThrough(GstBuffer* buffer) {
    GstFlowReturn flow = GST_FLOW_ERROR;
    g_signal_emit_by_name(in_, "push-buffer", buffer, &flow);  // takes its own reference
    EXPECT_EQ(flow, GST_FLOW_OK);
    GstSample* sample = nullptr;
    // The cast matters: the signal reads a 64-bit timeout from the variable arguments. After five
    // seconds without output the sample stays null.
    g_signal_emit_by_name(out_, "try-pull-sample", static_cast<guint64>(5 * GST_SECOND), &sample);
    EXPECT_NE(sample, nullptr);
    // The failure is already recorded; the empty result then stops the caller at its size check.
    if (!sample) return {};
    std::vector<float> out = samples(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    return out;
  }
  static std::vector<float> samples(GstBuffer* buffer) {
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    const auto* data = reinterpret_cast<const float*>(map.data);
    // Copied out, because the mapped memory must not be used after the unmap.
    std::vector<float> out(data, data + map.size / sizeof(float));
    gst_buffer_unmap(buffer, &map);
    return out;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* in_ = nullptr;
  GstElement* out_ = nullptr;
};

// The caller owns the returned buffer. Its 960 floats fill 3840 bytes, and the 16-bit and planar
// cases send the same bytes under other caps.
GstBuffer* halfScale(std::size_t floats) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, floats * sizeof(float), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  auto* data = reinterpret_cast<float*>(map.data);
  for (std::size_t i = 0; i < floats; ++i) data[i] = 0.5f;
  gst_buffer_unmap(buffer, &map);
  // The appsrc works in time format, so the buffer gets a timestamp, the start of the stream.
  GST_BUFFER_PTS(buffer) = 0;
  return buffer;
}

class ProcessorProbeTest : public test::GstTest {};

TEST_F(ProcessorProbeTest, ProcessesOnlyActiveStereoFloatAndNeverTheSharedOriginal) {
  struct Case {
    const char* name;
    const char* caps;
    bool active;
    bool processed;
  };
  const std::vector<Case> cases = {
      {"active on the mix format", "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved",
       true, true},
      {"active at another rate", "audio/x-raw,format=F32LE,rate=44100,channels=2,layout=interleaved",
       true, true},
      {"inactive", "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved", false,
       false},
      {"mono", "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved", true, false},
      {"16-bit", "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved", true, false},
      {"planar", "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=non-interleaved", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto processor = std::make_shared<AudioProcessor>();
    // An inactive processor is one that was never given settings.
    if (c.active) {
      AudioProcessingParams params;
      params.balance = -1.0;  // left only
      processor->set(params);
    }
    ProbedPipeline pipeline(c.caps, processor);
    GstBuffer* original = halfScale(960);
    // The test's reference is still held here, so the probe must copy the buffer before it may
    // write.
    const std::vector<float> out = pipeline.passThrough(original);
    ASSERT_EQ(out.size(), 960u);
    // The balance glides in over the block; by its end the right is gone.
    EXPECT_EQ(out[958], 0.5f) << "the left channel";
    if (c.processed) {
      EXPECT_LT(out[959], 0.05f) << "the right channel";
    } else {
      // Exact equality over the whole block: nothing was touched, not even slightly.
      EXPECT_EQ(out, std::vector<float>(960, 0.5f));
    }
    EXPECT_EQ(ProbedPipeline::samples(original), std::vector<float>(960, 0.5f))
        << "the sender's buffer is never written";
    gst_buffer_unref(original);
  }
}

}  // namespace
}  // namespace tolvan
