// The receiver on a real SRT listener on loopback, with gst-launch-1.0 as
// the sending camera.
#include <gio/gio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "network/NetworkReceiver.h"
#include "support/FreeUdpPorts.h"
#include "support/GstTest.h"
#include "support/MainLoopPump.h"
#include "support/RunProcess.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

// Runs one whole connection: a listening pipeline with the receiver attached, a sending process
// that connects, streams 90 pictures and leaves, then a check of the figures and the log. A timer
// on the main loop ticks the receiver while the test pumps that loop, and the sender is run from
// its own thread so that waiting for it doesn't stop the ticks. The receiver has to be attached
// before the pipeline plays, and the timer removed before the objects it uses go away.
class NetworkReceiverSrtTest : public test::GstTest {};

// Looks the names up in the registry without creating the elements. A found factory comes with a
// reference that has to be given back.
bool haveElements(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) return false;
    gst_object_unref(factory);
  }
  return true;
}

TEST_F(NetworkReceiverSrtTest, FollowsARealCaller) {
  if (!haveElements({"srtsrc", "srtsink", "x264enc", "mpegtsmux", "videotestsrc"})) {
    GTEST_SKIP() << "SRT or H.264 elements missing";
  }
  gchar* launch = g_find_program_in_path("gst-launch-1.0");
  ASSERT_NE(launch, nullptr);
  const std::string launchPath = launch;
  g_free(launch);
  // One port for the listener and one for the caller's own end. Fixing the caller's port lets the
  // test know the peer address and the log line beforehand.
  const auto ports = test::freeUdpPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  const std::string port = std::to_string(ports[0]);
  const std::string callerPort = std::to_string(ports[1]);

  NetworkConfig config;
  config.port = ports[0];
  config.name = "loopback";
  auto receiver = std::make_shared<NetworkReceiver>(config);
  GstElement* pipeline = gst_parse_launch(
      ("srtsrc name=src uri=srt://:" + port +
       "?mode=listener latency=80 keep-listening=true poll-timeout=100 ! "
       "fakesink sync=false async=false")
          .c_str(),
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  // Done before the pipeline starts, so the caller's signal can't come before anyone listens.
  receiver->attachSource(source);

  test::StderrCapture captured;
  // Only a failure counts: a live pipeline may well answer with something other than plain success
  // here.
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Ticked every 100 ms on the main loop, as the input pipeline does.
  struct Ticker {
    std::shared_ptr<NetworkReceiver> receiver;
    std::atomic<int> ticks{0};
  } ticker{receiver};
  const guint timer = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Ticker*>(data);
        t->receiver->tick();
        ++t->ticks;
        return G_SOURCE_CONTINUE;
      },
      &ticker);

  std::atomic<bool> senderDone{false};
  test::ProcessResult sender;
  // runProcess returns when the process has ended, so it would block the main loop if called here.
  // The result is written on this thread and read only after the join.
  std::thread senderThread([&] {
    sender = test::runProcess(
        {launchPath, "-q", "videotestsrc", "is-live=true", "num-buffers=90", "!", "x264enc",
         "tune=zerolatency", "!", "mpegtsmux", "alignment=7", "!", "srtsink",
         "uri=srt://127.0.0.1:" + port, "localaddress=127.0.0.1", "localport=" + callerPort},
        {}, 60s);
    senderDone = true;
  });

  Json network;
  const bool measured = test::pumpUntil(
      [&] {
        // The packet count covers the time since the previous record, so the loop keeps the first
        // record that has some for the checks below.
        Json record = Json::object();
        receiver->addStats(record);
        network = record["network"];
        return network.value("packets", 0) > 0;
      },
      30s);
  EXPECT_TRUE(measured) << network.dump();
  if (measured) {
    EXPECT_EQ(network["peer"], "127.0.0.1:" + callerPort);
    EXPECT_EQ(network["connections"], 1);
    EXPECT_EQ(network["connected"], true);
    EXPECT_TRUE(network["rttMs"].is_number()) << network.dump();
    // SRT settles on the larger of the two sides' latencies, so the 80 ms asked for by the
    // listener is a floor, not the exact value.
    EXPECT_GE(network["negotiatedLatencyMs"].get<int>(), 80);
    // The totals run over the whole connection, while the packets are those of one record.
    EXPECT_GE(network["totals"]["received"].get<int64_t>(), network["packets"].get<int64_t>());
  }

  // The sender ends its stream and leaves; the next tick tells.
  EXPECT_TRUE(test::pumpUntil([&] { return senderDone.load(); }, 60s));
  senderThread.join();
  EXPECT_EQ(sender.status, 0) << sender.err;
  EXPECT_TRUE(test::pumpUntil(
      [&] {
        Json record = Json::object();
        receiver->addStats(record);
        return record["network"]["connected"] == false;
      },
      30s));
  // Waits for one more tick after the disconnect shows in the figures, so that its log line is
  // written before the text is read.
  const int ticksThen = ticker.ticks;
  EXPECT_TRUE(test::pumpUntil([&] { return ticker.ticks > ticksThen; }));

  GSocketAddress* rejected = g_inet_socket_address_new_from_string("127.0.0.1", 5555);
  g_signal_emit_by_name(source, "caller-rejected", rejected, "");
  g_object_unref(rejected);
  Json record = Json::object();
  receiver->addStats(record);
  EXPECT_EQ(record["network"]["rejected"], 1);

  // The timer's data lives on this stack frame, so it must not fire after the test returns.
  g_source_remove(timer);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(source);
  gst_object_unref(pipeline);

  const std::string text = captured.text();
  EXPECT_EQ(test::linesWithMessage(
                text, "Network input loopback: sender connected from 127.0.0.1:" + callerPort)
                .size(),
            1u)
      << text;
  EXPECT_EQ(test::linesWithMessage(text, "Network input loopback: the sender disconnected").size(),
            1u)
      << text;
}

}  // namespace
}  // namespace tolvan
