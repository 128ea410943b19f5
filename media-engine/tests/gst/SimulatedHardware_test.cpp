// Simulated weaker hardware, started with the option set that tests of the
// engine use; the costs are fixed for this process at their first use.
#include "gst/SimulatedHardware.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/Log.h"
#include "gst/GStreamerRuntime.h"
#include "support/PlayToEnd.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

// Starts the engine's runtime once with four options in an environment variable, keeps the log of
// that start, and checks what the options changed. Some effects last for the whole process:
// hardware encoders are gone from the registry and the costs stay at 7 and 40 ms. Others, such as
// the software adapter and the summary, are worked out from the variable at each call, so tests
// swap its value through a scope guard. The cost tests count the probes put on single elements,
// and the last one plays a whole pipeline with both costs.
constexpr const char* kVariable = "TOLVAN_ENGINE_TEST_HARDWARE";

GStreamerRuntime g_runtime;
// Filled during the start and read by the summary test, since the summary is logged only then.
std::string g_startLog;

class StartWeakHardware : public ::testing::Environment {
 public:
  void SetUp() override {
    // The destructor of ScopedOptions repeats this string; the two must stay the same, or tests
    // would run under different options depending on their order.
    setenv(kVariable, "slow-input=40,no-hw-encode,gpu-ms=7,warp", 1);
    log::setLevel(LogLevel::INFO);
    test::StderrCapture capture;
    std::string error;
    const bool started = g_runtime.initialize(nullptr, nullptr, error);
    // Taken while the capture is still in scope.
    g_startLog = capture.text();
    ASSERT_TRUE(started) << error;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartWeakHardware);

// Sets the variable for one scope, then puts the start value back.
class ScopedOptions {
 public:
  // setenv copies the text, so the guard needn't keep the string alive.
  explicit ScopedOptions(std::optional<std::string> value) {
    if (value) {
      setenv(kVariable, value->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }
  // Restores the start value, not the one found on entry, so an inner guard would undo an outer
  // one; use one at a time.
  ~ScopedOptions() { setenv(kVariable, "slow-input=40,no-hw-encode,gpu-ms=7,warp", 1); }
};

// Rank NONE is the lowest bound, so an encoder that was merely demoted would still be found here;
// only removal from the registry counts as hidden.
bool anyHardwareVideoEncoder() {
  GList* encoders =
      gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_VIDEO_ENCODER, GST_RANK_NONE);
  bool found = false;
  for (GList* item = encoders; item; item = item->next) {
    found = found || gst_element_factory_list_is_type(static_cast<GstElementFactory*>(item->data),
                                                      GST_ELEMENT_FACTORY_TYPE_HARDWARE);
  }
  // Frees the list along with the references it holds on the factories; the loop has no early exit
  // that could bypass this.
  gst_plugin_feature_list_free(encoders);
  return found;
}

// The names of the hidden encoders depend on the machine, so the message is checked from both ends
// and the list between them is cut out and tested name by name.
TEST(SimulatedHardwareStart, LogsTheSummaryOnce) {
  const std::string prefix = "Simulating weaker hardware (TOLVAN_ENGINE_TEST_HARDWARE): ";
  const std::string encoderPart = "no hardware encoders (hidden: ";
  const std::string rest =
      "); D3D on the software adapter; each composed frame holds the graphics card 7 ms; inputs "
      "named slow* take 40 ms a frame";
  std::optional<Json> summary;
  for (const auto& line : test::jsonLines(g_startLog)) {
    // A line without a message yields an empty string and is passed over; rfind from position 0
    // tests only whether the text starts with the prefix.
    if (line.value("message", "").rfind(prefix, 0) == 0) {
      ASSERT_FALSE(summary) << "summary logged twice";
      summary = line;
    }
  }
  ASSERT_TRUE(summary) << g_startLog;
  EXPECT_EQ((*summary)["level"], "WARNING");
  EXPECT_EQ((*summary)["subsystem"], "GSTREAMER");

  const std::string message = (*summary)["message"];
  ASSERT_EQ(message.compare(prefix.size(), encoderPart.size(), encoderPart), 0) << message;
  // Without this check a short message would make the unsigned subtractions below wrap around.
  ASSERT_GE(message.size(), prefix.size() + encoderPart.size() + rest.size());
  ASSERT_EQ(message.substr(message.size() - rest.size()), rest) << message;
  const std::string hidden = message.substr(prefix.size() + encoderPart.size(),
                                            message.size() - rest.size() - prefix.size() -
                                                encoderPart.size());
  // Whatever this machine had is gone from the registry now.
  EXPECT_FALSE(anyHardwareVideoEncoder());
  if (hidden != "none") {
    size_t start = 0;
    // Splits at each comma and space. For "a, b" the first name ends at 1, the next starts at 3
    // and runs to the length 4, and start then becomes 6, which ends the loop.
    while (start <= hidden.size()) {
      size_t end = hidden.find(", ", start);
      if (end == std::string::npos) end = hidden.size();
      EXPECT_FALSE(g_runtime.hasElement(hidden.substr(start, end - start))) << hidden;
      start = end + 2;
    }
  } else {
    EXPECT_EQ(message, prefix + encoderPart + "none" + rest);
  }
  // Software encoders stay.
  EXPECT_TRUE(g_runtime.hasElement("x264enc") || g_runtime.hasElement("vp8enc") ||
              g_runtime.hasElement("theoraenc"));
}

// Runs under the start options, which include warp; away from Windows the device seeding answers
// with a refusal text.
TEST(SimulatedHardwareStart, WarpAnswers) {
  EXPECT_TRUE(simulated_hardware::softwareAdapterOnly());
  EXPECT_EQ(simulated_hardware::seedDevices(), "warp is Windows only");
}

// The token must match exactly, with no trimming or case folding, though empty tokens around it do
// no harm. Without it the seeding has nothing to report and returns an empty string.
TEST(SimulatedHardwareOptions, WarpFollowsTheVariableExactly) {
  struct Case {
    std::optional<std::string> value;
    bool warp;
  } cases[] = {
      {std::nullopt, false}, {"", false},       {"warp", true},      {" warp", false},
      {"WARP", false},       {"warp ", false},  {"gpu-ms=3,warp", true}, {",,warp,", true},
      {"warped", false},
  };
  for (const auto& c : cases) {
    ScopedOptions scoped(c.value);
    EXPECT_EQ(simulated_hardware::softwareAdapterOnly(), c.warp) << c.value.value_or("<unset>");
    EXPECT_EQ(simulated_hardware::seedDevices(), c.warp ? "warp is Windows only" : "")
        << c.value.value_or("<unset>");
  }
}

// Commas split, empty tokens drop out and duplicates merge in the set, while spaces and case are
// kept.
TEST(SimulatedHardwareOptions, ParsesTokensAsWritten) {
  using Set = std::set<std::string>;
  EXPECT_EQ(simulated_hardware::parseOptions(""), Set{});
  EXPECT_EQ(simulated_hardware::parseOptions(",,"), Set{});
  EXPECT_EQ(simulated_hardware::parseOptions("warp,,warp,"), Set{"warp"});
  // The extra parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ(simulated_hardware::parseOptions(" warp,WARP"), (Set{" warp", "WARP"}));
  EXPECT_EQ(simulated_hardware::parseOptions("b,a"), (Set{"a", "b"}));
}

// The prefix must open the token. What follows is read as far as it makes a number, so "12abc"
// gives 12 and "abc" gives 0; a negative result such as -5 becomes 0.
TEST(SimulatedHardwareOptions, CostsReadLikeAtoi) {
  struct Case {
    const char* value;
    int cost;
  } cases[] = {
      {"gpu-ms=7", 7},   {"gpu-ms=-5", 0},   {"gpu-ms=", 0},      {"gpu-ms=abc", 0},
      {"gpu-ms=12abc", 12}, {"gpu-ms= 3", 3}, {"gpu-ms=+4", 4},   {"gpu-ms=0", 0},
      // The first token in byte order counts: "gpu-ms=10" sorts before "gpu-ms=5".
      {"gpu-ms=10,gpu-ms=5", 10}, {"gpu-ms=5,gpu-ms=10", 10},
      {"xgpu-ms=9", 0},  {"GPU-MS=9", 0},     {"warp", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(simulated_hardware::costFromOptions(simulated_hardware::parseOptions(c.value),
                                                  "gpu-ms="),
              c.cost)
        << c.value;
  }
}

TEST(SimulatedHardwareOptions, CostsAreFixedAtFirstUse) {
  EXPECT_EQ(simulated_hardware::composeCostMs(), 7);
  EXPECT_EQ(simulated_hardware::inputFrameCostMs(), 40);
  // Read afresh, these options would give 1 and 0, so the unchanged 7 and 40 below prove the
  // values were kept.
  ScopedOptions scoped(std::string("gpu-ms=1,slow-input=0"));
  EXPECT_EQ(simulated_hardware::composeCostMs(), 7);
  EXPECT_EQ(simulated_hardware::inputFrameCostMs(), 40);
}

// The parts keep their order whatever the order of the options: D3D12 comes before D3D11 although
// the row names them the other way round. An unset or empty variable gives no summary, even though
// the costs are still fixed.
TEST(SimulatedHardwareOptions, SummaryPartsInFixedOrder) {
  const std::string costs =
      "each composed frame holds the graphics card 7 ms; inputs named slow* take 40 ms a frame";
  struct Case {
    std::optional<std::string> value;
    std::string summary;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      // The costs were fixed at start, so any option in force reports them.
      {"bogus", costs},
      {"warp,no-d3d11,no-d3d12",
       "no D3D12 (0 elements hidden); no D3D11 (0 elements hidden); D3D on the software adapter; " +
           costs},
      {"no-hw-encode", "no hardware encoders (hidden: none); " + costs},
  };
  for (const auto& c : cases) {
    ScopedOptions scoped(c.value);
    // This call hides elements as well as describing them. The start already removed the hardware
    // encoders, so the last row finds none left to name.
    EXPECT_EQ(simulated_hardware::hideElements(), c.summary) << c.value.value_or("<unset>");
  }
}

// Probe ids count up per pad from 1, so the id of a probe added now tells
// how many were added before. Use once per element.
unsigned probesBefore(GstElement* element, const char* padName) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  // A missing pad also counts as 0, so a zero alone doesn't show that the pad exists.
  if (!pad) return 0;
  const gulong id = gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
  gst_pad_remove_probe(pad, id);
  gst_object_unref(pad);
  // With one earlier probe the new id is 2, giving 1. A second call on the same pad would get id 3
  // and wrongly give 2, as removing a probe doesn't free its id.
  return static_cast<unsigned>(id - 1);
}

// The name passed in decides, not the element's own: it must begin with "slow" in lower case, and
// anything may follow.
TEST(SimulatedHardwareCosts, InputFrameCostOnlyForSlowNames) {
  struct Case {
    const char* name;
    unsigned probes;
  } cases[] = {
      {"slow", 1}, {"slow-cam", 1}, {"slowcam", 1}, {"cam-slow", 0},
      {"Slow-cam", 0}, {"slo", 0}, {"", 0}, {" slow", 0},
  };
  for (const auto& c : cases) {
    GstElement* element = gst_element_factory_make("identity", nullptr);
    simulated_hardware::addInputFrameCost(element, c.name);
    EXPECT_EQ(probesBefore(element, "sink"), c.probes) << c.name;
    EXPECT_EQ(probesBefore(element, "src"), 0u) << c.name;
    gst_object_unref(element);
  }
  // A null element must be tolerated, and an element without a sink pad gets no probe on its
  // source pad instead.
  simulated_hardware::addInputFrameCost(nullptr, "slow");
  GstElement* noSinkPad = gst_element_factory_make("videotestsrc", nullptr);
  simulated_hardware::addInputFrameCost(noSinkPad, "slow");
  EXPECT_EQ(probesBefore(noSinkPad, "src"), 0u);
  gst_object_unref(noSinkPad);
}

// This cost sits on the output, so it applies once to each composed frame however many inputs
// there are.
TEST(SimulatedHardwareCosts, ComposeCostOnSourcePad) {
  GstElement* compositor = gst_element_factory_make("compositor", nullptr);
  ASSERT_NE(compositor, nullptr);
  simulated_hardware::addComposeCost(compositor);
  EXPECT_EQ(probesBefore(compositor, "src"), 1u);
  gst_object_unref(compositor);
  simulated_hardware::addComposeCost(nullptr);
  // A sink has no source pad, so the call must leave its only pad alone.
  GstElement* noSrcPad = gst_element_factory_make("fakesink", nullptr);
  simulated_hardware::addComposeCost(noSrcPad);
  EXPECT_EQ(probesBefore(noSrcPad, "sink"), 0u);
  gst_object_unref(noSrcPad);
}

// Delayed buffers still pass: both probes hand every buffer on.
TEST(SimulatedHardwareCosts, PipelinesWithCostsStillReachTheEnd) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48 ! identity name=handoff ! "
      "compositor name=mix ! fakesink",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstElement* handoff = gst_bin_get_by_name(GST_BIN(pipeline), "handoff");
  GstElement* mix = gst_bin_get_by_name(GST_BIN(pipeline), "mix");
  // The three input buffers at 40 ms each add about 120 ms, far below the 20 s limit given to the
  // playback.
  simulated_hardware::addInputFrameCost(handoff, "slow-cam");
  simulated_hardware::addComposeCost(mix);
  // Looking an element up by name returns a new reference, which must be dropped or the element
  // would outlive its pipeline.
  gst_object_unref(handoff);
  gst_object_unref(mix);

  EXPECT_EQ(test::playToEnd(pipeline, 20 * GST_SECOND), "eos");
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace tolvan
