// Writes shared-graphics frames files as the app does, with the sequence
// lock: the sequence goes odd, the header and pixels are written in place,
// then the sequence goes to the previous even value + 2. Also writes raw
// headers, for files a sound writer never makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvan::test {

struct FrameHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;  // 0: width × 4
  uint32_t layout = 1;  // 1 premultiplied BGRA, 2 straight RGBA
  uint32_t fadeMs = 0;
  uint64_t producerUs = 0;
  uint32_t version = 1;
  char magic[4] = {'S', 'F', 'R', 'M'};
};

class FrameFileWriter {
 public:
  explicit FrameFileWriter(std::string path);
  ~FrameFileWriter();
  FrameFileWriter(const FrameFileWriter&) = delete;
  FrameFileWriter& operator=(const FrameFileWriter&) = delete;

  // One complete frame under the sequence lock; `pixels` holds the rows at
  // the header's stride. Returns the frame's (even) sequence.
  uint64_t write(const FrameHeader& header, const std::vector<uint8_t>& pixels);
  // A picture of one colour: every pixel the four bytes as given.
  uint64_t writeSolid(FrameHeader header, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
  // Only the sequence field.
  void setSequence(uint64_t sequence);
  // The next complete frame gets `sequence` (even).
  void nextSequence(uint64_t sequence) { sequence_ = sequence - 2; }
  // Exactly these bytes as the whole file, no lock.
  void writeRaw(const std::vector<uint8_t>& bytes);
  // The 64-byte header of `header` with `sequence`.
  static std::vector<uint8_t> headerBytes(const FrameHeader& header, uint64_t sequence);

  const std::string path;

 private:
  void reopen();
  int fd_ = -1;
  uint64_t sequence_ = 0;
};

// Solid pixels at the header's stride.
std::vector<uint8_t> solidPixels(const FrameHeader& header, uint8_t b0, uint8_t b1, uint8_t b2,
                                 uint8_t b3);

}  // namespace tolvan::test
