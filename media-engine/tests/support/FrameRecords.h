// What a JPEG frame surface sends the app: its token line, then records of
// a 4-byte length, an 8-byte clock time and the JPEG, all big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvan::test {

struct FrameRecord {
  uint64_t time = 0;
  std::string jpeg;
};

// The records after the token line; a record cut short at the end is left
// out. `token` gets the first line.
inline std::vector<FrameRecord> recordsOf(const std::string& received, std::string* token = nullptr) {
  std::vector<FrameRecord> records;
  const size_t newline = received.find('\n');
  if (newline == std::string::npos) return records;
  if (token) *token = received.substr(0, newline);
  size_t at = newline + 1;
  auto number = [&](size_t offset, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(received[offset + i]);
    return value;
  };
  while (at + 12 <= received.size()) {
    const uint64_t length = number(at, 4);
    if (at + 12 + length > received.size()) break;
    records.push_back({number(at + 4, 8), received.substr(at + 12, length)});
    at += 12 + length;
  }
  return records;
}

}  // namespace tolvan::test
