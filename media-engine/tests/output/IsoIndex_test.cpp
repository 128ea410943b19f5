// Reading what an MP4 or MOV file's index lists, on files laid out as a
// muxer leaves them: finished, cut off before its index, with the index of a
// robust recording that lists nothing yet, and damaged.
#include "output/IsoIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "support/TempDir.h"

namespace tolvan {
namespace {

std::string be32(uint64_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (24 - 8 * i) & 0xff);
  return out;
}

std::string box(const std::string& type, const std::string& body) {
  return be32(8 + body.size()) + type + body;
}

// A box with a 64-bit size, as a large "mdat" has.
std::string largeBox(const std::string& type, const std::string& body) {
  return be32(1) + type + be32(0) + be32(16 + body.size()) + body;
}

// A track whose sample size table lists `samples` (version, flags and a
// common size of 0 before the count).
std::string track(uint64_t samples, const char* table = "stsz") {
  const std::string sizes = box(table, be32(0) + be32(0) + be32(samples));
  return box("trak", box("tkhd", std::string(84, '\0')) +
                         box("mdia", box("minf", box("stbl", box("stsd", be32(0)) + sizes))));
}

const std::string kFileType = box("ftyp", "isom" + be32(0));

struct Layout {
  const char* name;
  std::string bytes;
  IsoIndex expected;
};

class IsoIndexLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(IsoIndexLayouts, TellWhatTheIndexLists) {
  const Layout& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.file("file.mp4");
  std::ofstream(path, std::ios::binary) << c.bytes;
  EXPECT_EQ(readIsoIndex(path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, IsoIndexLayouts,
    ::testing::Values(
        Layout{"Empty", "", IsoIndex::NONE},
        // The media data's size is written only at the end.
        Layout{"CutBeforeTheIndex", kFileType + be32(0) + "mdat" + std::string(100, 'x'),
               IsoIndex::NONE},
        Layout{"CutInsideABoxHeader", kFileType + std::string(3, '\0'), IsoIndex::NONE},
        Layout{"Finished",
               kFileType + largeBox("mdat", std::string(40, 'x')) +
                   box("moov", box("mvhd", std::string(100, '\0')) + track(3) + track(7)),
               IsoIndex::SAMPLES},
        // A robust recording's index between reserved space, before its first
        // rewrite, then after it; one track may still be empty.
        Layout{"RobustBeforeItsFirstRewrite",
               kFileType + box("free", "") + box("moov", track(0) + track(0)) +
                   box("free", std::string(64, '\0')) + be32(0) + "mdat",
               IsoIndex::NO_SAMPLES},
        Layout{"RobustAfterARewrite",
               kFileType + box("free", "") + box("moov", track(0) + track(2, "stz2")) +
                   box("free", std::string(64, '\0')) + be32(0) + "mdat",
               IsoIndex::SAMPLES},
        Layout{"ABoxSmallerThanItsHeader", kFileType + be32(4) + "free", IsoIndex::UNKNOWN},
        Layout{"ATrackWithoutSampleTable",
               kFileType + box("moov", box("trak", box("mdia", box("minf", "")))),
               IsoIndex::UNKNOWN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsoIndex, AMissingFileIsUnknown) {
  test::TempDir dir;
  EXPECT_EQ(readIsoIndex(dir.file("none.mp4")), IsoIndex::UNKNOWN);
}

}  // namespace
}  // namespace tolvan
