#pragma once
// The tray program: single instance, its container, the form and the message loop.

#include "Container.h"

namespace Quelmar {

// The configuration with the logger, the store, the form and its message box; then builds the container.
void RegisterTrayComponents(TContainer& container);
// Returns the exit code: 0, also when another instance runs already.
int RunTray(int argc, char** argv);

} // namespace Quelmar
