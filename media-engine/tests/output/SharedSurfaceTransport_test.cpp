// The shared-surface transport in this process: GL frames of a test
// pipeline, and frames in system memory, drawn into the ring's surfaces and
// sent to a receiver of the test tree, which reads the messages byte for
// byte, maps the surfaces and gives their counts back as the app's release
// does.
#include "output/SharedSurfaceTransport.h"

#include <grp.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/SocketSurfaceTransport.h"
#include "support/GStreamerEnvironment.h"
#include "support/GlTestFrames.h"
#include "support/LogCapture.h"
#include "support/TestSurfaceReceiver.h"

namespace tolvan {
namespace {

using test::GlTestFrames;
using test::ReceivedSurface;
using test::TestSurfaceReceiver;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

std::string receiverName(const std::string& what) {
  return "tolvan.test." + std::to_string(::getpid()) + "." + what;
}

struct Sent {
  bool delivered = false;
  bool fatal = false;
  std::string error;
};

Sent sendFrame(SharedSurfaceTransport& transport, GstSample* sample, int width = 640,
               int height = 360, const std::string& surfaceId = "s") {
  Sent sent;
  sent.delivered = transport.send(surfaceId, sample, width, height, sent.fatal, sent.error);
  return sent;
}

// A transport made by `create`, connected to a test receiver of its own.
struct Connected {
  explicit Connected(const std::string& what) : receiver(receiverName(what)) {
    EXPECT_TRUE(receiver.listening());
    std::string error;
    transport = SharedSurfaceTransport::create(receiver.name(), error);
    EXPECT_TRUE(transport) << error;
  }
  TestSurfaceReceiver receiver;
  std::unique_ptr<SharedSurfaceTransport> transport;
};

// One frame in system memory: a solid colour ("foreground-color" of
// videotestsrc, 0xAARRGGBB) in `caps`.
GstSample* cpuFrame(const std::string& caps, uint32_t argb) {
  const std::string graph = "videotestsrc pattern=solid-color num-buffers=1 foreground-color=" +
                            std::to_string(argb) + " ! videoconvert ! " + caps +
                            " ! appsink name=out sync=false";
  GstElement* pipeline = gst_parse_launch(graph.c_str(), nullptr);
  if (!pipeline) return nullptr;
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(out, "try-pull-sample", GST_SECOND * 10, &sample);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return sample;
}

bool isWhite(uint32_t argb) {
  return (argb >> 24) == 0xff && ((argb >> 16) & 0xff) > 0xf0 && ((argb >> 8) & 0xff) > 0xf0 &&
         (argb & 0xff) > 0xf0;
}
bool isBlack(uint32_t argb) { return argb == 0xff000000u; }

TEST(SharedSurfaceCreate, ReachesOnlyAReceiverThatListens) {
  EXPECT_TRUE(SharedSurfaceTransport::supported());
  const std::string nobody = receiverName("nobody");
  const std::string tooLong(120, 'n');
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "No surface receiver named"},
      {std::string(128, 'n'), "No surface receiver named"},
      {nobody, "The app's surface receiver " + nobody + " isn't there (connect 111)"},
      // Longer than an abstract socket address can hold.
      {tooLong, "The app's surface receiver " + tooLong + " isn't there (connect 36)"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(SharedSurfaceTransport::create(c.name, error), nullptr) << c.name;
    EXPECT_EQ(error, c.error);
  }
}

// A receiver of another user is never given the app's pictures. A process
// of that user listens under the name: the test drops to "nobody" in a
// child, so it needs root.
TEST(SharedSurfaceCreate, RefusesAReceiverOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::string name = receiverName("other-user");
  sockaddr_un address;
  socklen_t length = 0;
  ASSERT_TRUE(surface_wire::abstractAddress(name, address, length));
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: the parent has threads.
    ::close(ready[0]);
    ::close(done[1]);
    char byte = 0;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
                    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                    ::listen(fd, 4) == 0;
    byte = ok ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1 || !ok) ::_exit(1);
    while (::read(done[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char listening = 0;
  ASSERT_EQ(::read(ready[0], &listening, 1), 1);
  ASSERT_EQ(listening, 1);
  std::string error;
  EXPECT_EQ(SharedSurfaceTransport::create(name, error), nullptr);
  EXPECT_EQ(error, "The app's surface receiver " + name + " runs as another user (uid " +
                       std::to_string(uid) + ")");
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every field of the message as it arrives, the surface's header, and its
// pixels as blue, green, red, alpha.
TEST(SharedSurfaceMessage, ArrivesFieldByField) {
  GlTestFrames frames(640, 360, "videotestsrc pattern=solid-color foreground-color=0xff2040c0");
  ASSERT_TRUE(frames.ok());
  Connected rig("message");
  ASSERT_TRUE(rig.transport);
  std::string surfaceId(160, 'i');
  surfaceId[0] = 'A';
  surfaceId[158] = 'Z';
  for (uint32_t sequence : {1u, 2u}) {
    const Sent sent = sendFrame(*rig.transport, frames.sample(), 640, 360, surfaceId);
    ASSERT_TRUE(sent.delivered) << sent.error;
    const std::optional<ReceivedSurface> got = rig.receiver.receive();
    ASSERT_TRUE(got && got->mapping);
    const surface_wire::SurfaceMessage& m = got->message;
    const struct {
      const char* field;
      uint64_t value;
      uint64_t expected;
    } fields[] = {
        {"length", got->length, 216},
        {"descriptors", static_cast<uint64_t>(got->descriptors), 1},
        {"bits", m.bits, 0x80000013u},
        {"size", m.size, 216},
        {"remote port", m.remotePort, 0},
        {"local port", m.localPort, 0},
        {"voucher port", m.voucherPort, 0},
        {"id", m.id, 0x53524D46u},
        {"descriptor count", m.descriptorCount, 1},
        {"port name", m.portName, 0},
        {"pad1", m.pad1, 0},
        {"pad2", m.pad2, 0},
        {"disposition", m.disposition, 17},
        {"type", m.type, 0},
        {"version", m.version, 1},
        {"sequence", m.sequence, sequence},
        {"width", m.width, 640},
        {"height", m.height, 360},
    };
    for (const auto& f : fields) EXPECT_EQ(f.value, f.expected) << f.field;
    EXPECT_EQ(std::string(m.surfaceId, 160), surfaceId.substr(0, 159) + '\0');

    const surface_wire::SurfaceHeader& header = got->header();
    EXPECT_EQ(header.magic, surface_wire::kSurfaceMagic);
    EXPECT_EQ(header.width, 640u);
    EXPECT_EQ(header.height, 360u);
    EXPECT_EQ(header.bytesPerRow, 2560u);
    EXPECT_GE(got->size, 64u + 2560u * 360u);
    EXPECT_EQ(got->useCount(), 1u) << "counted in use before it was sent";
    for (auto [x, y] : {std::pair{0u, 0u}, {639u, 359u}, {320u, 180u}}) {
      EXPECT_EQ(got->pixel(x, y), 0xff2040c0u) << x << "," << y;
    }
    got->release();
  }
  EXPECT_EQ(rig.transport->framesSent(), 2u);
  EXPECT_EQ(rig.transport->framesDropped(), 0u);
}

// An app that never releases gets four frames, each in its own surface;
// after that every frame is dropped. The one surface it releases takes the
// next frame, wherever it lies in the ring.
TEST(SharedSurfaceRing, HeldSurfacesAreNeverDrawnOver) {
  GlTestFrames frames(640, 360);
  ASSERT_TRUE(frames.ok());
  Connected rig("ring");
  ASSERT_TRUE(rig.transport);
  std::vector<ReceivedSurface> held;
  std::set<ino_t> surfaces;
  for (int i = 0; i < 4; ++i) {
    const Sent sent = sendFrame(*rig.transport, frames.sample());
    ASSERT_TRUE(sent.delivered) << sent.error;
    std::optional<ReceivedSurface> got = rig.receiver.receive();
    ASSERT_TRUE(got && got->mapping);
    held.push_back(*got);
    surfaces.insert(held.back().inode);
  }
  EXPECT_EQ(surfaces.size(), 4u);
  for (uint64_t dropped : {1u, 2u}) {
    const Sent sent = sendFrame(*rig.transport, frames.sample());
    EXPECT_FALSE(sent.delivered);
    EXPECT_FALSE(sent.fatal);
    EXPECT_EQ(sent.error, "");
    EXPECT_EQ(rig.transport->framesDropped(), dropped);
  }
  held[2].release();
  ASSERT_TRUE(sendFrame(*rig.transport, frames.sample()).delivered);
  const std::optional<ReceivedSurface> next = rig.receiver.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->inode, held[2].inode);
  EXPECT_EQ(next->message.sequence, 5u);
  EXPECT_FALSE(sendFrame(*rig.transport, frames.sample()).delivered);
  EXPECT_EQ(rig.transport->framesSent(), 5u);
  EXPECT_EQ(rig.transport->framesDropped(), 3u);
}

// A surface whose count never comes back is taken as lost once the bound
// has passed: a fresh surface takes the next frame, one warning says so, and
// the lost one keeps its picture for whoever still maps it.
TEST(SharedSurfaceRing, ASurfaceHeldPastTheBoundIsReplacedOnce) {
  GstSample* red = cpuFrame("video/x-raw,format=BGRA,width=64,height=36", 0xffff0000u);
  GstSample* blue = cpuFrame("video/x-raw,format=BGRA,width=64,height=36", 0xff0000ffu);
  ASSERT_TRUE(red && blue);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  SocketTransportOptions options;
  // Long enough that a loaded machine never gets there between the ring
  // filling up and the send that must find it full.
  options.lostAfter = std::chrono::seconds(1);
  auto transport = makeSocketSurfaceTransport(pair[0], options);
  auto receiver = TestSurfaceReceiver::fromSocket(pair[1]);
  test::LogCapture log;
  std::vector<ReceivedSurface> held;
  // No surface is lost sooner than the bound after it was sent.
  const auto firstSentAt = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sendFrame(*transport, red, 64, 36).delivered);
    held.push_back(*receiver->receive());
  }
  const auto fullAt = std::chrono::steady_clock::now();
  EXPECT_FALSE(sendFrame(*transport, blue, 64, 36).delivered);
  Sent sent;
  while (!(sent = sendFrame(*transport, blue, 64, 36)).delivered && !sent.fatal &&
         std::chrono::steady_clock::now() - fullAt < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(sent.delivered) << sent.error;
  EXPECT_GE(std::chrono::steady_clock::now() - firstSentAt, std::chrono::seconds(1));
  const std::optional<ReceivedSurface> fresh = receiver->receive();
  ASSERT_TRUE(fresh && fresh->mapping);
  std::set<ino_t> inodes;
  for (const ReceivedSurface& surface : held) inodes.insert(surface.inode);
  EXPECT_EQ(inodes.count(fresh->inode), 0u);
  EXPECT_EQ(fresh->pixel(10, 10), 0xff0000ffu);
  for (const ReceivedSurface& surface : held) EXPECT_EQ(surface.pixel(10, 10), 0xffff0000u);
  EXPECT_EQ(log.count(LogLevel::WARNING,
                      "Frame surface s: a shared surface stayed in use for over 1 s and is "
                      "taken as lost; a new one replaces it"),
            1);
  gst_sample_unref(red);
  gst_sample_unref(blue);
}

// A connection the app doesn't read drops frames without taking surfaces:
// once it is read again, all four surfaces are free.
TEST(SharedSurfaceRing, AFullConnectionDropsAndGivesTheCountsBack) {
  GlTestFrames frames(640, 360);
  ASSERT_TRUE(frames.ok());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const int filler = ::dup(pair[0]);
  auto transport = makeSocketSurfaceTransport(pair[0]);
  auto receiver = TestSurfaceReceiver::fromSocket(pair[1]);
  const char junk = 'x';
  size_t filled = 0;
  while (::send(filler, &junk, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++filled;
  ASSERT_EQ(errno, EAGAIN);
  for (int i = 0; i < 5; ++i) {
    const Sent sent = sendFrame(*transport, frames.sample());
    EXPECT_FALSE(sent.delivered);
    EXPECT_FALSE(sent.fatal) << sent.error;
  }
  EXPECT_EQ(transport->framesDropped(), 5u);
  for (size_t i = 0; i < filled; ++i) {
    const std::optional<ReceivedSurface> junkRead = receiver->receive();
    ASSERT_TRUE(junkRead);
    ASSERT_EQ(junkRead->length, 1u);
  }
  std::set<ino_t> surfaces;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sendFrame(*transport, frames.sample()).delivered) << i;
    const std::optional<ReceivedSurface> got = receiver->receive();
    ASSERT_TRUE(got && got->mapping);
    EXPECT_EQ(got->useCount(), 1u);
    surfaces.insert(got->inode);
  }
  EXPECT_EQ(surfaces.size(), 4u);
  ::close(filler);
}

// A receiver gone with a surface left free is found by the next send; one
// gone holding all four by its hang-up, before the frame is dropped.
TEST(SharedSurfaceRing, AReceiverGoneIsFatal) {
  GlTestFrames frames(640, 360);
  ASSERT_TRUE(frames.ok());
  for (const auto& [held, call] : {std::pair{1, "sendmsg"}, {4, "poll"}}) {
    SCOPED_TRACE(call);
    Connected rig("gone" + std::to_string(held));
    ASSERT_TRUE(rig.transport);
    for (int i = 0; i < held; ++i) {
      ASSERT_TRUE(sendFrame(*rig.transport, frames.sample()).delivered);
      ASSERT_TRUE(rig.receiver.receive());
    }
    rig.receiver.close();
    const Sent sent = sendFrame(*rig.transport, frames.sample());
    EXPECT_FALSE(sent.delivered);
    EXPECT_TRUE(sent.fatal);
    const std::string expected = std::string("The app's surface receiver is gone (") + call + " ";
    EXPECT_EQ(sent.error.rfind(expected, 0), 0u) << sent.error;
    EXPECT_EQ(rig.transport->framesDropped(), 0u);
  }
}

// A frame that fits lands whole in the middle of a black surface; a larger
// one is shrunk to fit with its shape kept; the smallest copy is one row.
TEST(SharedSurfaceBlit, CentresShrinksAndNeverEnlarges) {
  struct Point {
    uint32_t x, y;
    bool white;
  };
  const struct {
    int frameWidth, frameHeight, width, height;
    std::vector<Point> points;
  } cases[] = {
      {320, 180, 640, 360,
       {{160, 90, true}, {479, 269, true}, {320, 180, true}, {159, 90, false}, {160, 89, false},
        {480, 269, false}, {479, 270, false}, {0, 0, false}, {639, 359, false}}},
      {1280, 720, 640, 360, {{0, 0, true}, {639, 0, true}, {0, 359, true}, {639, 359, true}}},
      {4000, 2, 16, 16,
       {{0, 7, true}, {15, 7, true}, {8, 7, true}, {0, 6, false}, {15, 8, false}, {8, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frameWidth) + "x" + std::to_string(c.frameHeight));
    GlTestFrames frames(c.frameWidth, c.frameHeight);
    ASSERT_TRUE(frames.ok());
    Connected rig("blit");
    ASSERT_TRUE(rig.transport);
    const Sent sent = sendFrame(*rig.transport, frames.sample(), c.width, c.height);
    ASSERT_TRUE(sent.delivered) << sent.error;
    const std::optional<ReceivedSurface> got = rig.receiver.receive();
    ASSERT_TRUE(got && got->mapping);
    for (const Point& p : c.points) {
      const uint32_t pixel = got->pixel(p.x, p.y);
      EXPECT_TRUE(p.white ? isWhite(pixel) : isBlack(pixel))
          << p.x << "," << p.y << " is " << std::hex << pixel;
    }
  }
}

// Frames in system memory, in whatever format Program carries, are made
// BGRA in the surface: fitted inside it with their shape kept (enlarged too)
// and centred on opaque black.
TEST(SharedSurfaceCpu, ConvertsFitsAndCentres) {
  struct Point {
    uint32_t x, y;
    bool coloured;
  };
  const struct {
    const char* caps;
    std::vector<Point> points;
  } cases[] = {
      {"video/x-raw,format=AYUV,width=640,height=360",
       {{0, 0, true}, {639, 359, true}, {320, 180, true}}},
      {"video/x-raw,format=I420,width=320,height=180", {{0, 0, true}, {639, 359, true}}},
      // 4:3 into 16:9: 480 wide from x 80, black on both sides.
      {"video/x-raw,format=BGRA,width=160,height=120",
       {{82, 0, true}, {557, 359, true}, {78, 180, false}, {561, 180, false}}},
      // Pixels twice as wide as high: 640x240 on screen, from y 60.
      {"video/x-raw,format=RGBA,width=320,height=240,pixel-aspect-ratio=2/1",
       {{0, 62, true}, {639, 297, true}, {320, 58, false}, {320, 301, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    GstSample* frame = cpuFrame(c.caps, 0xff2040c0u);
    ASSERT_TRUE(frame);
    Connected rig("cpu");
    ASSERT_TRUE(rig.transport);
    const Sent sent = sendFrame(*rig.transport, frame);
    gst_sample_unref(frame);
    ASSERT_TRUE(sent.delivered) << sent.error;
    const std::optional<ReceivedSurface> got = rig.receiver.receive();
    ASSERT_TRUE(got && got->mapping);
    EXPECT_EQ(got->useCount(), 1u);
    for (const Point& p : c.points) {
      const uint32_t pixel = got->pixel(p.x, p.y);
      if (!p.coloured) {
        EXPECT_TRUE(isBlack(pixel)) << p.x << "," << p.y << " is " << std::hex << pixel;
        continue;
      }
      // Through YUV a channel may move by a step or two.
      const int channels[] = {0xff, 0x20, 0x40, 0xc0};
      for (int i = 0; i < 4; ++i) {
        const int value = static_cast<int>((pixel >> (24 - 8 * i)) & 0xff);
        EXPECT_NEAR(value, channels[i], 4) << p.x << "," << p.y << " is " << std::hex << pixel;
      }
    }
  }
}

// The failures a frame surface can meet; each ends it, and the transport
// still sends the frames it can.
TEST(SharedSurfaceFailures, FatalTexts) {
  GlTestFrames frames(640, 360);
  GlTestFrames elsewhere(640, 360);
  ASSERT_TRUE(frames.ok() && elsewhere.ok());
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 640 * 360 * 4, nullptr);
  GstSample* systemMemory = gst_sample_new(buffer, nullptr, nullptr, nullptr);
  gst_buffer_unref(buffer);

  Connected rig("fatal");
  ASSERT_TRUE(rig.transport);
  const Sent cpu = sendFrame(*rig.transport, systemMemory);
  EXPECT_TRUE(cpu.fatal);
  EXPECT_EQ(cpu.error,
            "IOSurface frames need frames in GL memory or video frames in system memory");
  ASSERT_TRUE(sendFrame(*rig.transport, frames.sample()).delivered);
  const struct {
    GstSample* sample;
    int width;
    const char* error;
  } cases[] = {
      {elsewhere.sample(), 640, "The frames' GL context changed"},
      {frames.sample(), 320, "The pane's size changed under a running transport"},
  };
  for (const auto& c : cases) {
    const Sent sent = sendFrame(*rig.transport, c.sample, c.width, 360);
    EXPECT_FALSE(sent.delivered);
    EXPECT_TRUE(sent.fatal);
    EXPECT_EQ(sent.error, c.error);
  }
  EXPECT_TRUE(sendFrame(*rig.transport, frames.sample()).delivered);
  gst_sample_unref(systemMemory);
}

}  // namespace
}  // namespace tolvan
