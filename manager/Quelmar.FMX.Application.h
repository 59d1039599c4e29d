#pragma once
// The manager's application state: whether it is running (from the start of its event loop until it
// begins to quit), its main form, which owns the message boxes, and the handler of what escapes a handler.

#include <exception>
#include <functional>

class QCoreApplication;
class QObject;
class QWidget;

namespace Quelmar::Application {

// Runs the application's event loop, counting as running from its start until aboutToQuit; returns at once
// when the application was terminated before.
int Run(QCoreApplication& app);
// Ends the event loop, also one that has not started yet (a quit before it starts would be lost).
void Terminate();
bool Terminated();
// Safe from any thread: the store's change event may be raised on a pool thread.
bool IsRunning();

QWidget* MainForm();
void SetMainForm(QWidget* form);

// The application's exception handler: gets what escaped an event handler (sender: the receiver of the
// event) or a queued call (sender: null). An empty handler restores the default, a line on standard error.
using TExceptionHandler = std::function<void(const QObject* sender, const std::exception& e)>;
void SetExceptionHandler(TExceptionHandler handler);
void HandleException(const QObject* sender, std::exception_ptr error);

} // namespace Quelmar::Application
