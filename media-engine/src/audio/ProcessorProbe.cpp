/*
 * Installs a pad probe that remembers the sample rate from caps and hands later buffers to an
 * AudioProcessor. Caps events set the atomic rate that the buffer path reads, with 0 meaning the
 * format cannot be processed. The heap-allocated ProbeData joins both paths and belongs to the
 * probe, whose destroy callback deletes it.
 */
#include "audio/ProcessorProbe.h"

#include <atomic>
#include <cstring>

namespace tolvan {
namespace {

struct ProbeData {
  std::shared_ptr<AudioProcessor> processor;
  // The rate of the pad's caps when they are stereo F32LE interleaved, else
  // 0. Kept from the caps event so no buffer parses caps.
  std::atomic<int> rate{0};
};

int stereoFloatRate(const GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) < 1) return 0;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const gchar* format = gst_structure_get_string(s, "format");
  const gchar* layout = gst_structure_get_string(s, "layout");
  int channels = 0;
  int rate = 0;
  if (!format || std::strcmp(format, "F32LE") != 0) return 0;
  if (!layout || std::strcmp(layout, "interleaved") != 0) return 0;
  if (!gst_structure_get_int(s, "channels", &channels) || channels != 2) return 0;
  if (!gst_structure_get_int(s, "rate", &rate) || rate < 1) return 0;
  return rate;
}

GstPadProbeReturn onData(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto& data = *static_cast<ProbeData*>(user);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      data.rate.store(stereoFloatRate(caps), std::memory_order_relaxed);
    }
    return GST_PAD_PROBE_OK;
  }
  if (!data.processor->active()) return GST_PAD_PROBE_OK;
  const int rate = data.rate.load(std::memory_order_relaxed);
  if (rate == 0) return GST_PAD_PROBE_OK;

  // Making the buffer writable consumes the old reference and may return a copy, so the result
  // must go back into the probe info before any return, including when mapping fails.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map{};
  if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_PAD_PROBE_OK;
  // A stereo frame is two 4-byte floats, so 4096 bytes become 512 frames.
  data.processor->process(reinterpret_cast<float*>(map.data), map.size / 8, rate);
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

void freeData(gpointer user) { delete static_cast<ProbeData*>(user); }

}  // namespace

gulong addProcessorProbe(GstPad* pad, std::shared_ptr<AudioProcessor> processor) {
  auto* data = new ProbeData{std::move(processor)};
  // Caps that went by before the probe existed send no new event, so the rate starts from the
  // pad's current caps.
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    data->rate.store(stereoFloatRate(caps), std::memory_order_relaxed);
    gst_caps_unref(caps);
  }
  return gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      onData, data, freeData);
}

}  // namespace tolvan
