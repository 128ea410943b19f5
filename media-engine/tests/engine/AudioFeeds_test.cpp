// Audio feeds through the real engine binary: the sound each feed carries at
// the rate and channel count asked for, the feeds in "audio.getState", and
// the requests refused before anything starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/FeedEngine.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FeedEngine;
using test::TestListener;

using AudioFeeds = FeedEngine;

// Zero crossings a second of one channel of interleaved samples.
double crossingsPerSecond(const std::vector<int16_t>& samples, int channels, int rate) {
  int crossings = 0;
  for (size_t i = channels; i < samples.size(); i += channels) {
    crossings += (samples[i - channels] < 0) != (samples[i] < 0);
  }
  return crossings / (static_cast<double>(samples.size() / channels) / rate);
}

// The median of the peaks of blocks of `block` samples: one glitch of a
// loaded machine (the resampler rings at a gap) moves it nowhere.
int typicalPeak(const std::vector<int16_t>& samples, size_t block) {
  std::vector<int> peaks;
  for (size_t start = 0; start + block <= samples.size(); start += block) {
    int peak = 0;
    for (size_t i = start; i < start + block; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
    peaks.push_back(peak);
  }
  if (peaks.empty()) return 0;
  std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
  return peaks[peaks.size() / 2];
}

TEST_F(AudioFeeds, EachFeedCarriesTheMixAtItsRateAndChannels) {
  addTone();
  struct Row {
    std::string id;
    int rate;
    int channels;
    double bytesPerSecond;
  };
  // Created in this order; listed in byte order of the ids: "C", "a", "b", "f".
  const std::vector<Row> rows = {{"f", 24000, 1, 48000},
                                 {"b", 8000, 1, 16000},
                                 {"C", 44100, 2, 176400},
                                 {"a", 48000, 2, 192000}};
  std::vector<std::unique_ptr<TestListener>> listeners;
  for (const Row& row : rows) {
    listeners.push_back(std::make_unique<TestListener>());
    Json extra = Json::object();
    if (row.id != "f") extra = {{"rate", row.rate}, {"channels", row.channels}};
    const Json answer = feed(row.id, *listeners.back(), extra);
    ASSERT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["result"],
              (Json{{"channels", row.channels}, {"feedId", row.id}, {"rate", row.rate}}));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // Half a second of sound first: the steady state is what is measured.
    ASSERT_TRUE(test::eventually(
        [&] { return listeners[i]->received(0).size() > rows[i].bytesPerSecond / 2; }));
    EXPECT_EQ(listeners[i]->received(0).substr(0, 4), "tok\n") << rows[i].id;
  }

  const Json before = feeds();
  std::vector<const TestListener*> measured;
  for (const auto& listener : listeners) measured.push_back(listener.get());
  const std::vector<double> rates = test::bytesPerSecond(measured, 5s);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NEAR(rates[i], rows[i].bytesPerSecond, rows[i].bytesPerSecond * 0.02) << rows[i].id;
  }

  const Json after = feeds();
  ASSERT_EQ(after.size(), 4u) << after.dump();
  const std::vector<std::string> order = {"C", "a", "b", "f"};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(after[i].dump());
    const Row& row = *std::find_if(rows.begin(), rows.end(),
                                   [&](const Row& r) { return r.id == order[i]; });
    EXPECT_EQ(after[i]["feedId"], row.id);
    EXPECT_EQ(after[i]["rate"], row.rate);
    EXPECT_EQ(after[i]["channels"], row.channels);
    EXPECT_EQ(after[i]["broken"], false);
    EXPECT_EQ(after[i].size(), 5u);
    EXPECT_GT(after[i]["bytes"].get<uint64_t>(), before[i]["bytes"].get<uint64_t>());
  }

  // The tone at 0.5, mono at 24000 Hz: its peak and its 2000 crossings a
  // second, over the last two seconds.
  std::vector<int16_t> mono = test::samplesOf(listeners[0]->received(0));
  ASSERT_GT(mono.size(), 48000u);
  mono.erase(mono.begin(), mono.end() - 48000);
  EXPECT_NEAR(typicalPeak(mono, 240), 16384, 16384 * 0.05);
  // About: a loaded machine can starve the tone, and the mix fills the
  // gap with silence.
  EXPECT_NEAR(crossingsPerSecond(mono, 1, 24000), 2000, 100);

  // Stereo at 48000 Hz: the two channels carry the same sound, but for the
  // converter's dither.
  std::vector<int16_t> stereo = test::samplesOf(listeners[3]->received(0));
  ASSERT_GT(stereo.size(), 192000u);
  stereo.erase(stereo.begin(), stereo.end() - 192000);
  int widest = 0;
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
    widest = std::max(widest, std::abs(stereo[i] - stereo[i + 1]));
  }
  EXPECT_LE(widest, 2);
  EXPECT_NEAR(crossingsPerSecond(stereo, 2, 48000), 2000, 100);
}

TEST_F(AudioFeeds, RequestsWithBadParametersStartNothing) {
  TestListener listener;
  const int port = listener.port();
  struct Row {
    Json params;
    std::string message;
  };
  const std::string longId(65, 'x');
  const std::string longToken(129, 't');
  const std::vector<Row> rows = {
      {{{"port", port}, {"token", "tok"}}, "feedId is required"},
      {{{"feedId", ""}, {"port", port}, {"token", "tok"}},
       "feedId must be a string of 1 to 64 characters"},
      {{{"feedId", longId}, {"port", port}, {"token", "tok"}},
       "feedId must be a string of 1 to 64 characters"},
      {{{"feedId", 7}, {"port", port}, {"token", "tok"}},
       "feedId must be a string of 1 to 64 characters"},
      {{{"feedId", "f"}}, "port is required"},
      {{{"feedId", "f"}, {"token", "tok"}}, "port is required"},
      {{{"feedId", "f"}, {"port", 0}, {"token", "tok"}}, "port must be an integer from 1 to 65535"},
      {{{"feedId", "f"}, {"port", 65536}, {"token", "tok"}},
       "port must be an integer from 1 to 65535"},
      {{{"feedId", "f"}, {"port", port}}, "token is required"},
      {{{"feedId", "f"}, {"port", port}, {"token", ""}},
       "token must be a string of 1 to 128 characters"},
      {{{"feedId", "f"}, {"port", port}, {"token", longToken}},
       "token must be a string of 1 to 128 characters"},
      {{{"feedId", "f"}, {"port", port}, {"token", "tok"}, {"rate", 7999}},
       "rate must be an integer from 8000 to 48000"},
      {{{"feedId", "f"}, {"port", port}, {"token", "tok"}, {"rate", 48001}},
       "rate must be an integer from 8000 to 48000"},
      {{{"feedId", "f"}, {"port", port}, {"token", "tok"}, {"channels", 0}},
       "channels must be an integer from 1 to 2"},
      {{{"feedId", "f"}, {"port", port}, {"token", "tok"}, {"channels", 3}},
       "channels must be an integer from 1 to 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params.dump());
    const Json response = engine->call("audio.feed", row.params);
    EXPECT_EQ(response["success"], false);
    EXPECT_EQ(response["error"], (Json{{"code", "BAD_REQUEST"},
                                       {"message", row.message},
                                       {"recoverable", false}}));
  }
  const Json stop = engine->call("audio.stopFeed");
  EXPECT_EQ(stop["error"]["message"], "feedId is required");

  EXPECT_EQ(feeds(), Json::array());
  EXPECT_TRUE(ok("audio.getState")["pipeline"].is_null()) << "no program mix was built";
  EXPECT_EQ(listener.connections(), 0u);
  EXPECT_TRUE(engine->events("pipeline.stateChanged").empty());
}

}  // namespace
}  // namespace tolvan
