#pragma once
// The tray program: single instance, its container, the form and the message loop.

namespace Quelmar {

// Returns the exit code: 0, also when another instance runs already.
int RunTray(int argc, char** argv);

} // namespace Quelmar
