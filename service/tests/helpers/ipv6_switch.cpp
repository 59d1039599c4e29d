// The IPv6 switching of the network control in a process of its own.
//
//   ipv6_switch hold            switches IPv6 off, prints "done" and waits to be killed
//   ipv6_switch masked <mode>   with /proc/sys/net/ipv6 hidden by an empty file system in a mount namespace
//                               of its own: writes the mode, then prints "mode <read back>"
// Every log line is printed first, as "log: <line>".

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "NetworkTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    const bool masked = std::strcmp(argv[1], "masked") == 0;
    if (masked) {
        if (argc < 3) return 2;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc/sys/net/ipv6", "tmpfs", 0, "mode=0555") != 0) {
            std::perror("mask");
            return 3;
        }
    }
    TNetworkStack stack;
    stack.Control->Initialize();
    QByteArray result = "done";
    if (masked) {
        stack.Control->SetIPv6Mode(TIPv6ControlMode(std::atoi(argv[2])));
        result = "mode " + QByteArray::number(stack.Control->IPv6Mode());
    } else {
        stack.Control->DisableIPv6();
    }
    for (const QString& line : stack.Log->Lines())
        std::printf("log: %s\n", qPrintable(line));
    std::printf("%s\n", result.constData());
    std::fflush(stdout);
    if (masked) return 0;
    for (;;)
        ::pause();
}
