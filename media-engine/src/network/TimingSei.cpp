#include "network/TimingSei.h"

#include <algorithm>
#include <cstring>

namespace tolvan::network {
namespace {

constexpr uint8_t kSeiNalType = 6;
constexpr uint8_t kUserDataUnregistered = 5;
constexpr uint8_t kTimingVersion = 1;
constexpr std::size_t kTimingPayloadSize = 37;  // UUID, version, sequence, two times
constexpr uint8_t kTrailingBits = 0x80;

// Offset of the next 00 00 01 at or after `from`, or `size` when there is
// none. memchr finds the 01 bytes, which are rare in coded slices, so the
// scan runs at memory speed rather than byte by byte.
std::size_t nextStartCode(const uint8_t* data, std::size_t size, std::size_t from) {
  std::size_t i = from + 2;
  while (i < size) {
    const auto* hit = static_cast<const uint8_t*>(std::memchr(data + i, 1, size - i));
    if (hit == nullptr) return size;
    i = static_cast<std::size_t>(hit - data);
    if (data[i - 1] == 0 && data[i - 2] == 0) return i - 2;
    i += 3;  // the next 01 needs two zero bytes after this one
  }
  return size;
}

// Visits the NAL units of a buffer in order without allocating.
class NalWalker {
 public:
  NalWalker(const uint8_t* data, std::size_t size)
      : data_(data), size_(data == nullptr ? 0 : size), next_(nextStartCode(data_, size_, 0)) {}

  bool next(NalSpan& span) {
    while (next_ < size_) {
      const std::size_t code = next_;
      const std::size_t header = code + 3;
      next_ = nextStartCode(data_, size_, header);
      std::size_t end = next_;
      // Zeros before a start code belong to it (or are trailing padding);
      // the last unit keeps its trailing zeros.
      if (next_ < size_) {
        while (end > header && data_[end - 1] == 0) --end;
      }
      if (end <= header) continue;
      span = {code > 0 && data_[code - 1] == 0 ? code - 1 : code, header, end};
      return true;
    }
    return false;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t next_;
};

// Reads a NAL unit's payload with emulation prevention removed: an 03 after
// two or more zero bytes is dropped and the zero count starts again.
class RbspReader {
 public:
  RbspReader(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {}

  bool read(uint8_t& out) {
    while (at_ < end_) {
      const uint8_t byte = *at_++;
      if (byte == 0x03 && zeros_ >= 2) {
        zeros_ = 0;
        continue;
      }
      zeros_ = byte == 0 ? zeros_ + 1 : 0;
      out = byte;
      return true;
    }
    return false;
  }

  bool peek(uint8_t& out) const {
    RbspReader ahead = *this;
    return ahead.read(out);
  }

  // payloadType and payloadSize: 255 for every leading FF plus the next byte.
  bool readSeiValue(std::size_t& value) {
    value = 0;
    uint8_t byte = 0;
    do {
      if (!read(byte)) return false;
      value += byte;
    } while (byte == 0xFF);
    return true;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
  int zeros_ = 0;
};

uint64_t readBigEndian(const uint8_t* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

void writeBigEndian(std::vector<uint8_t>& out, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Walks the SEI messages of one unit (after its header). Nothing when no
// message matches or the unit is malformed; the caller then tries the next.
std::optional<FrameTiming> timingInSeiUnit(const uint8_t* begin, const uint8_t* end) {
  RbspReader reader(begin, end);
  uint8_t byte = 0;
  while (reader.peek(byte) && byte != kTrailingBits) {
    std::size_t type = 0;
    std::size_t payloadSize = 0;
    if (!reader.readSeiValue(type) || !reader.readSeiValue(payloadSize)) return std::nullopt;
    // Read the whole payload before judging it: one that runs past the end
    // of the unit abandons the unit, whatever it starts with.
    std::array<uint8_t, kTimingPayloadSize> head{};
    for (std::size_t i = 0; i < payloadSize; ++i) {
      if (!reader.read(byte)) return std::nullopt;
      if (i < head.size()) head[i] = byte;
    }
    if (type == kUserDataUnregistered && payloadSize >= kTimingPayloadSize &&
        std::equal(kTimingSeiUuid.begin(), kTimingSeiUuid.end(), head.begin()) &&
        head[16] == kTimingVersion) {
      return FrameTiming{static_cast<uint32_t>(readBigEndian(&head[17], 4)),
                         readBigEndian(&head[21], 8), readBigEndian(&head[29], 8)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> buildTimingSeiNal(const FrameTiming& timing) {
  std::vector<uint8_t> raw;
  raw.reserve(40);
  raw.push_back(kUserDataUnregistered);
  raw.push_back(static_cast<uint8_t>(kTimingPayloadSize));
  raw.insert(raw.end(), kTimingSeiUuid.begin(), kTimingSeiUuid.end());
  raw.push_back(kTimingVersion);
  writeBigEndian(raw, timing.sequence, 4);
  writeBigEndian(raw, timing.captureNs, 8);
  writeBigEndian(raw, timing.sendNs, 8);
  raw.push_back(kTrailingBits);

  std::vector<uint8_t> unit = {0x00, 0x00, 0x00, 0x01, kSeiNalType};
  unit.reserve(unit.size() + raw.size() + raw.size() / 2);
  int zeros = 0;
  for (const uint8_t byte : raw) {
    if (zeros >= 2 && byte <= 0x03) {
      unit.push_back(0x03);
      zeros = 0;
    }
    unit.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return unit;
}

std::optional<FrameTiming> findTimingSei(const uint8_t* data, std::size_t size) {
  NalWalker walker(data, size);
  NalSpan span;
  while (walker.next(span)) {
    if ((data[span.header] & 0x1F) != kSeiNalType) continue;
    if (auto timing = timingInSeiUnit(data + span.header + 1, data + span.end)) return timing;
  }
  return std::nullopt;
}

std::vector<NalSpan> splitNals(const uint8_t* data, std::size_t size) {
  std::vector<NalSpan> spans;
  NalWalker walker(data, size);
  NalSpan span;
  while (walker.next(span)) spans.push_back(span);
  return spans;
}

}  // namespace tolvan::network
