#pragma once
// The taskbar button of a window on X11: the EWMH state _NET_WM_STATE_SKIP_TASKBAR.

#include <cstdint>

namespace Quelmar::TaskbarX11 {

// True when the application runs on X11.
bool Available();
// An unmapped window gets the state property written; a mapped one asks the window manager with the
// EWMH client message on the root window.
void SetSkipTaskbar(std::uint32_t window, bool skip, bool mapped);

} // namespace Quelmar::TaskbarX11
