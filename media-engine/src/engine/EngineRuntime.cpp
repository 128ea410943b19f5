/*
 * Runs the engine from start to exit: it opens the message channel, starts GStreamer, builds the
 * media components and then stays in the GLib main loop until a shutdown request quits it. Work
 * from other threads, such as received messages, forwarded log lines and termination signals, is
 * posted to that loop as jobs, so handlers and timers share their state on one thread. A request
 * is checked, dispatched through the command table and answered over the channel, which also
 * carries events. Teardown starts once the loop has returned, consumers before their sources,
 * while a detached watchdog limits how long it may take.
 */
#include "engine/EngineRuntime.h"

#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>
#include <unistd.h>

#include <gst/gst.h>

#include "core/HandOver.h"
#include "core/Platform.h"
#include "core/Process.h"
#include "engine/PeriodicEvents.h"
#include "engine/PipelineEvents.h"
#include "engine/Protocol.h"
#include "gst/Adapters.h"
#include "gst/ContextShare.h"
#include "gst/FactoryLoading.h"
#include "gst/SimulatedHardware.h"

namespace tolvan {
namespace {

// Counted from the first arming, so it covers both the wait for the loop to quit and the whole of
// shutdownComponents.
constexpr auto kShutdownWatchdog = std::chrono::milliseconds(5000);
constexpr auto kDeviceScanWait = std::chrono::milliseconds(10000);
// A recording start loads its plug-ins in about a quarter of a second.
constexpr auto kFactoryLoadWait = std::chrono::milliseconds(2000);
// Shared by both timers: a heartbeat goes out on each tick, but metrics are only sent on every
// second one, about 2000 ms apart.
constexpr guint kTimerIntervalMs = 1000;
// A GL driver that makes no context in this time counts as none.
constexpr auto kRenderingCheckBound = std::chrono::milliseconds(5000);

// Runs on the thread that iterates the main context. The handOverTo call pairs with handOverFrom
// in post, on the same pointer.
gboolean runPostedJob(gpointer data) {
  handOverTo(data);
  (*static_cast<EngineRuntime::Job*>(data))();
  // Makes the source one-shot. Continuing would run the job again, after its captures may have
  // been moved out by the first run.
  return G_SOURCE_REMOVE;
}

// The single place where a posted job is deleted. GLib calls it when the source is destroyed,
// whether or not the job ran, so runPostedJob must not delete it too.
void freePostedJob(gpointer data) {
  handOverTo(data);  // a source destroyed unrun frees it without runPostedJob
  delete static_cast<EngineRuntime::Job*>(data);
}

// A false from onMetricsTick would remove the source but leave its id in metricsSourceId_, and
// shutdownComponents would then try to remove it a second time. The heartbeat timer follows the
// same rule.
gboolean metricsTimer(gpointer runtime) {
  return static_cast<EngineRuntime*>(runtime)->onMetricsTick() ? G_SOURCE_CONTINUE
                                                                : G_SOURCE_REMOVE;
}

gboolean heartbeatTimer(gpointer runtime) {
  return static_cast<EngineRuntime*>(runtime)->onHeartbeat() ? G_SOURCE_CONTINUE
                                                              : G_SOURCE_REMOVE;
}

}  // namespace

void logWarning(Subsystem subsystem, std::string_view message) {
  log::write(LogLevel::WARNING, subsystem, message);
}

EngineRuntime::EngineRuntime() = default;

// The flag is cleared for callbacks that hold only a weak pointer to it, such as the probe
// completion, which checks it before using this. The loop is null if run was never called.
EngineRuntime::~EngineRuntime() {
  *alive_ = false;
  if (mainLoop_) g_main_loop_unref(mainLoop_);
}

// May be called from any thread. Jobs run in the order they were attached. Before run has stored
// the context a job is dropped without a sign, so a caller that can come that early needs another
// way to be noticed, as onTerminationSignal has with signalled_.
void EngineRuntime::post(Job job) {
  GMainContext* context = mainContext_.load();
  if (!context) return;
  // GLib's idle helper runs at a lower priority, which would let timers and
  // bus watches overtake posted work; default priority keeps the order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // GLib carries only a raw pointer, so the job moves to the heap and the source owns it, with
  // freePostedJob as its destroy callback.
  auto* posted = new Job(std::move(job));
  // Must come before the attach: from then on the loop's thread may run and free the job at once.
  handOverFrom(posted);
  g_source_set_callback(source, runPostedJob, posted, freePostedJob);
  g_source_attach(source, context);
  // The context holds its own reference after the attach. Dropping this one lets the source, and
  // the job with it, be freed as soon as it has run.
  g_source_unref(source);
}

// Returns 3 if the channel can't be opened, 4 if GStreamer fails to initialize, and otherwise the
// exit code given to the first requestShutdown. The watchdog ends the process with 5 without
// returning here.
int EngineRuntime::run(const Options& options) {
  // The steady clock serves uptime, so a change of the system time can't make it jump; the
  // wall-clock text is only reported in the hello reply.
  startTime_ = std::chrono::steady_clock::now();
  startedAt_ = isoTimestampNow();
  logLimit_ = std::make_unique<LogForwardLimit>(startTime_);

  log::setLevel(options.logLevel);
  // From here on post keeps jobs instead of dropping them, though none runs until the loop starts
  // at the end of the setup.
  mainContext_.store(g_main_context_default());
  mainLoop_ = g_main_loop_new(mainContext_.load(), FALSE);
  log::info(Subsystem::ENGINE, std::string(kEngineName) + " " + kEngineVersion +
                                   " starting (protocol " + std::to_string(kProtocolVersion) +
                                   ", pid " + std::to_string(::getpid()) + ")");

  // Only the exact text "stdio" selects the standard streams; any other value is handed on as the
  // local socket to use.
  channel_ = std::make_unique<MessageChannel>(options.ipc == "stdio"
                                                  ? createStdioTransport()
                                                  : createLocalSocketTransport(options.ipc));
  channel_->onPeriodicDropped([](uint64_t dropped) {
    log::warning(Subsystem::IPC, std::to_string(dropped) +
                                     " periodic events (statistics, levels, heartbeats) were "
                                     "dropped while the app was not reading; the newest of each "
                                     "kind was sent");
  });
  std::string error;
  if (!channel_->open(error)) {
    log::fatal(Subsystem::IPC, error);
    return 3;
  }
  log::info(Subsystem::IPC, "Connected via " + channel_->describe());

  // Sent before the log sink is set and reading starts, so no forwarded log line or reply can go
  // out ahead of it. Without the variable the token field is still present, as null.
  const char* token = std::getenv("TOLVAN_MEDIA_ENGINE_TOKEN");
  emitEvent("engine.connected", {{"engineVersion", kEngineVersion},
                                 {"pid", ::getpid()},
                                 {"protocolVersion", kProtocolVersion},
                                 {"token", token ? Json(token) : Json(nullptr)}});

  // Limited here, on the thread that logs, so that a storm of warnings
  // never queues more than the lines that will be sent.
  log::setForwardSink([this](LogLevel level, Subsystem subsystem, std::string message) {
    // The count of lines refused before this one travels with it, so that forwardLog can report
    // the gap. Posting keeps the sending on the main loop, whichever thread logged.
    const LogForwardLimit::Decision decision =
        logLimit_->admit(std::chrono::steady_clock::now());
    if (!decision.forward) return;
    post([this, level, subsystem, message = std::move(message),
          dropped = decision.droppedBefore] { forwardLog(level, subsystem, message, dropped); });
  });

  // Reading starts before the components exist. That works because these callbacks only post: a
  // request that arrives during startup waits in the main context until the loop runs, when its
  // handler finds everything built. A closed channel counts as a normal end, with exit code 0.
  channel_->startReading(
      [this](Json message) {
        post([this, message = std::move(message)] { onMessage(message); });
      },
      [this](const std::string& text) {
        post([this, text] {
          log::warning(Subsystem::IPC, "Protocol error: " + text);
          emitEvent("engine.protocolError", {{"message", text}});
        });
      },
      [this](const std::string& reason) { requestShutdownFromAnyThread("IPC closed: " + reason, 0); });

  // The sink captures this, so it is removed before the return, and before the channel stops, as
  // in shutdownComponents.
  if (!gstreamer_.initialize(nullptr, nullptr, error)) {
    log::fatal(Subsystem::GSTREAMER, "GStreamer failed to initialize: " + error);
    log::setForwardSink(nullptr);
    channel_->stop();
    return 4;
  }

  // Found out while the rest starts up: the answer may need a GL context.
  rendering_ = RenderingCheck::start(onlySoftwareRendering, kRenderingCheckBound);

  // Simulated devices take precedence: the app's adapter is only followed when seedDevices returns
  // an empty string.
  if (const std::string seeded = simulated_hardware::seedDevices(); !seeded.empty()) {
    log::warning(Subsystem::GPU, "Simulated weaker hardware, D3D devices: " + seeded);
  } else if (const std::string adapter = adapters::followAppAdapter(); !adapter.empty()) {
    log::info(Subsystem::GPU, "D3D devices " + adapter);
  }

  capabilities_ = std::make_unique<CapabilityManager>(gstreamer_, options.logLevel);
  capabilities_->rendering = rendering_;
  capabilities_->collect();
  // The probes run while the rest is built. Their completion is delivered through the main loop,
  // so capabilities.ready can't be sent before the loop runs, however early they end.
  startProbes();

  // The media components are built here, in the order the shutdown
  // reverses: production, mixer, recordings, outputs, scenes, frame surfaces,
  // audio feeds.
  production_ = std::make_unique<ProductionEngine>(
      gstreamer_, videoSurfaces_,
      [this](const char* event, Json data) { emitEvent(event, std::move(data)); },
      [this](const std::string& pipelineId) { return pipelineCallbacks(pipelineId); }, rendering_);
  production_->metricsProvider = [this] { return lastMetrics_; };
  mixer_ = std::make_unique<AudioMixer>(
      gstreamer_, [this](const char* event, Json data) { emitEvent(event, std::move(data)); },
      [this](const std::string& pipelineId) { return pipelineCallbacks(pipelineId); });
  // The null check matters during shutdown, where production_ is destroyed before the mixer; a
  // lookup made in between gets no audio instead of a dead pointer.
  mixer_->inputAudio = [this](const std::string& inputId) -> std::shared_ptr<AudioBridge> {
    return production_ ? production_->audioFeed(inputId) : nullptr;
  };
  recordings_ = std::make_unique<RecordingManager>(
      gstreamer_, *capabilities_, *production_, *mixer_,
      [this](const char* event, Json data) { emitEvent(event, std::move(data)); },
      [this](const std::string& pipelineId) { return pipelineCallbacks(pipelineId); });
  outputs_ = std::make_unique<OutputSinks>(
      gstreamer_, *production_, *mixer_, videoSurfaces_,
      [this](const char* event, Json data) { emitEvent(event, std::move(data)); },
      [this](const std::string& pipelineId) { return pipelineCallbacks(pipelineId); });
  scenes_ = std::make_unique<Scenes>(
      *production_, [this](const char* event, Json data) { emitEvent(event, std::move(data)); },
      [this](const std::string& pipelineId) { return pipelineCallbacks(pipelineId); });
  // Scenes are built after outputs and recordings, so both get the pointer afterwards. It stays
  // valid because shutdownComponents destroys both of them before scenes_.
  outputs_->scenes = scenes_.get();
  recordings_->scenes = scenes_.get();
  frameSurfaces_ = std::make_unique<FrameSurfaces>(
      [this](const FrameSurfaceSpec& spec) { return frameSurfaceTap(spec); },
      [this]() -> std::optional<CompositionBackend> {
        return production_ ? production_->compositionBackend() : std::nullopt;
      },
      [this](const std::string& pipelineId) { return pipelineCallbacks(pipelineId); });
  audioFeeds_ = std::make_unique<AudioFeeds>(
      *mixer_, [this](const std::string& pipelineId) { return pipelineCallbacks(pipelineId); });
  // What names an input by id follows the input now under that id.
  production_->inputAddedOrRemoved = [this](const std::string& inputId) {
    // Frame surfaces and scenes are gone before production stops, so an input removed during that
    // stop can find them null here.
    if (mixer_) mixer_->followInput(inputId);
    if (scenes_) scenes_->followInput(inputId);
    if (frameSurfaces_) frameSurfaces_->followInput(inputId);
  };

  // A first sample is taken now so that a diagnostics request answered before the first tick
  // already has process figures.
  lastMetrics_ = metricsSampler_.sample();
  metricsSourceId_ = g_timeout_add(kTimerIntervalMs, metricsTimer, this);
  heartbeatSourceId_ = g_timeout_add(kTimerIntervalMs, heartbeatTimer, this);
  stallProbe_ = StallProbe::fromEnvironment();

  // A signal that came before the main context existed could not be posted.
  if (signalled_.load()) requestShutdownFromAnyThread("signal", 0);
  g_main_loop_run(mainLoop_);

  shutdownComponents();
  // Set only after the teardown, so a hang inside it still trips the watchdog. The release store
  // pairs with the watchdog's acquire load.
  shutdownFinished_->store(true, std::memory_order_release);
  log::info(Subsystem::ENGINE, "Shut down cleanly (exit code " + std::to_string(exitCode_) + ")");
  return exitCode_;
}

// Called by run once the loop has returned, so no request handler runs in between. What draws on
// Program or the mix goes first, then production, then the mixer. Each component is stopped before
// it is destroyed. Everything that still owes a reply is settled before the channel stops.
void EngineRuntime::shutdownComponents() {
  // The timer callbacks hold a raw this and the heartbeat reads capabilities_ and testPattern_, so
  // both sources go before those do.
  if (heartbeatSourceId_) g_source_remove(heartbeatSourceId_);
  if (metricsSourceId_) g_source_remove(metricsSourceId_);
  heartbeatSourceId_ = metricsSourceId_ = 0;
  stallProbe_.reset();

  if (frameSurfaces_) {
    frameSurfaces_->stopAll();
    frameSurfaces_.reset();
  }
  if (audioFeeds_) {
    audioFeeds_->stopAll();
    audioFeeds_.reset();
  }
  // Files are finished before the outputs stop, while Program and the mix still feed them.
  if (recordings_) {
    recordings_->finishAll();
    recordings_.reset();
  }
  if (outputs_) {
    outputs_->stopAll();
    outputs_.reset();
  }
  if (scenes_) {
    scenes_->stopAll();
    scenes_.reset();
  }
  if (production_) {
    production_->stop("engine shutting down");
    // GStreamer must stay up under a pipeline still stopping on its thread.
    if (production_->hasRetiringPipelines()) forceExitOnReturn_ = true;
    production_.reset();
  }
  if (mixer_) {
    mixer_->stop("engine shutting down");
    // Asked before the reset, as for production, because the answer is lost with the object.
    if (mixer_->hasRetiringPipelines()) forceExitOnReturn_ = true;
    mixer_.reset();
  }
  // Comes after production and outputs, which were both given these surfaces.
  videoSurfaces_.destroyAll();

  // The test pattern: a start still waiting for its backend first, so that
  // its request is answered before the connection closes.
  cancelTestPatternStart("engine shutting down", protocol::code::kShuttingDown,
                         "The engine is shutting down");
  if (testPattern_) {
    testPattern_->managed().stop("engine shutting down");
    testPattern_.reset();
  }

  if (capabilities_) capabilities_->stop();
  // Once shuttingDown_ is set, onProbesDone returns without answering, so requests waiting for the
  // probes would otherwise never get a reply.
  for (const std::string& id : pendingCapabilityRequests_) {
    respondError(id, protocol::code::kShuttingDown, "The engine is shutting down", true);
  }
  pendingCapabilityRequests_.clear();
  capabilities_.reset();
  lutCache_.failWaiting(protocol::code::kShuttingDown, "The engine is shutting down");
  // The exchange clears the member as it hands over the old id, so the same timer can't be
  // cancelled twice.
  cancelTimedAction(std::exchange(programInputsTimer_, 0));

  // The sink goes before the channel it feeds; lines logged from here on are no longer forwarded
  // to the app.
  log::setForwardSink(nullptr);
  channel_->stop();

  // A background stop still running on its thread needs GStreamer as much as
  // a retiring pipeline does: leave GStreamer up and end without destructors.
  if (ManagedPipeline::asyncTeardownsInFlight() > 0) forceExitOnReturn_ = true;
  // So does a recording start's plug-in loading on its thread.
  if (!finishFactoryLoads(kFactoryLoadWait)) forceExitOnReturn_ = true;
  // The flag gathers the reasons found above and any reported through pipelineCallbacks. One is
  // enough to skip this whole block and leave GStreamer running.
  if (!forceExitOnReturn_) {
    CaptureRegistry::finishScans(kDeviceScanWait);
    context_share::reset();
    gstreamer_.shutdown();
  }
}

// Connects a pipeline to the runtime in two ways: its events go out through emitEvent, and its
// second callback makes shutdownComponents leave GStreamer up.
ManagedPipeline::Callbacks EngineRuntime::pipelineCallbacks(const std::string& pipelineId) {
  return pipelineEventCallbacks(
      [this](const std::string& event, Json data) { emitEvent(event.c_str(), std::move(data)); },
      [this] { forceExitOnReturn_ = true; }, pipelineId);
}

// Only posts, so shuttingDown_ and exitCode_ are changed on the main loop and need no lock here.
void EngineRuntime::requestShutdownFromAnyThread(std::string reason, int exitCode) {
  post([this, reason = std::move(reason), exitCode] { requestShutdown(reason, exitCode); });
}

// The flag is stored before the post, while run stores the context before it reads the flag.
// Whichever comes first, the signal is seen: either the post finds a context or run finds the
// flag. If both happen, the second requestShutdown does nothing. The watchdog is armed directly
// because a stuck loop would never get to the posted job.
void EngineRuntime::onTerminationSignal() {
  signalled_.store(true);
  armShutdownWatchdog();
  requestShutdownFromAnyThread("signal", 0);
}

void EngineRuntime::armShutdownWatchdog() {
  // Only the first call starts the countdown, and later ones don't extend it. If a signal arrives
  // at 0 ms and the loop handles it at 2000 ms, the limit still falls at 5000 ms, leaving 3000 ms
  // for the teardown.
  if (watchdogArmed_.exchange(true)) return;
  // Copies the pointer to the flag instead of capturing this, so the detached thread doesn't touch
  // the runtime after its sleep.
  std::thread([finished = shutdownFinished_] {
    std::this_thread::sleep_for(kShutdownWatchdog);
    if (finished->load(std::memory_order_acquire)) return;
    log::fatal(Subsystem::ENGINE, "Shutdown did not finish within " +
                                      std::to_string(kShutdownWatchdog.count()) +
                                      " ms — exiting anyway");
    forceExit(5);
  }).detach();
}

// The first call decides the reason and exit code. If the app sends engine.shutdown and then
// closes the channel, the later "IPC closed" request returns at once.
void EngineRuntime::requestShutdown(const std::string& reason, int exitCode) {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  exitCode_ = exitCode;
  log::info(Subsystem::ENGINE, "Shutting down: " + reason);
  emitEvent("engine.shuttingDown", {{"reason", reason}});
  armShutdownWatchdog();
  // Quitting doesn't interrupt the current loop iteration. Jobs already due in it may still run,
  // which is why handleRequest tests shuttingDown_ first.
  g_main_loop_quit(mainLoop_);
}

void EngineRuntime::respondOk(const std::string& id, Json result) {
  channel_->send({{"type", protocol::type::kResponse},
                  {"id", id},
                  {"success", true},
                  {"result", std::move(result)}});
}

// In this file recoverable is true only for requests refused because of the shutdown; malformed,
// unknown or mistimed ones get false.
void EngineRuntime::respondError(const std::string& id, const char* code,
                                 const std::string& message, bool recoverable) {
  channel_->send({{"type", protocol::type::kResponse},
                  {"id", id},
                  {"success", false},
                  {"error", {{"code", code}, {"message", message}, {"recoverable", recoverable}}}});
}

void EngineRuntime::emitEvent(const char* event, Json data) {
  // The kind has to be worked out before data is moved into the message. An empty kind means an
  // ordinary event; a named one lets the channel drop older events of that kind while the app
  // isn't reading.
  std::string kind = periodicEventKind(event, data);
  Json message = {{"type", protocol::type::kEvent}, {"event", event}, {"data", std::move(data)}};
  if (kind.empty()) {
    channel_->send(message);
  } else {
    channel_->sendPeriodic(message, std::move(kind));
  }
}

// Checks the envelope in the order that decides how a failure can be told. Until a usable id is
// known there is nothing to address a reply to, so the message is only logged; after that each
// failure gets an error response.
void EngineRuntime::onMessage(const Json& message) {
  static const Json kNoParams = Json::object();
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != protocol::type::kRequest) {
    log::warning(Subsystem::IPC, "Ignored a message that is not a request");
    return;
  }
  const auto id = message.find("id");
  // An id of "7" passes, while the number 7 and an empty string are ignored.
  if (id == message.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    log::warning(Subsystem::IPC, "Ignored a request without a string id");
    return;
  }
  const std::string& requestId = id->get_ref<const std::string&>();
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    respondError(requestId, protocol::code::kBadRequest, "Request has no command", false);
    return;
  }
  const auto params = message.find("params");
  // Leaving params out means an empty object, but an explicit null is refused because it is not an
  // object.
  if (params != message.end() && !params->is_object()) {
    respondError(requestId, protocol::code::kBadRequest, "params must be an object", false);
    return;
  }
  handleRequest(requestId, command->get_ref<const std::string&>(),
                params == message.end() ? kNoParams : *params);
}

void EngineRuntime::handleRequest(const std::string& id, const std::string& command,
                                  const Json& params) {
  if (shuttingDown_) {
    respondError(id, protocol::code::kShuttingDown, "The engine is shutting down", true);
    return;
  }
  if (command == "engine.shutdown") {
    // Answered first, so the reply goes out ahead of the engine.shuttingDown event.
    respondOk(id, Json::object());
    requestShutdown("requested by Electron", 0);
    return;
  }
  if (command == "engine.hello") {
    handleHello(id, params);
    return;
  }
  if (!handshakeDone_) {
    respondError(id, protocol::code::kHandshakeRequired, "Send engine.hello first", false);
    return;
  }
  if (const Handler handler = findHandler(command)) {
    (this->*handler)(id, command, params);
    return;
  }
  // Reached only after the handshake; before it, an unknown command gets kHandshakeRequired
  // instead.
  respondError(id, protocol::code::kUnknownCommand, "Unknown command: " + command, false);
}

// A refused hello leaves handshakeDone_ as it was, so the client can simply try again. The version
// must be a JSON integer: 1.0 and "1" both get kBadRequest, not a mismatch.
void EngineRuntime::handleHello(const std::string& id, const Json& params) {
  const auto version = params.find("protocolVersion");
  if (version == params.end() || !version->is_number_integer()) {
    respondError(id, protocol::code::kBadRequest, "protocolVersion (integer) is required", false);
    return;
  }
  // The whole value is compared: a 64-bit number whose low 32 bits are 1 is
  // not protocol 1.
  const bool matches = version->is_number_unsigned()
                           ? version->get<uint64_t>() == static_cast<uint64_t>(kProtocolVersion)
                           : version->get<int64_t>() == kProtocolVersion;
  // The two branches above follow how the JSON library stores numbers: a parsed non-negative
  // integer is unsigned, a negative one signed, so -1 is compared as -1 and not as a huge value.
  if (!matches) {
    respondError(id, protocol::code::kProtocolMismatch,
                 "Engine speaks protocol " + std::to_string(kProtocolVersion) +
                     ", client speaks " + version->dump(),
                 false);
    return;
  }
  handshakeDone_ = true;
  // Optional and used only for the log line; a missing or non-string name becomes "client".
  const auto client = params.find("client");
  const std::string clientName =
      (client != params.end() && client->is_string()) ? client->get<std::string>() : "client";
  log::info(Subsystem::IPC, "Handshake complete with " + clientName);
  respondOk(id, {{"engineVersion", kEngineVersion},
                 {"protocolVersion", kProtocolVersion},
                 {"gstreamerVersion", gstreamer_.versionNumber()},
                 {"gstreamerVersionString", gstreamer_.versionString()},
                 {"platform", kPlatformName},
                 {"pid", ::getpid()},
                 {"startedAt", startedAt_}});
}

// Whole milliseconds since run began, rounded down.
int64_t EngineRuntime::uptimeMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               startTime_)
      .count();
}

// Samples on each tick but sends only when the old count is odd: counts 0 and 2 just refresh
// lastMetrics_, 1 and 3 also emit. Diagnostics and production thus read figures about a second old
// at most while the loop keeps up.
bool EngineRuntime::onMetricsTick() {
  lastMetrics_ = metricsSampler_.sample();
  const int64_t n = metricsTicks_++;
  if (n % 2 == 1) emitEvent("engine.metrics", lastMetrics_);
  return true;
}

// Sent from the main loop itself, so a stalled loop also stops the heartbeats. The pipelines
// figure covers only the test pattern and is therefore 0 or 1.
bool EngineRuntime::onHeartbeat() {
  ++heartbeatSeq_;
  emitEvent("engine.heartbeat", {{"seq", static_cast<uint64_t>(heartbeatSeq_)},
                                 {"uptimeMs", uptimeMs()},
                                 {"probing", capabilities_ && capabilities_->probing()},
                                 {"pipelines", testPattern_ && testPattern_->live() ? 1 : 0}});
  return true;
}

// Reports the gap before the line that follows it, so the app sees both in order. With
// droppedBefore at 12 it sends two events, with 0 just one. The notice goes straight to emitEvent
// because writing it to the log would send it through the limit again.
void EngineRuntime::forwardLog(LogLevel level, Subsystem subsystem, const std::string& message,
                               int32_t droppedBefore) {
  if (droppedBefore > 0) {
    emitEvent("engine.log",
              {{"level", "WARNING"},
               {"subsystem", "ENGINE"},
               {"message", std::to_string(droppedBefore) +
                               " log messages were not forwarded (rate limit) — see the engine "
                               "log"}});
  }
  emitEvent("engine.log",
            {{"level", toString(level)}, {"subsystem", toString(subsystem)}, {"message", message}});
}

}  // namespace tolvan
