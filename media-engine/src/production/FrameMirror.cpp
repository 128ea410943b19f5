#include "production/FrameMirror.h"

#include <gst/gl/gstglutils.h>
#include <gst/video/gstvideoaffinetransformationmeta.h>

namespace tolvan {
namespace {

GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const uint8_t flips = (*static_cast<std::shared_ptr<FrameMirror>*>(data))->flips();
  if (flips == 0) return GST_PAD_PROBE_OK;
  // The tee hands the same buffer to every branch: a copy of its header
  // carries this branch's transformation, the pixels stay shared.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstVideoAffineTransformationMeta* meta = gst_buffer_get_video_affine_transformation_meta(buffer);
  if (!meta) meta = gst_buffer_add_video_affine_transformation_meta(buffer);
  if (!meta) return GST_PAD_PROBE_OK;
  // About the centre of the frame: the origin of device coordinates.
  gfloat matrix[16];
  gst_gl_get_affine_transformation_meta_as_ndc(meta, matrix);
  const gfloat x = (flips & FrameMirror::kHorizontal) ? -1.0f : 1.0f;
  const gfloat y = (flips & FrameMirror::kVertical) ? -1.0f : 1.0f;
  for (int i = 0; i < 4; ++i) {
    matrix[i] *= x;
    matrix[4 + i] *= y;
  }
  gst_gl_set_affine_transformation_meta_from_ndc(meta, matrix);
  return GST_PAD_PROBE_OK;
}

void deleteMirror(gpointer data) { delete static_cast<std::shared_ptr<FrameMirror>*>(data); }

}  // namespace

void FrameMirror::attach(GstPad* pad, std::shared_ptr<FrameMirror> mirror) {
  if (!pad || !mirror) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer,
                    new std::shared_ptr<FrameMirror>(std::move(mirror)), deleteMirror);
}

}  // namespace tolvan
