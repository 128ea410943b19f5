#pragma once

namespace tolvan {

// The platform this engine was built for, as reported to the app.
inline constexpr const char* kPlatformName = "linux";

}  // namespace tolvan
