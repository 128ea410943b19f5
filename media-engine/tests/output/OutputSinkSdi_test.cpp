// The SDI chain in this process, with the DeckLink plug-in in the registry
// but no card: frame fitting on both backends, the chain's elements by mode,
// the test card held to the plug-in's formats, and what a real DeckLink sink
// is told before its card is found missing.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "output/OutputSinkRig.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan {
namespace {

using test::OutputSinkTest;
using test::pumpUntil;

// What a DeckLink sink was set to when it began to open its card.
struct CardSinkSettings {
  std::string factory;
  // The nick of the enum value, such as "1080i50"; stays empty for a sink that has no "mode"
  // property.
  std::string mode;
  int64_t persistentId = 0;
  int deviceNumber = 0;
};

// Records the settings of every DeckLink sink of this process as it leaves
// NULL, through a tracer hook on state changes.
class CardSinkWatch {
 public:
  // The hook is installed by the first call and covers the whole process, so that call has to come
  // before the first sink to be recorded is started.
  static CardSinkWatch& instance() {
    static CardSinkWatch watch;
    return watch;
  }
  std::vector<CardSinkSettings> take() {
    // Hands over the list and leaves it empty, so each caller sees only what was recorded since
    // the last call.
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  // GObject wants an instance and a class struct that begin with the parent's; this tracer adds
  // nothing to either.
  struct Tracer {
    GstTracer parent;
  };
  struct TracerClass {
    GstTracerClass parent;
  };

  CardSinkWatch() {
    // A type name can be registered only once in a process, hence the static.
    static const GType type =
        g_type_register_static_simple(GST_TYPE_TRACER, "TolvanCardSinkTracer", sizeof(TracerClass),
                                      nullptr, sizeof(Tracer), nullptr, GTypeFlags(0));
    // The reference isn't given back: the tracer stays for the life of the process, like the
    // singleton.
    GstTracer* tracer = GST_TRACER(g_object_new(type, nullptr));
    // The "pre" hook runs before the element handles the change, so the settings are read even
    // when opening the card then fails.
    gst_tracing_register_hook(tracer, "element-change-state-pre", G_CALLBACK(&onChange));
  }

  static void onChange(GObject*, GstClockTime, GstElement* element, GstStateChange change) {
    // The other state changes are passed over, so a sink gives one entry for each time it leaves
    // NULL.
    if (change != GST_STATE_CHANGE_NULL_TO_READY) return;
    GstElementFactory* factory = gst_element_get_factory(element);
    // An element that wasn't made by a factory has none; its empty name then fails the prefix test
    // below.
    const std::string name = factory ? GST_OBJECT_NAME(factory) : "";
    if (name.rfind("decklink", 0) != 0) return;
    CardSinkSettings settings;
    settings.factory = name;
    // g_object_get writes through these pointers by the property's type, so the locals use GLib's
    // exact types and are copied afterwards.
    gint64 persistentId = 0;
    gint deviceNumber = 0;
    g_object_get(element, "persistent-id", &persistentId, "device-number", &deviceNumber, nullptr);
    settings.persistentId = persistentId;
    settings.deviceNumber = deviceNumber;
    // Looked up first, because the property isn't assumed to exist on each sink with this prefix,
    // and reading an unknown one makes GLib warn.
    if (GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "mode")) {
      GValue value = G_VALUE_INIT;
      g_value_init(&value, spec->value_type);
      g_object_get_property(G_OBJECT(element), "mode", &value);
      // The value is held by number and is turned into its nick through the enum's class. The
      // peeked class is borrowed; a number without an entry gives null and so an empty mode.
      const GEnumValue* nick = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(spec->value_type)),
                                                g_value_get_enum(&value));
      settings.mode = nick ? nick->value_nick : "";
      g_value_unset(&value);
    }
    // State changes may come from other threads than the one that calls take(). The lock covers
    // only the append, not the property reads.
    std::lock_guard<std::mutex> lock(instance().mutex_);
    instance().seen_.push_back(std::move(settings));
  }

  std::mutex mutex_;
  std::vector<CardSinkSettings> seen_;
};

class OutputSinkSdiTest : public OutputSinkTest {
 protected:
  static void SetUpTestSuite() {
    // Set before the suite's set-up and before any output is made.
    setenv("TOLVAN_ENGINE_FAKE_SDI", "1", 1);
    std::vector<std::string> plugins = test::leanPlugins();
    // "interlace" and "decklink" come on top of the lean plug-ins. The list differs from the lean
    // one, so the profile gets a name of its own.
    plugins.insert(plugins.end(), {"interlace", "decklink"});
    setUpSuite(test::registryProfileEnv("lean-sdi", plugins));
  }

  // The default id is the test card; a test of a real card passes a "decklink:" id instead.
  static OutputSpec sdi(const char* mode, bool withAudio, const char* deviceId = "fake:0") {
    OutputSpec out = spec("sdi");
    out.deviceId = deviceId;
    out.sdiMode = mode;
    out.withAudio = withAudio;
    return out;
  }

  // The names of the elements from `first` downstream, following each
  // element's "src" pad, up to the sink.
  static std::vector<std::string> chainFrom(const OutputSink& output, const char* first) {
    std::vector<std::string> names;
    GstElement* current = element(output, first);
    // `current` holds one reference at a time, released as soon as its pad is known. The walk ends
    // at an element without a "src" pad, as the sink is, or at one whose pad isn't linked.
    while (current) {
      names.push_back(GST_ELEMENT_NAME(current));
      GstPad* src = gst_element_get_static_pad(current, "src");
      gst_object_unref(current);
      current = nullptr;
      if (!src) break;
      if (GstPad* peer = gst_pad_get_peer(src)) {
        current = gst_pad_get_parent_element(peer);
        gst_object_unref(peer);
      }
      gst_object_unref(src);
    }
    return names;
  }
  static std::string factoryOf(const OutputSink& output, const char* name) {
    GstElement* found = element(output, name);
    if (!found) return {};
    // The factory is borrowed from the element, so its name is copied before the element is
    // released.
    GstElementFactory* factory = gst_element_get_factory(found);
    std::string out = factory ? GST_OBJECT_NAME(factory) : "";
    gst_object_unref(found);
    return out;
  }
};

// One fitted picture: its caps, time and the pixels across its middle row.
struct FittedPicture {
  std::string caps;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  // Four bytes a pixel, as BGRA. Stays empty when the buffer can't be mapped or is smaller than a
  // 1920x1080 picture.
  std::vector<std::array<uint8_t, 4>> middleRow;
};

TEST_F(OutputSinkSdiTest, AFourByThreePictureIsPillarboxedAndItsRateHalved) {
  // White, so that black bars stand out, and at twice the rate of the output's mode.
  startFeeds("video/x-raw, format=I420, width=640, height=480, framerate=60/1", "white");
  OutputSink& output = make("fit", sdi("1080p30", false));
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;

  std::mutex mutex;
  std::vector<FittedPicture> pictures;
  // The picture has its final size and rate here and is still BGRA, ahead of "sdi-uyvy", so pixels
  // can be compared directly.
  GstElement* fitted = element(output, "sdi-caps");
  ASSERT_NE(fitted, nullptr);
  GstPad* pad = gst_element_get_static_pad(fitted, "src");
  // The probe's callback can't capture anything, so it reaches the test's locals through this
  // struct.
  struct Watch {
    std::mutex* mutex;
    std::vector<FittedPicture>* pictures;
  } watch{&mutex, &pictures};
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* probed, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto* watch = static_cast<Watch*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstCaps* caps = gst_pad_get_current_caps(probed);
        FittedPicture picture;
        picture.pts = GST_BUFFER_PTS(buffer);
        if (caps) {
          gchar* text = gst_caps_to_string(caps);
          picture.caps = text;
          g_free(text);
          gst_caps_unref(caps);
        }
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ) && map.size >= 1920u * 1080u * 4u) {
          // Row 540 of 1080 starts 540 * 7680 = 4147200 bytes in, at 1920 * 4 bytes a row.
          const uint8_t* row = map.data + 540u * 1920u * 4u;
          for (int x = 0; x < 1920; ++x) {
            picture.middleRow.push_back(
                {row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]});
          }
          gst_buffer_unmap(buffer, &map);
        }
        std::lock_guard<std::mutex> lock(*watch->mutex);
        watch->pictures->push_back(std::move(picture));
        return GST_PAD_PROBE_OK;
      },
      &watch, nullptr);
  gst_object_unref(pad);
  gst_object_unref(fitted);

  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    // The step check at the end looks at the last four pictures and the one before them, so five
    // would do; eight also leave the first few out of it.
    return pictures.size() >= 8;
  }));
  // Stopped before the lock is taken: the probe needs the same mutex, so a stop that waits for the
  // streaming thread could hang while the test held it.
  output.stop(true);
  std::lock_guard<std::mutex> lock(mutex);
  const FittedPicture& last = pictures.back();
  // Each field is searched for on its own, as the caps may hold others and in any order.
  for (const char* field : {"format=(string)BGRA", "width=(int)1920", "height=(int)1080",
                            "pixel-aspect-ratio=(fraction)1/1", "framerate=(fraction)30/1"}) {
    EXPECT_NE(last.caps.find(field), std::string::npos) << field << " in " << last.caps;
  }
  // 480 lines become 1080, so 640 columns become 1440: 240 black each side.
  ASSERT_EQ(last.middleRow.size(), 1920u);
  // Allows for rounding in scaling and colour conversion: white passes from 252 up. The fourth
  // byte, alpha, isn't compared. The sums are done in int, so 0 - 3 doesn't wrap.
  const auto near = [](const std::array<uint8_t, 4>& pixel, int value) {
    for (int i = 0; i < 3; ++i) {
      if (pixel[i] < value - 3 || pixel[i] > value + 3) return false;
    }
    return true;
  };
  // Columns 0 to 239 and 1680 to 1919 are bars and 240 to 1679 the picture, so the pixels on both
  // sides of each edge are tested, and a shift by one column fails.
  for (int x : {0, 239, 1680, 1919}) EXPECT_TRUE(near(last.middleRow[x], 0)) << x;
  for (int x : {240, 960, 1679}) EXPECT_TRUE(near(last.middleRow[x], 255)) << x;
  // One picture every 1/30 s (to the nanosecond), from 60 coming in.
  for (size_t i = pictures.size() - 4; i < pictures.size(); ++i) {
    // A thirtieth of a second is 33333333.3 ns, so steps are 33333333 or 33333334. The times are
    // unsigned: one that went backwards would wrap to a huge step and fail.
    const GstClockTime step = pictures[i].pts - pictures[i - 1].pts;
    EXPECT_TRUE(step >= GST_SECOND / 30 && step <= GST_SECOND / 30 + 1) << step;
  }
}

TEST_F(OutputSinkSdiTest, OnTheGlBackendFramesAreTimedInGlMemoryThenDownloaded) {
  // No feeds are started: the test reads only how the chain is built.
  OutputSink& output = make("gl", sdi("1080p30", false), "gl");
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  // The rate is settled before "sdi-download", so only frames that are kept are copied out of GL
  // memory; scaling and conversion follow in system memory.
  EXPECT_EQ(chainFrom(output, "sdi-rate"),
            (std::vector<std::string>{"sdi-rate", "sdi-rate-caps", "sdi-download", "sdi-scale",
                                      "sdi-convert", "sdi-caps", "sdi-uyvy", "sdi-card-caps",
                                      "sdi-real-card", "sink"}));
  EXPECT_EQ(factoryOf(output, "sdi-download"), "gldownload");
  GstElement* rateCaps = element(output, "sdi-rate-caps");
  ASSERT_NE(rateCaps, nullptr);
  GstCaps* caps = nullptr;
  g_object_get(rateCaps, "caps", &caps, nullptr);
  gchar* text = gst_caps_to_string(caps);
  // The whole text is compared: the rate comes from the mode, and the memory feature is what keeps
  // the frames in GL up to this point.
  EXPECT_STREQ(text, "video/x-raw(memory:GLMemory), framerate=(fraction)30/1");
  g_free(text);
  gst_caps_unref(caps);
  gst_object_unref(rateCaps);
}

struct ChainRow {
  const char* mode;
  bool withAudio;
  bool interlace;
};

TEST_F(OutputSinkSdiTest, TheChainFollowsTheModeTheSoundAndThePlugIn) {
  // Between them the rows cover interlaced and progressive modes, each with and without sound.
  const std::vector<ChainRow> rows = {
      {"1080i50", true, true},
      {"1080i5994", false, true},
      {"1080p25", true, false},
      {"720p5994", false, false},
  };
  for (bool plugIn : {true, false}) {
    std::unique_ptr<test::WithoutElements> without;
    // Held until the end of this pass, so both DeckLink sinks are gone for all its rows while the
    // first pass still finds them.
    if (!plugIn) {
      without = std::make_unique<test::WithoutElements>(
          std::initializer_list<const char*>{"decklinkvideosink", "decklinkaudiosink"});
    }
    for (const ChainRow& row : rows) {
      SCOPED_TRACE(std::string(row.mode) + (plugIn ? " with" : " without") + " the plug-in");
      OutputSink& output = make(row.mode, sdi(row.mode, row.withAudio));
      std::string message;
      ASSERT_TRUE(output.start(message)) << message;
      EXPECT_EQ(hasElement(output, "sdi-interlace"), row.interlace);
      EXPECT_EQ(hasElement(output, "sdi-real-card"), plugIn);
      // The audio check element needs both the plug-in and a sound branch.
      EXPECT_EQ(hasElement(output, "sdi-real-card-audio"), plugIn && row.withAudio);
      EXPECT_EQ(hasElement(output, "audio-src"), row.withAudio);
      EXPECT_EQ(audioTap->hasConsumers(), row.withAudio);
      // The test card ends in a fakesink whether or not the plug-in is there; only the
      // "sdi-real-card" elements differ.
      EXPECT_EQ(factoryOf(output, "sink"), "fakesink");
      EXPECT_EQ(output.describe()["sink"], "fakesink");
      // The taps are shared by all rows. Left alive, the "1080i50" output with sound would keep a
      // consumer on the audio tap, and the "1080i5994" row expects none.
      destroy(output);
    }
  }
}

struct CardRow {
  const char* deviceId;
  const char* mode;
  bool withAudio;
  int64_t persistentId;  // as the sinks are told; -1: not told
  int deviceNumber;
};

TEST_F(OutputSinkSdiTest, ARealCardSinkIsToldItsModeAndCardAndFailsWithoutIt) {
  // Installs the hook before the first start; left to take() below, it would come too late for the
  // first row.
  CardSinkWatch::instance();
  test::TestAudioDeviceSpec studio;
  studio.displayName = "Studio card";
  studio.deviceClass = "Video/Sink";
  studio.caps = "video/x-raw";
  studio.properties = "props, persistent-id=(gint64)7, device-number=(int)1";
  // Same class and caps as the first card but no persistent id, so this one is named by its device
  // number, as "decklink:n2".
  test::TestAudioDeviceSpec old = studio;
  old.displayName = "Old card";
  old.properties = "props, device-number=(int)2";
  old.typeName = "TolvanTestDecklinkDevice";
  test::setTestAudioDevices({studio, old});

  // A card is told in one way only: "decklink:7" sets the persistent id and leaves the device
  // number at 0, though that card lists number 1, while "decklink:n2" sets the number and leaves
  // the persistent id at -1.
  const std::vector<CardRow> rows = {
      {"decklink:7", "1080i50", false, 7, 0},
      {"decklink:n2", "720p60", false, -1, 2},
      // The sound sink opens first, and fails first: it is told its card too.
      {"decklink:7", "1080p2997", true, 7, 0},
  };
  for (const CardRow& row : rows) {
    SCOPED_TRACE(row.deviceId);
    OutputSink& output = make(row.deviceId, sdi(row.mode, row.withAudio, row.deviceId));
    std::string message;
    PipelineError failure;
    EXPECT_FALSE(output.start(message, &failure));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(output.pipeline(), nullptr);
    EXPECT_EQ(output.state(), "starting");
    // Neither tap may keep a subscription of the failed output, whichever sink it failed on.
    EXPECT_FALSE(videoTap->hasConsumers());
    EXPECT_FALSE(audioTap->hasConsumers());
    // Emptied in each row, so the sinks of an earlier row can't satisfy this one.
    const std::vector<CardSinkSettings> sinks = CardSinkWatch::instance().take();
    ASSERT_FALSE(sinks.empty()) << "no card sink began to open";
    for (const CardSinkSettings& sink : sinks) {
      SCOPED_TRACE(sink.factory);
      // With sound, the audio sink's failure ends the start before the video sink leaves NULL, so
      // only audio sinks are recorded.
      EXPECT_EQ(sink.factory, row.withAudio ? "decklinkaudiosink" : "decklinkvideosink");
      EXPECT_EQ(sink.persistentId, row.persistentId);
      EXPECT_EQ(sink.deviceNumber, row.deviceNumber);
      // Only the video sink's mode is compared, which is the case in the first two rows.
      if (sink.factory == "decklinkvideosink") {
        EXPECT_EQ(sink.mode, row.mode);
      }
    }
    // Removed before the next row; the first and the last row use the same id.
    destroy(output);
  }
  // Covers all rows: a start that fails is reported to its caller and not as a state change.
  EXPECT_TRUE(stateEvents().empty());
}

}  // namespace
}  // namespace tolvan
