/*
 * Checks the timing SEI code against exact bytes, in three steps that build on each other. Values
 * written by `buildTimingSeiNal` must come back unchanged from `findTimingSei`, and the unit
 * between them must be escaped. The reader then gets hand-made access units from the fixtures,
 * which don't go through that writer, so a mistake shared by writer and reader can't hide. Last,
 * `splitNals` is held to exact byte offsets.
 */
#include "network/TimingSei.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "network/TimingSeiFixtures.h"

namespace tolvan::network {
namespace {

using test::Bytes;
using test::concat;
using test::escape;
using test::seiMessage;
using test::seiUnit;
using test::timingPayload;

// True when no 00 00 0x (x <= 3) is left unescaped after the NAL header.
bool escaped(const Bytes& unit, std::size_t from) {
  // Writing the bound as `i + 2 < size` keeps short units from wrapping below zero; fewer than
  // three bytes pass. 00 00 03 passes too, since 03 is the byte that escaping inserts. `from` must
  // lie past the start code, whose own zeros would fail.
  for (std::size_t i = from; i + 2 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] < 0x03) return false;
  }
  return true;
}

bool hasEmulationPrevention(const Bytes& unit, std::size_t from) {
  for (std::size_t i = from; i + 2 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0x03) return true;
  }
  return false;
}

TEST(TimingSei, RoundTripsEveryValue) {
  const uint64_t top = uint64_t{1} << 63;
  // The values put zeros and small bytes where they are awkward: the top bit alone, runs of zeros
  // across field borders, and 0x0300, whose own 03 follows zeros and must survive unescaping.
  const FrameTiming cases[] = {
      {0, 0, 0},
      {0xFFFFFFFF, top, top},
      {0xFFFFFFFF, std::numeric_limits<uint64_t>::max(), 0},
      {1, 0x0000000100000000, 0x0000000000000300},
      {0x00000100, 0x0003000000000000, 0x0100010001000100},
  };
  for (const FrameTiming& timing : cases) {
    SCOPED_TRACE(std::to_string(timing.sequence) + " " + std::to_string(timing.captureNs) + " " +
                 std::to_string(timing.sendNs));
    const Bytes unit = buildTimingSeiNal(timing);
    // 45 is the length with nothing escaped: 5 for start code and header, 2 for type and size, 37
    // of payload, 1 of trailing bits. It is an ASSERT because the next lines index into the unit.
    ASSERT_GE(unit.size(), 45u);
    EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 5), (Bytes{0x00, 0x00, 0x00, 0x01, 0x06}));
    EXPECT_EQ(unit.back(), 0x80);
    EXPECT_TRUE(escaped(unit, 5));
    EXPECT_EQ(findTimingSei(unit.data(), unit.size()), timing);
  }
  // All zeros: the zero runs of the times need emulation prevention.
  const Bytes zeros = buildTimingSeiNal({0, 0, 0});
  // The 20 zero bytes after the version need a 03 before the third, fifth and so on up to the
  // nineteenth, so at least 9 more bytes.
  EXPECT_GT(zeros.size(), 45u);
  EXPECT_TRUE(hasEmulationPrevention(zeros, 5));
}

TEST(TimingSei, FindsTheFirstMatchingMessage) {
  const FrameTiming first{7, 1000, 2000};
  const FrameTiming second{8, 3000, 4000};
  const Bytes payload = timingPayload(first);
  Bytes otherUuid = payload;
  otherUuid[3] ^= 0x40;
  Bytes version2 = payload;
  // Byte 16 is the version, right behind the 16 UUID bytes.
  version2[16] = 2;
  const Bytes longer = concat({payload, {0xAA, 0xBB, 0x00}});
  // One byte short: the last byte of `sendNs` is missing.
  const Bytes shorter(payload.begin(), payload.begin() + 36);
  const Bytes slice = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33};
  // A timing message whose size claims more bytes than its unit holds.
  const Bytes overlong = concat({{0x00, 0x00, 0x01, 0x06, 0x05, 60}, escape(payload), {0x80}});

  struct Case {
    const char* name;
    Bytes accessUnit;
    std::optional<FrameTiming> expected;
  };
  // Each row differs from a matching unit in one respect. The 300-byte message has its size
  // written as FF 2D (255 + 45), so the reader must add both bytes to land on the next message.
  // `seiUnit({})` holds only the trailing 80, which must not be read as a payload type.
  const Case cases[] = {
      {"payloadSize 40 matches", seiUnit({seiMessage(5, longer)}), first},
      {"payloadSize 36 does not", seiUnit({seiMessage(5, shorter)}), std::nullopt},
      {"another type with the same bytes", seiUnit({seiMessage(4, payload)}), std::nullopt},
      {"another UUID is skipped for a later message",
       seiUnit({seiMessage(5, otherUuid), seiMessage(5, timingPayload(second))}), second},
      {"version 2 is skipped for a later unit",
       concat({seiUnit({seiMessage(5, version2)}), slice,
               seiUnit({seiMessage(5, timingPayload(second))})}),
       second},
      {"a long other message is skipped by its size",
       seiUnit({seiMessage(5, Bytes(300, 0x42)), seiMessage(5, timingPayload(second))}), second},
      {"an overlong message abandons its unit, a later one matches",
       concat({overlong, slice, seiUnit({seiMessage(5, timingPayload(second))})}), second},
      {"an overlong message alone gives nothing", overlong, std::nullopt},
      {"trailing bits end the walk", concat({seiUnit({}), slice}), std::nullopt},
      {"a slice that holds the message's bytes is not an SEI",
       concat({{0x00, 0x00, 0x01, 0x65, 0x05, 37}, payload}), std::nullopt},
      {"three-byte start code", seiUnit({seiMessage(5, payload)}, false), first},
      {"four-byte start code", seiUnit({seiMessage(5, payload)}, true), first},
      {"leading bytes before the first start code are ignored",
       concat({{0x06, 0x05, 37}, timingPayload(second), seiUnit({seiMessage(5, payload)})}), first},
      {"no start code", concat({{0x06, 0x05, 37}, payload}), std::nullopt},
      {"a size field cut off by the end", {0x00, 0x00, 0x01, 0x06, 0x05, 0xFF}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findTimingSei(c.accessUnit.data(), c.accessUnit.size()), c.expected);
  }
  // A null pointer gives nothing even with a non-zero length.
  EXPECT_EQ(findTimingSei(nullptr, 64), std::nullopt);
  const Bytes empty;
  EXPECT_EQ(findTimingSei(empty.data(), 0), std::nullopt);
}

TEST(TimingSei, SplitsAnnexBIntoUnits) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<NalSpan> expected;
  };
  // Spans are {start code, header byte, end}, with the end exclusive. In the row with four zeros,
  // the unit ends at 4 and the next start code takes 5 to 8, so the zero at 4 belongs to neither.
  // A start code with no byte after it, before another or at the end, yields no span.
  const Case cases[] = {
      {"three-byte start codes", {0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x01, 0x67, 0x42},
       {{0, 3, 5}, {5, 8, 10}}},
      {"four-byte start codes",
       {0x00, 0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42},
       {{0, 4, 6}, {6, 10, 12}}},
      {"zeros before a start code end the unit before them",
       {0x00, 0x00, 0x01, 0x41, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41},
       {{0, 3, 4}, {5, 9, 10}}},
      {"the last unit keeps its trailing zeros", {0x00, 0x00, 0x01, 0x65, 0xAA, 0x00, 0x00},
       {{0, 3, 7}}},
      {"a unit without bytes is left out", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x41}, {{3, 6, 7}}},
      {"bytes before the first start code", {0xAB, 0xCD, 0x00, 0x00, 0x01, 0x41, 0x42},
       {{2, 5, 7}}},
      {"no start code", {0x00, 0x00, 0x02, 0x41, 0x01, 0x00, 0x01}, {}},
      {"a start code at the very end", {0x41, 0x00, 0x00, 0x01}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitNals(c.data.data(), c.data.size()), c.expected);
  }
  EXPECT_TRUE(splitNals(nullptr, 16).empty());
}

}  // namespace
}  // namespace tolvan::network
