/*
 * Reads pictures from JPEG bytes, raw planes, video buffers or a running graph into a grid of
 * floats on the 0 to 255 scale, then measures and rescales that grid. A source that fails to
 * decode, map or deliver gives an empty picture, so callers check empty() before trusting a
 * number. Functions that take an area clip it with inside() before reading a pixel, because at()
 * itself checks no bounds. The Lanczos scaler runs resampleAxis once along rows and once along
 * columns, while scaledAsComposed sends the pixels through a short GStreamer pipeline.
 */
#include "support/GreyPicture.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "support/JpegPicture.h"
#include "support/SanitizerSlowdown.h"

namespace tolvan::test {
namespace {

// The sinc function times a sinc three times as wide, zero from 3 outwards. It goes negative
// between whole numbers: at 1.5 it gives 3 * -1 * 1 / 22.2, about -0.135, so a scaled edge can
// overshoot the range of its inputs.
double lanczos3(double x) {
  x = std::abs(x);
  // At zero the formula below is 0/0; its limit there is 1.
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One direction of a separable resampling: `count` outputs along an axis of
// `length` inputs; `read(i)` is input i, `write(o, v)` stores output o.
template <typename Read, typename Write>
void resampleAxis(int length, int count, const Read& read, const Write& write) {
  // Shrinking stretches the filter by the reduction so that all the inputs under an output count;
  // enlarging keeps it at its natural width. Taking 8 inputs to 4 outputs gives scale 2 and a
  // reach of 6 inputs to each side.
  const double scale = static_cast<double>(length) / count;
  const double widen = std::max(scale, 1.0);
  const double support = 3.0 * widen;
  for (int o = 0; o < count; ++o) {
    // Pixels are matched by their centres, hence the two halves: with scale 2, output 0 sits at
    // 0.5, midway between inputs 0 and 1.
    const double centre = (o + 0.5) * scale - 0.5;
    double sum = 0.0, weights = 0.0;
    for (int i = static_cast<int>(std::floor(centre - support));
         i <= static_cast<int>(std::ceil(centre + support)); ++i) {
      const double weight = lanczos3((i - centre) / widen);
      if (weight == 0.0) continue;
      // Past either end the edge pixel is repeated, so borders don't darken.
      sum += weight * read(std::clamp(i, 0, length - 1));
      weights += weight;
    }
    // The sampled weights don't add up to exactly the same total for each output; dividing by
    // their sum keeps a flat picture flat.
    write(o, static_cast<float>(sum / weights));
  }
}

}  // namespace

// The three weights add up to 1, so a grey pixel keeps its value and white stays 255.
GreyPicture GreyPicture::fromJpeg(const std::string& jpeg) {
  const JpegPicture decoded(jpeg);
  if (decoded.empty()) return {};
  GreyPicture out(decoded.width(), decoded.height());
  for (int y = 0; y < out.height_; ++y) {
    for (int x = 0; x < out.width_; ++x) {
      const auto rgb = *decoded.rgb(x, y);
      out.at(x, y) = 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2];
    }
  }
  return out;
}

// Copies the bytes, so the picture doesn't depend on `data` afterwards. `stride` is the bytes from
// one row to the next, padding included: with stride 320 and step 4, pixel (2, 1) is byte 328.
GreyPicture GreyPicture::fromPlane(const uint8_t* data, int width, int height, int stride, int step) {
  GreyPicture out(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out.at(x, y) = data[size_t(y) * stride + size_t(x) * step];
  }
  return out;
}

GreyPicture GreyPicture::lumaOf(GstBuffer* buffer, GstCaps* caps) {
  GstVideoInfo info;
  if (!buffer || !caps || !gst_video_info_from_caps(&info, caps)) return {};
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return {};
  GreyPicture out;
  const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  // In these formats plane 0 holds one brightness byte per pixel, so the chroma layout makes no
  // difference.
  switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12:
    case GST_VIDEO_FORMAT_NV12:
    case GST_VIDEO_FORMAT_Y42B:
    case GST_VIDEO_FORMAT_Y444:
    case GST_VIDEO_FORMAT_GRAY8:
      out = fromPlane(data, info.width, info.height, stride);
      break;
    // Each pixel is four bytes in the order A, Y, U, V: start one byte in and step by four.
    case GST_VIDEO_FORMAT_AYUV:
      out = fromPlane(data + 1, info.width, info.height, stride, 4);
      break;
    default:
      break;
  }
  // The pixels were copied out above, so the mapping can end before the picture is returned.
  gst_video_frame_unmap(&frame);
  return out;
}

// Blocks until a picture arrives, the stream ends or the time is up. A graph that doesn't parse,
// has no element named "sink" or makes a format lumaOf doesn't read also ends in an empty picture.
GreyPicture GreyPicture::firstOf(const std::string& graph) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(graph.c_str(), &error);
  if (!pipeline) {
    g_clear_error(&error);
    return {};
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GreyPicture out;
  if (sink) {
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstSample* sample = nullptr;
    // The arguments are variadic, so the timeout must be cast to the 64-bit type the signal reads.
    g_signal_emit_by_name(sink, "try-pull-sample", static_cast<GstClockTime>(10 * kSanitizerSlowdown * GST_SECOND), &sample);
    if (sample) {
      out = lumaOf(gst_sample_get_buffer(sample), gst_sample_get_caps(sample));
      gst_sample_unref(sample);
    }
    gst_object_unref(sink);
  }
  // An element must be back in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return out;
}

// The result is smaller than asked where `area` reaches past the picture, and its pixel (0, 0) is
// the corner of the clipped area.
GreyPicture GreyPicture::cut(Area area) const {
  const Area a = inside(*this, area);
  GreyPicture out(a.width, a.height);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) out.at(x, y) = at(a.x + x, a.y + y);
  }
  return out;
}

// The margin comes off the area's own edges, not the picture's. In a 100x50 picture, {90, 40, 20,
// 20} with margin 1 gives {91, 41, 9, 9}: the right side stops at 100, with no margin there. An
// area wholly outside gets size zero rather than a negative one.
Area inside(const GreyPicture& picture, Area area, int margin) {
  const int left = std::max(area.x + margin, 0);
  const int top = std::max(area.y + margin, 0);
  const int right = std::min(area.x + area.width - margin, picture.width());
  const int bottom = std::min(area.y + area.height - margin, picture.height());
  return {left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

// An area with no pixels in the picture has mean 0, the same as black.
double meanOf(const GreyPicture& picture, Area area) {
  const Area a = inside(picture, area);
  double sum = 0.0;
  for (int y = a.y; y < a.y + a.height; ++y) {
    for (int x = a.x; x < a.x + a.width; ++x) sum += picture.at(x, y);
  }
  return a.width * a.height > 0 ? sum / (double(a.width) * a.height) : 0.0;
}

// Clips twice on purpose: first to the picture, then one pixel in, since a single call with margin
// 1 could leave pixels on the picture's border whose neighbours don't exist. Flat areas and even
// ramps score 0. A lone pixel of 100 on black adds 400 itself and 100 at each of its four
// neighbours.
double detailOf(const GreyPicture& picture, Area area) {
  // The Laplacian needs a pixel on each side.
  const Area a = inside(picture, inside(picture, area), 1);
  double sum = 0.0;
  for (int y = a.y; y < a.y + a.height; ++y) {
    for (int x = a.x; x < a.x + a.width; ++x) {
      sum += std::abs(4.0f * picture.at(x, y) - picture.at(x - 1, y) - picture.at(x + 1, y) -
                      picture.at(x, y - 1) - picture.at(x, y + 1));
    }
  }
  return a.width * a.height > 0 ? sum / (double(a.width) * a.height) : 0.0;
}

// Pictures of different sizes, or an area with no pixels, answer 255, the widest gap two 8-bit
// values can have, so a missing picture never looks like a match.
double differenceOf(const GreyPicture& a, const GreyPicture& b, Area area) {
  const Area r = inside(a, area);
  if (b.width() != a.width() || b.height() != a.height() || r.width * r.height == 0) return 255.0;
  double sum = 0.0;
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) sum += std::abs(a.at(x, y) - b.at(x, y));
  }
  return sum / (double(r.width) * r.height);
}

// Counts bright pixels per row and per column separately, then takes the outermost lines that have
// enough.
std::optional<Area> brightArea(const GreyPicture& picture, float above, int count) {
  std::vector<int> rows(picture.height()), columns(picture.width());
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (picture.at(x, y) > above) {
        ++rows[y];
        ++columns[x];
      }
    }
  }
  auto span = [count](const std::vector<int>& lines) -> std::optional<std::pair<int, int>> {
    int first = -1, last = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i] < count) continue;
      if (first < 0) first = i;
      last = i;
    }
    if (first < 0) return std::nullopt;
    return std::make_pair(first, last + 1);
  };
  const auto ys = span(rows);
  const auto xs = span(columns);
  if (!ys || !xs) return std::nullopt;
  return Area{xs->first, ys->first, xs->second - xs->first, ys->second - ys->first};
}

// Box edges are rounded down to whole pixels, so boxes can differ in size: 5 columns to 2 averages
// columns 0-1 and then 2-4. The max() calls keep each box at least one pixel wide and high when
// enlarging.
GreyPicture averaged(const GreyPicture& picture, int width, int height) {
  GreyPicture out(width, height);
  const double sx = static_cast<double>(picture.width()) / width;
  const double sy = static_cast<double>(picture.height()) / height;
  for (int y = 0; y < height; ++y) {
    const int y0 = static_cast<int>(y * sy);
    const int y1 = std::max(y0 + 1, static_cast<int>((y + 1) * sy));
    for (int x = 0; x < width; ++x) {
      const int x0 = static_cast<int>(x * sx);
      const int x1 = std::max(x0 + 1, static_cast<int>((x + 1) * sx));
      double sum = 0.0;
      for (int v = y0; v < y1; ++v) {
        for (int u = x0; u < x1; ++u) sum += picture.at(u, v);
      }
      out.at(x, y) = static_cast<float>(sum / (double(x1 - x0) * (y1 - y0)));
    }
  }
  return out;
}

GreyPicture scaledAsComposed(const GreyPicture& picture, int width, int height) {
  const std::string graph =
      "appsrc name=src format=time caps=video/x-raw,format=GRAY8,width=" +
      std::to_string(picture.width()) + ",height=" + std::to_string(picture.height()) +
      ",framerate=1/1 ! videoscale method=mitchell ! video/x-raw,format=GRAY8,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) + " ! appsink name=sink";
  GstElement* pipeline = gst_parse_launch(graph.c_str(), nullptr);
  if (!pipeline) return {};
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // GRAY8 rows are padded to four bytes.
  const int inStride = (picture.width() + 3) & ~3;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size_t(inStride) * picture.height(), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      // Clamped and rounded first, as the float may lie outside what a byte holds.
      map.data[size_t(y) * inStride + x] = static_cast<uint8_t>(std::lround(std::clamp(picture.at(x, y), 0.0f, 255.0f)));
    }
  }
  gst_buffer_unmap(buffer, &map);
  // The push takes over the buffer, so it isn't released here.
  gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GreyPicture out;
  if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    GstBuffer* scaled = gst_sample_get_buffer(sample);
    if (gst_buffer_map(scaled, &map, GST_MAP_READ)) {
      out = GreyPicture::fromPlane(map.data, width, height, (width + 3) & ~3);
      gst_buffer_unmap(scaled, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

// Rows first, then columns, through a picture of the new width and the old height. The values in
// between keep their overshoot, and only the second pass clamps: clamping earlier would change
// what the columns add up to.
GreyPicture lanczos(const GreyPicture& picture, int width, int height) {
  GreyPicture across(width, picture.height());
  for (int y = 0; y < picture.height(); ++y) {
    resampleAxis(picture.width(), width, [&](int i) { return picture.at(i, y); },
                 [&](int o, float v) { across.at(o, y) = v; });
  }
  GreyPicture out(width, height);
  for (int x = 0; x < width; ++x) {
    resampleAxis(picture.height(), height, [&](int i) { return across.at(x, i); },
                 [&](int o, float v) { out.at(x, o) = std::clamp(v, 0.0f, 255.0f); });
  }
  return out;
}

// Pictures that can't be compared score 0, the worst end; identical ones score 99, as the formula
// would divide by zero. Being off by 1 everywhere gives 10 * log10(65025), about 48.1 dB.
double psnr(const GreyPicture& a, const GreyPicture& b) {
  if (a.width() != b.width() || a.height() != b.height() || a.empty()) return 0.0;
  double sum = 0.0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const double d = a.at(x, y) - b.at(x, y);
      sum += d * d;
    }
  }
  const double mse = sum / (double(a.width()) * a.height());
  return mse > 0.0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

}  // namespace tolvan::test
