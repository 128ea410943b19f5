// Access units for the timing SEI tests: SEI units made from raw messages,
// so that tests can write the malformed ones a real sender never would.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "network/TimingSei.h"

namespace tolvan::network::test {

using Bytes = std::vector<uint8_t>;

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Emulation prevention: 03 before any byte 00..03 that follows two zeros.
inline Bytes escape(const Bytes& raw) {
  Bytes out;
  int zeros = 0;
  for (const uint8_t byte : raw) {
    if (zeros >= 2 && byte <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline void appendBigEndian(Bytes& out, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The 37 payload bytes of a timing message: UUID, version 1, the values.
inline Bytes timingPayload(const FrameTiming& timing) {
  Bytes out(kTimingSeiUuid.begin(), kTimingSeiUuid.end());
  out.push_back(1);
  appendBigEndian(out, timing.sequence, 4);
  appendBigEndian(out, timing.captureNs, 8);
  appendBigEndian(out, timing.sendNs, 8);
  return out;
}

// payloadType, payloadSize (FF bytes for each 255) and the payload.
inline Bytes seiMessage(uint8_t type, const Bytes& payload) {
  Bytes out = {type};
  std::size_t size = payload.size();
  for (; size >= 255; size -= 255) out.push_back(0xFF);
  out.push_back(static_cast<uint8_t>(size));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A complete SEI unit holding the messages, escaped, with trailing bits.
inline Bytes seiUnit(std::initializer_list<Bytes> messages, bool fourByteStartCode = true) {
  Bytes raw;
  for (const Bytes& message : messages) raw.insert(raw.end(), message.begin(), message.end());
  raw.push_back(0x80);
  Bytes out = fourByteStartCode ? Bytes{0x00, 0x00, 0x00, 0x01, 0x06} : Bytes{0x00, 0x00, 0x01, 0x06};
  const Bytes body = escape(raw);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace tolvan::network::test
