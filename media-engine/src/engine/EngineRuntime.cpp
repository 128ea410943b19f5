#include "engine/EngineRuntime.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <thread>
#include <unistd.h>

#include <gst/gst.h>

#include "core/DeviceScanThread.h"
#include "core/Platform.h"
#include "core/Process.h"
#include "composition/CompositionBackend.h"
#include "engine/ParamReaders.h"
#include "engine/PipelineEvents.h"
#include "engine/Protocol.h"
#include "gst/Adapters.h"
#include "gst/ContextShare.h"
#include "gst/SimulatedHardware.h"

namespace tolvan {
namespace {

constexpr auto kShutdownWatchdog = std::chrono::milliseconds(5000);
constexpr auto kDeviceScanWait = std::chrono::milliseconds(10000);
constexpr auto kLogWindow = std::chrono::seconds(1);
constexpr int32_t kLogForwardPerWindow = 20;
constexpr guint kTimerIntervalMs = 1000;

gboolean runPostedJob(gpointer data) {
  (*static_cast<EngineRuntime::Job*>(data))();
  return G_SOURCE_REMOVE;
}

void freePostedJob(gpointer data) { delete static_cast<EngineRuntime::Job*>(data); }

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

EngineRuntime::~EngineRuntime() {
  *alive_ = false;
  if (mainLoop_) g_main_loop_unref(mainLoop_);
}

void EngineRuntime::post(Job job) {
  GMainContext* context = mainContext_.load();
  if (!context) return;
  // GLib's idle helper runs at a lower priority, which would let timers and
  // bus watches overtake posted work; default priority keeps the order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runPostedJob, new Job(std::move(job)), freePostedJob);
  g_source_attach(source, context);
  g_source_unref(source);
}

int EngineRuntime::run(const Options& options) {
  startTime_ = std::chrono::steady_clock::now();
  startedAt_ = isoTimestampNow();
  logWindowStart_ = startTime_;

  log::setLevel(options.logLevel);
  mainContext_.store(g_main_context_default());
  mainLoop_ = g_main_loop_new(mainContext_.load(), FALSE);
  log::info(Subsystem::ENGINE, std::string(kEngineName) + " " + kEngineVersion +
                                   " starting (protocol " + std::to_string(kProtocolVersion) +
                                   ", pid " + std::to_string(::getpid()) + ")");

  channel_ = std::make_unique<MessageChannel>(options.ipc == "stdio"
                                                  ? createStdioTransport()
                                                  : createLocalSocketTransport(options.ipc));
  std::string error;
  if (!channel_->open(error)) {
    log::fatal(Subsystem::IPC, error);
    return 3;
  }
  log::info(Subsystem::IPC, "Connected via " + channel_->describe());

  const char* token = std::getenv("TOLVAN_MEDIA_ENGINE_TOKEN");
  emitEvent("engine.connected", {{"engineVersion", kEngineVersion},
                                 {"pid", ::getpid()},
                                 {"protocolVersion", kProtocolVersion},
                                 {"token", token ? Json(token) : Json(nullptr)}});

  log::setForwardSink([this](LogLevel level, Subsystem subsystem, std::string message) {
    post([this, level, subsystem, message = std::move(message)] {
      forwardLog(level, subsystem, message);
    });
  });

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

  if (!gstreamer_.initialize(nullptr, nullptr, error)) {
    log::fatal(Subsystem::GSTREAMER, "GStreamer failed to initialize: " + error);
    log::setForwardSink(nullptr);
    channel_->stop();
    return 4;
  }

  if (const std::string seeded = simulated_hardware::seedDevices(); !seeded.empty()) {
    log::warning(Subsystem::GPU, "Simulated weaker hardware, D3D devices: " + seeded);
  } else if (const std::string adapter = adapters::followAppAdapter(); !adapter.empty()) {
    log::info(Subsystem::GPU, "D3D devices " + adapter);
  }

  capabilities_ = std::make_unique<CapabilityManager>(gstreamer_, options.logLevel);
  capabilities_->collect();
  startProbes();

  // The media components are built here, in the order the shutdown
  // reverses: production, mixer, recordings, outputs, scenes, frame surfaces,
  // audio feeds.
  production_ = std::make_unique<ProductionEngine>(
      gstreamer_, videoSurfaces_,
      [this](const char* event, Json data) { emitEvent(event, std::move(data)); },
      [this](const std::string& pipelineId) { return pipelineCallbacks(pipelineId); });
  production_->metricsProvider = [this] { return lastMetrics_; };

  lastMetrics_ = metricsSampler_.sample();
  metricsSourceId_ = g_timeout_add(kTimerIntervalMs, metricsTimer, this);
  heartbeatSourceId_ = g_timeout_add(kTimerIntervalMs, heartbeatTimer, this);

  g_main_loop_run(mainLoop_);

  shutdownComponents();
  shutdownFinished_->store(true, std::memory_order_release);
  log::info(Subsystem::ENGINE, "Shut down cleanly (exit code " + std::to_string(exitCode_) + ")");
  return exitCode_;
}

void EngineRuntime::shutdownComponents() {
  if (heartbeatSourceId_) g_source_remove(heartbeatSourceId_);
  if (metricsSourceId_) g_source_remove(metricsSourceId_);
  heartbeatSourceId_ = metricsSourceId_ = 0;

  if (production_) {
    production_->stop("engine shutting down");
    // GStreamer must stay up under a pipeline still stopping on its thread.
    if (production_->hasRetiringPipelines()) forceExitOnReturn_ = true;
    production_.reset();
  }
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
  for (const std::string& id : pendingCapabilityRequests_) {
    respondError(id, protocol::code::kShuttingDown, "The engine is shutting down", true);
  }
  pendingCapabilityRequests_.clear();
  capabilities_.reset();

  log::setForwardSink(nullptr);
  channel_->stop();

  // A background stop still running on its thread needs GStreamer as much as
  // a retiring pipeline does: leave GStreamer up and end without destructors.
  if (ManagedPipeline::asyncTeardownsInFlight() > 0) forceExitOnReturn_ = true;
  if (!forceExitOnReturn_) {
    finishDeviceScans(kDeviceScanWait);
    context_share::reset();
    gstreamer_.shutdown();
  }
}

ManagedPipeline::Callbacks EngineRuntime::pipelineCallbacks(const std::string& pipelineId) {
  return pipelineEventCallbacks(
      [this](const std::string& event, Json data) { emitEvent(event.c_str(), std::move(data)); },
      [this] { forceExitOnReturn_ = true; }, pipelineId);
}

void EngineRuntime::requestShutdownFromAnyThread(std::string reason, int exitCode) {
  post([this, reason = std::move(reason), exitCode] { requestShutdown(reason, exitCode); });
}

void EngineRuntime::requestShutdown(const std::string& reason, int exitCode) {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  exitCode_ = exitCode;
  log::info(Subsystem::ENGINE, "Shutting down: " + reason);
  emitEvent("engine.shuttingDown", {{"reason", reason}});
  std::thread([finished = shutdownFinished_] {
    std::this_thread::sleep_for(kShutdownWatchdog);
    if (finished->load(std::memory_order_acquire)) return;
    log::fatal(Subsystem::ENGINE, "Shutdown did not finish within " +
                                      std::to_string(kShutdownWatchdog.count()) +
                                      " ms — exiting anyway");
    forceExit(5);
  }).detach();
  g_main_loop_quit(mainLoop_);
}

void EngineRuntime::respondOk(const std::string& id, Json result) {
  channel_->send({{"type", protocol::type::kResponse},
                  {"id", id},
                  {"success", true},
                  {"result", std::move(result)}});
}

void EngineRuntime::respondError(const std::string& id, const char* code,
                                 const std::string& message, bool recoverable) {
  channel_->send({{"type", protocol::type::kResponse},
                  {"id", id},
                  {"success", false},
                  {"error", {{"code", code}, {"message", message}, {"recoverable", recoverable}}}});
}

void EngineRuntime::emitEvent(const char* event, Json data) {
  channel_->send({{"type", protocol::type::kEvent}, {"event", event}, {"data", std::move(data)}});
}

void EngineRuntime::onMessage(const Json& message) {
  static const Json kNoParams = Json::object();
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != protocol::type::kRequest) {
    log::warning(Subsystem::IPC, "Ignored a message that is not a request");
    return;
  }
  const auto id = message.find("id");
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
  using Handler = void (*)(EngineRuntime&, const std::string& id, const std::string& command,
                           const Json& params);
  // Command names are unique, so a lookup gives the same answer as testing
  // the catalogue row by row. Commands whose handler has not landed answer
  // UNKNOWN_COMMAND below.
  static const std::unordered_map<std::string_view, Handler> kCommands = {
      {"engine.clock",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json&) {
         GstClock* clock = gst_system_clock_obtain();
         const GstClockTime now = gst_clock_get_time(clock);
         gst_object_unref(clock);
         r.respondOk(id, {{"monotonicNs", static_cast<uint64_t>(now)}});
       }},
      {"engine.ping",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json&) {
         r.respondOk(id, {{"uptimeMs", r.uptimeMs()}});
       }},
      {"engine.getCapabilities",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json& p) {
         r.handleGetCapabilities(id, p);
       }},
      {"testPattern.start",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json& p) {
         r.handleTestPatternStart(id, p);
       }},
      {"testPattern.updateOverlay",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json& p) {
         r.handleTestPatternUpdateOverlay(id, p);
       }},
      {"testPattern.stop",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json&) {
         r.handleTestPatternStop(id);
       }},
      {"pipeline.list",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json&) {
         r.handlePipelineList(id);
       }},
      {"surface.update",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json& p) {
         r.handleSurfaceUpdate(id, p);
       }},
      {"diagnostics.get",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json&) {
         r.handleDiagnostics(id);
       }},
      {"engine.setLogLevel",
       [](EngineRuntime& r, const std::string& id, const std::string&, const Json& p) {
         r.handleSetLogLevel(id, p);
       }},
  };
  if (const auto it = kCommands.find(command); it != kCommands.end()) {
    it->second(*this, id, command, params);
    return;
  }
  respondError(id, protocol::code::kUnknownCommand, "Unknown command: " + command, false);
}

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
  if (!matches) {
    respondError(id, protocol::code::kProtocolMismatch,
                 "Engine speaks protocol " + std::to_string(kProtocolVersion) +
                     ", client speaks " + version->dump(),
                 false);
    return;
  }
  handshakeDone_ = true;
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

void EngineRuntime::handleGetCapabilities(const std::string& id, const Json& params) {
  // Only a JSON true counts; anything else (a string, 1, null) is false.
  auto flag = [&params](const char* key) {
    const auto it = params.find(key);
    return it != params.end() && it->is_boolean() && it->get<bool>();
  };
  const bool refresh = flag("refresh");
  const bool waitForProbes = flag("waitForProbes");
  if (refresh && !capabilities_->probing()) {
    capabilities_->stop();
    capabilities_->collect();
    startProbes();
  }
  if ((refresh || waitForProbes) && capabilities_->probing()) {
    pendingCapabilityRequests_.push_back(id);
    return;
  }
  respondOk(id, capabilities_->snapshot());
}

void EngineRuntime::startProbes() {
  capabilities_->startProbes(
      [this](Json progress) {
        post([this, progress = std::move(progress)]() mutable {
          emitEvent("capabilities.probeProgress", std::move(progress));
        });
      },
      [this] { post([this] { onProbesDone(); }); });
}

void EngineRuntime::onProbesDone() {
  if (shuttingDown_) return;
  const Json snapshot = capabilities_->snapshot();
  for (const std::string& id : pendingCapabilityRequests_) respondOk(id, snapshot);
  pendingCapabilityRequests_.clear();
  emitEvent("capabilities.ready", snapshot);
}

void EngineRuntime::handleSetLogLevel(const std::string& id, const Json& params) {
  const auto level = params.find("level");
  LogLevel parsed = LogLevel::INFO;
  if (level == params.end() || !level->is_string() ||
      !parseLogLevel(level->get_ref<const std::string&>(), parsed)) {
    respondError(id, protocol::code::kBadRequest,
                 "level must be one of debug, info, warning, error, fatal", false);
    return;
  }
  log::setLevel(parsed);
  respondOk(id, {{"level", toString(parsed)}});
}

void EngineRuntime::handleTestPatternStart(const std::string& id, const Json& params) {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
  std::string output = "headless";
  std::string backend = "auto";
  std::string error;
  if (!params::readInt(params, "width", 64, 7680, width, error) ||
      !params::readInt(params, "height", 64, 4320, height, error) ||
      !params::readInt(params, "fps", 1, 120, fps, error) ||
      !params::readEnum(params, "output", {"headless", "window"}, output, error) ||
      !params::readEnum(params, "backend", {"auto", "d3d12", "d3d11", "gl", "cpu"}, backend,
                        error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (width % 2 != 0 || height % 2 != 0) {
    respondError(id, protocol::code::kBadRequest, "width and height must be even", false);
    return;
  }
  if (backend != "auto" && !findCompositionBackend(backend)) {
    respondError(id, protocol::code::kBadRequest,
                 "Composition backend " + backend + " does not exist on this platform", false);
    return;
  }
  // One start at a time: the one under way has not yet answered its own
  // request, and the old pattern is already gone.
  if (testPatternStart_ && !testPatternStart_->finished()) {
    respondError(id, protocol::code::kBusy, "A test pattern is already starting", true);
    return;
  }

  TestPatternConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.window = output == "window";
  config.backend = backend;

  if (testPattern_) {
    testPattern_->managed().stop("replaced by a new test pattern");
    testPattern_.reset();
  }

  auto start = TestPatternPipeline::start(
      gstreamer_, config, OverlayBox{}, pipelineCallbacks(TestPatternPipeline::kPipelineId),
      [this, id](std::unique_ptr<TestPatternPipeline> pattern,
                 std::vector<TestPatternPipeline::Attempt> attempts) {
        testPatternStart_.reset();
        testPatternStartRequest_.clear();
        Json failed = Json::array();
        std::string reasons;
        for (const auto& attempt : attempts) {
          failed.push_back({{"backend", attempt.backend}, {"error", attempt.error}});
          if (!reasons.empty()) reasons += "; ";
          reasons += attempt.backend + ": " + attempt.error;
        }
        if (!pattern) {
          respondError(id, protocol::code::kPipelineStartFailed,
                       "No composition backend could start the test pattern" +
                           (reasons.empty() ? std::string() : " (" + reasons + ")"),
                       true);
          return;
        }
        testPattern_ = std::move(pattern);
        Json result = testPattern_->describe();
        result["failedBackends"] = std::move(failed);
        respondOk(id, std::move(result));
      });
  if (!start->finished()) {
    testPatternStart_ = std::move(start);
    testPatternStartRequest_ = id;
  }
}

void EngineRuntime::cancelTestPatternStart(const std::string& reason, const char* code,
                                           const std::string& message) {
  if (!testPatternStart_) return;
  auto start = std::move(testPatternStart_);
  const std::string request = std::move(testPatternStartRequest_);
  testPatternStartRequest_.clear();
  if (start->finished()) return;
  start->cancel(reason);
  respondError(request, code, message, true);
}

void EngineRuntime::handleTestPatternUpdateOverlay(const std::string& id, const Json& params) {
  if (!testPattern_ || !testPattern_->live()) {
    respondError(id, protocol::code::kNotRunning, "No test pattern is running", true);
    return;
  }
  // Every call sets the whole box: what is left out goes back to its default.
  OverlayBox box;
  std::string error;
  if (!params::readFraction(params, "x", box.x, error) ||
      !params::readFraction(params, "y", box.y, error) ||
      !params::readFraction(params, "width", box.width, error) ||
      !params::readFraction(params, "height", box.height, error) ||
      !params::readFraction(params, "opacity", box.opacity, error) ||
      !params::readBool(params, "visible", box.visible, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (!(box.width > 0.0) || !(box.height > 0.0)) {
    respondError(id, protocol::code::kBadRequest, "width and height must be greater than 0",
                 false);
    return;
  }
  testPattern_->updateOverlay(box);
  respondOk(id, testPattern_->describe()["overlay"]);
}

void EngineRuntime::handleTestPatternStop(const std::string& id) {
  bool stopped = false;
  if (testPatternStart_ && !testPatternStart_->finished()) {
    // A pattern still starting is stopped too; its start gets its answer.
    cancelTestPatternStart("stopped by Electron", protocol::code::kPipelineStartFailed,
                           "The test pattern start was cancelled: stopped by Electron");
    stopped = true;
  }
  if (testPattern_) {
    if (testPattern_->live()) stopped = true;
    testPattern_->managed().stop("stopped by Electron");
  }
  respondOk(id, {{"stopped", stopped}});
}

Json EngineRuntime::pipelineList() const {
  Json list = Json::array();
  if (testPattern_) list.push_back(testPattern_->describe());
  return list;
}

void EngineRuntime::handlePipelineList(const std::string& id) {
  respondOk(id, {{"pipelines", pipelineList()}});
}

void EngineRuntime::handleDiagnostics(const std::string& id) {
  // "production", "audio" and "recordings" join as their components learn to
  // describe themselves.
  respondOk(id, {{"process", lastMetrics_},
                 {"surfaces", videoSurfaces_.describe()},
                 {"pipelines", pipelineList()}});
}

void EngineRuntime::handleSurfaceUpdate(const std::string& id, const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  std::string surfaceId;
  std::string parentText;
  SurfacePlacement placement;
  if (!params::readString(params, "surfaceId", 160, true, surfaceId, error) ||
      !params::readString(params, "parentHandle", 20, true, parentText, error) ||
      !params::readInt(params, "contentX", -65536, 65536, placement.contentX, error) ||
      !params::readInt(params, "contentY", -65536, 65536, placement.contentY, error) ||
      !params::readInt(params, "x", -32768, 32767, placement.x, error) ||
      !params::readInt(params, "y", -32768, 32767, placement.y, error) ||
      !params::readInt(params, "width", 0, 16384, placement.width, error) ||
      !params::readInt(params, "height", 0, 16384, placement.height, error) ||
      !params::readBool(params, "visible", placement.visible, error)) {
    bad(error);
    return;
  }
  if (const auto holes = params.find("holes"); holes != params.end()) {
    if (!holes->is_array() || holes->size() > 8) {
      bad("holes must be an array of at most 8 rects");
      return;
    }
    for (const Json& hole : *holes) {
      SurfaceRect rect;
      if (hole.is_object() &&
          (!params::readInt(hole, "x", 0, 16384, rect.x, error) ||
           !params::readInt(hole, "y", 0, 16384, rect.y, error) ||
           !params::readInt(hole, "width", 0, 16384, rect.width, error) ||
           !params::readInt(hole, "height", 0, 16384, rect.height, error))) {
        bad("holes: " + error);
        return;
      }
      placement.holes.push_back(rect);
    }
  }
  auto hasNonEmptySuffix = [&surfaceId](std::string_view prefix) {
    return surfaceId.size() > prefix.size() && surfaceId.compare(0, prefix.size(), prefix) == 0;
  };
  if (surfaceId != "preview" && surfaceId != "program" && !hasNonEmptySuffix("thumbnail:") &&
      !hasNonEmptySuffix("output:")) {
    bad("surfaceId must be preview, program, thumbnail:<inputId> or output:<outputId>");
    return;
  }
  uint64_t parentHandle = 0;
  const auto [end, status] =
      std::from_chars(parentText.data(), parentText.data() + parentText.size(), parentHandle);
  if (status != std::errc() || end != parentText.data() + parentText.size() ||
      !std::all_of(parentText.begin(), parentText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    bad("parentHandle must be a decimal string");
    return;
  }
  std::string message;
  if (!videoSurfaces_.update(surfaceId, parentHandle, placement, message)) {
    respondError(id, protocol::code::kUnsupported, message, false);
    return;
  }
  respondOk(id, videoSurfaces_.describe()[surfaceId]);
}

int64_t EngineRuntime::uptimeMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               startTime_)
      .count();
}

bool EngineRuntime::onMetricsTick() {
  lastMetrics_ = metricsSampler_.sample();
  const int64_t n = metricsTicks_++;
  if (n % 2 == 1) emitEvent("engine.metrics", lastMetrics_);
  return true;
}

bool EngineRuntime::onHeartbeat() {
  ++heartbeatSeq_;
  emitEvent("engine.heartbeat", {{"seq", static_cast<uint64_t>(heartbeatSeq_)},
                                 {"uptimeMs", uptimeMs()},
                                 {"probing", capabilities_ && capabilities_->probing()},
                                 {"pipelines", testPattern_ && testPattern_->live() ? 1 : 0}});
  return true;
}

void EngineRuntime::forwardLog(LogLevel level, Subsystem subsystem, const std::string& message) {
  const auto now = std::chrono::steady_clock::now();
  if (now - logWindowStart_ < kLogWindow) {
    if (logForwardedInWindow_++ >= kLogForwardPerWindow) {
      ++logDroppedInWindow_;
      return;
    }
  } else {
    if (logDroppedInWindow_ > 0) {
      emitEvent("engine.log",
                {{"level", "WARNING"},
                 {"subsystem", "ENGINE"},
                 {"message", std::to_string(logDroppedInWindow_) +
                                 " log messages were not forwarded (rate limit) — see the engine "
                                 "log"}});
    }
    logWindowStart_ = now;
    logForwardedInWindow_ = 1;
    logDroppedInWindow_ = 0;
  }
  emitEvent("engine.log",
            {{"level", toString(level)}, {"subsystem", toString(subsystem)}, {"message", message}});
}

}  // namespace tolvan
