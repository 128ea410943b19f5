// The encoder catalogue over this machine's registry and over stand-in
// encoders for the rows this machine has none of.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <algorithm>

#include "capabilities/EncoderCatalogue.h"
#include "gst/GStreamerRuntime.h"
#include "support/StandInEncoders.h"

namespace tolvan {
namespace {

using test::StandInEncoder;

const std::string kH264 = "video/x-h264, stream-format=byte-stream, alignment=au";
const std::string kRaw = "video/x-raw, format=I420, width=[16,4096], height=[16,4096]";
const std::string kHardware = "Codec/Encoder/Video/Hardware";

// The runtime is made on the first call and shared by later ones. It is never deleted, so
// GStreamer stays up until the process ends. A failed start is recorded with ADD_FAILURE, because
// the ASSERT macros return void and can't be used in a lambda that returns a pointer.
GStreamerRuntime& gstreamer() {
  static GStreamerRuntime* runtime = [] {
    auto* r = new GStreamerRuntime;
    std::string error;
    if (!r->initialize(nullptr, nullptr, error)) ADD_FAILURE() << error;
    return r;
  }();
  return *runtime;
}

// GStreamer has to be up before a plugin can be registered, hence the call on the first line.
// Several tests call this function, so within one process the same plugins may be registered
// again. The plugin names matter: the expected api of an encoder follows from the plugin it
// belongs to.
void registerStandIns() {
  gstreamer();
  // Both elements have the same class, caps and rank and differ only in name. One is expected as
  // hardware and the other as software, so the name alone must decide.
  test::registerStandInPlugin(
      "applemedia", {
                        {"standin_vt_h264_hw", kHardware, {kH264}, {kRaw}, 256},
                        {"standin_vt_h264", kHardware, {kH264}, {kRaw}, 256},
                    });
  // Two raw structures in one template show how ranges merge. Widths 16 to 4096 and 32 to 8192
  // give 16 to 8192, and heights 16 to 2304 and 16 to 1080 give 16 to 2304. NV12 occurs in both
  // but is expected once.
  test::registerStandInPlugin(
      "va", {{"standin_va_h265",
              kHardware,
              {"video/x-h265; video/x-h264"},
              {"video/x-raw(memory:VAMemory), format={NV12, P010_10LE}, width=[16,4096], "
               "height=[16,2304]; video/x-raw, format=NV12, width=[32,8192], height=[16,1080]"},
              256}});
  // This plugin name has no api of its own in the fixed table, so its encoders are expected to
  // show the plugin name as api. standin_order_b is registered before standin_order_a at the same
  // rank, so sorting by name can be told from keeping the registration order.
  test::registerStandInPlugin(
      "tolvanstandins",
      {
          {"standin_vp8", "Codec/Encoder/Video", {"video/x-vp8"}, {kRaw}, 256},
          {"standin_multi_src", "Codec/Encoder/Video", {"video/x-vp8", "video/x-av1"}, {kRaw}, 0},
          {"standin_any_sink", "Codec/Encoder/Video", {kH264}, {"ANY"}, 0},
          {"standin_sysmem_meta",
           "Codec/Encoder/Video",
           {"video/x-vp9"},
           {"video/x-raw(memory:SystemMemory, meta:GstVideoOverlayComposition), format=I420; "
            "video/x-raw(memory:GLMemory), format=RGBA, width=640, height=480; "
            "video/x-bayer, format=rggb"},
           0},
          {"standin_two_sinks",
           "Codec/Encoder/Video",
           {kH264},
           {"video/x-raw, format={I420, NV12}, width=[64,1920]", "video/x-raw, format={NV12, Y444}, width=[16,1280]"},
           0},
          {"standin_order_b", "Codec/Encoder/Video", {kH264}, {kRaw}, 1000},
          {"standin_order_a", "Codec/Encoder/Video", {kH264}, {kRaw}, 1000},
          {"standin_hw_other", kHardware, {"video/x-av1"}, {kRaw}, 1},
          {"standin_audio", "Codec/Encoder/Audio", {kH264}, {"audio/x-raw"}, 256},
      });
}

// The pointer refers to an entry inside the caller's vector, so it is good only while that
// catalogue lives unchanged. Null means the element is not listed.
const EncoderInfo* find(const std::vector<EncoderInfo>& catalogue, const std::string& element) {
  for (const auto& e : catalogue) {
    if (e.element == element) return &e;
  }
  return nullptr;
}

// A missing element gives the catalogue's size, one past the last index, so comparing the result
// with size() tells whether the element is there.
size_t indexOf(const std::vector<EncoderInfo>& catalogue, const std::string& element) {
  for (size_t i = 0; i < catalogue.size(); ++i) {
    if (catalogue[i].element == element) return i;
  }
  return catalogue.size();
}

TEST(EncoderCatalogue, StatusNames) {
  // The numbers pin the order of the enum's values. The values 5 and -1 lie outside it and must
  // fall back to not-probed instead of giving null.
  const std::pair<int, const char*> cases[] = {
      {0, "not-probed"}, {1, "pending"}, {2, "passed"}, {3, "failed"},
      {4, "skipped"},    {5, "not-probed"}, {-1, "not-probed"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_STREQ(toString(static_cast<ProbeStatus>(value)), name) << value;
  }
}

TEST(EncoderCatalogue, FixedTables) {
  EXPECT_STREQ(codecForCaps("video/x-h265"), "h265");
  EXPECT_STREQ(codecForCaps("video/x-vp9"), "vp9");
  // A null codec is what keeps an encoder out of the catalogue, as standin_vp8 shows further down.
  // The lookup is by exact text, so caps in upper case are unknown as well.
  EXPECT_EQ(codecForCaps("video/x-vp8"), nullptr);
  EXPECT_EQ(codecForCaps("VIDEO/X-H264"), nullptr);
  EXPECT_STREQ(apiForPlugin("applemedia"), "videotoolbox");
  EXPECT_STREQ(apiForPlugin("va"), "vaapi");
  EXPECT_STREQ(apiForPlugin("v4l2codecs"), "v4l2");
  // An unknown plugin gives null here. Discovery then puts the plugin's own name in the api field,
  // which the tolvanstandins rows check.
  EXPECT_EQ(apiForPlugin("opengl"), nullptr);
  EXPECT_STREQ(uploaderForMemory("memory:VAMemory"), "vapostproc");
  EXPECT_STREQ(uploaderForMemory("memory:GLMemory"), "glupload");
  EXPECT_EQ(uploaderForMemory("memory:SystemMemory"), nullptr);
}

// This machine has software encoders only; their order is hardware first,
// higher rank first, then name.
TEST(EncoderCatalogue, ListsThisMachinesEncodersInOrder) {
  gstreamer();
  const auto catalogue = discoverEncoders();
  // The rows stand in the order expected of the catalogue. The first four follow the alphabet.
  // openh264enc would come before x264enc by name, so its place at the end must come from a lower
  // rank.
  struct Row {
    const char* element;
    const char* codec;
    const char* api;
    const char* plugin;
  } expected[] = {
      {"av1enc", "av1", "aom", "aom"},      {"vp9enc", "vp9", "vpx", "vpx"},
      {"x264enc", "h264", "x264", "x264"},  {"x265enc", "h265", "x265", "x265"},
      {"openh264enc", "h264", "openh264", "openh264"},
  };
  size_t previous = 0;
  for (const auto& row : expected) {
    const size_t at = indexOf(catalogue, row.element);
    ASSERT_LT(at, catalogue.size()) << row.element;
    // The first row has nothing before it. Its index may be 0, which is not greater than the
    // initial value of previous.
    if (&row != expected) {
      EXPECT_GT(at, previous) << row.element;
    }
    previous = at;
    const EncoderInfo& e = catalogue[at];
    EXPECT_EQ(e.codec, row.codec) << row.element;
    EXPECT_EQ(e.api, row.api) << row.element;
    EXPECT_EQ(e.plugin, row.plugin) << row.element;
    EXPECT_FALSE(e.hardware) << row.element;
    EXPECT_EQ(e.inputMemory, std::vector<std::string>{"system"}) << row.element;
    EXPECT_FALSE(e.inputFormats.empty()) << row.element;
    // Discovery lists encoders without trying them, so each probe field must still hold its
    // default.
    EXPECT_EQ(e.probeStatus, ProbeStatus::NOT_PROBED);
    EXPECT_TRUE(e.probeReason.empty());
    EXPECT_FALSE(e.probeDurationMs.has_value());
    EXPECT_FALSE(e.probeUploadElement.has_value());
  }
  // No null check is needed: the loop above ends the test at ASSERT_LT if x264enc is missing.
  const EncoderInfo* x264 = find(catalogue, "x264enc");
  EXPECT_EQ(x264->rank, static_cast<unsigned>(GST_RANK_PRIMARY));
  EXPECT_EQ(x264->longName, "x264 H.264 Encoder");
  EXPECT_NE(std::find(x264->inputFormats.begin(), x264->inputFormats.end(), "I420"),
            x264->inputFormats.end());
  ASSERT_TRUE(x264->width.has_value());
  EXPECT_GE(x264->width->max, 1920);
  // Encoders of other codecs, and elements that are no video encoders.
  for (const char* absent : {"vp8enc", "theoraenc", "mpeg2enc", "avenc_mpeg2video", "y4menc",
                             "videoconvert", "avenc_aac"}) {
    EXPECT_EQ(find(catalogue, absent), nullptr) << absent;
  }
}

TEST(EncoderCatalogue, CodecApiAndHardwareOfStandIns) {
  registerStandIns();
  const auto catalogue = discoverEncoders();
  // standin_multi_src has a VP8 template before its AV1 one and is expected as av1, so an output
  // of unknown codec is passed over and does not rule the element out.
  struct Row {
    const char* element;
    const char* codec;  // null: not in the catalogue
    const char* api;
    const char* plugin;
    bool hardware;
  } rows[] = {
      {"standin_vt_h264_hw", "h264", "videotoolbox", "applemedia", true},
      // VideoToolbox's software fallbacks are marked hardware too.
      {"standin_vt_h264", "h264", "videotoolbox", "applemedia", false},
      // The first codec structure decides, whatever follows.
      {"standin_va_h265", "h265", "vaapi", "va", true},
      {"standin_vp8", nullptr, nullptr, nullptr, false},
      {"standin_multi_src", "av1", "tolvanstandins", "tolvanstandins", false},
      {"standin_hw_other", "av1", "tolvanstandins", "tolvanstandins", true},
      {"standin_audio", nullptr, nullptr, nullptr, false},
  };
  for (const auto& row : rows) {
    const EncoderInfo* e = find(catalogue, row.element);
    // For a row without a codec, absence is the whole expectation. The other columns are null and
    // must not be compared.
    if (!row.codec) {
      EXPECT_EQ(e, nullptr) << row.element;
      continue;
    }
    ASSERT_NE(e, nullptr) << row.element;
    EXPECT_EQ(e->codec, row.codec) << row.element;
    EXPECT_EQ(e->api, row.api) << row.element;
    EXPECT_EQ(e->plugin, row.plugin) << row.element;
    EXPECT_EQ(e->hardware, row.hardware) << row.element;
    EXPECT_EQ(e->longName, std::string("Stand-in ") + row.element);
  }
  // Every element appears once.
  for (size_t i = 0; i < catalogue.size(); ++i) {
    // Starting at i + 1 compares each pair once and never an entry with itself. An encoder listed
    // twice, for instance after its plugin was registered again, would fail here.
    for (size_t j = i + 1; j < catalogue.size(); ++j) {
      EXPECT_NE(catalogue[i].element, catalogue[j].element);
    }
  }
}

TEST(EncoderCatalogue, InputsOfStandIns) {
  registerStandIns();
  const auto catalogue = discoverEncoders();
  using Strings = std::vector<std::string>;
  // Memory kinds and formats are expected in the order in which they are first met, so VAMemory
  // comes before system. In standin_two_sinks both templates count: widths 64 to 1920 and 16 to
  // 1280 give 16 to 1920, and NV12 is kept once. Neither template has a height, so that range
  // stays empty.
  struct Row {
    const char* element;
    Strings memory;
    Strings formats;
    std::optional<IntRange> width, height;
  } rows[] = {
      {"standin_va_h265",
       {"memory:VAMemory", "system"},
       {"NV12", "P010_10LE"},
       IntRange{16, 8192},
       IntRange{16, 2304}},
      {"standin_any_sink", {"system"}, {}, std::nullopt, std::nullopt},
      // System memory with a meta is system; a plain int is a range of one;
      // structures other than raw video are ignored.
      {"standin_sysmem_meta",
       {"system", "memory:GLMemory"},
       {"I420", "RGBA"},
       IntRange{640, 640},
       IntRange{480, 480}},
      {"standin_two_sinks", {"system"}, {"I420", "NV12", "Y444"}, IntRange{16, 1920}, std::nullopt},
  };
  for (const auto& row : rows) {
    const EncoderInfo* e = find(catalogue, row.element);
    ASSERT_NE(e, nullptr) << row.element;
    EXPECT_EQ(e->inputMemory, row.memory) << row.element;
    EXPECT_EQ(e->inputFormats, row.formats) << row.element;
    // This has to be an ASSERT: the lines below read both ranges, and an empty optional must not
    // be dereferenced.
    ASSERT_EQ(e->width.has_value(), row.width.has_value()) << row.element;
    if (row.width) {
      EXPECT_EQ(e->width->min, row.width->min) << row.element;
      EXPECT_EQ(e->width->max, row.width->max) << row.element;
    }
    ASSERT_EQ(e->height.has_value(), row.height.has_value()) << row.element;
    if (row.height) {
      EXPECT_EQ(e->height->min, row.height->min) << row.element;
      EXPECT_EQ(e->height->max, row.height->max) << row.element;
    }
  }
}

TEST(EncoderCatalogue, SortOrder) {
  registerStandIns();
  const auto catalogue = discoverEncoders();
  // Hardware before software, then rank, then name.
  EXPECT_LT(indexOf(catalogue, "standin_hw_other"), indexOf(catalogue, "standin_order_a"));
  // Both are hardware, so rank decides: 256 comes before 1. The comparison above shows the
  // stronger rule, where hardware of rank 1 still precedes software of rank 1000.
  EXPECT_LT(indexOf(catalogue, "standin_va_h265"), indexOf(catalogue, "standin_hw_other"));
  // Equal class and equal rank of 1000 leave only the name.
  EXPECT_LT(indexOf(catalogue, "standin_order_a"), indexOf(catalogue, "standin_order_b"));
  EXPECT_LT(indexOf(catalogue, "standin_order_b"), indexOf(catalogue, "x264enc"));
  // standin_vt_h264 counts as software here, so it is placed by its rank of 256, ahead of the 0 of
  // standin_any_sink.
  EXPECT_LT(indexOf(catalogue, "standin_vt_h264"), indexOf(catalogue, "standin_any_sink"));
  // The bound is written as i + 1 < size() because size() - 1 would wrap around on an empty
  // catalogue. Names are compared with a strict less-than, so two equal neighbours fail too.
  for (size_t i = 0; i + 1 < catalogue.size(); ++i) {
    const auto& a = catalogue[i];
    const auto& b = catalogue[i + 1];
    const bool ordered = a.hardware != b.hardware ? a.hardware
                         : a.rank != b.rank       ? a.rank > b.rank
                                                  : a.element < b.element;
    EXPECT_TRUE(ordered) << a.element << " before " << b.element;
  }
}

TEST(EncoderCatalogue, AddUnique) {
  std::vector<std::string> list;
  // Entries keep the order in which they were added. The second NV12 is dropped, while nv12 is
  // kept because the comparison minds upper and lower case.
  encoder_catalogue::addUnique(list, "NV12");
  encoder_catalogue::addUnique(list, "I420");
  encoder_catalogue::addUnique(list, "NV12");
  encoder_catalogue::addUnique(list, "nv12");
  EXPECT_EQ(list, (std::vector<std::string>{"NV12", "I420", "nv12"}));
}

TEST(EncoderCatalogue, CollectStrings) {
  gstreamer();
  struct Case {
    const char* text;  // a caps field, "format=..."; null: missing value
    std::vector<std::string> expected;
  } cases[] = {
      {"format=NV12", {"I420", "NV12"}},
      {"format={ NV12, I420, Y444 }", {"I420", "NV12", "Y444"}},
      {"format=<NV12, Y444>", {"I420"}},  // arrays are ignored
      {"format=5", {"I420"}},
      {nullptr, {"I420"}},
  };
  for (const auto& c : cases) {
    // The list starts with an entry to show that values are added to it and do not replace it. In
    // the second case I420 is already there, so only NV12 and Y444 are appended.
    std::vector<std::string> list{"I420"};
    // Without a text the structure gets an unrelated field, so looking up format gives null and
    // collectStrings is called with a missing value.
    GstStructure* s =
        gst_structure_from_string((std::string("video/x-raw, ") + (c.text ? c.text : "other=1")).c_str(), nullptr);
    ASSERT_NE(s, nullptr) << (c.text ? c.text : "missing");
    encoder_catalogue::collectStrings(gst_structure_get_value(s, "format"), list);
    EXPECT_EQ(list, c.expected) << (c.text ? c.text : "missing");
    // The value passed to collectStrings belongs to the structure, so the structure may be freed
    // only after the call.
    gst_structure_free(s);
  }
  // A list inside a list is walked too.
  GValue inner = G_VALUE_INIT, outer = G_VALUE_INIT, item = G_VALUE_INIT;
  g_value_init(&inner, GST_TYPE_LIST);
  g_value_init(&outer, GST_TYPE_LIST);
  g_value_init(&item, G_TYPE_STRING);
  g_value_set_string(&item, "P010_10LE");
  gst_value_list_append_value(&inner, &item);
  // Appending copies the value into the list, so the same item can be given a new string without
  // changing what inner holds.
  g_value_set_string(&item, "BGRA");
  gst_value_list_append_value(&outer, &item);
  gst_value_list_append_value(&outer, &inner);
  std::vector<std::string> list;
  encoder_catalogue::collectStrings(&outer, list);
  EXPECT_EQ(list, (std::vector<std::string>{"BGRA", "P010_10LE"}));
  // Each of the three values owns its content, the lists holding copies, so each one must be
  // unset.
  g_value_unset(&item);
  g_value_unset(&inner);
  g_value_unset(&outer);
}

TEST(EncoderCatalogue, MergeRange) {
  gstreamer();
  // A range only ever grows. Merging 32 to 1920 into 16 to 1280 takes the smaller minimum and the
  // larger maximum, giving 16 to 1920, and a plain 8 counts as 8 to 8 and lowers the minimum. A
  // double, a list or a missing value leaves the range as it was, even when it was empty.
  struct Case {
    const char* field;  // "width=..."; null: missing value
    std::optional<IntRange> before;
    std::optional<IntRange> after;
  } cases[] = {
      {"width=[16, 4096]", std::nullopt, IntRange{16, 4096}},
      {"width=640", std::nullopt, IntRange{640, 640}},
      {"width=[32, 1920]", IntRange{16, 1280}, IntRange{16, 1920}},
      {"width=8", IntRange{16, 1280}, IntRange{8, 1280}},
      {"width=(double)5.0", IntRange{16, 1280}, IntRange{16, 1280}},
      {"width={ 320, 640 }", std::nullopt, std::nullopt},
      {nullptr, IntRange{1, 2}, IntRange{1, 2}},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("video/x-raw, ") + (c.field ? c.field : "other=1");
    GstStructure* s = gst_structure_from_string(text.c_str(), nullptr);
    ASSERT_NE(s, nullptr) << text;
    // mergeRange changes its argument in place, so it works on a copy and the case keeps its
    // starting value.
    std::optional<IntRange> range = c.before;
    encoder_catalogue::mergeRange(gst_structure_get_value(s, "width"), range);
    ASSERT_EQ(range.has_value(), c.after.has_value()) << text;
    if (range) {
      EXPECT_EQ(range->min, c.after->min) << text;
      EXPECT_EQ(range->max, c.after->max) << text;
    }
    gst_structure_free(s);
  }
}

}  // namespace
}  // namespace tolvan
