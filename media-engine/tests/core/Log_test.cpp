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
    const LogLevel before = out;
    EXPECT_EQ(parseLogLevel(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.level : before) << c.text;
  }
}

}  // namespace
}  // namespace tolvan
