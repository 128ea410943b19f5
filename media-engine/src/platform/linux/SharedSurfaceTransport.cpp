// Shared surfaces on Linux: a ring of four sealed memfds (see SurfaceWire.h).
// A frame in GL memory is read back into a surface's mapped rows
// (SurfaceGlReader); one in system memory is converted into them
// (SurfaceCpuWriter). The surface is then passed to the app's receiver over a
// SOCK_SEQPACKET connection in its abstract namespace.
//
// `send` never waits for the receiver: a full connection drops the frame,
// any other failure ends the transport. The ring lives and dies with the
// transport, so a receiver that went away holding surfaces never leaves a
// later connection's ring full; a surface whose count never comes back is
// replaced after a bound.
#include <fcntl.h>
#include <gst/gl/gl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "core/Log.h"
#include "platform/linux/SocketSurfaceTransport.h"
#include "platform/linux/SurfaceCpuWriter.h"
#include "platform/linux/SurfaceGlReader.h"
#include "platform/linux/SurfaceWire.h"

namespace tolvan {
namespace {

namespace wire = surface_wire;
using Clock = std::chrono::steady_clock;

constexpr size_t kSurfaceRingSize = 4;

std::string systemCall(const char* call, int code) {
  return std::string(" (") + call + " " + std::to_string(code) + ")";
}

std::string durationText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

struct SurfaceSlot {
  int memfd = -1;
  uint8_t* mapping = nullptr;
  size_t length = 0;
  GstBuffer* rows = nullptr;  // the picture rows, wrapped for the converter
  Clock::time_point sentAt;

  wire::SurfaceHeader& header() const { return *reinterpret_cast<wire::SurfaceHeader*>(mapping); }
  bool inUse() const {
    return mapping && wire::useCountOf(header()).load(std::memory_order_acquire) > 0;
  }
  SurfacePixels pixels() const {
    const wire::SurfaceHeader& h = header();
    return {mapping + wire::kSurfaceHeaderSize, static_cast<int32_t>(h.width),
            static_cast<int32_t>(h.height), h.bytesPerRow, rows};
  }
  // Lets go of the surface; a receiver that holds it keeps its own mapping.
  void release() {
    if (rows) gst_buffer_unref(rows);
    if (mapping) munmap(mapping, length);
    if (memfd >= 0) close(memfd);
    *this = SurfaceSlot{};
  }
};

class SocketTransport final : public SharedSurfaceTransport {
 public:
  SocketTransport(int socket, SocketTransportOptions options)
      : socket_(socket), options_(std::move(options)) {}
  ~SocketTransport() override;

  bool send(const std::string& surfaceId, GstSample* sample, int32_t width, int32_t height,
            bool& fatal, std::string& error) override;
  uint64_t framesSent() const override { return sent_.load(std::memory_order_relaxed); }
  uint64_t framesDropped() const override { return dropped_.load(std::memory_order_relaxed); }

 private:
  // A free slot, else one taken as lost (replaced, said once); null when
  // all four are held.
  SurfaceSlot* chooseSlot(const std::string& surfaceId);
  bool makeSurface(SurfaceSlot& slot, std::string& error);
  // The connection's error (EPIPE without one) once the receiver has hung
  // up; 0 while it is there.
  int hungUp() const;
  // 0 when the receiver has the surface, else the errno of the send.
  int deliver(SurfaceSlot& slot, const std::string& surfaceId);

  const int socket_;
  const SocketTransportOptions options_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::array<SurfaceSlot, kSurfaceRingSize> slots_;
  size_t next_ = 0;
  SurfaceGlReader glReader_;
  SurfaceCpuWriter cpuWriter_;
  uint32_t sequence_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
};

SocketTransport::~SocketTransport() {
  for (SurfaceSlot& slot : slots_) slot.release();
  close(socket_);
}

bool SocketTransport::send(const std::string& surfaceId, GstSample* sample, int32_t width,
                           int32_t height, bool& fatal, std::string& error) {
  fatal = false;
  auto fail = [&](std::string text) {
    fatal = true;
    error = std::move(text);
    return false;
  };
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMemory* memory =
      buffer && gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
  if (!memory) {
    return fail("IOSurface frames need frames in GL memory or video frames in system memory");
  }
  if (width_ != 0 && (width != width_ || height != height_)) {
    return fail("The pane's size changed under a running transport");
  }
  if (width_ == 0) {
    width_ = width;
    height_ = height;
  }

  SurfaceSlot* slot = chooseSlot(surfaceId);
  if (!slot) {
    // A receiver that went away holding every surface never gives them
    // back, and no send would find out: only its hang-up tells.
    if (const int gone = hungUp()) {
      return fail("The app's surface receiver is gone" + systemCall("poll", gone));
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!slot->mapping && !makeSurface(*slot, error)) {
    fatal = true;
    return false;
  }
  std::string failure;
  const bool drawn =
      gst_is_gl_memory(memory)
          ? glReader_.read(buffer, GST_GL_MEMORY_CAST(memory), slot->pixels(), failure)
          : cpuWriter_.write(sample, slot->pixels(), failure);
  if (!drawn) return fail(failure);

  const int code = deliver(*slot, surfaceId);
  if (code == 0) {
    sent_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return fail("The app's surface receiver is gone" + systemCall("sendmsg", code));
}

SurfaceSlot* SocketTransport::chooseSlot(const std::string& surfaceId) {
  auto take = [&](size_t at) {
    next_ = (at + 1) % kSurfaceRingSize;
    return &slots_[at];
  };
  for (size_t i = 0; i < kSurfaceRingSize; ++i) {
    const size_t at = (next_ + i) % kSurfaceRingSize;
    if (!slots_[at].inUse()) return take(at);
  }
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < kSurfaceRingSize; ++i) {
    const size_t at = (next_ + i) % kSurfaceRingSize;
    if (now - slots_[at].sentAt < options_.lostAfter) continue;
    // Its count never came back: the receiver lost it, and a held frame
    // lasts nowhere near this long. A fresh surface takes its place; the
    // old one stays intact for whoever still maps it.
    log::warning(Subsystem::ENGINE, "Frame surface " + surfaceId +
                                        ": a shared surface stayed in use for over " +
                                        durationText(options_.lostAfter) +
                                        " and is taken as lost; a new one replaces it");
    slots_[at].release();
    return take(at);
  }
  return nullptr;
}

int SocketTransport::hungUp() const {
  pollfd state{socket_, 0, 0};
  if (poll(&state, 1, 0) != 1 || (state.revents & (POLLHUP | POLLERR)) == 0) return 0;
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length);
  return error != 0 ? error : EPIPE;
}

bool SocketTransport::makeSurface(SurfaceSlot& slot, std::string& error) {
  const uint32_t bytesPerRow = wire::bytesPerRowFor(static_cast<uint32_t>(width_));
  const size_t length = wire::surfaceBytes(bytesPerRow, static_cast<uint32_t>(height_));
  int fd = -1;
  auto failed = [&](const char* call) {
    error = "Couldn't create an IOSurface of " + std::to_string(width_) + "x" +
            std::to_string(height_) + systemCall(call, errno);
    if (fd >= 0) close(fd);
    return false;
  };
  fd = memfd_create("tolvan-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return failed("memfd_create");
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) return failed("ftruncate");
  // The receiver maps it too: its length must never change under either.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return failed("fcntl");
  }
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return failed("mmap");
  slot.memfd = fd;
  slot.mapping = static_cast<uint8_t*>(mapping);
  slot.length = length;
  const size_t rowBytes = length - wire::kSurfaceHeaderSize;
  slot.rows = gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0),
                                          slot.mapping + wire::kSurfaceHeaderSize, rowBytes, 0,
                                          rowBytes, nullptr, nullptr);
  wire::SurfaceHeader& header = slot.header();
  header.magic = wire::kSurfaceMagic;
  header.width = static_cast<uint32_t>(width_);
  header.height = static_cast<uint32_t>(height_);
  header.bytesPerRow = bytesPerRow;
  wire::useCountOf(header).store(0, std::memory_order_release);
  return true;
}

int SocketTransport::deliver(SurfaceSlot& slot, const std::string& surfaceId) {
  wire::SurfaceMessage message =
      wire::makeMessage(++sequence_, static_cast<uint32_t>(width_),
                        static_cast<uint32_t>(height_), surfaceId);
  if (options_.editMessage) options_.editMessage(message);
  iovec part{&message, sizeof message};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &slot.memfd, sizeof(int));

  // Counted before it leaves: a surface still on its way is in use, and the
  // receiver adopts this count.
  wire::useCountOf(slot.header()).fetch_add(1, std::memory_order_acq_rel);
  slot.sentAt = Clock::now();
  const ssize_t written = sendmsg(socket_, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (written == static_cast<ssize_t>(sizeof message)) return 0;
  const int failure = written < 0 ? errno : EMSGSIZE;
  wire::giveBackUse(slot.header());
  return failure;
}

}  // namespace

std::unique_ptr<SharedSurfaceTransport> makeSocketSurfaceTransport(int socket,
                                                                   SocketTransportOptions options) {
  return std::make_unique<SocketTransport>(socket, std::move(options));
}

bool SharedSurfaceTransport::supported() { return true; }

std::unique_ptr<SharedSurfaceTransport> SharedSurfaceTransport::create(
    const std::string& receiverName, std::string& error) {
  if (receiverName.empty() || receiverName.size() > 127) {
    error = "No surface receiver named";
    return nullptr;
  }
  auto notThere = [&](const char* call, int code) {
    error = "The app's surface receiver " + receiverName + " isn't there" + systemCall(call, code);
    return nullptr;
  };
  sockaddr_un address;
  socklen_t length = 0;
  if (!wire::abstractAddress(receiverName, address, length)) {
    return notThere("connect", ENAMETOOLONG);
  }
  // Non-blocking: a receiver with a full backlog refuses at once.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return notThere("socket", errno);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int code = errno;
    close(fd);
    return notThere("connect", code);
  }
  // Any local user can listen under a name in the abstract namespace: the
  // app's pictures go only to a receiver of the engine's own user.
  uid_t peer = 0;
  if (!wire::readPeerUser(fd, peer)) {
    const int code = errno;
    close(fd);
    return notThere("getsockopt", code);
  }
  if (peer != geteuid()) {
    close(fd);
    error = "The app's surface receiver " + receiverName + " runs as another user (uid " +
            std::to_string(peer) + ")";
    return nullptr;
  }
  return makeSocketSurfaceTransport(fd);
}

}  // namespace tolvan
