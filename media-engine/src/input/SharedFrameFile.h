// The frames file through which the app hands the engine its own graphics.
// Little-endian; a 64-byte header, then the rows top to bottom:
//
//   0 magic "SFRM"   4 version 1   8 width   12 height   16 stride (bytes a row)
//   20 layout (1 premultiplied BGRA, 2 straight RGBA)   24 sequence (uint64)
//   32 fade ms   36 reserved   40 producer time µs (uint64, 0 none)   48 reserved
//
// The writer makes the sequence odd, writes the header and the pixels, then
// makes it even (the previous even value + 2). The reader never locks the
// file: it takes a picture only when the sequence was even and unchanged
// across its read.
#pragma once

#include <cstdint>

namespace tolvan::shared_frame_file {

inline constexpr char kMagic[4] = {'S', 'F', 'R', 'M'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kHeaderBytes = 64;
// The part of the header the reader reads.
inline constexpr uint64_t kReadBytes = 48;

inline constexpr uint64_t kMagicOffset = 0;
inline constexpr uint64_t kVersionOffset = 4;
inline constexpr uint64_t kWidthOffset = 8;
inline constexpr uint64_t kHeightOffset = 12;
inline constexpr uint64_t kStrideOffset = 16;
inline constexpr uint64_t kLayoutOffset = 20;
inline constexpr uint64_t kSequenceOffset = 24;
inline constexpr uint64_t kFadeOffset = 32;
inline constexpr uint64_t kProducerTimeOffset = 40;

inline constexpr uint32_t kPremultipliedBgra = 1;
inline constexpr uint32_t kStraightRgba = 2;
inline constexpr uint32_t kMaxSide = 8192;
inline constexpr uint32_t kMaxFadeMs = 10000;
// Row padding beyond this is refused: the file comes from another process,
// and a sound writer pads its rows by far less.
inline constexpr uint32_t kMaxRowPadding = 4096;
// Producer times from here on (over 140 years) are taken as none, so that
// they stay far from overflowing once in nanoseconds.
inline constexpr uint64_t kMaxProducerUs = uint64_t{1} << 52;

}  // namespace tolvan::shared_frame_file
