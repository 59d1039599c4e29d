#pragma once
// The manager's application state: whether it is running (from the start of its event loop until it
// begins to quit), and its main form, which owns the message boxes.

class QCoreApplication;
class QWidget;

namespace Quelmar::Application {

// Runs the application's event loop, counting as running from its start until aboutToQuit.
int Run(QCoreApplication& app);
// Safe from any thread: the store's change event may be raised on a pool thread.
bool IsRunning();

QWidget* MainForm();
void SetMainForm(QWidget* form);

} // namespace Quelmar::Application
