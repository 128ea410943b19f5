// The in-process encoder probe, on a real encoder and on stand-ins that
// pass, fail, hang or need other memory.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <regex>

#include "capabilities/EncoderProbe.h"
#include "gst/GStreamerRuntime.h"
#include "support/StandInEncoders.h"

namespace tolvan {
namespace {

using test::StandInBehaviour;

const std::string kH264 = "video/x-h264, stream-format=byte-stream, alignment=au";
const std::string kRaw = "video/x-raw, format=I420, width=[16,4096], height=[16,4096]";
const std::string kSoftware = "Codec/Encoder/Video";
const std::string kHardware = "Codec/Encoder/Video/Hardware";
constexpr int kLimitMs = 12000;

void setUpRegistry() {
  // Held for the whole run; volatile so the pointer is kept where the leak
  // checker looks, though nothing reads it.
  static GStreamerRuntime* volatile runtime = [] {
    // A static's initializer runs once per process, so later calls reuse this runtime. A failed
    // start is recorded as a test failure, and the pointer is returned all the same.
    auto* r = new GStreamerRuntime;
    std::string error;
    if (!r->initialize(nullptr, nullptr, error)) ADD_FAILURE() << error;
    return r;
  }();
  (void)runtime;
  // This call repeats whenever a test looks up an element; only the runtime above is created once.
  // The order inside the caps matters: probe_nv12 names NV12 last, so a converter left to itself
  // would pick Y444, and seeing NV12 shows that the probe asked for it.
  test::registerStandInPlugin(
      "tolvanprobes",
      {
          {"probe_encode", kSoftware, {kH264}, {kRaw}, 0, StandInBehaviour::ENCODE},
          {"probe_encode_hw", kHardware, {kH264}, {kRaw}, 0, StandInBehaviour::ENCODE},
          {"probe_nv12", kSoftware, {kH264}, {"video/x-raw, format={Y444, I420, NV12}"}, 0,
           StandInBehaviour::ENCODE},
          {"probe_no_nv12", kSoftware, {kH264}, {"video/x-raw, format={I420, Y444}"}, 0,
           StandInBehaviour::ENCODE},
          {"probe_any", kSoftware, {kH264}, {"ANY"}, 0, StandInBehaviour::ENCODE},
          {"probe_swallow", kSoftware, {kH264}, {kRaw}, 0, StandInBehaviour::SWALLOW},
          {"probe_fail", kSoftware, {kH264}, {kRaw}, 0, StandInBehaviour::FAIL},
          {"probe_hang", kSoftware, {kH264}, {kRaw}, 0, StandInBehaviour::HANG},
          {"probe_tiny", kSoftware, {kH264}, {"video/x-raw, width=[16,100]"}, 0,
           StandInBehaviour::ENCODE},
          {"probe_gl", kSoftware, {kH264}, {"video/x-raw(memory:GLMemory), format=RGBA"}, 0,
           StandInBehaviour::ENCODE},
          {"probe_unknown_memory", kSoftware, {kH264}, {"video/x-raw(memory:NoSuchMemory)"}, 0,
           StandInBehaviour::ENCODE},
          {"probe_bayer_only", kSoftware, {kH264}, {"video/x-bayer"}, 0, StandInBehaviour::ENCODE},
      });
}

// Returns a copy, so a test may change the entry's element or memory list without touching what
// the next lookup finds.
EncoderInfo catalogued(const std::string& element) {
  setUpRegistry();
  for (auto& e : discoverEncoders()) {
    if (e.element == element) return e;
  }
  // ADD_FAILURE rather than an ASSERT, which can't be used in a function that returns a value. The
  // caller goes on with an empty entry, so its own checks are likely to fail too.
  ADD_FAILURE() << element << " is not in the catalogue";
  return {};
}

// The flag gets its value before probeEncoder() starts and never changes, so `cancelled` means a
// cancel that is already there when the probe begins.
ProbeOutcome probe(const EncoderInfo& encoder, int limitMs = kLimitMs, bool cancelled = false) {
  const std::atomic<bool> cancel{cancelled};
  return probeEncoder(encoder, limitMs, cancel);
}

// Needs x264enc installed. That encoder can hold frames back for lookahead, so ten buffers from
// ten frames also shows that held frames were drained before the count was taken.
TEST(EncoderProbe, RealSoftwareEncoderPasses) {
  const ProbeOutcome outcome = probe(catalogued("x264enc"));
  EXPECT_EQ(outcome.status, ProbeStatus::PASSED);
  EXPECT_EQ(outcome.reason, "10 encoded buffers from 10 frames at 640x360");
  EXPECT_GT(outcome.durationMs, 0);
  EXPECT_FALSE(outcome.uploadElement.has_value());
  EXPECT_FALSE(outcome.timedOut);
}

TEST(EncoderProbe, OutcomesOfStandIns) {
  const std::string longDebug = std::string(300, 'x') + "...";
  struct Case {
    const char* element;
    ProbeStatus status;
    std::string reason;  // the whole reason, or its start when `prefix`
    // GStreamer ends a default instance name with a running number, as in probe_fail0, which
    // depends on how many were made before. Reasons that hold such a name are therefore compared
    // by their start.
    bool prefix;
  } cases[] = {
      {"probe_encode", ProbeStatus::PASSED, "10 encoded buffers from 10 frames at 640x360", false},
      {"probe_encode_hw", ProbeStatus::PASSED, "10 encoded buffers from 10 frames at 1280x720",
       false},
      {"probe_any", ProbeStatus::PASSED, "10 encoded buffers from 10 frames at 640x360", false},
      {"probe_swallow", ProbeStatus::FAILED,
       "reached end of stream without producing any encoded output", false},
      {"probe_fail", ProbeStatus::FAILED, "probe_fail", true},
      {"probe_tiny", ProbeStatus::FAILED, "could not link videoconvert", true},
      {"probe_unknown_memory", ProbeStatus::SKIPPED,
       "accepts no system memory and no matching upload element is installed", false},
      {"probe_bayer_only", ProbeStatus::SKIPPED,
       "accepts no system memory and no matching upload element is installed", false},
  };
  for (const auto& c : cases) {
    const ProbeOutcome outcome = probe(catalogued(c.element));
    EXPECT_EQ(outcome.status, c.status) << c.element << ": " << outcome.reason;
    if (c.prefix) {
      // rfind() with position 0 can match only at the very start, so it returns 0 for a prefix and
      // npos for everything else.
      EXPECT_EQ(outcome.reason.rfind(c.reason, 0), 0u) << c.element << ": " << outcome.reason;
    } else {
      EXPECT_EQ(outcome.reason, c.reason) << c.element;
    }
    EXPECT_FALSE(outcome.timedOut) << c.element;
    EXPECT_FALSE(outcome.uploadElement.has_value()) << c.element;
    // Zero is allowed here, unlike for the real encoder: a skipped probe may end within the first
    // millisecond.
    EXPECT_GE(outcome.durationMs, 0) << c.element;
  }
  // The link failure names both instances.
  const std::string tiny = probe(catalogued("probe_tiny")).reason;
  // videoconvert changes the format but not the size, so a picture 640 wide can't meet
  // probe_tiny's width of 16 to 100 and the link is refused before any frame flows.
  EXPECT_NE(tiny.find(" to probe_tiny"), std::string::npos) << tiny;
}

// The element's name, its message and only the last line of the debug
// text, cut to 300 bytes.
TEST(EncoderProbe, ErrorReasonKeepsLastDebugLineCut) {
  const ProbeOutcome outcome = probe(catalogued("probe_fail"));
  EXPECT_EQ(outcome.status, ProbeStatus::FAILED);
  // regex_match() must cover the whole reason, so an earlier debug line, or a 301st x before the
  // dots, would fail the test.
  const std::regex expected(
      R"(probe_fail[0-9]+: stand-in encoder refuses to encode \(x{300}\.\.\.\))");
  EXPECT_TRUE(std::regex_match(outcome.reason, expected)) << outcome.reason;
}

TEST(EncoderProbe, ErrorFromMessage) {
  setUpRegistry();
  // Only its name is used. The element joins no pipeline, so the unref at the end of the test
  // releases it.
  GstElement* source = gst_element_factory_make("fakesrc", "the-source");
  struct Case {
    GstObject* src;
    const char* debug;
    std::string expected;
  } cases[] = {
      {GST_OBJECT(source), nullptr, "the-source: broken"},
      {GST_OBJECT(source), "only line", "the-source: broken (only line)"},
      {nullptr, "a\nb\nlast line", "broken (last line)"},
      {nullptr, "trailing newline\n", "broken ()"},
  };
  // Without a source the "name: " part is left out, and without debug text the brackets are. Text
  // that ends in a newline has an empty last line, hence "broken ()".
  for (const auto& c : cases) {
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_ENCODE, "broken");
    GstMessage* message = gst_message_new_error(c.src, error, c.debug);
    EXPECT_EQ(errorFromMessage(message), c.expected) << (c.debug ? c.debug : "no debug");
    // The message holds its own copy of the error, so both are released here.
    gst_message_unref(message);
    g_error_free(error);
  }
  gst_object_unref(source);
}

TEST(EncoderProbe, Nv12ConverterOnlyWhenTheEncoderTakesNv12) {
  const ProbeOutcome nv12 = probe(catalogued("probe_nv12"));
  EXPECT_EQ(nv12.status, ProbeStatus::PASSED) << nv12.reason;
  EXPECT_EQ(test::lastInputFormat("probe_nv12"), "NV12");
  const ProbeOutcome other = probe(catalogued("probe_no_nv12"));
  EXPECT_EQ(other.status, ProbeStatus::PASSED) << other.reason;
  // Left to negotiate, the converter takes the first format it can give.
  EXPECT_EQ(test::lastInputFormat("probe_no_nv12"), "Y444");
}

TEST(EncoderProbe, GlMemoryEncoderIsProbedThroughGlupload) {
  const ProbeOutcome outcome = probe(catalogued("probe_gl"));
  // The reason is printed on failure because the optional must hold a value before the next line
  // may read it.
  ASSERT_TRUE(outcome.uploadElement.has_value()) << outcome.reason;
  EXPECT_EQ(*outcome.uploadElement, "glupload");
  EXPECT_EQ(outcome.status, ProbeStatus::PASSED) << outcome.reason;
}

TEST(EncoderProbe, MemoryWithoutInstalledUploaderIsSkipped) {
  setUpRegistry();
  ASSERT_EQ(gst_element_factory_find("cudaupload"), nullptr)
      << "this machine has cudaupload; the case needs an uploader that is not installed";
  EncoderInfo encoder = catalogued("probe_encode");
  // The element itself takes system memory. SKIPPED therefore shows that the probe goes by the
  // memory list in the entry, not by the element's pads.
  encoder.inputMemory = {"memory:CUDAMemory"};
  ProbeOutcome outcome = probe(encoder);
  EXPECT_EQ(outcome.status, ProbeStatus::SKIPPED);
  EXPECT_EQ(outcome.reason, "accepts no system memory and no matching upload element is installed");
  EXPECT_FALSE(outcome.uploadElement.has_value());

  // The first memory with an installed uploader wins.
  encoder.inputMemory = {"memory:CUDAMemory", "memory:GLMemory"};
  // With an element that can't be created, the result shows the order of work: the uploader is
  // chosen first and stays in the outcome although the probe then fails.
  encoder.element = "no_such_encoder";
  outcome = probe(encoder);
  EXPECT_EQ(outcome.uploadElement.value_or(""), "glupload");
  EXPECT_EQ(outcome.status, ProbeStatus::FAILED);
  EXPECT_EQ(outcome.reason, "could not instantiate the encoder element");

  // An empty list doesn't count as system memory, so this entry is skipped too, before its unknown
  // element name could make it fail.
  encoder.inputMemory = {};
  outcome = probe(encoder);
  EXPECT_EQ(outcome.status, ProbeStatus::SKIPPED);
}

TEST(EncoderProbe, TimeLimitAndCancel) {
  const EncoderInfo hang = catalogued("probe_hang");
  ProbeOutcome outcome = probe(hang, 500);
  EXPECT_EQ(outcome.status, ProbeStatus::FAILED);
  EXPECT_EQ(outcome.reason, "timed out after 500 ms");
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_GE(outcome.durationMs, 500);

  // The same hanging element with the long limit: what ends this probe is the flag, and `timedOut`
  // stays false so that callers can tell the two failures apart.
  outcome = probe(hang, kLimitMs, true);
  EXPECT_EQ(outcome.status, ProbeStatus::FAILED);
  EXPECT_EQ(outcome.reason, "cancelled");
  EXPECT_FALSE(outcome.timedOut);
}

}  // namespace
}  // namespace tolvan
