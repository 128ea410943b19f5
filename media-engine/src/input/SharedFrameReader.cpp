/*
 * One thread runs everything that touches pictures: each pass either takes a new picture from the
 * file, moves a running fade on by a step, or repeats the picture last shown. A picture counts as
 * whole only if the sequence number reads the same before and after its pixels. Buffers are
 * reference-counted between the pool, the current picture and the two ends of a fade, while what
 * goes downstream is a shallow copy, so a buffer is written again only once no copy shares its
 * memory. Stopping joins the thread before any of this is released.
 */
#include "input/SharedFrameReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "input/SharedFrameFile.h"
#include "input/SharedFramePixels.h"

namespace tolvan {
namespace {

namespace file = shared_frame_file;
namespace pixels = shared_frame_pixels;

constexpr auto kPollInterval = std::chrono::milliseconds(4);
constexpr int64_t kRepeatUs = 200'000;
// Tested once per pass, so a step comes on the first pass at or after this interval, not exactly
// on it.
constexpr int64_t kFadeStepUs = 16'666;
constexpr size_t kPoolSize = 6;
// Pixels are read and converted in pieces of about this size, so that each
// piece is converted while it is still in the cache.
constexpr size_t kChunkBytes = 256 * 1024;

// Puts the value together byte by byte, least significant first, so neither alignment nor the
// host's byte order matters: 80 07 00 00 (hex) gives 128 + 7 × 256 = 1920.
uint32_t u32At(const uint8_t* bytes, uint64_t offset) {
  const uint8_t* p = bytes + offset;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t u64At(const uint8_t* bytes, uint64_t offset) {
  return uint64_t{u32At(bytes, offset)} | uint64_t{u32At(bytes, offset + 4)} << 32;
}

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool readAt(int fd, void* into, size_t size, uint64_t offset) {
  // pread may deliver less than asked, so the loop goes on from where it got to. Zero means the
  // end of the file and fails like an error; only an interrupted call is tried again.
  auto* out = static_cast<uint8_t*>(into);
  while (size > 0) {
    const ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

class FileHandle {
 public:
  explicit FileHandle(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd >= 0) close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  const int fd;
};

// Made once and kept for the life of the process; callers borrow it and must not unref it.
GstCaps* dueTimeCaps() {
  static GstCaps* const caps = gst_caps_new_empty_simple("timestamp/x-tolvan-due");
  return caps;
}

}  // namespace

SharedFrameReader::SharedFrameReader(std::string path, GstElement* appsrc, Clock clock)
    : path(std::move(path)),
      appsrc_(appsrc ? GST_ELEMENT(gst_object_ref(appsrc)) : nullptr),
      systemClock_(gst_system_clock_obtain()),
      clock_(std::move(clock)) {}

SharedFrameReader::~SharedFrameReader() {
  // The thread uses the buffers and both held objects, so it must have ended before they are
  // released.
  stop();
  endFade();
  replaceCurrent(nullptr);
  for (GstBuffer* buffer : pool_) gst_buffer_unref(buffer);
  if (systemClock_) gst_object_unref(systemClock_);
  if (appsrc_) gst_object_unref(appsrc_);
}

void SharedFrameReader::start() {
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void SharedFrameReader::stop() {
  {
    // Changing the flag under the mutex keeps the wake-up from falling between the loop's test of
    // it and its wait, where it would be lost until the poll interval ran out.
    std::lock_guard<std::mutex> lock(wakeMutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SharedFrameReader::run() {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  while (running_) {
    // The lock is not held during a pass, so a stop can set the flag meanwhile; the wait tests the
    // flag first and then returns at once.
    lock.unlock();
    poll();
    lock.lock();
    wake_.wait_for(lock, kPollInterval, [this] { return !running_; });
  }
}

int64_t SharedFrameReader::monotonicUs() const {
  return clock_.monotonicUs ? clock_.monotonicUs() : g_get_monotonic_time();
}

uint64_t SharedFrameReader::systemNs() const {
  return clock_.systemNs ? clock_.systemNs() : gst_clock_get_time(systemClock_);
}

// ---- one pass ----------------------------------------------------------------------

void SharedFrameReader::poll() {
  Header header;
  GstBuffer* picture = nullptr;
  const bool fresh = readPicture(header, picture);
  const int64_t now = monotonicUs();
  // A new picture goes before a fade step, and a fade step before a repeat. A step or repeat is
  // timed from the last push of any kind.
  if (fresh) {
    takeNewPicture(picture, header, now);
  } else if (fadeTo_) {
    if (now - lastPushUs_ >= kFadeStepUs) stepFade(now);
  } else if (current_ && now - lastPushUs_ >= kRepeatUs) {
    push(current_, false, 0, now);
  }
}

bool SharedFrameReader::readPicture(Header& header, GstBuffer*& picture) {
  // Opened anew on every pass, so a file put in place under the same path is picked up.
  const FileHandle handle(path);
  if (handle.fd < 0) return false;
  uint8_t bytes[file::kReadBytes];
  if (!readAt(handle.fd, bytes, sizeof bytes, 0)) return false;
  header.width = u32At(bytes, file::kWidthOffset);
  header.height = u32At(bytes, file::kHeightOffset);
  header.stride = u32At(bytes, file::kStrideOffset);
  header.layout = u32At(bytes, file::kLayoutOffset);
  header.sequence = u64At(bytes, file::kSequenceOffset);
  header.fadeMs = u32At(bytes, file::kFadeOffset);
  header.producerUs = u64At(bytes, file::kProducerTimeOffset);
  const uint64_t rowBytes = uint64_t{header.width} * 4;
  // These bounds are checked before any size is worked out from the header. An odd sequence number
  // is refused, and the stride must hold a full row of pixels.
  if (std::memcmp(bytes + file::kMagicOffset, file::kMagic, 4) != 0 ||
      u32At(bytes, file::kVersionOffset) != file::kVersion ||
      (header.layout != file::kPremultipliedBgra && header.layout != file::kStraightRgba) ||
      header.width == 0 || header.width > file::kMaxSide || header.height == 0 ||
      header.height > file::kMaxSide || header.stride < rowBytes ||
      header.stride > rowBytes + file::kMaxRowPadding || header.sequence % 2 != 0) {
    return false;
  }
  // Tests for a difference, not for an increase, so a sequence that starts again lower still
  // counts as new.
  if (hasSequence_ && header.sequence == lastSequence_) return false;
  struct stat status {};
  if (fstat(handle.fd, &status) != 0 ||
      static_cast<uint64_t>(status.st_size) <
          file::kHeaderBytes + uint64_t{header.height} * header.stride) {
    return false;
  }

  const int64_t startedUs = monotonicUs();
  const size_t size = static_cast<size_t>(rowBytes * header.height);
  GstBuffer* buffer = takeBuffer(size);
  if (!buffer) return false;
  // The buffer is held by the pool and by this call, so it is not writable as a buffer and mapping
  // it whole for writing would fail. Its single memory is mapped instead, which takeBuffer found
  // unshared.
  GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
  GstMapInfo map;
  if (gst_buffer_n_memory(buffer) != 1 || !gst_memory_map(memory, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return false;
  }
  const bool read = readPixels(handle.fd, header, map.data);
  uint8_t again[8];
  const bool sequenceRead = read && readAt(handle.fd, again, sizeof again, file::kSequenceOffset);
  gst_memory_unmap(memory, &map);
  if (!sequenceRead) {
    gst_buffer_unref(buffer);
    return false;
  }
  // The number moved on while the pixels were read, so they may mix two pictures. The last
  // sequence stays as it was, and the next pass tries again.
  if (u64At(again, 0) != header.sequence) {
    torn.fetch_add(1);
    gst_buffer_unref(buffer);
    return false;
  }
  // Pictures are two apart: from 10 to 16 gives 6 / 2 - 1 = 2 missed, the ones numbered 12 and 14.
  if (hasSequence_ && header.sequence > lastSequence_ + 2) {
    missed.fetch_add((header.sequence - lastSequence_) / 2 - 1);
  }
  lastSequence_ = header.sequence;
  hasSequence_ = true;

  const auto spentUs = static_cast<uint64_t>(std::max<int64_t>(monotonicUs() - startedUs, 0));
  copyUsTotal.fetch_add(spentUs);
  if (spentUs > copyUsMax.load()) copyUsMax.store(spentUs);
  width.store(static_cast<int32_t>(header.width));
  height.store(static_cast<int32_t>(header.height));
  header.fadeMs = std::min(header.fadeMs, file::kMaxFadeMs);
  if (header.producerUs >= file::kMaxProducerUs) header.producerUs = 0;
  // Done before the picture is handed back, so the appsrc knows the new size before the first
  // buffer of that size is pushed.
  if (header.width != capsWidth_ || header.height != capsHeight_) {
    setCaps(header.width, header.height);
  }
  picture = buffer;
  return true;
}

bool SharedFrameReader::readPixels(int fd, const Header& header, uint8_t* out) {
  const size_t rowBytes = size_t{header.width} * 4;
  const size_t stride = header.stride;
  const bool tight = stride == rowBytes;
  // Whole rows only, and at least one: a stride of 7680 gives 262144 / 7680 = 34 rows per piece.
  const size_t rowsPerChunk = std::max<size_t>(1, kChunkBytes / stride);
  if (!tight && scratch_.size() < rowsPerChunk * stride) scratch_.resize(rowsPerChunk * stride);
  for (size_t row = 0; row < header.height; row += rowsPerChunk) {
    const size_t rows = std::min<size_t>(rowsPerChunk, header.height - row);
    const uint64_t offset = file::kHeaderBytes + uint64_t{row} * stride;
    uint8_t* into = out + row * rowBytes;
    if (tight) {
      if (!readAt(fd, into, rows * rowBytes, offset)) return false;
    } else {
      // Only the first width × 4 bytes of a padded row are the picture.
      if (!readAt(fd, scratch_.data(), rows * stride, offset)) return false;
      for (size_t r = 0; r < rows; ++r) {
        std::memcpy(into + r * rowBytes, scratch_.data() + r * stride, rowBytes);
      }
    }
    if (header.layout == file::kPremultipliedBgra) {
      pixels::unpremultiply(into, rows * header.width);
    } else {
      pixels::swapRedBlue(into, rows * header.width);
    }
  }
  return true;
}

void SharedFrameReader::setCaps(uint32_t pictureWidth, uint32_t pictureHeight) {
  GstCaps* caps = gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
      static_cast<gint>(pictureWidth), "height", G_TYPE_INT, static_cast<gint>(pictureHeight),
      "framerate", GST_TYPE_FRACTION, 0, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
      nullptr);
  if (appsrc_) g_object_set(appsrc_, "caps", caps, nullptr);
  gst_caps_unref(caps);
  capsWidth_ = pictureWidth;
  capsHeight_ = pictureHeight;
}

GstBuffer* SharedFrameReader::takeBuffer(size_t size) {
  for (GstBuffer* buffer : pool_) {
    // A reference count of one means only the pool holds the buffer. That is not enough, since a
    // pushed copy may still share its memory, so the memory must be writable too.
    if (gst_buffer_get_size(buffer) == size && GST_MINI_OBJECT_REFCOUNT_VALUE(buffer) == 1 &&
        gst_buffer_is_all_memory_writable(buffer)) {
      return gst_buffer_ref(buffer);
    }
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  if (!buffer) return nullptr;
  if (pool_.size() >= kPoolSize) {
    // Drops only the pool's reference; a buffer still in use elsewhere lives on until its last
    // holder lets go.
    gst_buffer_unref(pool_.front());
    pool_.erase(pool_.begin());
  }
  pool_.push_back(buffer);
  return gst_buffer_ref(buffer);
}

// ---- what is pushed ----------------------------------------------------------------

void SharedFrameReader::takeNewPicture(GstBuffer* picture, const Header& header, int64_t nowUs) {
  // A picture arriving mid-fade ends that fade, and a new one starts from the current picture,
  // which is then the last blend.
  endFade();
  if (header.fadeMs > 0 && current_ &&
      gst_buffer_get_size(current_) == gst_buffer_get_size(picture)) {
    fadeFrom_ = gst_buffer_ref(current_);
    fadeTo_ = gst_buffer_ref(picture);
    fadeStartUs_ = nowUs;
    fadeDurationUs_ = int64_t{header.fadeMs} * 1000;
  }
  replaceCurrent(picture);
  frames.fetch_add(1);
  if (fadeTo_) {
    // The fade starts from the old picture, shown again as a picture of its own.
    GstBuffer* copy = gst_buffer_copy_deep(fadeFrom_);
    if (copy) {
      replaceCurrent(copy);
      push(current_, false, 0, nowUs);
    }
  } else if (header.producerUs != 0) {
    const auto producerNs = static_cast<int64_t>(header.producerUs * 1000);
    push(current_, true, dueTimes_.due(producerNs, systemNs()), nowUs);
  } else {
    push(current_, false, 0, nowUs);
  }
}

// Shows the mix due at this moment, worked out from the elapsed time rather than from the previous
// blend, so late passes skip ahead without stretching the fade. If a buffer or mapping fails,
// nothing is pushed and the next pass tries again.
void SharedFrameReader::stepFade(int64_t nowUs) {
  const int64_t elapsed = nowUs - fadeStartUs_;
  if (elapsed >= fadeDurationUs_) {
    // Takes a reference of its own, because ending the fade gives up the one the fade held.
    replaceCurrent(gst_buffer_ref(fadeTo_));
    endFade();
    push(current_, false, 0, nowUs);
    return;
  }
  const size_t size = gst_buffer_get_size(fadeTo_);
  GstBuffer* blended = takeBuffer(size);
  if (!blended) return;
  GstMemory* memory = gst_buffer_peek_memory(blended, 0);
  GstMapInfo out;
  GstMapInfo from;
  GstMapInfo to;
  if (gst_buffer_n_memory(blended) != 1 || !gst_memory_map(memory, &out, GST_MAP_WRITE)) {
    gst_buffer_unref(blended);
    return;
  }
  const bool mapped = gst_buffer_map(fadeFrom_, &from, GST_MAP_READ);
  if (mapped && gst_buffer_map(fadeTo_, &to, GST_MAP_READ)) {
    // The weight of the new picture in 256ths: 125 ms into a 500 ms fade gives 125000 × 256 /
    // 500000 = 64, a quarter.
    const auto t = static_cast<uint32_t>(std::min<int64_t>(elapsed * 256 / fadeDurationUs_, 256));
    pixels::blend(out.data, from.data, to.data, size, t);
    gst_buffer_unmap(fadeTo_, &to);
    gst_buffer_unmap(fadeFrom_, &from);
    gst_memory_unmap(memory, &out);
    replaceCurrent(blended);
    push(current_, false, 0, nowUs);
    return;
  }
  if (mapped) gst_buffer_unmap(fadeFrom_, &from);
  gst_memory_unmap(memory, &out);
  gst_buffer_unref(blended);
}

void SharedFrameReader::endFade() {
  if (fadeFrom_) gst_buffer_unref(fadeFrom_);
  if (fadeTo_) gst_buffer_unref(fadeTo_);
  fadeFrom_ = nullptr;
  fadeTo_ = nullptr;
}

// Takes over the caller's reference instead of adding one; null just lets the old picture go.
void SharedFrameReader::replaceCurrent(GstBuffer* picture) {
  if (current_) gst_buffer_unref(current_);
  current_ = picture;
}

void SharedFrameReader::push(GstBuffer* picture, bool withDue, uint64_t dueNs, int64_t nowUs) {
  // The reader keeps the picture: this is a new buffer sharing its memory.
  GstBuffer* out = gst_buffer_make_writable(gst_buffer_ref(picture));
  GST_BUFFER_PTS(out) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
  // Added to the outgoing copy only, so a later repeat of the same picture does not carry the old
  // due time.
  if (withDue) gst_buffer_add_reference_timestamp_meta(out, dueTimeCaps(), dueNs, GST_CLOCK_TIME_NONE);
  if (appsrc_) {
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(appsrc_, "push-buffer", out, &flow);
  }
  // The "push-buffer" signal does not take over the caller's reference, so it is released here
  // whether or not there is an appsrc.
  gst_buffer_unref(out);
  lastPushUs_ = nowUs;
}

}  // namespace tolvan
