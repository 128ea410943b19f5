#include "SurfaceReceiver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>

#include "HeldFrames.h"
#include "platform/linux/SurfaceWire.h"

namespace tolvan {
namespace {

namespace wire = surface_wire;

constexpr int kPollMs = 250;
// More than one descriptor is refused; room for a few shows there were more.
constexpr size_t kDescriptorRoom = 8;

void closeAll(const std::vector<int>& descriptors) {
  for (int fd : descriptors) close(fd);
}

// A ring holds four surfaces; a few more are kept for a sender that has
// just started a new one. Beyond that the least used is let go.
constexpr size_t kCachedSurfaces = 8;

// Maps a surface the message may name, or finds it mapped already: a memfd
// sealed against shrinking whose header matches the message and whose rows
// lie inside it. The descriptor stays the caller's.
bool mapSurface(int fd, const wire::SurfaceMessage& message, SurfaceCache& cache,
                MappedSurface& surface) {
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) < wire::kSurfaceHeaderSize) {
    return false;
  }
  const auto length = static_cast<size_t>(status.st_size);
  auto cached = std::find_if(cache.surfaces.begin(), cache.surfaces.end(), [&](const auto& known) {
    return known.device == status.st_dev && known.inode == status.st_ino && known.length == length;
  });
  if (cached == cache.surfaces.end()) {
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) return false;
    if (cache.surfaces.size() >= kCachedSurfaces) {
      cache.surfaces.erase(std::min_element(
          cache.surfaces.begin(), cache.surfaces.end(),
          [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; }));
    }
    cache.surfaces.push_back({status.st_dev, status.st_ino, length, 0,
                              std::shared_ptr<void>(mapping, [length](void* address) {
                                munmap(address, length);
                              })});
    cached = cache.surfaces.end() - 1;
  }
  cached->lastUse = ++cache.uses;
  auto* const base = static_cast<uint8_t*>(cached->mapping.get());
  // Checked on a copy: the sender can still write the shared header.
  wire::SurfaceHeader header;
  std::memcpy(&header, base, sizeof header);
  if (!wire::surfaceFits(header, message.width, message.height, length)) {
    cache.surfaces.erase(cached);
    return false;
  }
  surface = {base, length, header.width, header.height, header.bytesPerRow, cached->mapping};
  return true;
}

// Gives back the use count of a surface that came with a refused message:
// only a memfd sealed against shrinking (so the header can't vanish under the
// mapping) whose header is a surface's.
void giveBackRefused(int fd, SurfaceCache& cache) {
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat status {};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &status) != 0 ||
      !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) < wire::kSurfaceHeaderSize) {
    return;
  }
  const auto cached =
      std::find_if(cache.surfaces.begin(), cache.surfaces.end(), [&](const auto& known) {
        return known.device == status.st_dev && known.inode == status.st_ino;
      });
  std::shared_ptr<void> mapping;
  if (cached != cache.surfaces.end()) {
    mapping = cached->mapping;
  } else {
    void* header =
        mmap(nullptr, wire::kSurfaceHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (header == MAP_FAILED) return;
    mapping.reset(header, [](void* address) { munmap(address, wire::kSurfaceHeaderSize); });
  }
  auto& header = *static_cast<wire::SurfaceHeader*>(mapping.get());
  if (header.magic == wire::kSurfaceMagic) wire::giveBackUse(header);
}

}  // namespace

void deliverFrame(Napi::Env env, Napi::Function onFrame, std::nullptr_t*, PendingFrame* frame) {
  const std::unique_ptr<PendingFrame> owned(frame);
  // No environment: the function is being torn down with the app; the frame
  // stays held, as every frame does until it is released.
  if (static_cast<napi_env>(env) == nullptr || onFrame.IsEmpty()) return;
  Napi::Object object = Napi::Object::New(env);
  object.Set("id", Napi::Number::New(env, frame->id));
  object.Set("surfaceId", Napi::String::New(env, frame->surfaceId));
  object.Set("sequence", Napi::Number::New(env, frame->sequence));
  object.Set("width", Napi::Number::New(env, frame->width));
  object.Set("height", Napi::Number::New(env, frame->height));
  object.Set("handle", Napi::Buffer<uint8_t>::Copy(
                           env, reinterpret_cast<const uint8_t*>(&frame->handle),
                           sizeof frame->handle));
  onFrame.Call({object});
}

int SurfaceReceiver::listenAs(const std::string& name, std::string& error) {
  auto failed = [&](const char* call, int fd) {
    error = std::string(" (") + call + " " + std::to_string(errno) + ")";
    if (fd >= 0) close(fd);
    return -1;
  };
  sockaddr_un address;
  socklen_t length = 0;
  if (!wire::abstractAddress(name, address, length)) {
    errno = ENAMETOOLONG;
    return failed("bind", -1);
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed("socket", -1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return failed("bind", fd);
  }
  if (listen(fd, 16) != 0) return failed("listen", fd);
  return fd;
}

SurfaceReceiver::SurfaceReceiver(int listener, std::string name, FrameFunction frames)
    : listener_(listener),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      name_(std::move(name)),
      frames_(std::move(frames)) {
  thread_ = std::thread([this] { run(); });
}

SurfaceReceiver::~SurfaceReceiver() {
  stop_ = true;
  const uint64_t one = 1;
  if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
    // Not woken: the poll ends within its time-out.
  }
  thread_.join();
  if (wake_ >= 0) close(wake_);
  frames_.Release();
  closeAll(connections_);
  close(listener_);
}

void SurfaceReceiver::run() {
  std::vector<pollfd> watched;
  while (!stop_) {
    watched.assign({pollfd{listener_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}});
    for (int connection : connections_) watched.push_back({connection, POLLIN, 0});
    const int ready = poll(watched.data(), watched.size(), kPollMs);
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (ready == 0 || stop_) continue;
    std::vector<int> ended;
    for (size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents != 0 && !readMessages(watched[i].fd)) ended.push_back(watched[i].fd);
    }
    for (int fd : ended) {
      close(fd);
      caches_.erase(fd);
      connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
    }
    if (watched[0].revents & POLLIN) acceptConnections();
  }
}

void SurfaceReceiver::acceptConnections() {
  for (;;) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) return;
    // Another user's process is hung up on unread: its pictures never reach
    // the app; whatever it queued goes with the connection.
    if (!wire::peerIsOwnUser(connection)) {
      close(connection);
      continue;
    }
    connections_.push_back(connection);
  }
}

bool SurfaceReceiver::readMessages(int connection) {
  // A bounded batch per wake-up, so one busy sender can't starve the stop
  // flag or the other connections.
  for (int batch = 0; batch < 64; ++batch) {
    const wire::ReceivedMessage received =
        wire::receiveMessage(connection, MSG_DONTWAIT, kDescriptorRoom);
    if (received.length < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (received.length == 0 && received.descriptors.empty()) return false;  // the sender has gone
    handle(received, caches_[connection]);
  }
  return true;
}

void SurfaceReceiver::handle(const wire::ReceivedMessage& received, SurfaceCache& cache) {
  wire::SurfaceMessage message = received.message();
  const std::vector<int>& descriptors = received.descriptors;
  MappedSurface surface;
  const bool taken = (received.flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                     descriptors.size() == 1 &&
                     wire::messageAcceptable(message, static_cast<size_t>(received.length)) &&
                     mapSurface(descriptors[0], message, cache, surface);
  if (!taken) {
    // Each surface came counted in use by its sender: a message refused here
    // gives that count back, or the sender's ring would lose the surface.
    for (int fd : descriptors) giveBackRefused(fd, cache);
  }
  closeAll(descriptors);
  if (!taken) return;

  // The engine counted this surface in use before it sent it: that count is
  // now ours, held until release.
  auto pending = new PendingFrame;
  message.surfaceId[wire::kSurfaceIdBytes - 1] = '\0';
  pending->surfaceId = message.surfaceId;
  pending->sequence = message.sequence;
  pending->width = message.width;
  pending->height = message.height;
  pending->handle = reinterpret_cast<uintptr_t>(surface.mapping);
  pending->id = HeldFrames::instance().add(surface);
  if (frames_.NonBlockingCall(pending) != napi_ok) {
    // Sixteen frames wait already, or the function is closing: the surface
    // goes back to the engine's ring at once.
    if (auto refused = HeldFrames::instance().take(pending->id)) giveBack(*refused);
    delete pending;
  }
}

}  // namespace tolvan
