// A program with a window channel, for the tests. Prints one line per event.
//   window_peer serve <class> <reply>   answers every request with <reply> ("request <message> <wParam>
//                                        <lParam> <text>" per request)
//   window_peer peer <own> <other>      plays the exit exchange: an exit request (38246) is accepted once
//                                        and followed by a close request (16) to <other>; a close request
//                                        is followed by an exit request to <other>; then it ends

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "WindowChannel.h"

using namespace Quelmar;

namespace {

constexpr std::uint32_t WM_MANAGER_EXIT = 38246;

void Print(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) return 2;
    const QString mode = args[1];
    const QString own = args[2];
    bool closing = false;

    TWindowChannelServer::THandler handler;
    if (mode == QLatin1String("serve")) {
        const std::int32_t reply = args[3].toInt();
        handler = [reply](const TWindowRequest& r) {
            Print(QStringLiteral("request %1 %2 %3 %4")
                      .arg(r.Message)
                      .arg(r.WParam)
                      .arg(r.LParam)
                      .arg(r.Text()));
            return reply;
        };
    } else {
        const QString other = args[3];
        // Reply first, act afterwards.
        handler = [&, other](const TWindowRequest& r) -> std::int32_t {
            if (r.Message == WM_MANAGER_EXIT) {
                if (closing) return 0;
                closing = true;
                QTimer::singleShot(0, &app, [&, other] {
                    Print(QStringLiteral("close sent: %1").arg(WindowChannel::SendMessage(other, WM_CLOSE)));
                    app.quit();
                });
                return 1;
            }
            if (r.Message == WM_CLOSE) {
                QTimer::singleShot(0, &app, [&, other] {
                    if (!closing) {
                        closing = true;
                        Print(QStringLiteral("exit sent: %1")
                                  .arg(WindowChannel::SendMessage(other, WM_MANAGER_EXIT)));
                    }
                    app.quit();
                });
                return 1;
            }
            return 0;
        };
    }
    TWindowChannelServer server(own, handler);
    if (!server.Listen()) {
        Print(QStringLiteral("failed: ") + server.ErrorString());
        return 1;
    }
    Print(QStringLiteral("listening"));
    return app.exec();
}
