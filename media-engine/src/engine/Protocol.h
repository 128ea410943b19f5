// Fixed values of the control protocol between the app and the engine.
#pragma once

#include <cstdint>

namespace tolvan {

inline constexpr const char* kEngineName = "Tolvan Media Engine";
inline constexpr const char* kEngineVersion = "0.1.0";
// A whole number kept apart from the engine's version text, so either can change without the
// other.
inline constexpr int64_t kProtocolVersion = 1;

namespace protocol {
namespace type {
// These texts go over the wire, so changing one changes the protocol for the app too.
inline constexpr const char* kRequest = "request";
inline constexpr const char* kResponse = "response";
inline constexpr const char* kEvent = "event";
}  // namespace type

namespace code {
// The request handlers send this for refused parameters, marked as not recoverable.
inline constexpr const char* kBadRequest = "BAD_REQUEST";
inline constexpr const char* kHandshakeRequired = "HANDSHAKE_REQUIRED";
inline constexpr const char* kProtocolMismatch = "PROTOCOL_MISMATCH";
inline constexpr const char* kShuttingDown = "SHUTTING_DOWN";
inline constexpr const char* kUnknownCommand = "UNKNOWN_COMMAND";
// Also answers an id that exists but belongs to the other kind, such as a stream's id in a
// recording command.
inline constexpr const char* kNotFound = "NOT_FOUND";
inline constexpr const char* kUnsupported = "UNSUPPORTED";
inline constexpr const char* kNotRunning = "NOT_RUNNING";
inline constexpr const char* kPipelineStartFailed = "PIPELINE_START_FAILED";
inline constexpr const char* kBusy = "BUSY";
}  // namespace code
}  // namespace protocol
}  // namespace tolvan
