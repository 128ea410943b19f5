// Sends shared-surface messages to a receiver, good or crafted bad, in the
// order given, on one connection, for the surface addon's tests. Good
// surfaces are laid out as the engine lays them out, counted in use before
// they are sent, and carry a pattern a test can check: the pixel (x, y) is
// blue x % 256, green y % 256, red x / 256, alpha 255. Messages are numbered
// 1, 2, 3 in the order sent.
//
//   tolvan-surface-sender NAME good:WxH[xCOUNT] BAD-CASE ... [--report PATH]
//                         [--wait-hangup] [--as-user USER]
//   tolvan-surface-sender NAME occupy [--as-user USER]
//
// --report waits until the receiver has read every message and the use
// counts have settled, then writes them to PATH as JSON: {"counts": [...]}
// of the good surfaces in the order sent, {"refused": [...]} of the surfaces
// that came with bad messages. Bad cases: other-id, no-complex, version-2,
// short, no-descriptor, two-descriptors, pipe, unsealed, short-memfd,
// wrong-size (a surface whose header doesn't match the message).
// --wait-hangup: once everything is sent (or the receiver refused more),
// waits up to 10 s for the receiver to hang up; prints "hung up" and ends
// with 0, else ends with 5. --as-user runs as that user from the start
// (needs root). "occupy" holds NAME as a listening receiver, printing
// "ready", until standard input ends.
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/SurfaceWire.h"

namespace {

namespace wire = tolvan::surface_wire;
using namespace std::chrono_literals;

// A SOCK_SEQPACKET socket connected to NAME, or bound to it and listening.
int socketAt(const std::string& name, bool listening) {
  sockaddr_un address;
  socklen_t length = 0;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (!wire::abstractAddress(name, address, length)) std::exit(2);
  const auto* at = reinterpret_cast<const sockaddr*>(&address);
  if (listening ? bind(fd, at, length) != 0 || listen(fd, 1) != 0 : connect(fd, at, length) != 0) {
    std::perror(listening ? "bind" : "connect");
    std::exit(2);
  }
  return fd;
}

wire::SurfaceMessage messageFor(uint32_t sequence, uint32_t width, uint32_t height) {
  return wire::makeMessage(sequence, width, height, "crafted");
}

struct Surface {
  int fd = -1;
  wire::SurfaceHeader* header = nullptr;
};

// `fileBytes` 0: the size the rows need. `seal` false: no seals at all.
Surface makeSurface(uint32_t width, uint32_t height, bool seal = true, size_t fileBytes = 0) {
  const uint32_t bytesPerRow = wire::bytesPerRowFor(width);
  const size_t needed = wire::surfaceBytes(bytesPerRow, height);
  const size_t size = fileBytes ? fileBytes : needed;
  Surface surface;
  surface.fd = memfd_create("crafted-surface", MFD_CLOEXEC | (seal ? MFD_ALLOW_SEALING : 0));
  if (ftruncate(surface.fd, static_cast<off_t>(size)) != 0) std::exit(2);
  if (seal) fcntl(surface.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  auto* base = static_cast<uint8_t*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, surface.fd, 0));
  surface.header = reinterpret_cast<wire::SurfaceHeader*>(base);
  *surface.header = {wire::kSurfaceMagic, width, height, bytesPerRow, 0};
  for (uint32_t y = 0; size >= needed && y < height; ++y) {
    uint8_t* row = base + wire::kSurfaceHeaderSize + size_t{y} * bytesPerRow;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t pixel[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                static_cast<uint8_t>(x >> 8), 255};
      std::memcpy(row + size_t{x} * 4, pixel, 4);
    }
  }
  wire::useCountOf(*surface.header).store(1);
  return surface;
}

// Set by --wait-hangup: a send the receiver refused ends the sending.
bool tolerateHangup = false;
bool hungUp = false;

void sendWith(int socket, const void* bytes, size_t length, const std::vector<int>& fds) {
  if (hungUp) return;
  iovec part{const_cast<void*>(bytes), length};
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  if (!fds.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  if (sendmsg(socket, &header, MSG_NOSIGNAL) < 0) {
    if (tolerateHangup && (errno == EPIPE || errno == ECONNRESET)) {
      hungUp = true;
      return;
    }
    std::perror("sendmsg");
    std::exit(2);
  }
}

// Waits up to 10 s for the receiver to hang up.
int waitForHangup(int socket) {
  pollfd state{socket, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!hungUp && std::chrono::steady_clock::now() < deadline) {
    if (poll(&state, 1, 100) == 1 && (state.revents & (POLLHUP | POLLERR))) hungUp = true;
  }
  if (!hungUp) {
    std::cerr << "the receiver kept the connection\n";
    return 5;
  }
  std::cout << "hung up" << std::endl;
  return 0;
}

// Drops root for USER: groups, then group, then user.
void becomeUser(const std::string& user) {
  const passwd* entry = getpwnam(user.c_str());
  if (!entry || setgroups(0, nullptr) != 0 || setgid(entry->pw_gid) != 0 ||
      setuid(entry->pw_uid) != 0) {
    std::perror(("running as " + user).c_str());
    std::exit(4);
  }
}

// Waits until the receiver has read everything sent and the counts stop
// changing, then writes them.
void report(int socket, const std::vector<Surface>& surfaces, const std::vector<Surface>& refused,
            const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int unread = 1;
  while ((ioctl(socket, SIOCOUTQ, &unread) != 0 || unread > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  auto list = [](const std::vector<Surface>& of) {
    std::string json;
    for (const Surface& s : of) {
      json += (json.empty() ? "" : ",") + std::to_string(wire::useCountOf(*s.header).load());
    }
    return json;
  };
  auto counts = [&] {
    return "\"counts\":[" + list(surfaces) + "],\"refused\":[" + list(refused) + "]";
  };
  std::string settled = counts();
  for (auto stable = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - stable < 300ms &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    const std::string now = counts();
    if (now != settled) {
      settled = now;
      stable = std::chrono::steady_clock::now();
    }
  }
  const std::string staging = path + ".tmp";
  std::ofstream(staging) << "{" << settled << "}\n";
  std::rename(staging.c_str(), path.c_str());
}

// One crafted message of a bad kind; false for an unknown kind. The
// surfaces it carries that are laid out as the engine's go to `refused`.
bool sendBad(int socket, const std::string& kind, uint32_t sequence,
             std::vector<Surface>& refused) {
  wire::SurfaceMessage message = messageFor(sequence, 64, 64);
  size_t length = sizeof message;
  std::vector<int> fds;
  bool surface = true;  // a good surface besides what the case adds
  if (kind == "other-id") {
    message.id = 0x53524D47;
  } else if (kind == "no-complex") {
    message.bits = 19;
  } else if (kind == "version-2") {
    message.version = 2;
  } else if (kind == "short") {
    length = 200;
  } else if (kind == "two-descriptors") {
    refused.push_back(makeSurface(64, 64));
    fds.push_back(refused.back().fd);
  } else if (kind == "wrong-size") {
    refused.push_back(makeSurface(32, 64));
    fds.push_back(refused.back().fd);
    surface = false;
  } else if (kind == "no-descriptor") {
    surface = false;
  } else if (kind == "pipe") {
    int ends[2];
    if (pipe(ends) != 0) std::exit(2);
    fds.push_back(ends[0]);
    surface = false;
  } else if (kind == "unsealed") {
    fds.push_back(makeSurface(64, 64, false).fd);
    surface = false;
  } else if (kind == "short-memfd") {
    fds.push_back(makeSurface(64, 64, true, wire::kSurfaceHeaderSize + 64 * 4 * 10).fd);
    surface = false;
  } else {
    return false;
  }
  if (surface) {
    refused.push_back(makeSurface(64, 64));
    fds.push_back(refused.back().fd);
  }
  sendWith(socket, &message, length, fds);
  return true;
}

// Holds NAME, so a receiver can't take it.
int occupy(const std::string& name) {
  socketAt(name, true);
  std::cout << "ready" << std::endl;
  char ignored;
  while (read(0, &ignored, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tolvan-surface-sender NAME CASE... [--report PATH] [--wait-hangup] "
                 "[--as-user USER] | NAME occupy [--as-user USER]\n";
    return 2;
  }
  const std::string name = argv[1];
  bool waitHangup = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--as-user" && i + 1 < argc) becomeUser(argv[i + 1]);
    waitHangup = waitHangup || std::string(argv[i]) == "--wait-hangup";
  }
  tolerateHangup = waitHangup;
  if (std::string(argv[2]) == "occupy") return occupy(name);
  const int socket = socketAt(name, false);
  std::vector<Surface> good;
  std::vector<Surface> refused;
  uint32_t sequence = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string kind = argv[i];
    if (kind == "--report" && i + 1 < argc) {
      report(socket, good, refused, argv[++i]);
      continue;
    }
    if (kind == "--as-user" && i + 1 < argc) {
      ++i;
      continue;
    }
    if (kind == "--wait-hangup") continue;
    unsigned width = 64, height = 64, count = 1;
    if (std::sscanf(kind.c_str(), "good:%ux%ux%u", &width, &height, &count) >= 2) {
      for (unsigned n = 0; n < count; ++n) {
        good.push_back(makeSurface(width, height));
        const wire::SurfaceMessage message = messageFor(++sequence, width, height);
        sendWith(socket, &message, sizeof message, {good.back().fd});
      }
      continue;
    }
    if (!sendBad(socket, kind, ++sequence, refused)) {
      std::cerr << "unknown case " << kind << "\n";
      return 2;
    }
  }
  return waitHangup ? waitForHangup(socket) : 0;
}
