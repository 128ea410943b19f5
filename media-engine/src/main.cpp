// tolvan-media-engine: the engine the desktop app drives, or, with
// --probe-encoder, a child that proves one video encoder works.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include <glib-unix.h>

#include "capabilities/EncoderProbeChild.h"
#include "core/FreedMemory.h"
#include "core/Log.h"
#include "core/Process.h"
#include "engine/EngineRuntime.h"

namespace tolvan {
namespace {

// Written once, 145 bytes, with one write so it never interleaves.
constexpr std::string_view kUsage =
    "Usage: tolvan-media-engine --ipc <pipe-path|socket-path|stdio> "
    "[--log-level debug|info|warning|error|fatal]\n"
    "       tolvan-media-engine --version\n";
static_assert(kUsage.size() == 145);

EngineRuntime* g_runtime = nullptr;

void writeUsage() { (void)!::write(STDERR_FILENO, kUsage.data(), kUsage.size()); }

gboolean onUnixSignal(gpointer) {
  if (g_runtime) g_runtime->requestShutdownFromAnyThread("signal", 0);
  return TRUE;
}

int runMain(int argc, char** argv) {
  if (argc < 2) {
    writeUsage();
    return 2;
  }
  EngineRuntime::Options options;
  std::string probeElement;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      writeUsage();
      return 0;
    }
    if (arg == "--version") {
      std::fputs("{\"engineVersion\":\"0.1.0\",\"protocolVersion\":1}\n", stdout);
      return 0;
    }
    if (arg == "--ipc" && hasValue) {
      options.ipc = argv[++i];
    } else if (arg == "--log-level" && hasValue) {
      if (!parseLogLevel(argv[++i], options.logLevel)) {
        writeUsage();
        return 2;
      }
    } else if (arg == "--probe-encoder" && hasValue) {
      probeElement = argv[++i];
    } else {
      std::fprintf(stderr, "Unknown argument: %s\n", argv[i]);
      std::fflush(stderr);
      writeUsage();
      return 2;
    }
  }
  if (options.ipc.empty() && probeElement.empty()) {
    writeUsage();
    return 2;
  }

  giveLargeBlocksBackAtOnce();
  std::signal(SIGPIPE, SIG_IGN);
  g_unix_signal_add(SIGINT, onUnixSignal, nullptr);
  g_unix_signal_add(SIGTERM, onUnixSignal, nullptr);

  // A probe child never returns: it ends the process itself.
  if (!probeElement.empty()) runProbeChild(probeElement, options.logLevel);

  requestFullSpeed();
  auto* runtime = new EngineRuntime;
  g_runtime = runtime;
  const int code = runtime->run(options);
  g_runtime = nullptr;
  if (runtime->forceExitOnReturn()) forceExit(code);
  delete runtime;
  return code;
}

}  // namespace
}  // namespace tolvan

int main(int argc, char** argv) { return tolvan::runMain(argc, argv); }
