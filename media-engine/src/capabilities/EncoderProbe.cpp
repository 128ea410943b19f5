/*
 * Builds a one-off GStreamer pipeline that runs from a test source through raw caps, conversion
 * and an optional upload element into the encoder and a fakesink, then judges the encoder by what
 * reaches the sink. probeEncoder settles the upload path, makes, configures and links the
 * elements, plays the pipeline and polls its bus until end of stream, an error, cancellation or
 * the time limit. A pad probe counts buffers on the streaming thread in an atomic that the polling
 * thread reads at end of stream. Each exit goes through one closure that stamps status, reason and
 * duration.
 */
#include "capabilities/EncoderProbe.h"

#include <gst/gst.h>

#include <chrono>
#include <vector>

namespace tolvan {
namespace {

constexpr int kProbeFrames = 10;
constexpr GstClockTime kBusWait = 200 * GST_MSECOND;
constexpr size_t kMaxDebugBytes = 300;

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A buffer list counts once however many buffers it holds, so the total shows that output arrived
// rather than how much.
GstPadProbeReturn countBuffers(GstPad*, GstPadProbeInfo*, gpointer userData) {
  static_cast<std::atomic<unsigned>*>(userData)->fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// An empty name has two meanings, told apart by `usable`: no upload is needed, or none is
// possible. An encoder that lists no input memory at all falls in the second case.
std::string pickUploadElement(const EncoderInfo& encoder, bool& usable) {
  usable = true;
  // System memory wins wherever it stands in the list, so the whole list is searched for it before
  // an uploader is considered.
  for (const auto& memory : encoder.inputMemory) {
    if (memory == "system") return {};
  }
  for (const auto& memory : encoder.inputMemory) {
    const char* uploader = uploaderForMemory(memory);
    if (!uploader) continue;
    GstElementFactory* factory = gst_element_factory_find(uploader);
    if (!factory) continue;
    // Only the factory's existence matters here; the element itself is made later by name.
    gst_object_unref(factory);
    return uploader;
  }
  usable = false;
  return {};
}

bool holds(const std::vector<std::string>& list, const char* text) {
  for (const auto& item : list) {
    if (item == text) return true;
  }
  return false;
}

}  // namespace

std::string errorFromMessage(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  // Parsing hands over ownership of both the error and the debug text, so both are freed below.
  gst_message_parse_error(message, &error, &debug);
  std::string text = (error && error->message) ? error->message : "unknown error";
  if (GST_MESSAGE_SRC(message)) {
    text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + text;
  }
  if (debug) {
    std::string detail = debug;
    const size_t newline = detail.rfind('\n');
    if (newline != std::string::npos) detail = detail.substr(newline + 1);
    if (detail.size() > kMaxDebugBytes) detail = detail.substr(0, kMaxDebugBytes) + "...";
    text += " (" + detail + ")";
  }
  if (error) g_error_free(error);
  g_free(debug);
  return text;
}

ProbeOutcome probeEncoder(const EncoderInfo& encoder, int timeLimitMs,
                          const std::atomic<bool>& cancel) {
  const auto start = Clock::now();
  ProbeOutcome outcome;
  // The duration is taken at the call, so cleanup done before it counts. Fields set earlier, such
  // as uploadElement and timedOut, stay in the returned outcome.
  auto finish = [&](ProbeStatus status, std::string reason) {
    outcome.status = status;
    outcome.reason = std::move(reason);
    outcome.durationMs = millisecondsSince(start);
    return outcome;
  };

  bool usable = true;
  const std::string upload = pickUploadElement(encoder, usable);
  if (!usable) {
    return finish(ProbeStatus::SKIPPED,
                  "accepts no system memory and no matching upload element is installed");
  }
  if (!upload.empty()) outcome.uploadElement = upload;

  const bool nv12 = holds(encoder.inputFormats, "NV12");
  std::vector<std::string> names = {"videotestsrc", "capsfilter", "videoconvert"};
  if (nv12) names.push_back("capsfilter");
  if (!upload.empty()) names.push_back(upload);
  // With NV12 and an upload element the order is source 0, size caps 1, convert 2, format caps 3,
  // upload 4, encoder 5, sink 6; with neither, the encoder is at 3.
  const size_t encoderIndex = names.size();
  names.push_back(encoder.element);
  names.push_back("fakesink");

  GstElement* pipeline = gst_pipeline_new(("probe-" + encoder.element).c_str());
  std::vector<GstElement*> chain;
  bool encoderMissing = false, otherMissing = false;
  // The loop goes on after a failure so that a missing encoder is still found, and named in the
  // reason, when a helper element is missing too. The bin owns what is added, so `chain` only
  // borrows and releasing the pipeline frees everything.
  for (size_t i = 0; i < names.size(); ++i) {
    GstElement* element = gst_element_factory_make(names[i].c_str(), nullptr);
    if (!element) {
      (i == encoderIndex ? encoderMissing : otherMissing) = true;
      continue;
    }
    gst_bin_add(GST_BIN(pipeline), element);
    chain.push_back(element);
  }
  // Past this check `chain` matches `names` index for index, which the fixed positions 1 and 3
  // below rely on.
  if (encoderMissing || otherMissing) {
    gst_object_unref(pipeline);
    return finish(ProbeStatus::FAILED, encoderMissing ? "could not instantiate the encoder element"
                                                      : "could not create a test pipeline element");
  }

  const int width = encoder.hardware ? 1280 : 640;
  const int height = encoder.hardware ? 720 : 360;
  GstElement* source = chain[0];
  GstElement* sink = chain.back();
  g_object_set(source, "num-buffers", kProbeFrames, nullptr);
  GstCaps* sizeCaps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height",
                                          G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30,
                                          1, nullptr);
  g_object_set(chain[1], "caps", sizeCaps, nullptr);
  gst_caps_unref(sizeCaps);
  if (nv12) {
    GstCaps* formatCaps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", nullptr);
    g_object_set(chain[3], "caps", formatCaps, nullptr);
    gst_caps_unref(formatCaps);
  }
  // Without this the sink would hold each frame until its timestamp, about a third of a second for
  // ten frames at 30 fps.
  g_object_set(sink, "sync", FALSE, nullptr);

  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) {
      const std::string reason = std::string("could not link ") + GST_ELEMENT_NAME(chain[i]) +
                                 " to " + GST_ELEMENT_NAME(chain[i + 1]);
      gst_object_unref(pipeline);
      return finish(ProbeStatus::FAILED, reason);
    }
  }

  std::atomic<unsigned> buffers{0};
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  // The probe keeps the address of a local counter, so streaming must have stopped before this
  // function returns.
  gst_pad_add_probe(sinkPad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    countBuffers, &buffers, nullptr);
  gst_object_unref(sinkPad);

  GstBus* bus = gst_element_get_bus(pipeline);
  ProbeStatus status = ProbeStatus::FAILED;
  std::string reason;
  const auto messageTypes = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // This pop doesn't wait: it takes an error that the failed state change has already posted, if
    // there is one.
    GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    reason = error ? errorFromMessage(error) : "pipeline refused to start";
    if (error) gst_message_unref(error);
  } else {
    for (;;) {
      // Cancellation is looked at before the limit, so when both hold the outcome says cancelled
      // and timedOut stays false.
      if (cancel.load()) {
        reason = "cancelled";
        break;
      }
      if (millisecondsSince(start) >= timeLimitMs) {
        reason = "timed out after " + std::to_string(timeLimitMs) + " ms";
        outcome.timedOut = true;
        break;
      }
      GstMessage* message = gst_bus_timed_pop_filtered(bus, kBusWait, messageTypes);
      if (!message) continue;
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        reason = errorFromMessage(message);
      } else if (buffers.load() < 1) {
        reason = "reached end of stream without producing any encoded output";
      } else {
        // One buffer is enough to pass; the count in the reason needn't equal the number of frames
        // sent.
        status = ProbeStatus::PASSED;
        reason = std::to_string(buffers.load()) + " encoded buffers from " +
                 std::to_string(kProbeFrames) + " frames at " + std::to_string(width) + "x" +
                 std::to_string(height);
      }
      gst_message_unref(message);
      break;
    }
  }

  // Going to NULL stops the streaming threads, and with them the use of `buffers`; elements must
  // also be in this state before their last reference goes. The time limit above doesn't bound
  // this call.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  return finish(status, reason);
}

}  // namespace tolvan
