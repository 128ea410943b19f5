// The composition backend table, its lookup, the availability check and the
// JSON rows, against this machine's registry with elements taken out of it.
#include "composition/CompositionBackend.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "support/GStreamerEnvironment.h"

#include <string>
#include <vector>

#include "gst/GStreamerRuntime.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

using test::WithoutElements;
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);
// Bound during static initialization, before the environment's SetUp has run, so it may only be
// queried from inside a test.
GStreamerRuntime& g_gstreamer = test::gstreamer();


// The result points into rows, so rows must outlive it. An id that is not there gives null, which
// callers check before they dereference a row they depend on.
const Json* rowOf(const Json& rows, const std::string& id) {
  for (const Json& row : rows) {
    if (row["id"] == id) return &row;
  }
  return nullptr;
}

TEST(CompositionBackends, TheTableInItsOrderAndAtFixedAddresses) {
  const auto& table = compositionBackends();
  // Lookups hand out pointers into this table and other tests compare them by address, so each
  // call must return the same object rather than a fresh copy.
  EXPECT_EQ(&table, &compositionBackends());
  ASSERT_EQ(table.size(), 2u);
  const CompositionBackend* cpu = &table[1];
  EXPECT_EQ(cpu, &compositionBackends()[1]);

  // Comparing two const char* with EXPECT_EQ would compare addresses, so both sides become
  // strings. Null is mapped to "(none)" first, because a std::string must not be built from null.
  auto text = [](const char* value) { return value ? std::string(value) : std::string("(none)"); };
  struct Expected {
    const char* id;
    const char* upload;
    const char* compositor;
    const char* memory;
    const char* previewSink;
    const char* format;
    const char* surfaceSink;
    const char* scaler;
    const char* download;
  };
  const Expected expected[] = {
      {"gl", "glupload", "glvideomixer", "memory:GLMemory", "glimagesink", "RGBA", "glimagesink",
       "glcolorscale", "gldownload"},
      {"cpu", "(none)", "compositor", "(none)", "autovideosink", "AYUV", "glimagesink",
       "videoscale", "(none)"},
  };
  // The same index walks both arrays; the size assertion above keeps it inside the two expected
  // rows.
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    const CompositionBackend& row = table[i];
    EXPECT_EQ(row.id, expected[i].id);
    EXPECT_EQ(text(row.upload), expected[i].upload);
    EXPECT_EQ(text(row.compositor), expected[i].compositor);
    EXPECT_EQ(text(row.memory), expected[i].memory);
    EXPECT_EQ(text(row.previewSink), expected[i].previewSink);
    EXPECT_EQ(text(row.format), expected[i].format);
    EXPECT_EQ(text(row.surfaceSink), expected[i].surfaceSink);
    EXPECT_EQ(text(row.scaler), expected[i].scaler);
    EXPECT_EQ(text(row.download), expected[i].download);
    EXPECT_FALSE(row.gpuFit);
  }
}

TEST(CompositionBackends, LookupIsExact) {
  EXPECT_EQ(findCompositionBackend("gl"), &compositionBackends()[0]);
  EXPECT_EQ(findCompositionBackend("cpu"), &compositionBackends()[1]);
  // Case and length both count: "GL" and "cpu " with its trailing space find nothing. "auto" is no
  // row either, so a caller has to resolve it before the lookup.
  for (const char* id : {"auto", "d3d12", "d3d11", "GL", "Cpu", "", "cpu "}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(findCompositionBackend(id), nullptr);
  }
}

TEST(CompositionBackends, EveryRowRunsWithTheFullRegistry) {
  // These are the elements the two rows need when a window is wanted. The scalers and gldownload
  // also stand in the table but are not part of this precondition.
  for (const char* name :
       {"glupload", "glvideomixer", "glimagesink", "compositor", "autovideosink"}) {
    if (!g_gstreamer.hasElement(name)) GTEST_SKIP() << name << " is not installed here";
  }
  const Json rows = compositionBackendsJson(g_gstreamer);
  // The cpu row holds null for its memory, yet its JSON says "memory:SystemMemory"; the gl row's
  // text passes through as it is.
  const Json expected = Json::array(
      {{{"id", "gl"}, {"available", true}, {"compositor", "glvideomixer"}, {"format", "RGBA"},
        {"memory", "memory:GLMemory"}, {"missing", Json::array()}},
       {{"id", "cpu"}, {"available", true}, {"compositor", "compositor"}, {"format", "AYUV"},
        {"memory", "memory:SystemMemory"}, {"missing", Json::array()}}});
  EXPECT_EQ(rows, expected);
  for (const CompositionBackend& row : compositionBackends()) {
    std::vector<std::string> missing;
    EXPECT_TRUE(compositionBackendAvailable(g_gstreamer, row, true, &missing));
    EXPECT_TRUE(missing.empty());
  }
}

TEST(CompositionBackends, WithoutGlTheGlRowNamesEveryMissingElementInOrder) {
  WithoutElements gone({"glupload", "glvideomixer", "glimagesink"});
  // All three must really have been taken out, or the missing list below would be shorter for a
  // reason outside the code under test.
  ASSERT_EQ(gone.count(), 3u) << "GL elements are not installed here";
  const Json rows = compositionBackendsJson(g_gstreamer);
  const Json* gl = rowOf(rows, "gl");
  ASSERT_NE(gl, nullptr);
  // One absent element would be enough to make the row unavailable; the format and memory fields
  // are still filled in for such a row.
  EXPECT_EQ((*gl)["available"], false);
  // The names follow the order of the table's columns: upload, compositor, preview sink. The JSON
  // rows count the preview sink, as a check for a window does.
  EXPECT_EQ((*gl)["missing"], Json::array({"glupload", "glvideomixer", "glimagesink"}));
  EXPECT_EQ((*gl)["memory"], "memory:GLMemory");

  // Without a window the preview sink is not needed; a list handed in keeps
  // what it held and gets the absent names behind it.
  std::vector<std::string> missing = {"earlier"};
  EXPECT_FALSE(compositionBackendAvailable(g_gstreamer, compositionBackends()[0], false, &missing));
  EXPECT_EQ(missing, (std::vector<std::string>{"earlier", "glupload", "glvideomixer"}));
  // No list at all is fine too.
  EXPECT_FALSE(compositionBackendAvailable(g_gstreamer, compositionBackends()[0], true));
  // The cpu row needs none of them.
  EXPECT_EQ((*rowOf(rows, "cpu"))["available"], g_gstreamer.hasElement("autovideosink"));
}

TEST(CompositionBackends, APreviewSinkCountsOnlyForAWindow) {
  WithoutElements gone({"autovideosink"});
  ASSERT_EQ(gone.count(), 1u) << "autovideosink is not installed here";
  // With compositor present, autovideosink is the only name that can turn up as missing for the
  // cpu row.
  ASSERT_TRUE(g_gstreamer.hasElement("compositor"));
  const Json rows = compositionBackendsJson(g_gstreamer);
  const Json* cpu = rowOf(rows, "cpu");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ((*cpu)["available"], false);
  EXPECT_EQ((*cpu)["missing"], Json::array({"autovideosink"}));
  EXPECT_EQ((*cpu)["memory"], "memory:SystemMemory");

  std::vector<std::string> missing;
  // Both calls share one list. The first must add nothing, or the exact comparison after the
  // second would find an extra name in front of autovideosink.
  EXPECT_TRUE(compositionBackendAvailable(g_gstreamer, compositionBackends()[1], false, &missing));
  EXPECT_TRUE(missing.empty());
  EXPECT_FALSE(compositionBackendAvailable(g_gstreamer, compositionBackends()[1], true, &missing));
  EXPECT_EQ(missing, std::vector<std::string>{"autovideosink"});
}

}  // namespace
}  // namespace tolvan
