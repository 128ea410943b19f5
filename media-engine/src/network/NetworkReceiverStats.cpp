// The "network" and "timing" objects of the once-a-second statistics record.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "network/NetworkReceiver.h"

namespace tolvan {
namespace {

// Indexed by the `Series` enum in `addStats`, so the names must stay in the enum's order: a series
// added to one needs its place in the other.
constexpr const char* kSeriesNames[] = {"encodeMs", "transportMs", "decodeMs", "handoffMs",
                                        "totalMs"};

// Halves away from zero.
double roundTo(double value, double scale) { return std::round(value * scale) / scale; }

// The SRT plug-in's counters change type between fields and versions (int,
// int64, uint64); a missing one counts as 0.
int64_t integerField(const GstStructure* fields, const char* name) {
  const GValue* value = gst_structure_get_value(fields, name);
  if (value == nullptr) return 0;
  if (G_VALUE_HOLDS_INT(value)) return g_value_get_int(value);
  if (G_VALUE_HOLDS_INT64(value)) return g_value_get_int64(value);
  if (G_VALUE_HOLDS_UINT(value)) return g_value_get_uint(value);
  if (G_VALUE_HOLDS_UINT64(value)) {
    // Held to the largest int64, because a bigger count would turn negative in the cast.
    return static_cast<int64_t>(
        std::min<guint64>(g_value_get_uint64(value), std::numeric_limits<int64_t>::max()));
  }
  // A field of some other type, a string or a double for instance, reads as 0, just like a missing
  // one.
  return 0;
}

// Falls back to `integerField`, so a figure stored as a whole number still counts and a missing
// one gives 0.
double doubleField(const GstStructure* fields, const char* name) {
  const GValue* value = gst_structure_get_value(fields, name);
  if (value != nullptr && G_VALUE_HOLDS_DOUBLE(value)) return g_value_get_double(value);
  return static_cast<double>(integerField(fields, name));
}

// The newest caller's structure in the source's "stats": "callers" is a
// GValueArray on 1.22 and a GstValueArray on later plug-ins.
const GstStructure* newestCaller(const GstStructure* stats) {
  // The result points into `stats` and lives only as long as it does. Null when the field is
  // missing, the array is empty or its last element is not a structure.
  const GValue* callers = gst_structure_get_value(stats, "callers");
  if (callers == nullptr) return nullptr;
  const GValue* newest = nullptr;
  // GLib marks GValueArray as deprecated; the warning is silenced for this branch alone.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(callers, g_value_array_get_type())) {
    const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(callers));
    if (array != nullptr && array->n_values > 0) newest = &array->values[array->n_values - 1];
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (GST_VALUE_HOLDS_ARRAY(callers) && gst_value_array_get_size(callers) > 0) {
    newest = gst_value_array_get_value(callers, gst_value_array_get_size(callers) - 1);
  }
  if (newest == nullptr || !GST_VALUE_HOLDS_STRUCTURE(newest)) return nullptr;
  return gst_value_get_structure(newest);
}

}  // namespace

Json NetworkReceiver::Samples::summary() {
  if (values_.empty()) return nullptr;
  // Sorted in place: the series is emptied anyway.
  std::sort(values_.begin(), values_.end());
  const std::size_t n = values_.size();
  const double sum = std::accumulate(values_.begin(), values_.end(), 0.0);
  // ceil(0.95 n) - 1 in whole numbers, free of rounding in 0.95.
  const std::size_t p95 = std::min((95 * n + 99) / 100 - 1, n - 1);
  // `p95` is an index into the sorted values: for n = 20 it is 1999 / 100 - 1 = 18, the 19th
  // value, and for n = 1 it is 0.
  Json out = {{"avg", roundTo(sum / static_cast<double>(n), 10.0)},
              {"p95", roundTo(values_[p95], 10.0)},
              {"max", roundTo(values_.back(), 10.0)},
              {"n", n}};
  // Clearing keeps the reserved capacity, so once this vector is swapped back in, `add` still
  // never allocates on a streaming thread.
  values_.clear();
  return out;
}

void NetworkReceiver::addStats(Json& record) {
  // Read once, so that "connected" and the decision to add SRT figures below agree even if a
  // caller comes or goes meanwhile. The counters are running totals, not per-second figures.
  const int32_t callers = callersNow_.load();
  Json network = {{"transport", config.transport},
                  {"port", config.port},
                  {"latencyMs", config.latencyMs},
                  {"connected", callers > 0},
                  {"connections", connections_.load()},
                  {"rejected", rejected_.load()},
                  {"framesDecoded", framesDecoded_.load()},
                  {"sequenceGaps", sequenceGaps_.load()},
                  {"framesWithoutTiming", framesWithoutTiming_.load()},
                  {"decodeWarnings", decodeWarnings_.load()},
                  {"overruns", overruns_.load()}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    network["peer"] = peer_.empty() ? Json(nullptr) : Json(peer_);
  }
  if (callers > 0) {
    // The weak reference yields a strong one, or null once the source is gone; it keeps the source
    // alive while its statistics are read and must be dropped afterwards.
    if (auto* source = static_cast<GstElement*>(g_weak_ref_get(&source_))) {
      addSrtFigures(source, network);
      gst_object_unref(source);
    }
  }
  record["network"] = std::move(network);

  // Swap the full series out under the lock and summarise them after it, so
  // the streaming threads wait for five pointer swaps at most.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The spare series going in must be empty, or old samples would be counted twice; `summary`
    // emptied them on the previous call.
    for (std::size_t i = 0; i < kSeriesCount; ++i) spareSeries_[i].swap(series_[i]);
  }
  Json timing = Json::object();
  for (std::size_t i = 0; i < kSeriesCount; ++i) timing[kSeriesNames[i]] = spareSeries_[i].summary();
  record["timing"] = std::move(timing);
}

void NetworkReceiver::addSrtFigures(GstElement* source, Json& network) {
  GstStructure* stats = nullptr;
  // Reading the property hands over a structure of our own, which has to be freed below.
  g_object_get(source, "stats", &stats, nullptr);
  if (stats == nullptr) return;
  // Without a caller the SRT fields are left out altogether and the previous totals stay as they
  // are.
  if (const GstStructure* caller = newestCaller(stats)) {
    const std::array<int64_t, 4> totals = {
        integerField(caller, "packets-received"), integerField(caller, "packets-received-lost"),
        integerField(caller, "packets-received-retransmitted"),
        integerField(caller, "packets-received-dropped")};
    // Totals that fall belong to a new caller: count from zero again.
    if (totals[0] < previousTotals_[0]) previousTotals_.fill(-1);
    // With no previous record the -1 counts as 0, so the first delta is the whole total. The outer
    // limit keeps a counter that falls on its own from giving a negative delta.
    std::array<int64_t, 4> delta{};
    for (std::size_t i = 0; i < delta.size(); ++i) {
      delta[i] = std::max<int64_t>(0, totals[i] - std::max<int64_t>(0, previousTotals_[i]));
    }
    previousTotals_ = totals;

    // Example: received going from 1000 to 1500 and lost from 10 to 30 gives deltas of 500 and 20,
    // so 520 sent and a loss of 3.85 percent.
    const int64_t sent = delta[0] + delta[1];
    // Keeps the percentages from dividing by zero when nothing arrived or was lost since the last
    // record.
    const double divisor = sent < 2 ? 1.0 : static_cast<double>(sent);
    network["rttMs"] = roundTo(doubleField(caller, "rtt-ms"), 10.0);
    network["receiveMbps"] = roundTo(doubleField(caller, "receive-rate-mbps"), 100.0);
    network["bandwidthMbps"] = roundTo(doubleField(caller, "bandwidth-mbps"), 10.0);
    network["negotiatedLatencyMs"] = integerField(caller, "negotiated-latency-ms");
    network["packets"] = delta[0];
    network["lossPercent"] = roundTo(static_cast<double>(delta[1]) * 100.0 / divisor, 100.0);
    network["retransmitPercent"] = roundTo(static_cast<double>(delta[2]) * 100.0 / divisor, 100.0);
    network["droppedPackets"] = delta[3];
    network["totals"] = {{"received", totals[0]},
                         {"lost", totals[1]},
                         {"retransmitted", totals[2]},
                         {"dropped", totals[3]}};
    // Uses the delta, not the total, so drops already counted in an earlier record do not ask
    // again.
    if (delta[3] > 0) requestKeyframe("gap");
  }
  // `caller` points into this structure, so it is freed only after the last field has been read.
  gst_structure_free(stats);
}

}  // namespace tolvan
