/*
 * Lays out a frame header byte by byte and puts it and the pixels into the file with positioned
 * writes, so no file offset is shared between calls. write() brackets its work with setSequence(),
 * and the static headerBytes() can also feed writeRaw(). Headers and solid pixels take their row
 * length from the same strideOf(), which keeps them in step. Failed opens, writes and truncations
 * throw std::runtime_error.
 */
#include "support/FrameFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "input/SharedFrameFile.h"

namespace tolvan::test {
namespace {

namespace file = shared_frame_file;

// Little-endian on any host: 0x01020304 is stored as 04 03 02 01.
void putU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void putU64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value) {
  putU32(bytes, offset, static_cast<uint32_t>(value));
  putU32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

void writeAt(int fd, const void* data, size_t size, uint64_t offset) {
  const auto* in = static_cast<const uint8_t*>(data);
  // pwrite may take fewer bytes than asked, so the rest is sent from where it stopped.
  while (size > 0) {
    const ssize_t done = pwrite(fd, in, size, static_cast<off_t>(offset));
    if (done <= 0) throw std::runtime_error("frame file write failed");
    in += done;
    size -= static_cast<size_t>(done);
    offset += static_cast<uint64_t>(done);
  }
}

uint32_t strideOf(const FrameHeader& header) {
  return header.stride != 0 ? header.stride : header.width * 4;
}

}  // namespace

FrameFileWriter::FrameFileWriter(std::string path) : path(std::move(path)) { reopen(); }

FrameFileWriter::~FrameFileWriter() {
  if (fd_ >= 0) close(fd_);
}

void FrameFileWriter::reopen() {
  if (fd_ >= 0) close(fd_);
  // Without O_TRUNC, a file that already exists keeps its content until something is written.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("can't open " + path);
}

std::vector<uint8_t> FrameFileWriter::headerBytes(const FrameHeader& header, uint64_t sequence) {
  std::vector<uint8_t> bytes(file::kHeaderBytes, 0);
  std::memcpy(bytes.data() + file::kMagicOffset, header.magic, 4);
  putU32(bytes, file::kVersionOffset, header.version);
  putU32(bytes, file::kWidthOffset, header.width);
  putU32(bytes, file::kHeightOffset, header.height);
  putU32(bytes, file::kStrideOffset, strideOf(header));
  putU32(bytes, file::kLayoutOffset, header.layout);
  putU64(bytes, file::kSequenceOffset, sequence);
  putU32(bytes, file::kFadeOffset, header.fadeMs);
  putU64(bytes, file::kProducerTimeOffset, header.producerUs);
  return bytes;
}

uint64_t FrameFileWriter::write(const FrameHeader& header, const std::vector<uint8_t>& pixels) {
  // A file removed meanwhile is made again, as the app would.
  if (access(path.c_str(), F_OK) != 0) reopen();
  setSequence(sequence_ + 1);
  // The header carries the odd number as well, or writing it would end the lock before the pixels
  // are in. From sequence 4, both writes say 5 and the last one says 6.
  std::vector<uint8_t> bytes = headerBytes(header, sequence_ + 1);
  writeAt(fd_, bytes.data(), bytes.size(), 0);
  writeAt(fd_, pixels.data(), pixels.size(), file::kHeaderBytes);
  sequence_ += 2;
  setSequence(sequence_);
  return sequence_;
}

uint64_t FrameFileWriter::writeSolid(FrameHeader header, uint8_t b0, uint8_t b1, uint8_t b2,
                                     uint8_t b3) {
  return write(header, solidPixels(header, b0, b1, b2, b3));
}

void FrameFileWriter::setSequence(uint64_t sequence) {
  std::vector<uint8_t> bytes(8);
  putU64(bytes, 0, sequence);
  writeAt(fd_, bytes.data(), bytes.size(), file::kSequenceOffset);
}

void FrameFileWriter::writeRaw(const std::vector<uint8_t>& bytes) {
  // Emptied first, so a longer earlier content leaves no tail behind.
  if (ftruncate(fd_, 0) != 0) throw std::runtime_error("can't truncate " + path);
  if (!bytes.empty()) writeAt(fd_, bytes.data(), bytes.size(), 0);
}

std::vector<uint8_t> solidPixels(const FrameHeader& header, uint8_t b0, uint8_t b1, uint8_t b2,
                                 uint8_t b3) {
  const uint32_t stride = strideOf(header);
  // Bytes past the pixels keep 0xEE: width 2 with stride 12 leaves four of them per row. The
  // stride must be at least width × 4.
  std::vector<uint8_t> pixels(size_t{stride} * header.height, 0xEE);
  for (uint32_t y = 0; y < header.height; ++y) {
    uint8_t* row = pixels.data() + size_t{y} * stride;
    for (uint32_t x = 0; x < header.width; ++x) {
      row[x * 4] = b0;
      row[x * 4 + 1] = b1;
      row[x * 4 + 2] = b2;
      row[x * 4 + 3] = b3;
    }
  }
  return pixels;
}

}  // namespace tolvan::test
