// The wire between the engine and the app's surface addon, included by both:
// the 216-byte message that passes one shared surface, and the header at the
// start of every surface.
//
// A surface is a sealed memfd: this header, then `height` rows of BGRA
// pixels, `bytesPerRow` apart (padded past width x 4). The message travels on
// a SOCK_SEQPACKET connection with the surface as its one SCM_RIGHTS
// descriptor; its port fields are always 0 here.
//
// The use count is the ring's flow control: the engine raises it before it
// sends a surface (and lowers it again when the send fails), the receiver
// adopts that count and gives it back on release. The engine draws only into
// surfaces whose count is 0.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvan::surface_wire {

inline constexpr uint32_t kComplexBit = 0x80000000u;
// Complex, with the remote disposition "copy send" (19).
inline constexpr uint32_t kMessageBits = kComplexBit | 19u;
inline constexpr uint32_t kMessageId = 0x53524D46u;
inline constexpr uint32_t kMessageVersion = 1;
inline constexpr uint8_t kMoveSend = 17;
inline constexpr uint8_t kPortDescriptor = 0;
inline constexpr size_t kMessageSize = 216;
inline constexpr size_t kSurfaceIdBytes = 160;
// Room for the message and a trailer, so a longer one is seen as such.
inline constexpr size_t kReceiveBufferSize = 224;

// Little-endian, 4-byte packed: every field sits at its natural offset.
struct SurfaceMessage {
  uint32_t bits;
  uint32_t size;
  uint32_t remotePort;
  uint32_t localPort;
  uint32_t voucherPort;
  uint32_t id;
  uint32_t descriptorCount;
  uint32_t portName;
  uint32_t pad1;
  uint16_t pad2;
  uint8_t disposition;
  uint8_t type;
  uint32_t version;
  uint32_t sequence;
  uint32_t width;
  uint32_t height;
  char surfaceId[kSurfaceIdBytes];  // NUL-padded; the last byte is always 0
};
static_assert(sizeof(SurfaceMessage) == kMessageSize);
static_assert(offsetof(SurfaceMessage, disposition) == 38);
static_assert(offsetof(SurfaceMessage, version) == 40);
static_assert(offsetof(SurfaceMessage, surfaceId) == 56);

// A message as the engine sends it: no port names, one descriptor, the id
// cut to 159 bytes and NUL-padded.
inline SurfaceMessage makeMessage(uint32_t sequence, uint32_t width, uint32_t height,
                                  const std::string& surfaceId) {
  SurfaceMessage message{};
  message.bits = kMessageBits;
  message.size = kMessageSize;
  message.id = kMessageId;
  message.descriptorCount = 1;
  message.disposition = kMoveSend;
  message.type = kPortDescriptor;
  message.version = kMessageVersion;
  message.sequence = sequence;
  message.width = width;
  message.height = height;
  std::memcpy(message.surfaceId, surfaceId.data(), std::min(surfaceId.size(), kSurfaceIdBytes - 1));
  return message;
}

// The fields a receiver checks before it looks at the descriptor; `length`
// is what the read returned.
inline bool messageAcceptable(const SurfaceMessage& message, size_t length) {
  return length >= kMessageSize && message.id == kMessageId &&
         (message.bits & kComplexBit) != 0 && message.descriptorCount == 1 &&
         message.type == kPortDescriptor && message.size >= kMessageSize &&
         message.version == kMessageVersion;
}

inline constexpr uint32_t kSurfaceMagic = 0x53565454u;  // "TTVS"
inline constexpr size_t kSurfaceHeaderSize = 64;        // the rows start here
inline constexpr uint32_t kRowAlignment = 64;

struct SurfaceHeader {
  uint32_t magic;
  uint32_t width;
  uint32_t height;
  uint32_t bytesPerRow;
  uint32_t useCount;  // only through useCountOf
};
static_assert(sizeof(SurfaceHeader) <= kSurfaceHeaderSize);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

inline std::atomic_ref<uint32_t> useCountOf(SurfaceHeader& header) {
  return std::atomic_ref<uint32_t>(header.useCount);
}

inline uint32_t bytesPerRowFor(uint32_t width) {
  return (width * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

inline uint64_t surfaceBytes(uint32_t bytesPerRow, uint32_t height) {
  return kSurfaceHeaderSize + uint64_t{bytesPerRow} * height;
}

// Whether a surface of `fileSize` bytes with this header holds a picture of
// the message's size whose rows all lie inside it.
inline bool surfaceFits(const SurfaceHeader& header, uint32_t width, uint32_t height,
                        uint64_t fileSize) {
  return header.magic == kSurfaceMagic && header.width == width && header.height == height &&
         width > 0 && height > 0 && header.bytesPerRow >= uint64_t{width} * 4 &&
         surfaceBytes(header.bytesPerRow, height) <= fileSize;
}

// Gives back one count; a count already at 0 stays there.
inline void giveBackUse(SurfaceHeader& header) {
  std::atomic_ref<uint32_t> count = useCountOf(header);
  uint32_t value = count.load(std::memory_order_relaxed);
  while (value > 0 &&
         !count.compare_exchange_weak(value, value - 1, std::memory_order_release,
                                      std::memory_order_relaxed)) {
  }
}

// The receiver's address: `name` in the abstract namespace (a leading NUL,
// no terminator). False when the name is too long for it.
inline bool abstractAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// The uid of the process at the other end of a connected `socket` (as it was
// when it connected or listened); false with errno set when it can't be read.
// Both ends take only peers of their own user: an abstract socket has no file
// permissions, so any local user can reach a name.
inline bool readPeerUser(int socket, uid_t& peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  peer = credentials.uid;
  return true;
}

inline bool peerIsOwnUser(int socket) {
  uid_t peer = 0;
  return readPeerUser(socket, peer) && peer == geteuid();
}

// One message as read from a connection.
struct ReceivedMessage {
  alignas(SurfaceMessage) unsigned char bytes[kReceiveBufferSize] = {};
  ssize_t length = -1;           // what the read returned
  int flags = 0;                 // MSG_TRUNC: longer than the buffer; MSG_CTRUNC: more descriptors
  std::vector<int> descriptors;  // in order; the caller's to close

  SurfaceMessage message() const {
    SurfaceMessage message{};
    if (length > 0) std::memcpy(&message, bytes, std::min(static_cast<size_t>(length), sizeof message));
    return message;
  }
};

// Reads one message with room for `room` descriptors (the kernel closes any
// more and says so in the flags).
inline ReceivedMessage receiveMessage(int socket, int flags, size_t room) {
  ReceivedMessage received;
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * room));
  iovec part{received.bytes, sizeof received.bytes};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  received.length = recvmsg(socket, &header, flags | MSG_CMSG_CLOEXEC);
  if (received.length < 0) return received;
  received.flags = header.msg_flags;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      received.descriptors.push_back(fd);
    }
  }
  return received;
}

}  // namespace tolvan::surface_wire
