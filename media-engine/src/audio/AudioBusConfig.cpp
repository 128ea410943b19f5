/*
 * Serialises one bus's settings to a flat JSON object, values passed through unclamped.
 */
#include "audio/AudioBusConfig.h"

namespace tolvan {

Json AudioBusConfig::toJson() const {
  return {{"id", id}, {"name", name}, {"enabled", enabled}, {"gain", gain}, {"muted", muted}};
}

}  // namespace tolvan
