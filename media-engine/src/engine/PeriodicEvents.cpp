#include "engine/PeriodicEvents.h"

namespace tolvan {
namespace {

std::string withId(std::string_view event, const Json& data, const char* key) {
  std::string kind(event);
  const auto id = data.find(key);
  if (id != data.end() && id->is_string()) kind += "|" + id->get<std::string>();
  return kind;
}

// "recording.stats" and "stream.stats" map ids to figures; a report of one
// finished recording is not replaced by the reports of all running ones.
std::string withIds(std::string_view event, const Json& data, const char* key) {
  std::string kind(event);
  const auto map = data.find(key);
  if (map == data.end() || !map->is_object()) return kind;
  for (const auto& [id, figures] : map->items()) kind += "|" + id;
  return kind;
}

}  // namespace

std::string periodicEventKind(std::string_view event, const Json& data) {
  if (event == "engine.heartbeat" || event == "engine.metrics" || event == "audio.levels" ||
      event == "capabilities.probeProgress") {
    return std::string(event);
  }
  if (event == "pipeline.stats") return withId(event, data, "pipelineId");
  if (event == "input.playback") return withId(event, data, "inputId");
  if (event == "recording.stats") return withIds(event, data, "recordings");
  if (event == "stream.stats") return withIds(event, data, "streams");
  return {};
}

}  // namespace tolvan
