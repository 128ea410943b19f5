// Shared surfaces on Linux: a ring of four sealed memfds (see SurfaceWire.h),
// each frame drawn on the GL thread into a framebuffer of the surface's size
// and read back as BGRA into the mapped rows, then passed to the app's
// receiver over a SOCK_SEQPACKET connection in its abstract namespace.
//
// `send` never waits for the receiver: a full connection drops the frame,
// any other failure ends the transport. The ring lives and dies with the
// transport, so a receiver that went away holding surfaces never leaves a
// later connection's ring full.
#include <fcntl.h>
#include <gst/gl/gl.h>
#include <gst/gl/gstglfuncs.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/TargetClones.h"
#include "platform/linux/SocketSurfaceTransport.h"
#include "platform/linux/SurfaceBlit.h"
#include "platform/linux/SurfaceWire.h"

namespace tolvan {
namespace {

namespace wire = surface_wire;

constexpr size_t kSurfaceRingSize = 4;

std::string systemCall(const char* call, int code) {
  return std::string(" (") + call + " " + std::to_string(code) + ")";
}

// RGBA rows to BGRA in place, eight pixels a step where the rows allow (in
// one instruction each with AVX2, where the machine has it).
TOLVAN_TARGET_CLONES("avx2", "default") void swapRedAndBlue(uint8_t* rows, uint32_t width, uint32_t height, uint32_t bytesPerRow) {
  using Pixels = uint32_t __attribute__((vector_size(32)));
  const Pixels greenAlpha = {0xff00ff00u, 0xff00ff00u, 0xff00ff00u, 0xff00ff00u,
                             0xff00ff00u, 0xff00ff00u, 0xff00ff00u, 0xff00ff00u};
  const Pixels low = greenAlpha >> 8;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = rows + size_t{y} * bytesPerRow;
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
      Pixels v;
      std::memcpy(&v, row + size_t{x} * 4, sizeof v);
      v = (v & greenAlpha) | ((v << 16) & (low << 16)) | ((v >> 16) & low);
      std::memcpy(row + size_t{x} * 4, &v, sizeof v);
    }
    for (; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, row + size_t{x} * 4, sizeof v);
      v = (v & 0xff00ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu);
      std::memcpy(row + size_t{x} * 4, &v, sizeof v);
    }
  }
}

struct SurfaceSlot {
  int memfd = -1;
  uint8_t* mapping = nullptr;
  size_t length = 0;

  wire::SurfaceHeader& header() const { return *reinterpret_cast<wire::SurfaceHeader*>(mapping); }
  bool inUse() const {
    return mapping && wire::useCountOf(header()).load(std::memory_order_acquire) > 0;
  }
};

class SocketTransport final : public SharedSurfaceTransport {
 public:
  explicit SocketTransport(int socket) : socket_(socket) {}
  ~SocketTransport() override;

  bool send(const std::string& surfaceId, GstSample* sample, int32_t width, int32_t height,
            bool& fatal, std::string& error) override;
  uint64_t framesSent() const override { return sent_.load(std::memory_order_relaxed); }
  uint64_t framesDropped() const override { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct DrawJob {
    SocketTransport* transport;
    SurfaceSlot* slot;
    GstBuffer* buffer;
    GstGLMemory* memory;
    std::string error;
    bool ok = false;
  };

  static void drawOnGlThread(GstGLContext* context, gpointer job);
  static void deleteOnGlThread(GstGLContext* context, gpointer transport);
  // On the GL thread: the frame's picture into the slot's rows.
  bool copyFrame(GstGLContext* context, GstGLMemory* memory, SurfaceSlot& slot,
                 std::string& error);
  void makeDrawTarget(GstGLContext* context);
  bool makeSurface(SurfaceSlot& slot, std::string& error);
  // The connection's error (EPIPE without one) once the receiver has hung
  // up; 0 while it is there.
  int hungUp() const;
  // 0 when the receiver has the surface, else the errno of the send.
  int deliver(SurfaceSlot& slot, const std::string& surfaceId);

  const int socket_;
  GstGLContext* context_ = nullptr;  // held
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::array<SurfaceSlot, kSurfaceRingSize> slots_;
  size_t next_ = 0;
  // The surface-sized target every frame is drawn into before it is read
  // back; GL objects of `context_`.
  unsigned texture_ = 0;
  unsigned drawFramebuffer_ = 0;
  unsigned readFramebuffer_ = 0;
  uint32_t sequence_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
};

SocketTransport::~SocketTransport() {
  if (context_) {
    gst_gl_context_thread_add(context_, deleteOnGlThread, this);
    gst_object_unref(context_);
  }
  // The receiver keeps its own mappings of surfaces it still holds.
  for (SurfaceSlot& slot : slots_) {
    if (slot.mapping) munmap(slot.mapping, slot.length);
    if (slot.memfd >= 0) close(slot.memfd);
  }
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
  if (!memory || !gst_is_gl_memory(memory)) {
    return fail("IOSurface frames need frames in GL memory");
  }
  GstGLContext* context = GST_GL_BASE_MEMORY_CAST(memory)->context;
  if (!context_) {
    context_ = GST_GL_CONTEXT(gst_object_ref(context));
  } else if (context != context_) {
    return fail("The frames' GL context changed");
  }
  if (width_ != 0 && (width != width_ || height != height_)) {
    return fail("The pane's size changed under a running transport");
  }
  if (width_ == 0) {
    width_ = width;
    height_ = height;
  }

  SurfaceSlot* slot = nullptr;
  for (size_t i = 0; i < kSurfaceRingSize && !slot; ++i) {
    const size_t at = (next_ + i) % kSurfaceRingSize;
    if (slots_[at].inUse()) continue;
    slot = &slots_[at];
    next_ = (at + 1) % kSurfaceRingSize;
  }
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
  DrawJob job{this, slot, buffer, GST_GL_MEMORY_CAST(memory), {}, false};
  gst_gl_context_thread_add(context_, drawOnGlThread, &job);
  if (!job.ok) return fail(job.error);

  const int failure = deliver(*slot, surfaceId);
  if (failure == 0) {
    sent_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return fail("The app's surface receiver is gone" + systemCall("sendmsg", failure));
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
  wire::SurfaceHeader& header = slot.header();
  header.magic = wire::kSurfaceMagic;
  header.width = static_cast<uint32_t>(width_);
  header.height = static_cast<uint32_t>(height_);
  header.bytesPerRow = bytesPerRow;
  wire::useCountOf(header).store(0, std::memory_order_release);
  return true;
}

void SocketTransport::drawOnGlThread(GstGLContext* context, gpointer data) {
  DrawJob& job = *static_cast<DrawJob*>(data);
  SocketTransport& transport = *job.transport;
  const GstGLFuncs* gl = context->gl_vtable;
  const auto desktopGl = static_cast<GstGLAPI>(GST_GL_API_OPENGL | GST_GL_API_OPENGL3);
  if (!gst_gl_context_check_gl_version(context, desktopGl, 1, 2) || !gl->ReadPixels ||
      !gl->PixelStorei) {
    job.error = "This GL context can't read frames back";
    return;
  }
  // The producer's GL commands for this frame must be done before it is read.
  if (GstGLSyncMeta* sync = gst_buffer_get_gl_sync_meta(job.buffer)) {
    gst_gl_sync_meta_wait(sync, context);
  }
  GstMapInfo map;
  if (!gst_memory_map(GST_MEMORY_CAST(job.memory), &map,
                      static_cast<GstMapFlags>(GST_MAP_READ | GST_MAP_GL))) {
    job.error = "IOSurface frames need frames in GL memory";
    return;
  }
  job.ok = transport.copyFrame(context, job.memory, *job.slot, job.error);
  gst_memory_unmap(GST_MEMORY_CAST(job.memory), &map);
}

bool SocketTransport::copyFrame(GstGLContext* context, GstGLMemory* memory, SurfaceSlot& slot,
                                std::string& error) {
  const GstGLFuncs* gl = context->gl_vtable;
  while (gl->GetError() != GL_NO_ERROR) {
  }
  // A frame of the surface's size fills it as it is: read straight from its
  // texture, a whole copy fewer where the renderer is the CPU. Any other is
  // drawn centred into a framebuffer of the surface's size first.
  if (gst_gl_memory_get_texture_width(memory) == width_ &&
      gst_gl_memory_get_texture_height(memory) == height_) {
    if (!bindForReading(context, memory, readFramebuffer_)) {
      gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
      error = "A framebuffer for copying the frame is incomplete";
      return false;
    }
  } else {
    if (texture_ == 0) makeDrawTarget(context);
    if (!blitCentered(context, memory, readFramebuffer_, {drawFramebuffer_, width_, height_},
                      error)) {
      return false;
    }
    gl->BindFramebuffer(GL_READ_FRAMEBUFFER, drawFramebuffer_);
  }
  if (gl->BindBuffer) gl->BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  gl->PixelStorei(GL_PACK_ALIGNMENT, 4);
  gl->PixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(slot.header().bytesPerRow / 4));
  // GL's first row is the frame's first row: read in order, never flipped.
  // Read as stored and made BGRA here: Mesa's software renderer converts
  // pixel by pixel, at well over twice the cost.
  // In bands of about 256 KiB, each made BGRA while it is still in the
  // cache rather than in a second pass over the whole frame.
  const uint32_t bytesPerRow = slot.header().bytesPerRow;
  const auto bandRows = static_cast<GLint>(std::max<uint32_t>(1, (256 * 1024) / bytesPerRow));
  uint8_t* rows = slot.mapping + wire::kSurfaceHeaderSize;
  for (GLint y = 0; y < height_; y += bandRows) {
    const GLint count = std::min(bandRows, height_ - y);
    uint8_t* band = rows + static_cast<size_t>(y) * bytesPerRow;
    gl->ReadPixels(0, y, width_, count, GL_RGBA, GL_UNSIGNED_BYTE, band);
    swapRedAndBlue(band, static_cast<uint32_t>(width_), static_cast<uint32_t>(count), bytesPerRow);
  }
  gl->PixelStorei(GL_PACK_ROW_LENGTH, 0);
  gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
  const GLenum failure = gl->GetError();
  if (failure != GL_NO_ERROR) {
    error = "Couldn't read the frame back (GL error " + std::to_string(failure) + ")";
    return false;
  }
  return true;
}

void SocketTransport::makeDrawTarget(GstGLContext* context) {
  const GstGLFuncs* gl = context->gl_vtable;
  gl->GenTextures(1, &texture_);
  gl->BindTexture(GL_TEXTURE_2D, texture_);
  gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
  gl->BindTexture(GL_TEXTURE_2D, 0);
  gl->GenFramebuffers(1, &drawFramebuffer_);
  gl->BindFramebuffer(GL_FRAMEBUFFER, drawFramebuffer_);
  gl->FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void SocketTransport::deleteOnGlThread(GstGLContext* context, gpointer data) {
  SocketTransport& transport = *static_cast<SocketTransport*>(data);
  deleteFramebuffer(context, transport.drawFramebuffer_);
  if (transport.texture_ != 0) {
    context->gl_vtable->DeleteTextures(1, &transport.texture_);
    transport.texture_ = 0;
  }
  deleteFramebuffer(context, transport.readFramebuffer_);
}

int SocketTransport::deliver(SurfaceSlot& slot, const std::string& surfaceId) {
  wire::SurfaceMessage message =
      wire::makeMessage(++sequence_, static_cast<uint32_t>(width_),
                        static_cast<uint32_t>(height_), surfaceId);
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
  const ssize_t written = sendmsg(socket_, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (written == static_cast<ssize_t>(sizeof message)) return 0;
  const int failure = written < 0 ? errno : EMSGSIZE;
  wire::giveBackUse(slot.header());
  return failure;
}

}  // namespace

std::unique_ptr<SharedSurfaceTransport> makeSocketSurfaceTransport(int socket) {
  return std::make_unique<SocketTransport>(socket);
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
  return makeSocketSurfaceTransport(fd);
}

}  // namespace tolvan
