/*
 * Keeps process-wide application state in file-level variables: the running and terminate flags as
 * atomics, the main form through a QPointer, and the handler that HandleException passes errors
 * to.
 */
#include "Quelmar.FMX.Application.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <cstdio>

#include "Exceptions.h"

namespace Quelmar::Application {

namespace {
std::atomic<bool> Running{false};
std::atomic<bool> TerminateAsked{false};
// A QPointer, so MainForm returns null once the form is destroyed.
QPointer<QWidget> TheMainForm;
TExceptionHandler TheExceptionHandler;
} // namespace

int Run(QCoreApplication& app) {
    // A Terminate that came before the loop started ends here with 0, without entering exec.
    if (TerminateAsked) return 0;
    const QMetaObject::Connection quitting =
        QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { Running = false; });
    Running = true;
    const int result = app.exec();
    Running = false;
    QObject::disconnect(quitting);
    return result;
}

void Terminate() {
    TerminateAsked = true;
    QCoreApplication::quit();
}

bool Terminated() {
    return TerminateAsked;
}

bool IsRunning() {
    return Running;
}

QWidget* MainForm() {
    return TheMainForm;
}
void SetMainForm(QWidget* form) {
    TheMainForm = form;
}

void SetExceptionHandler(TExceptionHandler handler) {
    TheExceptionHandler = std::move(handler);
}

void HandleException(const QObject* sender, std::exception_ptr error) {
    try {
        // Rethrown only to recover the type; anything not derived from std::exception skips the
        // handler and goes to standard error.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (TheExceptionHandler)
            TheExceptionHandler(sender, e);
        else
            std::fprintf(stderr, "Quelmar: unhandled exception %s: %s\n", qPrintable(ExceptionClassName(e)),
                         qPrintable(ExceptionMessage(e)));
    } catch (...) {
        std::fprintf(stderr, "Quelmar: unhandled exception of unknown class\n");
    }
}

} // namespace Quelmar::Application
