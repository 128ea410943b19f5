// Encode plans over catalogue rows with real element names, so the profile
// check reads this machine's registry; rows marked hardware stand for the
// hardware encoders this machine lacks. Also the lookups a recording is
// validated with.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "output/VideoEncodePlan.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan {
namespace {

using test::gstreamer;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// A row that has passed its probe, takes I420 and sets no size range, so a case changes only the
// property it is about. The api is the first four characters of the element, "x264" for "x264enc"
// and "open" for "openh264enc"; the plan tables don't compare it.
EncoderInfo encoder(const std::string& element, const std::string& codec, bool hardware = false,
                    std::vector<std::string> memory = {"system"}) {
  EncoderInfo info;
  info.element = element;
  info.longName = element;
  info.codec = codec;
  info.api = element.substr(0, 4);
  info.hardware = hardware;
  info.inputFormats = {"I420"};
  info.inputMemory = std::move(memory);
  info.probeStatus = ProbeStatus::PASSED;
  return info;
}

// Like the helpers below, this takes the row by value and returns the changed copy. The shared
// constants stay as they are, and calls can be nested, as in withHeight(withWidth(kX264, 128,
// 4096), 64, 2160).
EncoderInfo withStatus(EncoderInfo info, ProbeStatus status) {
  info.probeStatus = status;
  return info;
}

EncoderInfo withWidth(EncoderInfo info, int min, int max) {
  info.width = IntRange{min, max};
  return info;
}

EncoderInfo withHeight(EncoderInfo info, int min, int max) {
  info.height = IntRange{min, max};
  return info;
}

EncoderInfo withUpload(EncoderInfo info, const std::string& upload) {
  info.probeUploadElement = upload;
  return info;
}

// The video codec stays at its default, which the stream cases rely on to match their H.264 rows.
RecordingSpec stream() {
  RecordingSpec spec;
  spec.kind = "stream";
  spec.container = "flv";
  return spec;
}

RecordingSpec withEncoder(RecordingSpec spec, const std::string& choice) {
  spec.encoder = choice;
  return spec;
}

RecordingSpec h265() {
  RecordingSpec spec;
  spec.videoCodec = "h265";
  return spec;
}

// What a plan is reduced to for comparing: element, GPU-direct, profile.
using Planned = std::tuple<std::string, bool, std::string>;

// Keeps the order and the number of plans, so comparing the result also checks which plan comes
// first and that there is no extra one. An empty profile string stands for a plan that sets none.
std::vector<Planned> reduce(const std::vector<VideoEncodePlan>& plans) {
  std::vector<Planned> out;
  for (const auto& plan : plans) {
    out.emplace_back(plan.encoderInfo.element, plan.gpuDirect, plan.profile);
  }
  return out;
}

// Sets or (nullopt) unsets the stream profile variable for one scope.
class StreamProfile {
 public:
  // An empty string still sets the variable, which is a different case from nullopt, and the table
  // has a row for each. The last argument of setenv makes it replace a value that is already
  // there.
  explicit StreamProfile(const std::optional<std::string>& value) {
    if (value) {
      setenv(kStreamProfileVariable, value->c_str(), 1);
    } else {
      unsetenv(kStreamProfileVariable);
    }
  }
  // Unsets the variable instead of restoring an earlier value, so no case can see the profile of
  // the one before it.
  ~StreamProfile() { unsetenv(kStreamProfileVariable); }
};

// The rows fill these fields by position, so a new field belongs where the existing initialisers
// still line up. In a row, {} as the spec is a default recording, and {} as the stream profile
// leaves the variable unset.
struct PlanCase {
  std::string name;
  std::vector<EncoderInfo> catalogue;
  RecordingSpec spec;
  int width = 1920;
  int height = 1080;
  std::optional<std::string> streamProfile;
  std::vector<Planned> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlanCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTable, PlansInOrder) {
  const PlanCase& c = GetParam();
  // Has to be in place before the first planning call and lasts to the end of the test body, so
  // each call below sees the same value.
  StreamProfile variable(c.streamProfile);
  // One expected list serves all the backends and the call without one, which works because the
  // rows expect only plans that aren't GPU-direct. A backend that could take an encoder's memory
  // directly would need rows of its own.
  for (const CompositionBackend& backend : compositionBackends()) {
    EXPECT_EQ(reduce(planVideoEncoding(c.catalogue, c.spec, &backend, c.width, c.height)),
              c.expected)
        << "on the " << backend.id << " backend";
  }
  EXPECT_EQ(reduce(planVideoEncoding(c.catalogue, c.spec, nullptr, c.width, c.height)), c.expected)
      << "without a backend";
}

const EncoderInfo kX264 = encoder("x264enc", "h264");
const EncoderInfo kOpenH264 = encoder("openh264enc", "h264");
const EncoderInfo kX265 = encoder("x265enc", "h265");
// Real factories standing for hardware encoders.
const EncoderInfo kHwOpenH264 = encoder("openh264enc", "h264", true);
// The same factory as kX264 with only the hardware flag changed, so a difference between their
// plans, such as the profile of a stream, comes from that flag and not from what the registry says
// about the element.
const EncoderInfo kHwX264 = encoder("x264enc", "h264", true);

// An H.264 encoder that can carry the wanted profile gives two plans, first with the profile and
// then without it; if no profile applies, only the second is left. Size ranges are checked per
// side and include their ends: 7680 is past 4096, so x264enc drops out and openh264enc, without a
// range, stays; 4096x2160 fits 128-4096 by 64-2160 exactly; a height of 2162 is refused by a limit
// of 2160 although no width range is set.
INSTANTIATE_TEST_SUITE_P(
    Catalogues, PlanTable,
    ::testing::Values(
        PlanCase{"only passed probes are planned",
                 {withStatus(kX264, ProbeStatus::NOT_PROBED),
                  withStatus(kX264, ProbeStatus::PENDING), withStatus(kX264, ProbeStatus::FAILED),
                  withStatus(kX264, ProbeStatus::SKIPPED), kOpenH264},
                 {},
                 1920, 1080, {},
                 {{"openh264enc", false, "high"}, {"openh264enc", false, ""}}},
        PlanCase{"cpu with only hardware encoders",
                 {kHwX264, kHwOpenH264}, withEncoder({}, "cpu"), 1920, 1080, {}, {}},
        PlanCase{"gpu with only software encoders",
                 {kX264, kOpenH264}, withEncoder({}, "gpu"), 1920, 1080, {}, {}},
        PlanCase{"gpu keeps the hardware ones in catalogue order",
                 {kHwOpenH264, kX264, kHwX264},
                 withEncoder({}, "gpu"),
                 1920, 1080, {},
                 {{"openh264enc", false, "high"}, {"openh264enc", false, ""},
                  {"x264enc", false, "high"}, {"x264enc", false, ""}}},
        PlanCase{"a width range refuses a wider output; no range limits nothing",
                 {withWidth(kX264, 128, 4096), kOpenH264}, {}, 7680, 4320, {},
                 {{"openh264enc", false, "high"}, {"openh264enc", false, ""}}},
        PlanCase{"range ends are included",
                 {withHeight(withWidth(kX264, 128, 4096), 64, 2160)}, {}, 4096, 2160, {},
                 {{"x264enc", false, "high"}, {"x264enc", false, ""}}},
        PlanCase{"a height range refuses a taller output",
                 {withHeight(kX264, 64, 2160)}, {}, 1080, 2162, {}, {}},
        PlanCase{"software H.264 recording: high, then none",
                 {kX264}, {}, 1920, 1080, {},
                 {{"x264enc", false, "high"}, {"x264enc", false, ""}}},
        PlanCase{"software H.264 stream: none, whatever the variable",
                 {kX264}, stream(), 1920, 1080, "main", {{"x264enc", false, ""}}},
        PlanCase{"hardware stream, variable unset: high",
                 {kHwOpenH264}, stream(), 1920, 1080, {},
                 {{"openh264enc", false, "high"}, {"openh264enc", false, ""}}},
        PlanCase{"hardware stream, variable empty: high",
                 {kHwOpenH264}, stream(), 1920, 1080, "",
                 {{"openh264enc", false, "high"}, {"openh264enc", false, ""}}},
        PlanCase{"hardware stream, variable main: main",
                 {kHwOpenH264}, stream(), 1920, 1080, "main",
                 {{"openh264enc", false, "main"}, {"openh264enc", false, ""}}},
        PlanCase{"hardware stream, variable default: no profile",
                 {kHwOpenH264}, stream(), 1920, 1080, "default", {{"openh264enc", false, ""}}},
        PlanCase{"hardware stream, a profile the template can't carry: none",
                 {kHwOpenH264}, stream(), 1920, 1080, "high-4:4:4", {{"openh264enc", false, ""}}},
        PlanCase{"a recording ignores the stream variable",
                 {kHwOpenH264}, {}, 1920, 1080, "main",
                 {{"openh264enc", false, "high"}, {"openh264enc", false, ""}}},
        PlanCase{"a factory missing from the registry keeps its plan without a profile",
                 {encoder("tolvanmissingh264enc", "h264", true)}, {}, 1920, 1080, {},
                 {{"tolvanmissingh264enc", false, ""}}},
        PlanCase{"H.265: one plan, no profile; other codecs skipped",
                 {kX264, kX265}, h265(), 1920, 1080, {}, {{"x265enc", false, ""}}},
        PlanCase{"neither system memory nor an upload element: no plan",
                 {encoder("x264enc", "h264", true, {"memory:VAMemory"})}, {}, 1920, 1080, {}, {}},
        PlanCase{"an upload element gives a system-memory plan",
                 {withUpload(encoder("x264enc", "h264", true, {"memory:VAMemory"}), "vapostproc")},
                 {}, 1920, 1080, {},
                 {{"x264enc", false, "high"}, {"x264enc", false, ""}}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameterised test's name, so
      // "range ends are included" becomes "range_ends_are_included". Two case names must still
      // differ after this replacement, or registration fails on the duplicate.
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast matters because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A backend that scales on the GPU, which this platform's backends don't.
CompositionBackend gpuScalingBackend() {
  // A copy of the "gl" backend, so it keeps that backend's memory type and scaler, and gpuFit is
  // the one property that changes what is planned. The lookup result is dereferenced at once, so a
  // backend with this id must exist.
  CompositionBackend backend = *findCompositionBackend("gl");
  backend.id = "gpu-scaling";
  backend.gpuFit = true;
  return backend;
}

TEST(GpuDirectPlans, NeverWithThisPlatformsBackends) {
  // The row offers GL memory and the output has the size of the source, so the encoder and the
  // picture would both allow a direct plan on the "gl" backend. Only its gpuFit being false keeps
  // the direct plans away.
  const std::vector<EncoderInfo> catalogue = {
      encoder("x264enc", "h264", true, {"memory:GLMemory", "system"})};
  RecordingSpec spec;
  spec.sourceWidth = 1920;
  spec.sourceHeight = 1080;
  for (const CompositionBackend& backend : compositionBackends()) {
    // States the premise of the test: a backend that gains gpuFit stops it here, with its id,
    // before the comparison of plans can confuse the matter.
    ASSERT_FALSE(backend.gpuFit) << backend.id;
    EXPECT_EQ(reduce(planVideoEncoding(catalogue, spec, &backend, 1920, 1080)),
              (std::vector<Planned>{{"x264enc", false, "high"}, {"x264enc", false, ""}}))
        << backend.id;
  }
}

TEST(GpuDirectPlans, FourPlansInOrderOnlyForAnUnchangedPicture) {
  const CompositionBackend backend = gpuScalingBackend();
  // System memory is listed as well, so when the direct plans are refused there is still something
  // to fall back on, and the cases can tell "direct refused" from "nothing planned".
  const std::vector<EncoderInfo> catalogue = {
      encoder("x264enc", "h264", true, {"memory:GLMemory", "system"})};
  const std::vector<Planned> all = {{"x264enc", true, "high"},
                                    {"x264enc", true, ""},
                                    {"x264enc", false, "high"},
                                    {"x264enc", false, ""}};
  // Drops the first two entries, the GPU-direct ones, so the order of the list above matters.
  const std::vector<Planned> systemOnly(all.begin() + 2, all.end());

  struct Case {
    std::string name;
    std::string fit;
    double zoom;
    int sourceWidth, sourceHeight, width, height;
    std::vector<Planned> expected;
  };
  // Direct plans need a picture that keeps its shape, isn't cropped and isn't zoomed. 1920x1080
  // and 1280x720 both have a ratio of 1.778, so scaling alone is fine. Against a square source,
  // 1008x1000 gives 1.008 and passes while 1010x1000 gives 1.01 and doesn't, so the limit lies
  // between them. A source size of 0 gives no shape to compare and counts as unchanged. The two
  // zoom rows enclose the limit in the same way, with 1.0001 let through and 1.0002 not.
  const std::vector<Case> cases = {
      {"same shape, scaled", "fit", 1, 1920, 1080, 1280, 720, all},
      {"no source size", "fit", 1, 0, 0, 1280, 1024, all},
      {"shapes 0.008 apart", "fit", 1, 1000, 1000, 1008, 1000, all},
      {"shapes 0.01 apart", "fit", 1, 1000, 1000, 1010, 1000, systemOnly},
      {"shapes far apart", "fit", 1, 1920, 1080, 1080, 1080, systemOnly},
      {"crop", "crop", 1, 1920, 1080, 1920, 1080, systemOnly},
      {"zoom at the tolerance", "fit", 1.0001, 1920, 1080, 1920, 1080, all},
      {"zoom above it", "fit", 1.0002, 1920, 1080, 1920, 1080, systemOnly},
  };
  for (const auto& c : cases) {
    RecordingSpec spec;
    spec.fit = c.fit;
    spec.zoom = c.zoom;
    spec.sourceWidth = c.sourceWidth;
    spec.sourceHeight = c.sourceHeight;
    EXPECT_EQ(reduce(planVideoEncoding(catalogue, spec, &backend, c.width, c.height)), c.expected)
        << c.name;
  }
}

TEST(GpuDirectPlans, NeedTheBackendsMemoryAndScaler) {
  RecordingSpec spec;
  // The backend could deliver GL memory here, but the encoder takes only system memory, so the
  // direct pair is missing from the plans.
  const std::vector<EncoderInfo> systemOnly = {encoder("x264enc", "h264", true)};
  const CompositionBackend backend = gpuScalingBackend();
  EXPECT_EQ(reduce(planVideoEncoding(systemOnly, spec, &backend, 1920, 1080)),
            (std::vector<Planned>{{"x264enc", false, "high"}, {"x264enc", false, ""}}));

  CompositionBackend noScaler = backend;
  // Without a scaler the direct path is closed, and an encoder that takes only GL memory has no
  // system-memory path either, so the result is empty. The same encoder with the scaler present
  // gets just the direct pair, which shows that the scaler decides it.
  noScaler.scaler = nullptr;
  const std::vector<EncoderInfo> glOnly = {encoder("x264enc", "h264", true, {"memory:GLMemory"})};
  EXPECT_TRUE(planVideoEncoding(glOnly, spec, &noScaler, 1920, 1080).empty());
  EXPECT_EQ(reduce(planVideoEncoding(glOnly, spec, &backend, 1920, 1080)),
            (std::vector<Planned>{{"x264enc", true, "high"}, {"x264enc", true, ""}}));
}

TEST(ProfileCheck, AFactoryTakenOutOfTheRegistryGetsNoProfile) {
  const std::vector<EncoderInfo> catalogue = {kHwOpenH264};
  RecordingSpec spec;
  // The row still says PASSED and hardware, so the plan itself survives; only the profile is lost,
  // because it is checked against the registry as it is at the time of planning. The object has to
  // live until after that call.
  test::WithoutElements without({"openh264enc"});
  ASSERT_EQ(without.count(), 1u);
  EXPECT_EQ(reduce(planVideoEncoding(catalogue, spec, nullptr, 1920, 1080)),
            (std::vector<Planned>{{"openh264enc", false, ""}}));
}

TEST(VideoEncodePlanJson, ExactlyFiveKeys) {
  VideoEncodePlan plan;
  plan.encoderInfo = encoder("x264enc", "h264", true);
  plan.encoderInfo.api = "x264";
  plan.gpuDirect = true;
  plan.profile = "main";
  // Whole objects are compared, so a key too many fails as surely as a missing or a wrong one.
  EXPECT_EQ(plan.toJson(), Json::parse(R"({"element": "x264enc", "api": "x264", "hardware": true,
                                           "gpuDirect": true, "profile": "main"})"));
  // An empty profile is written as null, not as an empty string, so a reader of the JSON can tell
  // that none was set.
  plan.profile.clear();
  plan.gpuDirect = false;
  plan.encoderInfo.hardware = false;
  EXPECT_EQ(plan.toJson(), Json::parse(R"({"element": "x264enc", "api": "x264", "hardware": false,
                                           "gpuDirect": false, "profile": null})"));
}

TEST(ExternalEncoderPlan, RawI420FromSystemMemory) {
  // This plan is made without a catalogue or a spec, so each field has a fixed value to check. The
  // absent width and height ranges mean no size limit, as in the plan table.
  const VideoEncodePlan plan = externalEncoderPlan();
  const EncoderInfo& info = plan.encoderInfo;
  EXPECT_EQ(info.element, "external");
  EXPECT_EQ(info.longName, "Raw video for an encoder outside the engine");
  EXPECT_EQ(info.plugin, "");
  EXPECT_EQ(info.codec, "raw");
  EXPECT_EQ(info.api, "external");
  EXPECT_FALSE(info.hardware);
  EXPECT_EQ(info.rank, 0u);
  EXPECT_EQ(info.inputFormats, std::vector<std::string>{"I420"});
  EXPECT_EQ(info.inputMemory, std::vector<std::string>{"system"});
  EXPECT_FALSE(info.width.has_value());
  EXPECT_FALSE(info.height.has_value());
  EXPECT_EQ(info.probeStatus, ProbeStatus::PASSED);
  EXPECT_FALSE(info.probeUploadElement.has_value());
  EXPECT_FALSE(plan.gpuDirect);
  EXPECT_EQ(plan.profile, "");
  EXPECT_EQ(plan.toJson()["profile"], nullptr);
}

TEST(RecordingLookups, AacEncoderIsTheFirstInstalled) {
  // This machine has neither fdkaacenc nor the other two, so the libav one
  // comes first.
  for (const char* absent : {"fdkaacenc", "mfaacenc", "faac"}) {
    ASSERT_FALSE(gstreamer().hasElement(absent)) << absent;
  }
  ASSERT_NE(aacEncoderElement(gstreamer()), nullptr);
  EXPECT_STREQ(aacEncoderElement(gstreamer()), "avenc_aac");
  {
    // Taking out the preferred encoder shows the next one in the order of choice, and thus that
    // the lookup asks the registry again on each call and doesn't keep its first answer.
    test::WithoutElements without({"avenc_aac"});
    EXPECT_STREQ(aacEncoderElement(gstreamer()), "voaacenc");
  }
  // With both out no candidate is left, and the lookup answers null, not the name of an element
  // that can't be made.
  test::WithoutElements without({"avenc_aac", "voaacenc"});
  EXPECT_EQ(aacEncoderElement(gstreamer()), nullptr);
}

TEST(RecordingLookups, MuxerPerContainer) {
  // Container names match exactly: upper case, a trailing space and an empty name find no muxer,
  // and neither does "webm", although it is a real container.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"mp4", "mp4mux"}, {"mov", "qtmux"},  {"mkv", "matroskamux"}, {"avi", "avimux"},
      {"flv", "flvmux"}, {"MP4", nullptr},  {"webm", nullptr},      {"", nullptr},
      {"mp4 ", nullptr},
  };
  for (const auto& [container, muxer] : cases) {
    // The two outcomes need different checks: EXPECT_STREQ compares the characters, while
    // EXPECT_EQ on these pointers compares addresses, which is right only for null.
    if (muxer) {
      EXPECT_STREQ(muxerElement(container), muxer) << container;
    } else {
      EXPECT_EQ(muxerElement(container), nullptr) << container;
    }
  }
}

TEST(RecordingLookups, IsStreamOnlyForExactlyStream) {
  RecordingSpec spec;
  EXPECT_FALSE(spec.isStream());  // a recording by default
  // "strea" and "streams" rule out a match by prefix in either direction, and "Stream" one that
  // ignores case. Any kind that isn't recognised, the empty one included, counts as not a stream.
  for (const auto& [kind, expected] : std::vector<std::pair<std::string, bool>>{
           {"stream", true}, {"Stream", false}, {"streams", false}, {"strea", false},
           {"recording", false}, {"", false}}) {
    spec.kind = kind;
    EXPECT_EQ(spec.isStream(), expected) << '"' << kind << '"';
  }
}

}  // namespace
}  // namespace tolvan
