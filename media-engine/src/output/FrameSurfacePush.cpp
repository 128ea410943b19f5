// The two streaming-thread halves of a frame surface: `push`, which lets the
// tap's frames into the surface's pipeline at the asked rate, and `onSample`,
// which hands each finished picture to the app.
#include <algorithm>
#include <cstring>

#include "core/MainLoop.h"
#include "output/AppConnection.h"
#include "output/FrameSurface.h"

namespace tolvan {
namespace {

// It serves twice in push: divided by the rate it gives the frame interval, and it is how far a
// frame's own time may lie from the clock's.
constexpr uint64_t kSecondNs = 1'000'000'000;
constexpr guint64 kMaxWaitingBuffers = 2;
constexpr const char* kAppStopped = "The app stopped taking frames: ";

// Rounds to the nearest even number, a tie going up: 202.5 gives 202, 203 gives 204.
int32_t even(double x) { return 2 * static_cast<int32_t>((x + 1) / 2); }

struct SourceShape {
  int32_t w = 0;
  int32_t h = 0;
  int32_t n = 1;
  int32_t d = 1;
};

// Reads the first structure only. False means no usable size, and processorSize and gpuSize rely
// on that check, since they divide by the width and height.
bool shapeOf(GstCaps* caps, SourceShape& shape) {
  if (!caps || gst_caps_get_size(caps) == 0) return false;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_get_int(s, "width", &shape.w) ||
      !gst_structure_get_int(s, "height", &shape.h) || shape.w <= 0 || shape.h <= 0) {
    return false;
  }
  if (!gst_structure_get_fraction(s, "pixel-aspect-ratio", &shape.n, &shape.d) || shape.n < 1 ||
      shape.d < 1) {
    shape.n = shape.d = 1;
  }
  return true;
}

// Feature sets that name something but not system memory count as GPU memory; absent, empty or ANY
// features don't.
bool carriesGpuMemory(GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) == 0) return false;
  GstCapsFeatures* features = gst_caps_get_features(caps, 0);
  return features && !gst_caps_features_is_any(features) &&
         gst_caps_features_get_size(features) > 0 &&
         !gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
}

// A null memory leaves the caps in system memory and a null format leaves the format open. The
// caps take over the new features object, so only the caps are released here.
void setSizeCaps(GstElement* capsfilter, const FrameSize& size, const char* memory,
                 const char* format) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, size.width, "height",
                                      G_TYPE_INT, size.height, "pixel-aspect-ratio",
                                      GST_TYPE_FRACTION, 1, 1, nullptr);
  if (format) gst_caps_set_simple(caps, "format", G_TYPE_STRING, format, nullptr);
  if (memory) gst_caps_set_features(caps, 0, gst_caps_features_new(memory, nullptr));
  g_object_set(capsfilter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// Fills from the last byte backwards, so the low byte lands last: 40,000 in four bytes becomes 00
// 00 9C 40.
void putBigEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<uint8_t>(value);
}

}  // namespace

// The pixel aspect stretches the width first, then one factor scales both sides. 720x576 at 16/15
// is 768 wide; inside 640x360 the factor is min(0.833, 0.625, 1), giving 480x360. The box must be
// at least 16 each way, because std::clamp needs ordered bounds.
FrameSize processorSize(int32_t w, int32_t h, int32_t parN, int32_t parD, int32_t width,
                        int32_t height) {
  if (parN < 1 || parD < 1) parN = parD = 1;
  const double u = static_cast<double>(w) * parN / parD;
  const double s = std::min({width / u, static_cast<double>(height) / h, 1.0});
  return {std::clamp(even(u * s), 16, width), std::clamp(even(h * s), 16, height)};
}

FrameSize gpuSize(int32_t w, int32_t h, int32_t parN, int32_t parD, int32_t width,
                  int32_t height) {
  if (parN < 1 || parD < 1) parN = parD = 1;
  const double a = (static_cast<double>(w) * parN) / (static_cast<double>(h) * parD);
  // A source at least as wide in shape as the box fills its width: 2560x1080 in 640x360 gives
  // 640x270. A narrower one fills the height: 1080x1920 gives 202x360.
  if (a >= static_cast<double>(width) / height) {
    return {width, std::clamp(even(width / a), 2, height)};
  }
  return {std::clamp(even(height * a), 2, width), height};
}

bool FrameSurface::memoryMatches(const char* memory, GstCaps* caps) {
  const bool gpu = carriesGpuMemory(caps);
  if (!memory) return !gpu;
  // The GPU test comes first because it also rules out null or empty caps before their features
  // are read.
  return gpu && gst_caps_features_contains(gst_caps_get_features(caps, 0), memory);
}

bool FrameSurface::memoryMatches(GstCaps* caps) const {
  return memoryMatches(backend_.memory, caps);
}

// A frame passes the state, memory, clock, rate and backlog gates in that order, and a refusal at
// any of them leaves lastTime alone. The mutex is held throughout, so the elements in Shared stay
// valid for the whole call.
bool FrameSurface::push(GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
  Shared& shared = *shared_;
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (!shared.accepting || !shared.appsrc || !shared.pipeline) return false;
  if (!memoryMatches(shared.memory, caps)) {
    // The exchange lets one mismatched frame post the rebuild; those that follow are just refused
    // while the flag is set.
    if (!rebuildPending_.exchange(true)) {
      // The rebuild runs later on another thread, so it holds its own reference to the caps, given
      // back even if the surface is gone by then.
      postToMainLoop([this, alive = std::weak_ptr<bool>(alive_), caps = gst_caps_ref(caps)] {
        const auto held = alive.lock();
        if (held && *held) rebuildForSource(caps);
        gst_caps_unref(caps);
      });
    }
    return false;
  }
  GstClock* clock = gst_element_get_clock(shared.pipeline);
  if (!clock) return false;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(shared.pipeline);
  // Times are unsigned, so a clock behind the base time would wrap in the subtraction that makes
  // the timestamp.
  if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) return false;

  // The producer's time is used only if it is not before the base time and is less than a second
  // from now. The larger value is always the one subtracted from, to avoid wrapping.
  const bool timeUsable = GST_CLOCK_TIME_IS_VALID(clockTime) && clockTime >= base &&
                          (clockTime > now ? clockTime - now : now - clockTime) < kSecondNs;
  uint64_t frameTime = timeUsable ? clockTime : now;
  // A frame timed at or before the last one is judged and stamped by the
  // clock's time instead, so the app's times never go back and the rate
  // still holds. That happens right after a start: the first frame, due
  // before the pipeline's base time, takes the clock's time, and the
  // producer's next frames carry their earlier due times. Stamped just after
  // the last, they all went out at once.
  if (shared.lastTime && frameTime <= *shared.lastTime) frameTime = now;
  if (shared.lastTime) {
    // At 30 fps the interval is 33,333,333 ns and an eighth of slack lowers the threshold to
    // 29,166,667 ns, so slight jitter doesn't cost a frame. A 60 fps source then gets every second
    // frame through. The clamp also rules out a division by zero.
    const uint64_t interval = kSecondNs / static_cast<uint64_t>(std::clamp(spec_.fps, 1, 60));
    if (frameTime < *shared.lastTime + interval - interval / 8) return false;
  }
  guint64 waiting = 0;
  // A frame refused for backlog doesn't use up its turn: the next one is still measured from the
  // last that entered.
  g_object_get(shared.appsrc, "current-level-buffers", &waiting, nullptr);
  if (waiting >= kMaxWaitingBuffers) return false;

  shared.lastTime = frameTime;
  if (!shared.lastCaps || !gst_caps_is_equal(caps, shared.lastCaps)) {
    SourceShape shape;
    // The size filters are set before the appsrc announces the new caps. If the shape can't be
    // read they keep their previous size.
    if ((shared.size || shared.gpuSize) && shapeOf(caps, shape)) {
      if (shared.size) {
        setSizeCaps(shared.size,
                    processorSize(shape.w, shape.h, shape.n, shape.d, spec_.width, spec_.height),
                    nullptr, "I420");
      }
      if (shared.gpuSize) {
        setSizeCaps(shared.gpuSize,
                    gpuSize(shape.w, shape.h, shape.n, shape.d, spec_.width, spec_.height),
                    shared.memory, nullptr);
      }
    }
    g_object_set(shared.appsrc, "caps", caps, nullptr);
    gst_caps_replace(&shared.lastCaps, caps);
  }
  // Metadata copied, memory shared.
  GstBuffer* copy = gst_buffer_copy(buffer);
  // The timestamp counts from the base time; sendJpeg adds the base back to recover the clock
  // time.
  GST_BUFFER_PTS(copy) = frameTime - base;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
  GstFlowReturn flow = GST_FLOW_OK;
  // This action signal doesn't take the buffer over, unlike the C function of the same purpose, so
  // the copy is released afterwards.
  g_signal_emit_by_name(shared.appsrc, "push-buffer", copy, &flow);
  gst_buffer_unref(copy);
  return true;
}

GstFlowReturn FrameSurface::onSample(GstElement* appsink, gpointer data) {
  // The handler's data is a heap-allocated shared_ptr, which keeps Shared alive until
  // releaseShared deletes it.
  Shared& shared = **static_cast<std::shared_ptr<Shared>*>(data);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  if (!sample) return GST_FLOW_EOS;
  // sendJpeg takes over the sample and releases it on every path; the transport branch releases it
  // here.
  if (!shared.transport) return sendJpeg(shared, sample);

  bool fatal = false;
  std::string message;
  if (shared.transport->send(shared.surfaceId, sample, shared.width, shared.height, fatal,
                             message)) {
    shared.frames.fetch_add(1, std::memory_order_relaxed);
  }
  gst_sample_unref(sample);
  // A failed send that isn't fatal costs this picture only: it goes uncounted and the stream
  // continues.
  if (!fatal) return GST_FLOW_OK;
  if (!shared.failed.exchange(true) && shared.reportFailure) shared.reportFailure(message);
  return GST_FLOW_ERROR;
}

GstFlowReturn FrameSurface::sendJpeg(Shared& shared, GstSample* sample) {
  GSocketConnection* connection = nullptr;
  GstClockTime base = GST_CLOCK_TIME_NONE;
  {
    // The lock covers only taking a reference and the base time. The write below can block on a
    // slow app, and must not hold up push meanwhile.
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.connection) connection = G_SOCKET_CONNECTION(g_object_ref(shared.connection));
    if (shared.pipeline) base = gst_element_get_base_time(shared.pipeline);
  }
  if (!connection) {
    gst_sample_unref(sample);
    return GST_FLOW_FLUSHING;
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const GstClockTime pts = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_sample_unref(sample);
    g_object_unref(connection);
    // A picture that can't be mapped is skipped without ending the stream.
    return GST_FLOW_OK;
  }
  uint8_t header[12];
  putBigEndian(header, map.size, 4);
  putBigEndian(header + 4,
               GST_CLOCK_TIME_IS_VALID(base) && GST_CLOCK_TIME_IS_VALID(pts) ? base + pts : 0, 8);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  GError* failure = nullptr;
  // The image is written only if the header went out whole, so the error pointer is set at most
  // once.
  const bool written =
      g_output_stream_write_all(out, header, sizeof header, nullptr, nullptr, &failure) &&
      g_output_stream_write_all(out, map.data, map.size, nullptr, nullptr, &failure);
  const gsize size = map.size;
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
  g_object_unref(connection);
  if (written) {
    shared.frames.fetch_add(1, std::memory_order_relaxed);
    shared.bytes.fetch_add(size + sizeof header, std::memory_order_relaxed);
    return GST_FLOW_OK;
  }
  const std::string reason = failure && failure->message ? failure->message : "write failed";
  g_clear_error(&failure);
  bool closed = false;
  {
    // The flag is read after the write failed, so a stop that caused the failure can be told from
    // an app that went away.
    std::lock_guard<std::mutex> lock(shared.mutex);
    closed = shared.closed;
  }
  // A write cut short by the surface's own stop is no failure of the app.
  if (!shared.failed.exchange(true) && !closed && shared.reportFailure) {
    shared.reportFailure(kAppStopped + reason);
  }
  return GST_FLOW_ERROR;
}

void FrameSurface::releaseShared(gpointer shared, GClosure*) {
  delete static_cast<std::shared_ptr<Shared>*>(shared);
}

}  // namespace tolvan
