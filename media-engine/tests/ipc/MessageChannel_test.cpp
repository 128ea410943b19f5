#include "ipc/MessageChannel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/FdTransport.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

// Collects what the channel reports, with bounded waits.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> messages;
  std::vector<std::string> errors;
  std::vector<std::string> closes;

  MessageChannel::MessageCallback onMessage() {
    return [this](Json j) {
      std::lock_guard<std::mutex> l(mutex);
      messages.push_back(std::move(j));
      changed.notify_all();
    };
  }
  MessageChannel::TextCallback onError() {
    return [this](const std::string& e) {
      std::lock_guard<std::mutex> l(mutex);
      errors.push_back(e);
      changed.notify_all();
    };
  }
  MessageChannel::TextCallback onClosed() {
    return [this](const std::string& r) {
      std::lock_guard<std::mutex> l(mutex);
      closes.push_back(r);
      changed.notify_all();
    };
  }
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, 10s, pred);
  }
};

class ChannelOverSocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    channel_ = std::make_unique<MessageChannel>(std::make_unique<test::FdTransport>(fds[0]));
    std::string error;
    ASSERT_TRUE(channel_->open(error));
    channel_->startReading(rec_.onMessage(), rec_.onError(), rec_.onClosed());
  }
  void TearDown() override {
    channel_.reset();
    if (peer_ >= 0) ::close(peer_);
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // A sentinel object proves every earlier byte has been handled.
  void sync(int n) {
    write("{\"sync\":" + std::to_string(n) + "}\n");
    ASSERT_TRUE(rec_.waitFor([&] {
      return !rec_.messages.empty() && rec_.messages.back().value("sync", -1) == n;
    }));
  }

  int peer_ = -1;
  Recorder rec_;
  std::unique_ptr<MessageChannel> channel_;
};

TEST_F(ChannelOverSocketPair, SplitsLinesAcrossAndWithinReads) {
  write("{\"a\":1}\n{\"b\":2}\n");
  write("{\"c\"");
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.messages.size() == 2; }));
  write(":");
  write("3}\r\n\r\n\n\n");
  sync(1);
  std::lock_guard<std::mutex> l(rec_.mutex);
  ASSERT_EQ(rec_.messages.size(), 4u);
  EXPECT_EQ(rec_.messages[0], Json({{"a", 1}}));
  EXPECT_EQ(rec_.messages[1], Json({{"b", 2}}));
  EXPECT_EQ(rec_.messages[2], Json({{"c", 3}}));
  EXPECT_TRUE(rec_.errors.empty()) << "a lone CR or empty line is not an error";
}

TEST_F(ChannelOverSocketPair, ReportsLinesThatAreNotObjects) {
  const std::string longBad(500, 'x');
  write("[1,2]\n\"text\"\n42\nnull\n{broken\n" + longBad + "\n");
  sync(1);
  std::lock_guard<std::mutex> l(rec_.mutex);
  const std::string prefix = "Message is not a JSON object: ";
  ASSERT_EQ(rec_.errors.size(), 6u);
  EXPECT_EQ(rec_.errors[0], prefix + "[1,2]");
  EXPECT_EQ(rec_.errors[1], prefix + "\"text\"");
  EXPECT_EQ(rec_.errors[2], prefix + "42");
  EXPECT_EQ(rec_.errors[3], prefix + "null");
  EXPECT_EQ(rec_.errors[4], prefix + "{broken");
  EXPECT_EQ(rec_.errors[5], prefix + std::string(200, 'x'));
}

TEST_F(ChannelOverSocketPair, DiscardsAnOverlongLineAndReadsOn) {
  const std::string huge(1200000, 'y');
  write(huge);
  ASSERT_TRUE(rec_.waitFor([&] { return !rec_.errors.empty(); }));
  write("\n{\"after\":true}\n");
  ASSERT_TRUE(rec_.waitFor([&] { return !rec_.messages.empty(); }));
  std::lock_guard<std::mutex> l(rec_.mutex);
  EXPECT_EQ(rec_.errors, std::vector<std::string>{
                             "Message exceeded 1048576 bytes and was discarded"});
  ASSERT_EQ(rec_.messages.size(), 1u);
  EXPECT_EQ(rec_.messages[0], Json({{"after", true}}));
}

TEST_F(ChannelOverSocketPair, PeerCloseDropsPartialLineAndReportsReason) {
  write("{\"partial\":");
  ::close(peer_);
  peer_ = -1;
  ASSERT_TRUE(rec_.waitFor([&] { return !rec_.closes.empty(); }));
  std::lock_guard<std::mutex> l(rec_.mutex);
  EXPECT_EQ(rec_.closes, std::vector<std::string>{"peer closed the connection"});
  EXPECT_TRUE(rec_.messages.empty());
}

TEST_F(ChannelOverSocketPair, SendWritesSortedCompactLinesUntilStopped) {
  ASSERT_TRUE(channel_->send({{"z", 1}, {"a", "é"}, {"bad", std::string("\xff")}}));
  char buffer[256];
  const ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
            "{\"a\":\"é\",\"bad\":\"\xEF\xBF\xBD\",\"z\":1}\n");
  channel_->stop();
  channel_->stop();  // a second stop does nothing
  EXPECT_FALSE(channel_->send({{"after", "stop"}}));
  std::lock_guard<std::mutex> l(rec_.mutex);
  EXPECT_TRUE(rec_.closes.empty()) << "a stopped channel reports no close";
}

TEST(MessageChannel, StopFromInsideOnMessageDoesNotDeadlock) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto channel = std::make_unique<MessageChannel>(std::make_unique<test::FdTransport>(fds[0]));
  std::string error;
  ASSERT_TRUE(channel->open(error));
  Recorder rec;
  MessageChannel* raw = channel.get();
  channel->startReading(
      [&](Json j) {
        raw->stop();
        rec.onMessage()(std::move(j));
      },
      rec.onError(), rec.onClosed());
  ASSERT_EQ(::write(fds[1], "{\"x\":1}\n", 8), 8);
  ASSERT_TRUE(rec.waitFor([&] { return rec.messages.size() == 1; }));
  channel.reset();
  ::close(fds[1]);
  EXPECT_TRUE(rec.closes.empty());
}

// Standard input cannot be interrupted: stop() leaves the reader blocked and
// returns at once. When input arrives after the channel is gone, the late
// reader must neither crash nor reach the destroyed owner's callbacks.
TEST(MessageChannel, LateReadAfterStdioStyleStopIsHarmless) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto rec = std::make_unique<Recorder>();
  {
    MessageChannel channel(std::make_unique<test::FdTransport>(fds[0], /*interruptible=*/false));
    std::string error;
    ASSERT_TRUE(channel.open(error));
    channel.startReading(rec->onMessage(), rec->onError(), rec->onClosed());
    ASSERT_EQ(::write(fds[1], "{\"before\":1}\n", 13), 13);
    ASSERT_TRUE(rec->waitFor([&] { return rec->messages.size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    channel.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "stop must not wait for stdin";
  }
  auto* recorded = rec.get();
  std::mutex* m = &recorded->mutex;
  {
    std::lock_guard<std::mutex> l(*m);
    EXPECT_EQ(recorded->messages.size(), 1u);
  }
  // The reader wakes on this data after the channel is destroyed.
  ASSERT_EQ(::write(fds[1], "{\"late\":1}\n[bad]\n", 17), 17);
  ::close(fds[1]);
  // Give the late reader a bounded chance to misbehave: it ends on the close
  // that follows its data. Watch for the socket to be fully drained by polling
  // its receive queue from the reader's side (it owns fds[0]).
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::fcntl(fds[0], F_GETFD) == -1) break;  // the transport closed its end
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the late reader should finish and free its state";
  std::lock_guard<std::mutex> l(*m);
  EXPECT_EQ(recorded->messages.size(), 1u);
  EXPECT_TRUE(recorded->errors.empty());
  EXPECT_TRUE(recorded->closes.empty());
}

// The real stdio transport over a pipe standing in for standard input.
TEST(MessageChannel, StdioStopReturnsAtOnceAndALateLineReachesNobody) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(pipeFds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(pipeFds[0]);

  Recorder rec;
  {
    MessageChannel channel(createStdioTransport());
    std::string error;
    ASSERT_TRUE(channel.open(error));
    EXPECT_EQ(channel.describe(), "stdio");
    channel.startReading(rec.onMessage(), rec.onError(), rec.onClosed());
    ASSERT_EQ(::write(pipeFds[1], "{\"n\":1}\n", 8), 8);
    ASSERT_TRUE(rec.waitFor([&] { return rec.messages.size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    channel.stop();  // the reader stays blocked in read() on the pipe
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // The channel is gone; its detached reader wakes on this line and the end.
  ASSERT_EQ(::write(pipeFds[1], "{\"n\":2}\n", 8), 8);
  ::close(pipeFds[1]);
  // The reader ends on the pipe's end of file; restoring stdin afterwards
  // would race it, so wait until the pipe has no reader left but us.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    char probe;
    // Non-blocking peek: once the reader drained everything and saw the end,
    // a read here returns 0 at once.
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = ::read(STDIN_FILENO, &probe, 1);
    ::fcntl(STDIN_FILENO, F_SETFL, flags);
    if (n == 0) break;
    std::this_thread::sleep_for(5ms);
  }
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  std::lock_guard<std::mutex> l(rec.mutex);
  EXPECT_EQ(rec.messages.size(), 1u) << "nothing reaches a destroyed channel's owner";
  EXPECT_TRUE(rec.closes.empty());
}

// A channel whose peer reads only when the test says so: the channel's
// socket buffer is as small as the kernel allows, so a peer that doesn't
// read holds the writer up after a few kilobytes.
class ChannelToASlowPeer : public ::testing::Test {
 protected:
  void open(MessageChannel::Limits limits) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int smallest = 1;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    peer_ = fds[1];
    channel_ =
        std::make_unique<MessageChannel>(std::make_unique<test::FdTransport>(fds[0]), limits);
    channel_->onPeriodicDropped([this](uint64_t dropped) {
      std::lock_guard<std::mutex> l(rec_.mutex);
      dropReports_.push_back(dropped);
      rec_.changed.notify_all();
    });
    std::string error;
    ASSERT_TRUE(channel_->open(error));
    channel_->startReading(rec_.onMessage(), rec_.onError(), rec_.onClosed());
  }
  void TearDown() override {
    channel_.reset();
    if (peer_ >= 0) ::close(peer_);
  }
  // Every line the peer can read within `bound` (until the stream is quiet
  // that long), parsed.
  std::vector<Json> readAll(std::chrono::milliseconds bound = 500ms) {
    std::vector<Json> lines;
    std::string pending;
    char buffer[65536];
    pollfd p{peer_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(bound.count())) == 1) {
      const ssize_t n = ::read(peer_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        lines.push_back(Json::parse(pending.substr(0, nl)));
      }
    }
    return lines;
  }
  // Runs `sends` on another thread; false when it did not return in time
  // (a send that waited for the peer).
  static bool returnsPromptly(const std::function<void()>& sends) {
    auto done = std::async(std::launch::async, sends);
    return done.wait_for(10s) == std::future_status::ready;
  }

  int peer_ = -1;
  Recorder rec_;
  std::vector<uint64_t> dropReports_;
  std::unique_ptr<MessageChannel> channel_;
};

TEST_F(ChannelToASlowPeer, SendNeverWaitsAndEveryLineArrivesInOrderOnceThePeerReads) {
  open({});
  const std::string padding(1000, 'x');
  ASSERT_TRUE(returnsPromptly([&] {
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(channel_->send({{"n", i}, {"pad", padding}}));
  })) << "2 MB to a peer that doesn't read";
  const std::vector<Json> lines = readAll();
  ASSERT_EQ(lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[static_cast<size_t>(i)]["n"], i);
  std::lock_guard<std::mutex> l(rec_.mutex);
  EXPECT_TRUE(dropReports_.empty());
}

TEST_F(ChannelToASlowPeer, PeriodicLinesAreShedNewestKeptAndTheDropsReportedOncePerEpisode) {
  open({{16 * 1024, 16 * 1024 * 1024}, 1000ms});
  const std::string padding(200, 'x');
  ASSERT_TRUE(returnsPromptly([&] {
    for (int i = 0; i < 3000; ++i) {
      channel_->sendPeriodic({{"stats", i}, {"pad", padding}}, "stats");
      if (i % 3 == 0) channel_->sendPeriodic({{"levels", i}}, "levels");
      if (i % 10 == 0) channel_->send({{"response", i}, {"pad", padding}});
    }
  }));
  const std::vector<Json> lines = readAll();
  std::vector<int> responses;
  int stats = 0, levels = 0, lastStats = -1, lastLevels = -1;
  for (const Json& line : lines) {
    if (line.contains("response")) responses.push_back(line["response"]);
    if (line.contains("stats")) ++stats, lastStats = line["stats"];
    if (line.contains("levels")) ++levels, lastLevels = line["levels"];
  }
  ASSERT_EQ(responses.size(), 300u) << "responses are never dropped";
  for (size_t i = 0; i < responses.size(); ++i) ASSERT_EQ(responses[i], static_cast<int>(i) * 10);
  EXPECT_EQ(lastStats, 2999) << "the newest is kept";
  EXPECT_EQ(lastLevels, 2997);
  EXPECT_LT(stats, 3000) << "some were shed";
  // Shedding may begin while the socket still takes lines (the sends outrun
  // the writer) and end once the writer catches up, before the socket fills
  // and it begins again: each episode is reported once, when the queue has
  // drained, and together they count every line dropped.
  const auto dropped = static_cast<uint64_t>(3000 - stats + 1000 - levels);
  auto reported = [&] {
    uint64_t sum = 0;
    for (const uint64_t n : dropReports_) sum += n;
    return sum;
  };
  ASSERT_TRUE(rec_.waitFor([&] { return reported() >= dropped; })) << reported() << " of " << dropped;
  std::lock_guard<std::mutex> l(rec_.mutex);
  EXPECT_EQ(reported(), dropped);
  EXPECT_LE(dropReports_.size(), 3u) << "a report per episode, not per line";
  for (const uint64_t n : dropReports_) EXPECT_GT(n, 0u);
}

TEST_F(ChannelToASlowPeer, PastTheHardBoundThePeerCountsAsGoneOnce) {
  open({{4 * 1024, 64 * 1024}, 1000ms});
  const std::string padding(1000, 'x');
  int accepted = 0;
  ASSERT_TRUE(returnsPromptly([&] {
    for (int i = 0; i < 500; ++i) accepted += channel_->send({{"n", i}, {"pad", padding}});
  }));
  EXPECT_GT(accepted, 50);
  EXPECT_LT(accepted, 200) << "64 KiB queued plus what the socket holds";
  ASSERT_TRUE(rec_.waitFor([&] { return !rec_.closes.empty(); }));
  EXPECT_FALSE(channel_->send({{"after", "gone"}}));
  // The transport was ended, so the reader sees the end too, and says
  // nothing more.
  readAll(200ms);
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> l(rec_.mutex);
  ASSERT_EQ(rec_.closes.size(), 1u);
  EXPECT_EQ(rec_.closes[0].rfind("the app stopped reading (", 0), 0u) << rec_.closes[0];
}

TEST_F(ChannelToASlowPeer, StopHandsOverWhatIsQueuedWhileThePeerReads) {
  open({});
  const std::string padding(1000, 'x');
  for (int i = 0; i < 300; ++i) channel_->send({{"n", i}, {"pad", padding}});
  auto reader = std::async(std::launch::async, [&] { return readAll(2000ms); });
  channel_->stop();
  EXPECT_FALSE(channel_->send({{"after", "stop"}}));
  EXPECT_EQ(reader.get().size(), 300u);
}

TEST_F(ChannelToASlowPeer, StopReturnsWithinTheDrainTimeWhenThePeerDoesNotRead) {
  open({{512 * 1024, 64 * 1024 * 1024}, 300ms});
  const std::string padding(1000, 'x');
  for (int i = 0; i < 300; ++i) channel_->send({{"n", i}, {"pad", padding}});
  ASSERT_TRUE(returnsPromptly([&] { channel_->stop(); }));
  std::lock_guard<std::mutex> l(rec_.mutex);
  EXPECT_TRUE(rec_.closes.empty()) << "a stopped channel reports no close";
}

}  // namespace
}  // namespace tolvan
