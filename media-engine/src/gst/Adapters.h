// The graphics adapter the engine shares with the desktop app. D3D adapters
// exist only on Windows; here the answers are the neutral ones.
#pragma once

#include <string>

#include "core/Json.h"

namespace tolvan::adapters {

// The adapter the app asked for (TOLVAN_ENGINE_ADAPTER); always empty here.
std::string followAppAdapter();
// {"api","description","vendorId","deviceId"} of the shared D3D device, or null.
Json sharedAdapterJson();
// Pushes one frame through `factoryName` on adapter `adapterIndex`; true when
// it reached the end.
bool seed(const char* factoryName, int adapterIndex);

}  // namespace tolvan::adapters
