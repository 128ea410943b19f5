// tolvan-media-engine: the engine the desktop app drives, or, with
// --probe-encoder, a child that proves one video encoder works.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "capabilities/EncoderProbeChild.h"
#include "core/FreedMemory.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/Signals.h"
#include "core/TimedActions.h"
#include "engine/EngineRuntime.h"

namespace tolvan {
namespace {

// Written once, 145 bytes, with one write so it never interleaves.
constexpr std::string_view kUsage =
    "Usage: tolvan-media-engine --ipc <pipe-path|socket-path|stdio> "
    "[--log-level debug|info|warning|error|fatal]\n"
    "       tolvan-media-engine --version\n";
static_assert(kUsage.size() == 145);

// The runtime while run() runs; the signal thread uses it under the lock,
// so it is never destroyed under a signal's hands.
std::mutex g_runtimeMutex;
EngineRuntime* g_runtime = nullptr;
bool g_runtimeEnded = false;

void writeUsage() { (void)!::write(STDERR_FILENO, kUsage.data(), kUsage.size()); }

// A test seam: with TOLVAN_ENGINE_TEST_CLOCK_STEP_MS set, SIGUSR1 steps the
// wall clock the engine reads by that many milliseconds.
double testClockStepMs() {
  const char* value = std::getenv("TOLVAN_ENGINE_TEST_CLOCK_STEP_MS");
  return value && *value ? std::strtod(value, nullptr) : 0.0;
}

void onSignal(int sig, double clockStepMs) {
  if (sig == SIGUSR1) {
    shiftWallClock(clockStepMs);
    log::info(Subsystem::ENGINE,
              "Wall clock stepped by " + std::to_string(std::llround(clockStepMs)) + " ms");
    return;
  }
  std::lock_guard<std::mutex> lock(g_runtimeMutex);
  if (g_runtime) {
    g_runtime->onTerminationSignal();
  } else if (!g_runtimeEnded) {
    // Before the runtime exists there is nothing to take down; once its
    // run has ended the process is ending anyway.
    forceExit(0);
  }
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

  // A probe child never returns: it ends the process itself. It inherits
  // the engine's blocked signals, and lets them through again so that it
  // can be terminated.
  if (!probeElement.empty()) {
    unblockSignals({SIGINT, SIGTERM});
    runProbeChild(probeElement, options.logLevel);
  }

  // Watched on a thread of their own before any other thread starts, so
  // every later thread has them blocked and a busy main loop can't hold
  // them up.
  std::vector<int> watched = {SIGINT, SIGTERM};
  const double clockStepMs = testClockStepMs();
  if (clockStepMs != 0.0) watched.push_back(SIGUSR1);
  watchSignals(watched, [clockStepMs](int sig) { onSignal(sig, clockStepMs); });

  requestFullSpeed();
  auto* runtime = new EngineRuntime;
  {
    std::lock_guard<std::mutex> lock(g_runtimeMutex);
    g_runtime = runtime;
  }
  const int code = runtime->run(options);
  {
    std::lock_guard<std::mutex> lock(g_runtimeMutex);
    g_runtime = nullptr;
    g_runtimeEnded = true;
  }
  if (runtime->forceExitOnReturn()) forceExit(code);
  delete runtime;
  return code;
}

}  // namespace
}  // namespace tolvan

int main(int argc, char** argv) { return tolvan::runMain(argc, argv); }
