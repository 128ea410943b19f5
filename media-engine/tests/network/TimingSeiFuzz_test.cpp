// Mutated access units through the timing SEI reader. This test's copy of
// the reader is built with the address and undefined-behaviour sanitizers
// (see CMakeLists.txt), and every input sits in a heap block of exactly its
// size, so a read one byte outside it stops the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "network/TimingSei.h"
#include "network/TimingSeiFixtures.h"

namespace tolvan::network {
namespace {

using test::Bytes;
using test::concat;

constexpr int kRounds = 100000;

// Bytes that make start codes, SEI headers, size escapes and trailing bits
// common, with some of anything.
uint8_t likelyByte(std::mt19937_64& random) {
  static constexpr uint8_t kInteresting[] = {0x00, 0x00, 0x00, 0x01, 0x03, 0x05, 0x06,
                                             0x25, 0x65, 0x80, 0xFF, 0x5E, 0x4F};
  std::uniform_int_distribution<int> pick(0, 2 * static_cast<int>(std::size(kInteresting)));
  const int index = pick(random);
  if (index < static_cast<int>(std::size(kInteresting))) return kInteresting[index];
  return static_cast<uint8_t>(random());
}

Bytes randomBytes(std::mt19937_64& random, std::size_t most) {
  Bytes out(std::uniform_int_distribution<std::size_t>(0, most)(random));
  for (uint8_t& byte : out) byte = likelyByte(random);
  return out;
}

// An access unit as a sender makes it: delimiter, parameter sets, the
// timing SEI among another SEI, a slice.
Bytes goodAccessUnit(const FrameTiming& timing) {
  return concat({{0x00, 0x00, 0x00, 0x01, 0x09, 0xF0},
                 {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40},
                 {0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x3C, 0x80},
                 test::seiUnit({test::seiMessage(5, Bytes(20, 0x11))}),
                 buildTimingSeiNal(timing),
                 {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01, 0x21, 0x7F}});
}

struct Checked {
  std::optional<FrameTiming> timing;
  bool spansInside = true;
};

Checked check(const Bytes& bytes) {
  // Exactly as large as the input: nothing around it is addressable.
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  Checked out;
  out.timing = findTimingSei(exact.get(), bytes.size());
  for (const NalSpan& span : splitNals(exact.get(), bytes.size())) {
    if (!(span.start < span.header && span.header < span.end && span.end <= bytes.size())) {
      out.spansInside = false;
    }
  }
  return out;
}

TEST(TimingSeiFuzz, MutatedAccessUnitsStayInsideTheirInput) {
  std::mt19937_64 random(36);
  int spansOutside = 0;
  int goodUnitsMissed = 0;
  int goodUnitsChecked = 0;
  for (int round = 0; round < kRounds; ++round) {
    const FrameTiming timing{static_cast<uint32_t>(random()), random(), random()};
    const Bytes good = goodAccessUnit(timing);
    Bytes mutated;
    switch (round % 4) {
      case 0:
        mutated = randomBytes(random, 160);
        break;
      case 1:  // cut anywhere
        mutated.assign(good.begin(),
                       good.begin() + std::uniform_int_distribution<std::size_t>(0, good.size())(random));
        break;
      case 2: {  // a few flipped bits
        mutated = good;
        const int flips = std::uniform_int_distribution<int>(1, 8)(random);
        for (int i = 0; i < flips; ++i) {
          const std::size_t at = std::uniform_int_distribution<std::size_t>(0, good.size() - 1)(random);
          mutated[at] ^= static_cast<uint8_t>(1u << (random() % 8));
        }
        break;
      }
      default: {  // a run of likely bytes written over the unit, then cut
        mutated = good;
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, good.size() - 1)(random);
        const Bytes run = randomBytes(random, 12);
        for (std::size_t i = 0; i < run.size() && at + i < mutated.size(); ++i) mutated[at + i] = run[i];
        mutated.resize(std::uniform_int_distribution<std::size_t>(at, mutated.size())(random));
        break;
      }
    }
    if (!check(mutated).spansInside) ++spansOutside;
    // After random bytes or a cut-off copy of itself, a complete unit is
    // still found. (Flipped or overwritten copies may hold a timing SEI of
    // their own with other values, which rightly comes first.)
    if (round % 4 == 0 || round % 4 == 1) {
      ++goodUnitsChecked;
      const Checked after = check(concat({mutated, buildTimingSeiNal(timing)}));
      if (!after.spansInside) ++spansOutside;
      if (after.timing != timing) ++goodUnitsMissed;
    }
  }
  EXPECT_EQ(spansOutside, 0);
  EXPECT_EQ(goodUnitsMissed, 0) << "of " << goodUnitsChecked;
}

}  // namespace
}  // namespace tolvan::network
