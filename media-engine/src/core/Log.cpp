/*
 * Writes each log entry to standard error as one line of JSON, and passes the engine's own more
 * serious ones to an optional callback. The threshold is an atomic read before any formatting, so
 * a filtered message costs little. One mutex keeps lines from interleaving and another guards the
 * callback; neither is held while the callback runs.
 */
#include "core/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/Json.h"

namespace tolvan {
namespace {

std::atomic<int32_t> g_level{static_cast<int32_t>(LogLevel::INFO)};
std::mutex g_writeMutex;
std::mutex g_sinkMutex;
log::ForwardSink g_sink;

void writeLine(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) {
  Json line = Json::object();
  line["ts"] = isoTimestampNow();
  line["level"] = toString(level);
  line["subsystem"] = std::string(subsystem);
  line["message"] = std::string(message);
  // The key is left out, not written empty; the engine's own messages arrive here without a
  // category.
  if (!category.empty()) line["category"] = std::string(category);
  std::string text = dumpJson(line);
  text.push_back('\n');
  // Taken only once the text is complete, newline included, so threads wait for each other's
  // output but not for formatting.
  std::lock_guard<std::mutex> lock(g_writeMutex);
  // Errors on standard error have nowhere better to go.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

const char* toString(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::FATAL: return "FATAL";
  }
  // Reached only by a value outside the enum. With no default label in the switch, compilers can
  // warn when a new level is left out.
  return "INFO";
}

const char* toString(Subsystem subsystem) {
  switch (subsystem) {
    case Subsystem::ENGINE: return "ENGINE";
    case Subsystem::IPC: return "IPC";
    case Subsystem::GSTREAMER: return "GSTREAMER";
    case Subsystem::CAPABILITIES: return "CAPABILITIES";
    case Subsystem::GPU: return "GPU";
    case Subsystem::ENCODER: return "ENCODER";
    case Subsystem::INPUT: return "INPUT";
    case Subsystem::OUTPUT: return "OUTPUT";
    case Subsystem::STREAM: return "STREAM";
    case Subsystem::RECORDER: return "RECORDER";
    case Subsystem::AUDIO: return "AUDIO";
  }
  return "ENGINE";
}

bool parseLogLevel(std::string_view text, LogLevel& out) {
  static constexpr struct {
    std::string_view lower, upper;
    LogLevel level;
  } kNames[] = {
      {"debug", "DEBUG", LogLevel::DEBUG},       {"info", "INFO", LogLevel::INFO},
      {"warning", "WARNING", LogLevel::WARNING}, {"error", "ERROR", LogLevel::ERROR},
      {"fatal", "FATAL", LogLevel::FATAL},
  };
  for (const auto& n : kNames) {
    if (text == n.lower || text == n.upper) {
      out = n.level;
      return true;
    }
  }
  return false;
}

std::string isoTimestampNow() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  struct tm utc {};
  // Fills the caller's own struct; plain gmtime returns shared storage that threads logging at
  // once would overwrite.
  gmtime_r(&seconds, &utc);
  char buffer[64];  // roomy enough that the compiler can prove no truncation
  // `tm` counts years from 1900 and months from 0. Milliseconds are cut, not rounded:
  // 1700000000123987 microseconds gives 1700000000123 milliseconds, so ".123Z".
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>((micros / 1000) % 1000));
  return buffer;
}

namespace log {

void setLevel(LogLevel level) { g_level.store(static_cast<int32_t>(level)); }

LogLevel level() { return static_cast<LogLevel>(g_level.load()); }

void setForwardSink(ForwardSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  // The old sink is destroyed under the lock, as the swap leaves it in `sink`
  // only until this scope ends; keep it that way so no caller sees it after.
  g_sink.swap(sink);
  sink = nullptr;
}

void write(LogLevel level, Subsystem subsystem, std::string_view message) {
  if (static_cast<int32_t>(level) < g_level.load()) return;
  writeLine(level, toString(subsystem), {}, message);
  // The threshold above applies to forwarding too: at ERROR, a WARNING is neither written nor
  // forwarded.
  if (static_cast<int32_t>(level) < static_cast<int32_t>(LogLevel::WARNING)) return;
  ForwardSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // Copied so the call happens without the mutex; a slow sink then doesn't block other threads,
    // and a sink may call `setForwardSink` itself without deadlock.
    sink = g_sink;
  }
  if (sink) sink(level, subsystem, std::string(message));
}

void writeGStreamer(LogLevel level, std::string_view category, std::string_view message) {
  if (static_cast<int32_t>(level) < g_level.load()) return;
  writeLine(level, "GSTREAMER", category, message);
}

}  // namespace log
}  // namespace tolvan
