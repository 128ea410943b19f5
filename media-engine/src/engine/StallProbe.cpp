/*
 * Measures how late a GLib timer fires and logs delays of at least 10 ms. The environment decides
 * whether a probe exists; its constructor starts the timer, and each tick compares the clock with
 * the previous tick.
 */
#include "engine/StallProbe.h"

#include <cstdlib>
#include <string>

#include "core/Log.h"

namespace tolvan {
namespace {

constexpr auto kReported = std::chrono::milliseconds(10);

}  // namespace

std::unique_ptr<StallProbe> StallProbe::fromEnvironment() {
  const char* value = std::getenv("TOLVAN_ENGINE_TEST_STALL_PROBE_MS");
  // atol gives 0 for text without a leading number, so "abc", "0" and negative values switch the
  // probe off too.
  const long interval = value ? std::atol(value) : 0;
  if (interval <= 0) return nullptr;
  return std::make_unique<StallProbe>(std::chrono::milliseconds(interval));
}

StallProbe::StallProbe(std::chrono::milliseconds interval)
    : interval_(interval), last_(std::chrono::steady_clock::now()) {
  // The timer keeps a bare pointer to this object, so the destructor must remove it.
  source_ = g_timeout_add(static_cast<guint>(interval.count()), onTick, this);
}

StallProbe::~StallProbe() {
  if (source_) g_source_remove(source_);
}

gboolean StallProbe::onTick(gpointer self) {
  auto& probe = *static_cast<StallProbe*>(self);
  const auto now = std::chrono::steady_clock::now();
  // A GLib timeout is due one interval after its last dispatch.
  const auto late = now - probe.last_ - probe.interval_;
  // With an interval of 100 ms and 135 ms between ticks, late is 35 ms.
  probe.last_ = now;
  if (late >= kReported) {
    log::info(Subsystem::ENGINE,
              "Main loop stalled for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()) +
                  " ms");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace tolvan
