/*
 * Holds both sides of a process boundary: the parent starts the engine's executable with probe
 * arguments, and the child probes one encoder and writes its verdict to standard output. The
 * parent runs a private main context until the output is collected, kills the child on
 * cancellation or time-out, then parses the last line or words how the process ended. The child
 * arms a watchdog thread, starts GStreamer, finds the element by name and leaves through
 * forceExit. printOutcome and readResultLine share the field names and status words, so they must
 * change together.
 */
#include "capabilities/EncoderProbeChild.h"

#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "capabilities/EncoderProbe.h"
#include "core/Json.h"
#include "core/Process.h"
#include "gst/GStreamerRuntime.h"

namespace tolvan {
namespace {

using Clock = std::chrono::steady_clock;

// The watchdog is armed before GStreamer starts, so its 20 s cover start-up, discovery, probe and
// teardown. The probe's own 12 s leave 8 s for the rest, which lets an encoder that is merely slow
// report a time-out before the child is ended.
constexpr auto kChildWatchdog = std::chrono::seconds(20);
constexpr int kChildProbeLimitMs = 12000;
constexpr int kChildNiceness = 10;
constexpr guint kTickMs = 50;
// A killed child whose output pipe stays open (a grandchild holding it)
// must not hold the probe thread forever: collection is abandoned this long
// after the kill.
constexpr auto kCollectAfterKill = std::chrono::milliseconds(2000);

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string lowerLevelName(LogLevel level) {
  std::string name = toString(level);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Lives on the parent's stack while the pending callback holds its address, so the waiting loop
// may end only once `done` is set.
struct Collection {
  bool done = false;
  std::string output;
};

void onCommunicated(GObject* source, GAsyncResult* result, gpointer userData) {
  auto* collection = static_cast<Collection*>(userData);
  GBytes* out = nullptr;
  GError* error = nullptr;
  if (g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out, nullptr, &error) &&
      out) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(out, &size));
    if (data) collection->output.assign(data, size);
  }
  if (out) g_bytes_unref(out);
  if (error) g_error_free(error);
  // Set on failure and cancellation too, with the output left empty; otherwise the waiting loop
  // would never end.
  collection->done = true;
}

gboolean keepTicking(gpointer) { return G_SOURCE_CONTINUE; }

// The last non-empty line of what the child wrote.
std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // With the trailing line ends gone, "noise\n{...}\n" gives "{...}", so whatever was printed
  // before the result is ignored.
  const size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Fills status, reason, duration, upload element and timedOut from the
// result line; false when the line is no result. Members of the wrong JSON
// type count as absent.
bool readResultLine(const std::string& line, ProbeOutcome& outcome) {
  // The last argument turns parse exceptions off: text that isn't JSON gives a value that fails
  // the object test.
  const Json value = Json::parse(line, nullptr, false);
  if (!value.is_object()) return false;
  const auto status = value.find("status");
  if (status == value.end() || !status->is_string()) return false;
  const std::string name = status->get<std::string>();
  // A status word not known here reads as failed, so a new status needs its own case.
  outcome.status = name == "passed"    ? ProbeStatus::PASSED
                   : name == "skipped" ? ProbeStatus::SKIPPED
                                       : ProbeStatus::FAILED;
  const auto reason = value.find("reason");
  outcome.reason = reason != value.end() && reason->is_string() ? reason->get<std::string>() : "";
  const auto duration = value.find("durationMs");
  if (duration != value.end() && duration->is_number()) outcome.durationMs = duration->get<double>();
  const auto upload = value.find("uploadElement");
  if (upload != value.end() && upload->is_string()) outcome.uploadElement = upload->get<std::string>();
  const auto timedOut = value.find("timedOut");
  outcome.timedOut = timedOut != value.end() && timedOut->is_boolean() && timedOut->get<bool>();
  return true;
}

std::string howItEnded(GSubprocess* child) {
  // A child not yet reaped (its output collection failed) has no known end.
  if (g_subprocess_get_identifier(child) != nullptr) return "ended";
  // The signal is asked for first because an exit status exists only for a child that exited by
  // itself.
  if (g_subprocess_get_if_signaled(child)) {
    return "was killed by signal " + std::to_string(g_subprocess_get_term_sig(child));
  }
  if (g_subprocess_get_if_exited(child)) {
    const int code = g_subprocess_get_exit_status(child);
    char hex[16];
    // Code 5 reads "exited with code 5 (0x00000005)"; prefix, eight digits and terminator take 11
    // of the 16 bytes.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return "exited with code " + std::to_string(code) + " (" + hex + ")";
  }
  return "ended";
}

void printOutcome(const ProbeOutcome& outcome) {
  Json line = Json::object();
  line["durationMs"] = outcome.durationMs;
  line["reason"] = outcome.reason;
  line["status"] = toString(outcome.status);
  line["timedOut"] = outcome.timedOut;
  line["uploadElement"] = outcome.uploadElement ? Json(*outcome.uploadElement) : Json(nullptr);
  const std::string text = dumpJson(line) + "\n";
  // The write below bypasses stdio, so text still buffered there goes out first. Left behind, it
  // would follow the result, and the parent reads only the last line.
  std::fflush(stdout);
  size_t written = 0;
  // A pipe may accept only part of the text, so each round continues from what has been written.
  // An error ends the loop, and a line cut short is no result to the parent.
  while (written < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  std::fflush(stdout);
}

}  // namespace

ProbeOutcome probeEncoderInChildProcess(const std::string& executablePath,
                                        const EncoderInfo& encoder, int timeLimitMs,
                                        const std::atomic<bool>& cancel, LogLevel logLevel) {
  const auto start = Clock::now();
  // The paths that set only a reason leave the status at its initial value.
  ProbeOutcome outcome;

  GMainContext* context = g_main_context_new();
  // Asynchronous results go to the context that is the thread's default when the operation starts,
  // so this must come before the child is started and its output collected.
  g_main_context_push_thread_default(context);
  auto releaseContext = [&] {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  };

  const std::string level = lowerLevelName(logLevel);
  const gchar* argv[] = {executablePath.c_str(), "--probe-encoder", encoder.element.c_str(),
                         "--log-level", level.c_str(), nullptr};
  GError* error = nullptr;
  // Only standard output is ours; the child's log lines join our standard
  // error.
  GSubprocess* child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!child) {
    outcome.reason = std::string("could not start the probe process: ") +
                     (error && error->message ? error->message : "unknown error");
    if (error) g_error_free(error);
    releaseContext();
    outcome.durationMs = millisecondsSince(start);
    return outcome;
  }

  Collection collection;
  GCancellable* cancellable = g_cancellable_new();
  g_subprocess_communicate_async(child, nullptr, cancellable, onCommunicated, &collection);

  // The iteration below sleeps until a source is ready, and a silent child would keep it asleep.
  // This timer wakes it so that cancellation and the limit are looked at.
  GSource* tick = g_timeout_source_new(kTickMs);
  g_source_set_callback(tick, keepTicking, nullptr, nullptr);
  g_source_attach(tick, context);

  std::string stopReason;
  Clock::time_point killedAt;
  bool collectionAbandoned = false;
  while (!collection.done) {
    g_main_context_iteration(context, TRUE);
    // An empty stopReason means the child still has its time; once it is set the kill has been
    // sent and only the collection is awaited. With a limit of 15000 ms, a pipe that stays open
    // ends the loop at about 17000 ms.
    if (stopReason.empty()) {
      if (cancel.load()) {
        stopReason = "cancelled";
      } else if (millisecondsSince(start) >= timeLimitMs) {
        stopReason = "no result within " + std::to_string(timeLimitMs) +
                     " ms (the encoder hung; probe process terminated)";
        outcome.timedOut = true;
      }
      if (!stopReason.empty()) {
        g_subprocess_force_exit(child);
        killedAt = Clock::now();
      }
    } else if (!collectionAbandoned && Clock::now() - killedAt >= kCollectAfterKill) {
      // Cancelling doesn't leave the loop itself: it makes the pending callback run with an error
      // and set `done`. Breaking out here would leave that callback with a dangling pointer.
      g_cancellable_cancel(cancellable);
      collectionAbandoned = true;
    }
  }

  g_source_destroy(tick);
  g_source_unref(tick);

  // A stop outranks the output, even when the child managed to write a result just before it was
  // killed.
  if (!stopReason.empty()) {
    outcome.reason = stopReason;
  } else if (!readResultLine(lastLine(collection.output), outcome)) {
    outcome.reason = "probe process " + howItEnded(child) + " without reporting a result";
  }
  // The child's own figure is kept when it gave a positive one; the parent's also includes
  // starting the process.
  if (outcome.durationMs <= 0) outcome.durationMs = millisecondsSince(start);

  g_object_unref(cancellable);
  g_object_unref(child);
  releaseContext();
  return outcome;
}

void runProbeChild(const std::string& element, LogLevel logLevel) {
  // The parent's standard error is shared with the engine's: only what
  // matters reaches it.
  log::setLevel(logLevel < LogLevel::WARNING ? LogLevel::WARNING : logLevel);
  // A separate thread still gets its turn when the main one is stuck inside a driver call.
  std::thread([] {
    std::this_thread::sleep_for(kChildWatchdog);
    forceExit(5);
  }).detach();
  // Inherited from the parent's environment, and removed before GStreamer starts and the encoders
  // are listed.
  g_unsetenv("TOLVAN_ENGINE_TEST_HARDWARE");
  (void)::setpriority(PRIO_PROCESS, 0, kChildNiceness);

  ProbeOutcome outcome;
  GStreamerRuntime gstreamer;
  std::string error;
  if (!gstreamer.initialize(nullptr, nullptr, error)) {
    outcome.reason = "GStreamer failed to initialize: " + error;
    printOutcome(outcome);
    forceExit(4);
  }
  // Only the element name crosses the command line, so the formats, memory types and hardware flag
  // the probe needs are discovered afresh here.
  for (const auto& encoder : discoverEncoders()) {
    if (encoder.element != element) continue;
    // Nothing in this process cancels a probe; the parent kills the process instead.
    const std::atomic<bool> neverCancelled{false};
    printOutcome(probeEncoder(encoder, kChildProbeLimitMs, neverCancelled));
    // Leaving here means that no destructor of `gstreamer` runs after the result is out.
    forceExit(0);
  }
  outcome.reason = element + " is not a video encoder in this GStreamer registry";
  printOutcome(outcome);
  forceExit(0);
}

}  // namespace tolvan
