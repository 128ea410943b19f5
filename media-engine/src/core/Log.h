// JSON log lines on standard error, one object per line, from any thread.
// Lines at WARNING and above also reach one forward sink, which the runtime
// turns into engine.log events for the app.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolvan {

enum class LogLevel : int32_t { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, FATAL = 4 };

enum class Subsystem : int32_t {
  ENGINE = 0,
  IPC = 1,
  GSTREAMER = 2,
  CAPABILITIES = 3,
  GPU = 4,
  ENCODER = 5,
  INPUT = 6,
  OUTPUT = 7,
  STREAM = 8,
  RECORDER = 9,
  AUDIO = 10,
};

// Out-of-range values are written "INFO" and "ENGINE".
const char* toString(LogLevel level);
const char* toString(Subsystem subsystem);

// Accepts exactly the lower- or upper-case level names; anything else leaves
// `out` unchanged and returns false.
bool parseLogLevel(std::string_view text, LogLevel& out);

// "YYYY-MM-DDTHH:MM:SS.mmmZ", always UTC.
std::string isoTimestampNow();

namespace log {

using ForwardSink = std::function<void(LogLevel, Subsystem, std::string)>;

void setLevel(LogLevel level);
LogLevel level();
void setForwardSink(ForwardSink sink);

void write(LogLevel level, Subsystem subsystem, std::string_view message);
// GStreamer's own messages: subsystem "GSTREAMER" plus their category; never
// forwarded to the app.
void writeGStreamer(LogLevel level, std::string_view category, std::string_view message);

inline void debug(Subsystem s, std::string_view m) { write(LogLevel::DEBUG, s, m); }
inline void info(Subsystem s, std::string_view m) { write(LogLevel::INFO, s, m); }
inline void warning(Subsystem s, std::string_view m) { write(LogLevel::WARNING, s, m); }
inline void error(Subsystem s, std::string_view m) { write(LogLevel::ERROR, s, m); }
inline void fatal(Subsystem s, std::string_view m) { write(LogLevel::FATAL, s, m); }

}  // namespace log
}  // namespace tolvan
