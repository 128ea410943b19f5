/*
 * Starts the pipeline, blocks the calling thread on its bus until the stream ends, fails or runs
 * out of time, and turns that into a word for the test.
 */
#include "support/PlayToEnd.h"

namespace tolvan::test {

std::string playToEnd(GstElement* pipeline, GstClockTime bound) {
  std::string outcome = "none";
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    outcome = "error: the pipeline refused to play";
  } else {
    GstBus* bus = gst_element_get_bus(pipeline);
    // Other messages are discarded while waiting; a null result means the time ran out and leaves
    // "none".
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, bound, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      outcome = "eos";
    } else if (message) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      outcome = std::string("error: ") + (error ? error->message : "");
      if (error) g_error_free(error);
    }
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
  }
  // Reached after a refused start too, since some elements may have left NULL by then.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return outcome;
}

}  // namespace tolvan::test
