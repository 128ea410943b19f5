// Which events report figures that a newer event of the same kind makes
// stale (statistics, levels, heartbeats, progress): while the app lags
// behind, only the newest of each kind waits to be sent. Every other event
// changes what the app knows and is never dropped.
#pragma once

#include <string>
#include <string_view>

#include "core/Json.h"

namespace tolvan {

// The kind that a newer event replaces: the event's name, with the id of
// what it reports on where one event covers one pipeline, input or set of
// recordings. Empty for an event that is never dropped.
std::string periodicEventKind(std::string_view event, const Json& data);

}  // namespace tolvan
