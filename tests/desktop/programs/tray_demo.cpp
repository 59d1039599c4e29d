// A plain tray icon with a menu, for the tests of the fake desktop hosts. Prints "ready" once the icon
// shows, "activated <reason>" and "action <text>" as they come. Its menu's "Balloon" shows a balloon.

#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <cstdio>

namespace {

void Print(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QPixmap picture(22, 22);
    picture.fill(Qt::red);
    QMenu menu;
    QSystemTrayIcon icon;
    for (const char* label : {"Open", "Balloon", "Quit"})
        QObject::connect(menu.addAction(QString::fromLatin1(label)), &QAction::triggered, [label, &icon] {
            Print(QStringLiteral("action ") + QLatin1String(label));
            if (QLatin1String(label) == QLatin1String("Balloon"))
                icon.showMessage(QStringLiteral("Demo"), QStringLiteral("Balloon text"),
                                 QSystemTrayIcon::Warning, 3000);
        });
    icon.setIcon(QIcon(picture));
    icon.setToolTip(QStringLiteral("Demo tip"));
    icon.setContextMenu(&menu);
    QObject::connect(&icon, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
        Print(QStringLiteral("activated %1").arg(reason));
    });
    icon.show();
    Print(QStringLiteral("ready"));
    if (app.arguments().contains(QStringLiteral("notify")))
        icon.showMessage(QStringLiteral("Demo"), QStringLiteral("Balloon text"), QSystemTrayIcon::Warning,
                         3000);
    return app.exec();
}
