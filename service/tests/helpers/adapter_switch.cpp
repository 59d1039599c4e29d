// The network control in a process of its own, for the tests of what a killed or lone service leaves.
//
//   adapter_switch hold [ignored...]   takes the adapters down, prints "held <n>" and waits to be killed
//   adapter_switch alone               in a new network namespace holding only lo: lists, takes down,
//                                      prints "held <n>" and ends
// Every log line is printed first, as "log: <line>".

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "NetworkTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    const bool alone = std::strcmp(argv[1], "alone") == 0;
    if (alone && ::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare");
        return 3;
    }
    QStringList ignored;
    for (int i = 2; i < argc; ++i)
        ignored << QString::fromLocal8Bit(argv[i]);
    TNetworkStack stack(ignored);
    stack.Control->Initialize();
    const int held = stack.Control->DisableAdapters();
    for (const QString& line : stack.Log->Lines())
        std::printf("log: %s\n", qPrintable(line));
    std::printf("held %d\n", held);
    std::fflush(stdout);
    if (alone) return 0;
    for (;;)
        ::pause();
}
