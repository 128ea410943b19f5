// Sends frames through the engine's own shared-surface transport to a
// receiver, for the surface addon's tests of what the ring gets back. Frames
// are 64x64 pictures in system memory. In order:
//   1. SPOILED frames whose message the transport sends with version 2, so
//      the receiver must refuse each; then prints "refused SPOILED";
//   2. four good frames; then prints "held 4";
//   3. once a line comes on standard input, eight more; then "flowed 8".
// Each frame is offered again until the transport delivers it, for at most
// 2 s: less than the bound after which the transport takes a surface as
// lost, so a frame only goes out in a surface that came back. A frame that
// can't be delivered ends the program with status 3.
//
//   tolvan-ring-sender NAME SPOILED
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/linux/SocketSurfaceTransport.h"
#include "platform/linux/SurfaceWire.h"

namespace {

using namespace std::chrono_literals;
namespace wire = tolvan::surface_wire;

constexpr int kSize = 64;

GstSample* makeFrame() {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width",
                                      G_TYPE_INT, kSize, "height", G_TYPE_INT, kSize, nullptr);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kSize * kSize * 4, nullptr);
  gst_buffer_memset(buffer, 0, 0xff, kSize * kSize * 4);
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  return sample;
}

int connectTo(const std::string& name) {
  sockaddr_un address;
  socklen_t length = 0;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (!wire::abstractAddress(name, address, length) ||
      connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

// Offers the frame until it is delivered; false after 2 s.
bool deliver(tolvan::SharedSurfaceTransport& transport, GstSample* frame) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool fatal = false;
    std::string error;
    if (transport.send("ring", frame, kSize, kSize, fatal, error)) return true;
    if (fatal) {
      std::cerr << error << "\n";
      std::exit(2);
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

bool deliverAll(tolvan::SharedSurfaceTransport& transport, GstSample* frame, int count,
                const char* what) {
  for (int i = 0; i < count; ++i) {
    if (!deliver(transport, frame)) {
      std::cerr << "the ring stayed full after " << i << " " << what << " frames\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tolvan-ring-sender NAME SPOILED\n";
    return 2;
  }
  gst_init(nullptr, nullptr);
  const int spoiled = std::atoi(argv[2]);
  int left = spoiled;
  tolvan::SocketTransportOptions options;
  options.editMessage = [&left](wire::SurfaceMessage& message) {
    if (left > 0) {
      --left;
      message.version = 2;
    }
  };
  auto transport = tolvan::makeSocketSurfaceTransport(connectTo(argv[1]), std::move(options));
  GstSample* frame = makeFrame();
  if (!deliverAll(*transport, frame, spoiled, "refused")) return 3;
  std::cout << "refused " << spoiled << std::endl;
  if (!deliverAll(*transport, frame, 4, "held")) return 3;
  std::cout << "held 4" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  if (!deliverAll(*transport, frame, 8, "more")) return 3;
  std::cout << "flowed 8" << std::endl;
  gst_sample_unref(frame);
  return 0;
}
