/*
 * Converts video frames in system memory to BGRA directly in a shared surface's rows. write has
 * prepare build a converter for the frame's caps, maps the frame and the surface with the layouts
 * prepare stored, and runs the converter between them. The converter and both layouts are kept
 * until the caps change, so frames of one format pay for the setup once.
 */
#include "platform/linux/SurfaceCpuWriter.h"

#include <utility>

#include "output/FrameSurface.h"

namespace tolvan {
namespace {

constexpr const char* kNotAVideoFrame =
    "IOSurface frames need frames in GL memory or video frames in system memory";

}  // namespace

SurfaceCpuWriter::~SurfaceCpuWriter() {
  if (converter_) gst_video_converter_free(converter_);
  if (caps_) gst_caps_unref(caps_);
}

bool SurfaceCpuWriter::prepare(GstCaps* caps, const SurfacePixels& target, std::string& error) {
  // Only the caps are compared: a target of another size or row length would be written with the
  // old layout.
  if (caps_ && gst_caps_is_equal(caps, caps_)) return true;
  // Both members are nulled before anything below can fail, so a failed setup leaves no stale
  // pointer and the next frame tries again.
  if (converter_) gst_video_converter_free(std::exchange(converter_, nullptr));
  if (caps_) gst_caps_unref(std::exchange(caps_, nullptr));
  if (!gst_video_info_from_caps(&in_, caps)) {
    error = kNotAVideoFrame;
    return false;
  }
  gst_video_info_set_format(&out_, GST_VIDEO_FORMAT_BGRA, static_cast<guint>(target.width),
                            static_cast<guint>(target.height));
  // The converter changes neither rate nor interlacing.
  GST_VIDEO_INFO_FPS_N(&out_) = GST_VIDEO_INFO_FPS_N(&in_);
  GST_VIDEO_INFO_FPS_D(&out_) = GST_VIDEO_INFO_FPS_D(&in_);
  GST_VIDEO_INFO_INTERLACE_MODE(&out_) = GST_VIDEO_INFO_INTERLACE_MODE(&in_);
  // Replaces the stride and size that set_format worked out, since surface rows are padded to 64
  // bytes: at width 100 a row holds 400 bytes of pixels but takes 448.
  out_.stride[0] = static_cast<gint>(target.bytesPerRow);
  out_.size = static_cast<gsize>(target.bytesPerRow) * static_cast<gsize>(target.height);
  const FrameSize fit = gpuSize(GST_VIDEO_INFO_WIDTH(&in_), GST_VIDEO_INFO_HEIGHT(&in_),
                                GST_VIDEO_INFO_PAR_N(&in_), GST_VIDEO_INFO_PAR_D(&in_),
                                target.width, target.height);
  // Linear scaling and no dithering, as videoscale and videoconvert do by
  // default: the converter's own defaults cost several times as much.
  GstStructure* options = gst_structure_new(
      "options", GST_VIDEO_CONVERTER_OPT_DEST_X, G_TYPE_INT, (target.width - fit.width) / 2,
      GST_VIDEO_CONVERTER_OPT_DEST_Y, G_TYPE_INT, (target.height - fit.height) / 2,
      GST_VIDEO_CONVERTER_OPT_DEST_WIDTH, G_TYPE_INT, fit.width,
      GST_VIDEO_CONVERTER_OPT_DEST_HEIGHT, G_TYPE_INT, fit.height,
      GST_VIDEO_CONVERTER_OPT_FILL_BORDER, G_TYPE_BOOLEAN, TRUE,
      GST_VIDEO_CONVERTER_OPT_BORDER_ARGB, G_TYPE_UINT, 0xff000000u,
      GST_VIDEO_CONVERTER_OPT_RESAMPLER_METHOD, GST_TYPE_VIDEO_RESAMPLER_METHOD,
      GST_VIDEO_RESAMPLER_METHOD_LINEAR, GST_VIDEO_CONVERTER_OPT_DITHER_METHOD,
      GST_TYPE_VIDEO_DITHER_METHOD, GST_VIDEO_DITHER_NONE, nullptr);
  // The converter takes ownership of options, so they aren't freed here.
  converter_ = gst_video_converter_new(&in_, &out_, options);
  if (!converter_) {
    error = "Couldn't convert " + std::string(GST_VIDEO_INFO_NAME(&in_)) + " frames to BGRA";
    return false;
  }
  // Set last, as caps_ marks a finished setup: the early return above relies on converter_ being
  // there with it.
  caps_ = gst_caps_ref(caps);
  return true;
}

bool SurfaceCpuWriter::write(GstSample* sample, const SurfacePixels& target, std::string& error) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!buffer || !caps) {
    error = kNotAVideoFrame;
    return false;
  }
  if (!prepare(caps, target, error)) return false;
  GstVideoFrame in;
  if (!gst_video_frame_map(&in, &in_, buffer, GST_MAP_READ)) {
    error = "Couldn't read the frame (its memory can't be mapped)";
    return false;
  }
  GstVideoFrame out;
  if (!gst_video_frame_map(&out, &out_, target.buffer, GST_MAP_WRITE)) {
    // The frame is already mapped here, so this exit has to release it.
    gst_video_frame_unmap(&in);
    error = "Couldn't write the shared surface";
    return false;
  }
  gst_video_converter_frame(converter_, &in, &out);
  gst_video_frame_unmap(&out);
  gst_video_frame_unmap(&in);
  return true;
}

}  // namespace tolvan
