// The recording and stream requests through the real engine binary: what
// they read and refuse, in the order they read it. The lean registry has no
// muxer, so a request the handlers accept reaches the recording manager and
// is refused there for its muxer, which names the container it ended up with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/RecordingEngine.h"

namespace tolvan {
namespace {

using test::EngineProcess;
using test::startRefusal;

// One request and the refusal it must get. The message is compared in full, and "recoverable" has
// no field because it is expected to be false for every row.
struct Row {
  const char* name;
  const char* command;
  Json params;
  const char* code;
  std::string message;
};

constexpr const char* kSize =
    "width and height must both be given (even, at least 64) or both left out";
// Two separate messages for a frame rate: kFraction when the text isn't shaped like a fraction,
// kRange when it is but its value is out of bounds.
constexpr const char* kFraction = "framerate must be a fraction such as \"30000/1001\"";
constexpr const char* kRange = "framerate must be above 0 and at most 240";
constexpr const char* kExternal =
    "an external recording needs port and token (at least 16 hex digits)";
// 22 digits in both cases, so rows that use it also check that capital letters count as hex.
constexpr const char* kHex = "0123456789abcdefABCDEF";
// In a row, a muxer message means the request passed the handler's checks. It also shows the
// container chosen: a recording that names none ends up as mp4.
constexpr const char* kMp4 = "The mp4 muxer (mp4mux) isn't installed";
constexpr const char* kMkv = "The mkv muxer (matroskamux) isn't installed";

// A complete, acceptable recording request; keys in `more` are added or replace those here, so a
// row shows just what it changes. The path is never written, since the missing muxer stops even
// accepted requests.
Json recording(Json more = Json::object()) {
  Json params = {{"recordingId", "r1"}, {"path", "/tmp/never-written.mp4"}};
  params.update(more);
  return params;
}

// The stream's counterpart. A row that passes its own token replaces kHex, while rows testing for
// absent keys write their params out in full, because update() can't remove one.
Json stream(Json more = Json::object()) {
  Json params = {{"streamId", "s1"}, {"port", 5000}, {"token", kHex}};
  params.update(more);
  return params;
}

std::vector<Row> rows() {
  // Some rows break two rules at once to fix which is reported: a missing path wins over container
  // "ogg", HEVC over AAC in avi, and a missing token over a missing port. Others hold values that
  // look wrong but pass: a width and height of 0 count as left out, and a token without a port is
  // let through for the auto encoder. An external recording that asks for mp4 and aac still ends
  // up as mkv, as its muxer message shows.
  std::vector<Row> out = {
      {"no id",
       "recording.start",
       {{"path", "/tmp/x.mp4"}},
       "BAD_REQUEST",
       "recordingId is required"},
      {"no path before any later key",
       "recording.start",
       {{"recordingId", "r1"}, {"container", "ogg"}},
       "BAD_REQUEST",
       "path is required"},
      {"scene without sceneId", "recording.start", recording({{"source", "scene"}}), "BAD_REQUEST",
       "sceneId is required"},
      {"external asking for mp4 and aac", "recording.start",
       recording({{"encoder", "external"},
                  {"port", 5000},
                  {"token", "0123456789abcdef"},
                  {"container", "mp4"},
                  {"audioCodec", "aac"}}),
       "NOT_FOUND", kMkv},
      {"external, 15 digits", "recording.start",
       recording({{"encoder", "external"}, {"port", 5000}, {"token", "0123456789abcde"}}),
       "BAD_REQUEST", kExternal},
      {"external, a g", "recording.start",
       recording({{"encoder", "external"}, {"port", 5000}, {"token", "0123456789abcdeg"}}),
       "BAD_REQUEST", kExternal},
      {"external without port", "recording.start",
       recording({{"encoder", "external"}, {"token", kHex}}), "BAD_REQUEST", kExternal},
      {"auto with a port", "recording.start", recording({{"port", 5000}}), "BAD_REQUEST",
       "port and token are only for encoder \"external\""},
      {"auto with a token alone", "recording.start", recording({{"token", "abc"}}), "NOT_FOUND",
       kMp4},
      {"width alone", "recording.start", recording({{"width", 1280}}), "BAD_REQUEST", kSize},
      {"odd width", "recording.start", recording({{"width", 1279}, {"height", 720}}), "BAD_REQUEST",
       kSize},
      {"too small", "recording.start", recording({{"width", 32}, {"height", 32}}), "BAD_REQUEST",
       kSize},
      {"both 0", "recording.start", recording({{"width", 0}, {"height", 0}}), "NOT_FOUND", kMp4},
      {"mp4 with pcm", "recording.start", recording({{"audioCodec", "pcm"}}), "BAD_REQUEST",
       "mp4 can't carry PCM audio"},
      {"avi with h265 and aac", "recording.start",
       recording({{"container", "avi"}, {"videoCodec", "h265"}}), "BAD_REQUEST",
       "avi can't carry HEVC"},
      {"avi with aac", "recording.start", recording({{"container", "avi"}}), "BAD_REQUEST",
       "avi can't carry AAC audio"},
      {"mov with pcm", "recording.start", recording({{"container", "mov"}, {"audioCodec", "pcm"}}),
       "NOT_FOUND", "The mov muxer (qtmux) isn't installed"},
      {"a bus id with a blank", "recording.start", recording({{"audioBus", "a b"}}), "BAD_REQUEST",
       "audioBus must be \"master\" or a bus id"},
      {"bitrate too low", "recording.start", recording({{"videoBitrateKbps", 499}}), "BAD_REQUEST",
       "videoBitrateKbps must be an integer from 500 to 400000"},
      {"stream without token, nor port",
       "stream.start",
       {{"streamId", "s1"}},
       "BAD_REQUEST",
       "token is required"},
      {"stream without port",
       "stream.start",
       {{"streamId", "s1"}, {"token", kHex}},
       "BAD_REQUEST",
       "port is required"},
      {"stream, short token", "stream.start", stream({{"token", "0123456789abcde"}}), "BAD_REQUEST",
       "token must be at least 16 hex digits"},
      {"stream, token not hex", "stream.start", stream({{"token", "0123456789abcdefz"}}),
       "BAD_REQUEST", "token must be at least 16 hex digits"},
      {"stream, height alone", "stream.start", stream({{"height", 720}}), "BAD_REQUEST", kSize},
      {"stream, preview", "stream.start", stream({{"source", "preview"}}), "BAD_REQUEST",
       "source must be one of: program, portrait"},
      {"stream", "stream.start", stream(), "NOT_FOUND", "The flv muxer (flvmux) isn't installed"},
      {"stream, external", "stream.start", stream({{"encoder", "external"}}), "NOT_FOUND", kMkv},
      {"stream stop of nothing",
       "stream.stop",
       {{"streamId", "s1"}},
       "NOT_FOUND",
       "No stream output s1"},
      {"bitrate without a value",
       "stream.setBitrate",
       {{"streamId", "s1"}},
       "BAD_REQUEST",
       "videoBitrateKbps is required"},
      {"bitrate out of range, before the lookup",
       "stream.setBitrate",
       {{"streamId", "s1"}, {"videoBitrateKbps", 99}},
       "BAD_REQUEST",
       "videoBitrateKbps must be an integer from 100 to 60000"},
      {"bitrate of nothing",
       "stream.setBitrate",
       {{"streamId", "s1"}, {"videoBitrateKbps", 2000}},
       "NOT_FOUND",
       "No stream output s1"},
  };
  // These have no other parameter to check, so they go straight to the lookup of the id. The
  // command doubles as the row's name.
  for (const char* command : {"recording.stop", "recording.pause", "recording.resume"}) {
    out.push_back({command, command, {{"recordingId", "r1"}}, "NOT_FOUND", "No recording r1"});
  }
  // Accepted, up to and including the limit: 480/2 is 240 once divided, so the value is what
  // counts and not the numerator. 30000/1001 is about 29.97.
  for (const char* text : {"30000/1001", "240/1", "480/2"}) {
    out.push_back({text, "recording.start", recording({{"framerate", text}}), "NOT_FOUND", kMp4});
  }
  // Wrong in shape: a part missing, one too many, a decimal point or a blank. 1234567/1 is far
  // above 240 as well, yet must get this message and not the range one, so the shape is checked
  // first.
  for (const char* text : {"30", "/1", "30/", "30/1/1", "1234567/1", "30.0/1", "30 /1"}) {
    out.push_back(
        {text, "recording.start", recording({{"framerate", text}}), "BAD_REQUEST", kFraction});
  }
  // Well-formed but out of range: 0/1 is 0 and 241/1 is one above the limit. A zero denominator,
  // as in 30/0, passes the shape check and is refused here.
  for (const char* text : {"0/1", "30/0", "241/1"}) {
    out.push_back(
        {text, "recording.start", recording({{"framerate", text}}), "BAD_REQUEST", kRange});
  }
  return out;
}

// Uses EngineProcess directly, without RecordingEngine's plugins. No size is configured and no
// probes are awaited, so the muxer refusals mustn't depend on either.
TEST(RecordingRequests, EachRuleAnswersItsMessageAndAcceptedRequestsReachTheManager) {
  EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  // One engine serves all rows, which can share the ids r1 and s1 because every request is
  // refused. A row that left something running would change the answers after it.
  for (const Row& row : rows()) {
    const Json answer = engine.call(row.command, row.params);
    EXPECT_EQ(startRefusal(answer),
              Json({{"code", row.code}, {"message", row.message}, {"recoverable", false}}))
        << row.name;
  }
  // Compared as a whole object, so a leftover recorder or stream from any row fails here, and so
  // would an extra key.
  EXPECT_EQ(engine.call("recording.getState")["result"],
            Json({{"recordings", Json::array()}, {"streams", Json::array()}}));
  // Diagnostics nest the same pair of lists under "recordings", hence that key appears at two
  // levels.
  const Json diagnostics = engine.call("diagnostics.get")["result"];
  EXPECT_EQ(diagnostics["recordings"],
            Json({{"recordings", Json::array()}, {"streams", Json::array()}}));
  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

}  // namespace
}  // namespace tolvan
