// Pings the addresses on its command line with TPingSender (time-out 1000 ms) and prints what comes back:
// "execute false" when the sender refuses, else one "ping <address> <ms>" per result and "finished".
// The lab test runs it without CAP_NET_RAW, so the sender has only the datagram socket.

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <vector>

#include "uPing.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<IPv4> servers;
    for (int i = 1; i < argc; ++i)
        servers.emplace_back(argv[i]);
    TPingSender sender(servers);
    sender.SetOnPing(
        [](IPv4 ip, std::int32_t rtt) { std::printf("ping %s %d\n", qPrintable(ip.ToString()), rtt); });
    // Queued behind the last result.
    sender.SetOnPingFinished([] {
        Queue([] {
            std::printf("finished\n");
            QCoreApplication::quit();
        });
    });
    if (!sender.Execute()) {
        std::printf("execute false\n");
        // Time for an event that must not come.
        QTimer::singleShot(1000, &app, &QCoreApplication::quit);
    }
    return app.exec();
}
