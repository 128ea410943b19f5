/*
 * Reads the level element's messages into AudioLevels and writes those as JSON. parseLevelMessage
 * checks the message's name, channelValues takes a left and right value from each field, and
 * dbValue brings every number into a finite range from -120 upwards. Rounding happens only in
 * toJson, so the stored levels keep full precision.
 */
#include "audio/AudioLevels.h"

#include <cmath>
#include <utility>

namespace tolvan {
namespace {

constexpr double kFloorDb = -120.0;

// -12.34 becomes -123.4, rounds to -123 and gives -12.3.
double tenths(double value) { return std::round(value * 10.0) / 10.0; }

double dbValue(const GValue* value) {
  if (!value || !G_VALUE_HOLDS_DOUBLE(value)) return kFloorDb;
  const double db = g_value_get_double(value);
  // -350 dB, minus infinity and NaN all become -120, which also keeps non-finite numbers out of
  // the JSON. There is no upper limit, so values above 0 dB pass through.
  return (!std::isfinite(db) || db < kFloorDb) ? kFloorDb : db;
}

// (left, right) of a "peak" or "rms" field, which the level element writes
// as a GValueArray; a GstValueArray is read the same way.
std::pair<double, double> channelValues(const GstStructure* structure, const char* field) {
  const GValue* list = gst_structure_get_value(structure, field);
  if (!list) return {kFloorDb, kFloorDb};
  const GValue* first = nullptr;
  const GValue* second = nullptr;
  if (GST_VALUE_HOLDS_ARRAY(list)) {
    const guint size = gst_value_array_get_size(list);
    if (size < 1) return {kFloorDb, kFloorDb};
    first = gst_value_array_get_value(list, 0);
    // A mono list has no second entry, so its one value serves both sides; channels after the
    // second are ignored.
    second = size >= 2 ? gst_value_array_get_value(list, 1) : first;
  } else {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!G_VALUE_HOLDS(list, g_value_array_get_type())) return {kFloorDb, kFloorDb};
    const GValueArray* array = static_cast<const GValueArray*>(g_value_get_boxed(list));
    if (!array || array->n_values < 1) return {kFloorDb, kFloorDb};
    first = g_value_array_get_nth(const_cast<GValueArray*>(array), 0);
    second = array->n_values >= 2 ? g_value_array_get_nth(const_cast<GValueArray*>(array), 1)
                                  : first;
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return {dbValue(first), dbValue(second)};
}

}  // namespace

Json AudioLevels::toJson() const {
  return Json{{"peak", Json::array({tenths(peakLeft), tenths(peakRight)})},
              {"rms", Json::array({tenths(rmsLeft), tenths(rmsRight)})}};
}

bool parseLevelMessage(GstMessage* message, AudioLevels& levels) {
  if (!message) return false;
  const GstStructure* structure = gst_message_get_structure(message);
  // Both checks come before the first write to `levels`, which leaves the caller's old values in
  // place for a foreign message.
  if (!structure || !gst_structure_has_name(structure, "level")) return false;
  std::tie(levels.peakLeft, levels.peakRight) = channelValues(structure, "peak");
  std::tie(levels.rmsLeft, levels.rmsRight) = channelValues(structure, "rms");
  return true;
}

}  // namespace tolvan
