/*
 * Binds UDP sockets on all interfaces, reads back the port each one got and closes them again, so
 * the caller has to bind the ports itself.
 */
#include "support/FreeUdpPorts.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvan::test {

std::vector<uint16_t> freeUdpPorts(int count) {
  // All sockets stay open until every port is known, so the ports differ.
  std::vector<int> sockets;
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockets.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    // The port is still 0 from the zeroed struct, which makes the system choose one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      break;
    }
    ports.push_back(ntohs(address.sin_port));
  }
  for (const int fd : sockets) ::close(fd);
  // A failure part way gives an empty list, not a shorter one.
  if (static_cast<int>(ports.size()) != count) ports.clear();
  return ports;
}

}  // namespace tolvan::test
