#include "Quelmar.FMX.Application.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <atomic>

namespace Quelmar::Application {

namespace {
std::atomic<bool> Running{false};
QPointer<QWidget> TheMainForm;
} // namespace

int Run(QCoreApplication& app) {
    const QMetaObject::Connection quitting =
        QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { Running = false; });
    Running = true;
    const int result = app.exec();
    Running = false;
    QObject::disconnect(quitting);
    return result;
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

} // namespace Quelmar::Application
