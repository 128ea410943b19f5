#include "input/DecodedPads.h"

#include <gst/video/video.h>

#include <string_view>

#include "input/FileContext.h"
#include "input/FileCue.h"
#include "input/PassJoin.h"

namespace tolvan {
namespace {

// The element that brings frames of a memory kind back to system memory.
const char* downloaderFor(const GstCapsFeatures* features) {
  static constexpr struct {
    const char* memory;
    const char* element;
  } kDownloaders[] = {
      {"memory:D3D12Memory", "d3d12download"}, {"memory:D3D11Memory", "d3d11download"},
      {"memory:CUDAMemory", "cudadownload"},   {"memory:GLMemory", "gldownload"},
      {"memory:VAMemory", "vapostproc"},
  };
  for (const auto& row : kDownloaders) {
    if (gst_caps_features_contains(features, row.memory)) return row.element;
  }
  return nullptr;
}

// The pad's caps: those it carries, else those it can produce.
GstCaps* padCaps(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  return caps ? caps : gst_pad_query_caps(pad, nullptr);
}

bool linkPads(GstPad* from, GstPad* to) { return GST_PAD_LINK_SUCCESSFUL(gst_pad_link(from, to)); }

// Whether the first structure's "format" names a video format with alpha.
bool hasAlpha(const GstStructure* structure) {
  const gchar* format = gst_structure_get_string(structure, "format");
  if (!format) return false;
  const GstVideoFormatInfo* info = gst_video_format_get_info(gst_video_format_from_string(format));
  return info && GST_VIDEO_FORMAT_INFO_HAS_ALPHA(info);
}

// An appsink has played one stream to its end.
void onStreamEnded(GstElement*, gpointer data) {
  auto& context = **static_cast<std::shared_ptr<FileContext>*>(data);
  // The end of what was held back for the seek on its way (a trimmed file
  // that ran to its out point before its first seek): nothing of it was
  // shown, and the seek plays the stretch.
  if (heldBack(context)) return;
  const int32_t seen = context.endsSeen.fetch_add(1) + 1;
  if (seen >= context.expectedEnds.load() && context.onAllEnded) context.onAllEnded();
}

void deleteContextRef(gpointer data) { delete static_cast<std::shared_ptr<FileContext>*>(data); }

}  // namespace

bool linkDecodedPad(GstElement* bin, GstPad* pad, GstElement* target) {
  GstPad* sink = target ? gst_element_get_static_pad(target, "sink") : nullptr;
  if (!sink) return false;
  const bool linked = linkDecodedPadTo(bin, pad, sink);
  gst_object_unref(sink);
  return linked;
}

bool linkDecodedPadTo(GstElement* bin, GstPad* pad, GstPad* sink) {
  if (!sink || gst_pad_is_linked(sink)) return false;

  const char* downloader = nullptr;
  if (GstCaps* caps = padCaps(pad)) {
    const GstCapsFeatures* features =
        gst_caps_get_size(caps) > 0 ? gst_caps_get_features(caps, 0) : nullptr;
    if (features && !gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY)) {
      downloader = downloaderFor(features);
    }
    gst_caps_unref(caps);
  }

  bool linked = false;
  if (!downloader) {
    linked = linkPads(pad, sink);
  } else if (GstElement* download = gst_element_factory_make(downloader, nullptr)) {
    gst_bin_add(GST_BIN(bin), download);
    GstPad* downloadSink = gst_element_get_static_pad(download, "sink");
    GstPad* downloadSrc = gst_element_get_static_pad(download, "src");
    linked = linkPads(pad, downloadSink) && linkPads(downloadSrc, sink);
    gst_object_unref(downloadSink);
    gst_object_unref(downloadSrc);
    gst_element_sync_state_with_parent(download);
  }
  return linked;
}

void onDecodedPad(GstPad* pad, FileContext& context) {
  GstCaps* caps = padCaps(pad);
  if (!caps) return;
  const GstStructure* structure = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  const std::string_view name = structure ? gst_structure_get_name(structure) : "";
  const bool video = name.starts_with("video/");
  const bool audio = name.starts_with("audio/");

  if (video && context.formatFilter && hasAlpha(structure) && !gst_pad_is_linked(context.videoSink)) {
    // The picture keeps its alpha: the chain is handed BGRA instead.
    GstCaps* withAlpha = gst_caps_from_string(context.alphaFormatCaps.c_str());
    g_object_set(context.formatFilter, "caps", withAlpha, nullptr);
    gst_caps_unref(withAlpha);
  }
  gst_caps_unref(caps);

  if (video) {
    if (linkDecodedPadTo(context.pipeline, pad, context.videoSink)) {
      if (context.join) PassJoin::of(context.join).expect(PassJoin::kVideo);
      context.hasVideo = true;
      context.expectedEnds.fetch_add(1);
    }
  } else if (audio && context.audioSink) {
    if (linkDecodedPadTo(context.pipeline, pad, context.audioSink)) {
      if (context.join) PassJoin::of(context.join).expect(PassJoin::kAudio);
      context.hasAudio = true;
      context.expectedEnds.fetch_add(1);
    }
  }
}

void linkDecodedPadsOf(GstElement* decoder, std::shared_ptr<FileContext> context) {
  g_signal_connect_data(
      decoder, "pad-added",
      G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
        onDecodedPad(pad, **static_cast<std::shared_ptr<FileContext>*>(data));
      }),
      new std::shared_ptr<FileContext>(std::move(context)),
      [](gpointer data, GClosure*) { deleteContextRef(data); }, static_cast<GConnectFlags>(0));
}

void countFileEnds(GstElement* sink, std::shared_ptr<FileContext> context) {
  if (!sink) return;
  // The appsink's "eos" comes once it has played up to the end (a synced
  // sink waits for it), so the file's last position is known by then.
  g_signal_connect_data(sink, "eos", G_CALLBACK(onStreamEnded),
                        new std::shared_ptr<FileContext>(std::move(context)),
                        [](gpointer data, GClosure*) { deleteContextRef(data); },
                        static_cast<GConnectFlags>(0));
}

}  // namespace tolvan
