/*
 * Runs live test sources into appsinks whose callback pushes each pulled sample into a tap and
 * times the push. The constructor builds the picture and sound branches as the options ask, then
 * starts the pipeline, and stops at the first failure with the reason in failure_. Each branch has
 * its own Target, which its callback updates from a streaming thread while the test reads the
 * longest time through an atomic.
 */
#include "support/TestTaps.h"

#include <algorithm>
#include <chrono>

namespace tolvan::test {
namespace {

GstFlowReturn onSample(GstElement* appsink, gpointer data) {
  auto& target = *static_cast<TestTaps::Target*>(data);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  // No sample can be had at end of stream or once the sink stops, and that isn't treated as an
  // error.
  if (!sample) return GST_FLOW_OK;
  const auto before = std::chrono::steady_clock::now();
  target.tap->push(sample, appsink);
  const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - before)
                           .count();
  // Raises the maximum without a lock. With 5 read and a push of 8, a store of 9 in between makes
  // the exchange fail and reload 9, so the loop ends without lowering it.
  int64_t longest = target.longestNs.load();
  while (took > longest && !target.longestNs.compare_exchange_weak(longest, took)) {
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

TestTaps::TestTaps(Options options) {
  videoTarget_.tap = video;
  audioTarget_.tap = audio;
  const std::string size =
      ",width=" + std::to_string(options.width) + ",height=" + std::to_string(options.height) +
      ",framerate=" + std::to_string(options.fpsNum) + "/" + std::to_string(options.fpsDen);
  if (options.pictures) {
    // The GL branch fixes the format to RGBA and ignores options.format.
    const std::string format = options.gl ? "RGBA" : options.format;
    std::string description =
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=" + format + size +
        ",pixel-aspect-ratio=1/1";
    if (options.gl) description += " ! glupload ! video/x-raw(memory:GLMemory)";
    if (!addBranch(description, videoTarget_)) return;
  }
  if (options.sound) {
    const std::string description =
        "audiotestsrc is-live=true wave=sine freq=440 samplesperbuffer=480 "
        "! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved";
    if (!addBranch(description, audioTarget_)) return;
  }
  PipelineError error;
  if (!pipeline_.start(error)) {
    failure_ = error.message;
    return;
  }
  ok_ = true;
}

// Stopping comes first because the targets are declared after pipeline_ and so are destroyed
// before it, while the callbacks hold their addresses.
TestTaps::~TestTaps() { pipeline_.stop("test done"); }

bool TestTaps::addBranch(const std::string& description, Target& target) {
  GError* gerror = nullptr;
  // Caps need an element on both sides.
  const std::string full = description + " ! identity";
  // TRUE exposes the unlinked pad of the closing identity as a ghost pad, which lets the whole bin
  // be linked to the sink like one element.
  GstElement* bin = gst_parse_bin_from_description(full.c_str(), TRUE, &gerror);
  if (!bin) {
    failure_ = gerror ? gerror->message : "parse failed";
    if (gerror) g_error_free(gerror);
    return false;
  }
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // Buffers are handed over without waiting for the clock, and when two are queued the oldest is
  // dropped instead of blocking the source.
  g_object_set(sink, "sync", FALSE, "emit-signals", TRUE, "max-buffers", 2u, "drop", TRUE, nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(onSample), &target);
  // The pipeline takes over both elements here, so a failed link below has nothing to release.
  gst_bin_add_many(GST_BIN(pipeline_.pipeline), bin, sink, nullptr);
  if (!gst_element_link(bin, sink)) {
    failure_ = "could not link " + description;
    return false;
  }
  return true;
}

double TestTaps::longestPushMs() const {
  const int64_t longest = std::max(videoTarget_.longestNs.load(), audioTarget_.longestNs.load());
  return static_cast<double>(longest) / 1e6;
}

}  // namespace tolvan::test
