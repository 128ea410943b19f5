// The engine lists no windows on Linux: window capture there isn't offered,
// so the app's window picker stays empty.
#include "capture/DesktopWindow.h"

namespace tolvan {

std::vector<DesktopWindow> listDesktopWindows() { return {}; }

}  // namespace tolvan
