// The receiving end of an NDI input: ndisrc "src" → ndisrcdemux "demux",
// whose pads the file head takes as a decoder's. The receiver never times
// out (a quiet source keeps its last picture in production), and it asks
// for the source's address only when one was given. A source that ends ends
// the pipeline, and so fails the input to be retried: a branch the source
// never sent a stream to (sound, for a source without any) ends with it, or
// the pipeline would wait for that branch's end for ever. With the NDI
// plug-in installed:
//
//   gst-launch-1.0 ndisrc ndi-name="Studio" timeout=4294967295 connect-timeout=4294967295 ! ndisrcdemux name=demux demux.video ! queue ! videoconvert ! fakesink demux.audio ! queue ! audioconvert ! fakesink sync=false
#include <string>

#include "input/InputPipeline.h"

namespace tolvan {
namespace {

// Ends the branch starting at the bin's element `name` when nothing feeds
// it, as its own stream would: started, in time, over.
void endUnfed(GstBin* bin, const char* name) {
  GstElement* element = gst_bin_get_by_name(bin, name);
  if (!element) return;
  if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
    if (!gst_pad_is_linked(sink)) {
      gst_pad_send_event(sink, gst_event_new_stream_start((std::string("ndi-") + name).c_str()));
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      gst_pad_send_event(sink, gst_event_new_segment(&segment));
      gst_pad_send_event(sink, gst_event_new_eos());
    }
    gst_object_unref(sink);
  }
  gst_object_unref(element);
}

GstPadProbeReturn onReceiverEvent(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  GstElement* demux = gst_pad_get_parent_element(pad);
  GstObject* bin = demux ? gst_object_get_parent(GST_OBJECT(demux)) : nullptr;
  if (bin && GST_IS_BIN(bin)) {
    for (const char* name : {"video-in", "audio-in"}) endUnfed(GST_BIN(bin), name);
  }
  if (bin) gst_object_unref(bin);
  if (demux) gst_object_unref(demux);
  return GST_PAD_PROBE_OK;
}

}  // namespace

bool InputPipeline::buildNdiReceiver(GstElement*& demux, PipelineError& error) {
  constexpr guint kNever = G_MAXUINT32;
  GstElement* src = pipeline->add("ndisrc", "src", error);
  if (!src) return false;
  g_object_set(src, "ndi-name", source.ndi.name.c_str(), "timeout", kNever, "connect-timeout",
               kNever, nullptr);
  if (!source.ndi.address.empty()) {
    g_object_set(src, "url-address", source.ndi.address.c_str(), nullptr);
  }
  demux = pipeline->add("ndisrcdemux", "demux", error);
  if (!demux || !pipeline->link(src, demux, error)) return false;
  if (GstPad* sink = gst_element_get_static_pad(demux, "sink")) {
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onReceiverEvent, nullptr, nullptr);
    gst_object_unref(sink);
  }
  return true;
}

}  // namespace tolvan
