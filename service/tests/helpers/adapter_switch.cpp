// The network control in a process of its own, for the tests of what a killed or lone service leaves.
//
//   adapter_switch hold [ignored...]   takes the adapters down, prints "held <n>" and waits to be killed
//   adapter_switch alone               in a new network namespace holding only lo: lists, takes down,
//                                      prints "held <n>" and ends
//   adapter_switch ipv6-off            switches IPv6 off, prints "done" and waits to be killed
//   adapter_switch dns-on <address>    sets the address as the user's own DNS server, prints "done" and
//                                      waits to be killed
//   adapter_switch protect <address> recorded|switched
//                                      as a connect does: records IPv6's switches, sets the address as the
//                                      user's own DNS server (its ledger write carries IPv6's records), then
//                                      switches IPv6 off unless "recorded"; prints "done" and waits to be
//                                      killed
//   adapter_switch masked <mode>       with /proc/sys/net/ipv6 hidden by an empty file system in a mount
//                                      namespace of its own: writes the IPv6 mode, prints "mode <read back>"
//                                      and ends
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
    const QByteArray mode = argv[1];
    if (mode == "alone" && ::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare");
        return 3;
    }
    if (mode == "masked" && (argc < 3 || ::unshare(CLONE_NEWNS) != 0 ||
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             ::mount("none", "/proc/sys/net/ipv6", "tmpfs", 0, "mode=0555") != 0)) {
        std::perror("mask");
        return 3;
    }
    QStringList ignored;
    if (mode == "hold")
        for (int i = 2; i < argc; ++i)
            ignored << QString::fromLocal8Bit(argv[i]);
    TNetworkStack stack(ignored);
    stack.Control->Initialize();
    QByteArray result = "done";
    if (mode == "masked") {
        stack.Control->SetIPv6Mode(TIPv6ControlMode(std::atoi(argv[2])));
        result = "mode " + QByteArray::number(stack.Control->IPv6Mode());
    } else if (mode == "dns-on" && argc >= 3) {
        stack.Cfg->SetBool(TConfigItemID::CustomDNS, true);
        stack.Cfg->SetValue(TConfigItemID::PrimaryDNS, Variant(QString::fromLocal8Bit(argv[2])));
        stack.Control->EnableCustomDNS({});
    } else if (mode == "protect" && argc >= 4) {
        stack.Cfg->SetBool(TConfigItemID::CustomDNS, true);
        stack.Cfg->SetValue(TConfigItemID::PrimaryDNS, Variant(QString::fromLocal8Bit(argv[2])));
        const std::function<void()> disableIPv6 = stack.Control->StageDisableIPv6();
        stack.Control->EnableCustomDNS({});
        if (std::strcmp(argv[3], "recorded") != 0) disableIPv6();
    } else if (mode == "ipv6-off") {
        stack.Control->DisableIPv6();
    } else {
        result = "held " + QByteArray::number(stack.Control->DisableAdapters());
    }
    for (const QString& line : stack.Log->Lines())
        std::printf("log: %s\n", qPrintable(line));
    std::printf("%s\n", result.constData());
    std::fflush(stdout);
    if (mode == "alone" || mode == "masked") return 0;
    for (;;)
        ::pause();
}
