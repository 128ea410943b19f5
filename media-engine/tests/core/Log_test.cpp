/*
 * Checks level parsing, log output and timestamps. A log call can go two ways, as a JSON line to
 * stderr and as a call to the forward sink, so the fixture collects forwarded messages while a
 * StderrCapture in each test holds the written lines. Sink and level are shared by the whole
 * process, which is why the fixture resets both after each test.
 */
#include "core/Log.h"

#include <gtest/gtest.h>

namespace tolvan {
namespace {

TEST(ParseLogLevel, AcceptsOnlyExactNames) {
  struct Case {
    const char* text;
    bool ok;
    LogLevel level;
  } cases[] = {
      {"debug", true, LogLevel::DEBUG},   {"DEBUG", true, LogLevel::DEBUG},
      {"info", true, LogLevel::INFO},     {"INFO", true, LogLevel::INFO},
      {"warning", true, LogLevel::WARNING}, {"WARNING", true, LogLevel::WARNING},
      {"error", true, LogLevel::ERROR},   {"ERROR", true, LogLevel::ERROR},
      {"fatal", true, LogLevel::FATAL},   {"FATAL", true, LogLevel::FATAL},
      {"Info", false, LogLevel::FATAL},   {"warn", false, LogLevel::FATAL},
      {"Warning", false, LogLevel::FATAL}, {"", false, LogLevel::FATAL},
  };
  for (const auto& c : cases) {
    LogLevel out = LogLevel::FATAL;
    if (!c.ok) out = LogLevel::DEBUG;
    // A failed parse must leave out untouched: "warn" starts with DEBUG and must still hold DEBUG
    // afterwards. The level column is ignored for such rows.
    const LogLevel before = out;
    EXPECT_EQ(parseLogLevel(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.level : before) << c.text;
  }
}

}  // namespace
}  // namespace tolvan

#include <cstdlib>
#include <ctime>
#include <regex>

#include "support/StderrCapture.h"

namespace tolvan {
namespace {

struct Forwarded {
  LogLevel level;
  Subsystem subsystem;
  std::string message;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown has to clear it before the fixture is destroyed.
    log::setForwardSink([this](LogLevel l, Subsystem s, std::string m) {
      forwarded_.push_back({l, s, std::move(m)});
    });
  }
  void TearDown() override {
    log::setForwardSink(nullptr);
    log::setLevel(LogLevel::INFO);
  }
  std::vector<Forwarded> forwarded_;
};

TEST_F(LogTest, ThresholdDecidesWhatIsWrittenAndForwarded) {
  struct Case {
    LogLevel threshold;
    LogLevel level;
    bool written;
    bool forwarded;
  } cases[] = {
      {LogLevel::WARNING, LogLevel::INFO, false, false},
      {LogLevel::WARNING, LogLevel::WARNING, true, true},
      {LogLevel::ERROR, LogLevel::WARNING, false, false},
      {LogLevel::DEBUG, LogLevel::DEBUG, true, false},
      {LogLevel::DEBUG, LogLevel::INFO, true, false},
      {LogLevel::DEBUG, LogLevel::FATAL, true, true},
  };
  for (const auto& c : cases) {
    forwarded_.clear();
    log::setLevel(c.threshold);
    test::StderrCapture capture;
    log::write(c.level, Subsystem::AUDIO, "hello");
    const auto lines = capture.jsonLines();
    EXPECT_EQ(lines.size(), c.written ? 1u : 0u) << toString(c.level);
    EXPECT_EQ(forwarded_.size(), c.forwarded ? 1u : 0u) << toString(c.level);
    // EXPECT_EQ does not stop the test, so the emptiness check guards the indexing.
    if (c.forwarded && !forwarded_.empty()) {
      EXPECT_EQ(forwarded_[0].level, c.level);
      EXPECT_EQ(forwarded_[0].subsystem, Subsystem::AUDIO);
      EXPECT_EQ(forwarded_[0].message, "hello");
    }
  }
}

TEST_F(LogTest, LineShapeAndEscaping) {
  test::StderrCapture capture;
  log::write(LogLevel::WARNING, static_cast<Subsystem>(0), "a");
  log::write(LogLevel::WARNING, static_cast<Subsystem>(11), "b");
  log::write(LogLevel::ERROR, Subsystem::IPC, "two\nlines \"quoted\" \\ é");
  // 0xC3 opens a two-byte UTF-8 sequence, but a space follows. The lone byte comes out as U+FFFD,
  // the bytes EF BF BD.
  log::write(LogLevel::ERROR, Subsystem::IPC, std::string("bad \xC3 byte"));
  log::write(static_cast<LogLevel>(9), Subsystem::GPU, "odd level");
  const std::string text = capture.text();
  std::vector<std::string> raw;
  // Splits the raw text at line breaks. Five writes must give five pieces; an unescaped break in
  // "two\nlines" would make six.
  for (size_t s = 0, nl; (nl = text.find('\n', s)) != std::string::npos; s = nl + 1) {
    raw.push_back(text.substr(s, nl - s));
  }
  ASSERT_EQ(raw.size(), 5u) << text;
  // The pattern fixes the key order too: level, message, subsystem, ts.
  const std::regex shape(
      R"(^\{"level":"[A-Z]+","message":".*","subsystem":"[A-Z]+","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}$)");
  for (const auto& line : raw) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  const auto lines = capture.jsonLines();
  EXPECT_EQ(lines[0]["subsystem"], "ENGINE");
  EXPECT_EQ(lines[1]["subsystem"], "ENGINE");
  EXPECT_EQ(lines[2]["message"], "two\nlines \"quoted\" \\ é");
  // Looks at the raw line, because an escaped é would parse to the same string.
  EXPECT_NE(raw[2].find("é"), std::string::npos) << "non-ASCII is written unescaped";
  EXPECT_EQ(lines[3]["message"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(lines[4]["level"], "INFO");
}

TEST_F(LogTest, GStreamerLinesCarryCategoryAndAreNeverForwarded) {
  test::StderrCapture capture;
  log::writeGStreamer(LogLevel::ERROR, "GST_PADS", "pad trouble");
  log::writeGStreamer(LogLevel::ERROR, "", "no category");
  log::writeGStreamer(LogLevel::DEBUG, "GST_PADS", "below threshold");
  const std::string text = capture.text();
  EXPECT_EQ(text.rfind("{\"category\":\"GST_PADS\",\"level\":\"ERROR\"", 0), 0u) << text;
  const auto lines = capture.jsonLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["subsystem"], "GSTREAMER");
  EXPECT_FALSE(lines[1].contains("category"));
  EXPECT_TRUE(forwarded_.empty());
}

TEST(IsoTimestamp, IsUtcWhateverTheTimeZone) {
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: the date differs from UTC
  ::tzset();
  const time_t before = ::time(nullptr);
  const std::string ts = isoTimestampNow();
  const time_t after = ::time(nullptr);
  ::unsetenv("TZ");
  ::tzset();
  // 19 characters up to the seconds, 4 for the dot and milliseconds, 1 for the Z.
  ASSERT_EQ(ts.size(), 24u) << ts;
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(ts[19], '.');
  struct tm parsed {};
  ASSERT_NE(::strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &parsed), nullptr);
  // timegm reads the fields as UTC, where mktime would apply the local zone. The result, in whole
  // seconds, must lie between the two clock readings.
  const time_t asUtc = ::timegm(&parsed);
  EXPECT_GE(asUtc, before);
  EXPECT_LE(asUtc, after);
}

}  // namespace
}  // namespace tolvan
