#include "output/IsoIndex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>

namespace tolvan {
namespace {

// More boxes than any file of ours has on one level: a bound, not a limit.
constexpr int kMaxBoxes = 4096;

struct Box {
  std::array<char, 4> type{};
  uint64_t body = 0;  // where its content begins
  uint64_t end = 0;
};

uint64_t bigEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

bool readAt(std::ifstream& in, uint64_t at, unsigned char* out, std::streamsize count) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  return in.read(reinterpret_cast<char*>(out), count) && in.gcount() == count;
}

// The box at `at`, ending by `limit`; a size of 0 means "to the end". A box
// said to run past `limit` is cut there: a file whose muxer never finished
// may end inside its last box.
std::optional<Box> boxAt(std::ifstream& in, uint64_t at, uint64_t limit) {
  unsigned char header[16];
  if (at + 8 > limit || !readAt(in, at, header, 8)) return std::nullopt;
  Box box;
  std::copy(header + 4, header + 8, box.type.begin());
  uint64_t size = bigEndian(header, 4);
  box.body = at + 8;
  if (size == 1) {
    if (at + 16 > limit || !readAt(in, at + 8, header + 8, 8)) return std::nullopt;
    size = bigEndian(header + 8, 8);
    box.body = at + 16;
  }
  if (size == 0) {
    box.end = limit;
  } else if (size < box.body - at) {
    return std::nullopt;
  } else {
    box.end = at + size > limit ? limit : at + size;
  }
  return box;
}

bool is(const Box& box, const char* type) {
  return std::equal(box.type.begin(), box.type.end(), type);
}

// The first child of that type within [from, to).
std::optional<Box> child(std::ifstream& in, uint64_t from, uint64_t to, const char* type) {
  uint64_t at = from;
  for (int i = 0; i < kMaxBoxes && at < to; ++i) {
    const std::optional<Box> box = boxAt(in, at, to);
    if (!box) return std::nullopt;
    if (is(*box, type)) return box;
    at = box->end;
  }
  return std::nullopt;
}

// The samples a track lists: its sample size table ("stsz", or the compact
// "stz2") counts them after 8 bytes of version, flags and size fields.
std::optional<uint64_t> trackSamples(std::ifstream& in, const Box& track) {
  std::optional<Box> box = child(in, track.body, track.end, "mdia");
  if (box) box = child(in, box->body, box->end, "minf");
  if (box) box = child(in, box->body, box->end, "stbl");
  if (!box) return std::nullopt;
  std::optional<Box> sizes = child(in, box->body, box->end, "stsz");
  if (!sizes) sizes = child(in, box->body, box->end, "stz2");
  unsigned char count[4];
  if (!sizes || sizes->body + 12 > sizes->end || !readAt(in, sizes->body + 8, count, 4)) {
    return std::nullopt;
  }
  return bigEndian(count, 4);
}

}  // namespace

IsoIndex readIsoIndex(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return IsoIndex::UNKNOWN;
  const auto length = static_cast<int64_t>(in.tellg());
  if (length < 0) return IsoIndex::UNKNOWN;
  const auto fileEnd = static_cast<uint64_t>(length);

  uint64_t at = 0;
  std::optional<Box> index;
  for (int i = 0; i < kMaxBoxes && at < fileEnd && !index; ++i) {
    // Less than a box header left: the end of what was written.
    if (at + 8 > fileEnd) break;
    const std::optional<Box> box = boxAt(in, at, fileEnd);
    if (!box) return IsoIndex::UNKNOWN;
    if (is(*box, "moov")) index = box;
    at = box->end;
  }
  if (!index) return IsoIndex::NONE;

  at = index->body;
  for (int i = 0; i < kMaxBoxes && at < index->end; ++i) {
    const std::optional<Box> box = boxAt(in, at, index->end);
    if (!box) return IsoIndex::UNKNOWN;
    if (is(*box, "trak")) {
      const std::optional<uint64_t> samples = trackSamples(in, *box);
      if (!samples) return IsoIndex::UNKNOWN;
      if (*samples > 0) return IsoIndex::SAMPLES;
    }
    at = box->end;
  }
  return IsoIndex::NO_SAMPLES;
}

}  // namespace tolvan
