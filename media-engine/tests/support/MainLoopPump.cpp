#include "support/MainLoopPump.h"

#include <glib.h>

#include "gst/ManagedPipeline.h"

namespace tolvan::test {

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Wakes the blocking iteration often enough to check the deadline.
  GSource* tick = g_timeout_source_new(10);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, nullptr);
  bool held = condition();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = condition();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return held;
}

bool settleTeardowns(std::chrono::milliseconds bound) {
  const bool settled =
      pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }, bound);
  // A finished teardown posts its end to the main context.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return settled;
}

}  // namespace tolvan::test
