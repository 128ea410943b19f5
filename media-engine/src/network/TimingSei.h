// The timing message that SRT senders put into every H.264 access unit: an
// SEI of type "user data unregistered" carrying the sender's frame number
// and when it captured and sent the frame. Pure functions on byte buffers,
// safe on any thread; the reader never allocates, so it can run on a
// streaming thread for every access unit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvan::network {

struct FrameTiming {
  uint32_t sequence = 0;   // the sender's frame number, +1 per frame
  uint64_t captureNs = 0;  // when the sender captured the frame (sender clock)
  uint64_t sendNs = 0;     // when it sent the encoded frame (sender clock)

  bool operator==(const FrameTiming&) const = default;
};

// Identifies the message among other user-data SEIs; shared with senders.
inline constexpr std::array<uint8_t, 16> kTimingSeiUuid = {
    0x5E, 0x4F, 0x71, 0x6F, 0x72, 0x76, 0x75, 0x00,
    0x74, 0x69, 0x6D, 0x69, 0x6E, 0x67, 0x00, 0x01};

// One NAL unit of an Annex B byte stream, as byte offsets into the data:
// `start` is its start code (the leading zero of a four-byte one included),
// `header` the NAL header byte, `end` one past its last byte with the zero
// bytes before the next start code left out.
struct NalSpan {
  std::size_t start = 0;
  std::size_t header = 0;
  std::size_t end = 0;

  bool operator==(const NalSpan&) const = default;
};

// The complete SEI NAL unit, four-byte start code included, with emulation
// prevention applied; 45 bytes or more.
std::vector<uint8_t> buildTimingSeiNal(const FrameTiming& timing);

// The first timing SEI in an access unit, or nothing. A null pointer, data
// without a start code and malformed SEI units give nothing.
std::optional<FrameTiming> findTimingSei(const uint8_t* data, std::size_t size);

// The NAL units of an Annex B buffer, in order; bytes before the first start
// code are ignored and units without a byte after their header left out.
std::vector<NalSpan> splitNals(const uint8_t* data, std::size_t size);

}  // namespace tolvan::network
