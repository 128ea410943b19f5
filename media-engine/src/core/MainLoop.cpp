#include "core/MainLoop.h"

#include <glib.h>

#include "core/HandOver.h"

namespace tolvan {
namespace {

using Job = std::function<void()>;

gboolean runJob(gpointer data) {
  handOverTo(data);
  Job& job = *static_cast<Job*>(data);
  if (job) job();
  return G_SOURCE_REMOVE;
}

void freeJob(gpointer data) {
  handOverTo(data);  // a source destroyed unrun frees it without runJob
  delete static_cast<Job*>(data);
}

}  // namespace

void postToMainLoop(std::function<void()> job) {
  // g_idle_add would use idle priority and let timers and bus watches
  // overtake posted work; default priority keeps the posting order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* posted = new Job(std::move(job));
  handOverFrom(posted);
  g_source_set_callback(source, runJob, posted, freeJob);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void postToMainLoopAfter(unsigned delayMs, std::function<void()> job) {
  auto* posted = new Job(std::move(job));
  handOverFrom(posted);
  g_timeout_add_full(G_PRIORITY_DEFAULT, delayMs, runJob, posted, freeJob);
}

}  // namespace tolvan
