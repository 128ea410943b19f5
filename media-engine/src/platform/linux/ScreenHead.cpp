// The head of a screen input on Linux: the whole X display, captured by
// ximagesrc at the asked rate. "use-damage" is off, so frames come at the
// capture rate even when nothing on the screen moves; single windows aren't
// captured here. As it runs on the "cpu" backend at 30 fps:
//
//   gst-launch-1.0 ximagesrc show-pointer=false use-damage=false ! video/x-raw,framerate=30/1 ! videoconvert ! video/x-raw,format=I420 ! fakesink
#include <algorithm>
#include <cstdlib>

#include "input/InputPipeline.h"

namespace tolvan {

bool InputPipeline::buildScreenHead(GstElement*& tail, PipelineError& error) {
  const ScreenConfig& screen = source.screen;
  if (screen.kind == "window") {
    error = PipelineError{"ELEMENT_MISSING", "Capturing a single window isn't available on macOS yet",
                          "src", "", "", false};
    return false;
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    error = PipelineError{
        "ELEMENT_MISSING",
        "Screen capture needs an X display, and the media engine has none (DISPLAY isn't set)",
        "src", "", "", false};
    return false;
  }

  GstElement* src = pipeline->add("ximagesrc", "src", error);
  if (!src) return false;
  g_object_set(src, "show-pointer", screen.showCursor ? TRUE : FALSE, "use-damage", FALSE, nullptr);

  GstElement* rate = pipeline->add("capsfilter", "capture-rate", error);
  if (!rate) return false;
  GstCaps* rateCaps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION,
                                          std::clamp(screen.fps, 1, 120), 1, nullptr);
  // Whatever memory the source produces.
  gst_caps_set_features(rateCaps, 0, gst_caps_features_new_any());
  g_object_set(rate, "caps", rateCaps, nullptr);
  gst_caps_unref(rateCaps);
  if (!pipeline->link(src, rate, error)) return false;

  GstElement* convert = pipeline->add("videoconvert", "convert", error);
  GstElement* format = convert ? pipeline->add("capsfilter", "format", error) : nullptr;
  if (!format) return false;
  GstCaps* formatCaps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                            backend.upload ? "BGRx" : "I420", nullptr);
  g_object_set(format, "caps", formatCaps, nullptr);
  gst_caps_unref(formatCaps);
  if (!pipeline->link(rate, convert, error) || !pipeline->link(convert, format, error)) return false;

  decoder = "screen";
  tail = format;
  return true;
}

}  // namespace tolvan
