// A tiny widget program with the test probe, for the tests of the probe and the session. Prints "ready
// probe=<0|1>" once its window shows, "closed" when its window closes and "exception: <text>" for what
// escapes a slot. Its store answers "count", "uid", "session-bus" and "system-bus".

#include <QApplication>
#include <QDBusConnection>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <unistd.h>

#include "Exceptions.h"
#include "QuelmarProbe.h"

using namespace Quelmar;

namespace {

void Print(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class TDemoApplication : public QApplication {
public:
    using QApplication::QApplication;
    // Catches a std::exception thrown while an event is delivered, such as from a slot, prints it
    // and reports the event as not handled, so the event loop goes on instead of the exception
    // leaving app.exec().
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            Print(QStringLiteral("exception: %1: %2").arg(ExceptionClassName(e), ExceptionMessage(e)));
            return false;
        }
    }
};

class TDemoWindow : public QWidget {
protected:
    // Prints before handing the event to the base class, so "closed" is written even though the
    // application does not quit afterwards.
    void closeEvent(QCloseEvent* event) override {
        Print(QStringLiteral("closed"));
        QWidget::closeEvent(event);
    }
};

} // namespace

int main(int argc, char** argv) {
    TDemoApplication app(argc, argv);
    // With quitting on the last window's close turned off, closing the window prints "closed" but
    // does not end app.exec(), so the process keeps running until it is stopped from outside.
    app.setQuitOnLastWindowClosed(false);
    TDemoWindow window;
    window.setObjectName(QStringLiteral("fmDemo"));
    window.setWindowTitle(QStringLiteral("Demo"));
    auto* layout = new QVBoxLayout(&window);
    auto* count = new QLabel(QStringLiteral("0"));
    count->setObjectName(QStringLiteral("lblCount"));
    auto* picked = new QLabel();
    picked->setObjectName(QStringLiteral("lblPicked"));
    auto* counter = new QPushButton(QStringLiteral("Count"));
    counter->setObjectName(QStringLiteral("btnCount"));
    auto* ask = new QPushButton(QStringLiteral("Ask"));
    ask->setObjectName(QStringLiteral("btnDialog"));
    auto* name = new QLineEdit();
    name->setObjectName(QStringLiteral("edtName"));
    name->setProperty("StyleLookup", QStringLiteral("editstyle"));
    auto* password = new QLineEdit();
    password->setObjectName(QStringLiteral("edtPassword"));
    password->setEchoMode(QLineEdit::Password);
    auto* table = new QTableWidget(2, 2);
    table->setObjectName(QStringLiteral("tvItems"));
    // With editing off, a double-click does not open an editor and changes no cell text.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Fills the 2 by 2 grid with texts such as "cell 1.0" for row 1, column 0.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            table->setItem(r, c, new QTableWidgetItem(QStringLiteral("cell %1.%2").arg(r).arg(c)));
    for (QWidget* w : std::initializer_list<QWidget*>{count, picked, counter, ask, name, password, table})
        layout->addWidget(w);

    int clicks = 0;
    // clicks lives in main's frame and is also read by the store below; the pre-increment makes
    // the first click show "1".
    QObject::connect(counter, &QPushButton::clicked, [&] { count->setText(QString::number(++clicks)); });
    // A double-click on row 1, column 0 sets lblPicked to "1,0".
    QObject::connect(table, &QTableWidget::cellDoubleClicked,
                     [&](int r, int c) { picked->setText(QStringLiteral("%1,%2").arg(r).arg(c)); });
    QObject::connect(ask, &QPushButton::clicked, [&] {
        // The dialog lives on the stack: exec() runs a nested event loop until btnClose accepts
        // it, and the dialog and its children are destroyed when the slot returns.
        QDialog dialog(&window);
        dialog.setObjectName(QStringLiteral("dlgQuestion"));
        dialog.setWindowTitle(QStringLiteral("Question"));
        auto* box = new QVBoxLayout(&dialog);
        auto* text = new QLabel(QStringLiteral("Proceed?"));
        text->setObjectName(QStringLiteral("lblQuestion"));
        auto* close = new QPushButton(QStringLiteral("Close"));
        close->setObjectName(QStringLiteral("btnClose"));
        box->addWidget(text);
        box->addWidget(close);
        QObject::connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
        dialog.exec();
    });

    // The store answers the four keys with their current values and returns an empty string for
    // any other key; the bus keys give "1" or "0" by whether that bus is connected.
    const bool probe = TQuelmarProbe::StartFromEnvironment([&](const QString& key) -> QString {
        if (key == QLatin1String("count")) return QString::number(clicks);
        if (key == QLatin1String("uid")) return QString::number(::getuid());
        if (key == QLatin1String("session-bus"))
            return QDBusConnection::sessionBus().isConnected() ? "1" : "0";
        if (key == QLatin1String("system-bus")) return QDBusConnection::systemBus().isConnected() ? "1" : "0";
        return QString();
    });
    // The window is shown before "ready" is printed, so the line follows the show call.
    window.show();
    window.activateWindow();
    Print(QStringLiteral("ready probe=%1").arg(probe ? 1 : 0));
    return app.exec();
}
