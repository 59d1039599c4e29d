/*
 * Fixture base for ping tests: it changes the lab's namespaces for one test and undoes the changes
 * afterwards. SetUp first saves the current values of every sysctl it will change, then writes the
 * new values and adds both routes, and only then sets FPrepared. TearDown undoes the routes and
 * sysctls only when FPrepared is set, and it swallows each step's exception so that one failed
 * step does not stop the rest. StartResponder runs icmp_responder in the server namespace, and
 * Seen parses the request lines that the responder printed.
 */
#pragma once
// The lab's server namespace set up for ping tests: the kernel's own echo replies off, forwarding on, the
// ICMP responder answering chosen addresses of kAnsweredNet (a local route), kSilentNet blackholed, and
// 198.18.23.0/24 without a route (the server namespace answers ICMP type 3). Everything is put back after
// each test.

#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "LabTest.h"
#include "TestSupport.h"

namespace Quelmar::Testing {

inline const QString kAnsweredNet = QStringLiteral("198.18.21.0/24");
inline const QString kSilentNet = QStringLiteral("198.18.22.0/24");

// A request the responder saw.
struct TSeen {
    QString Destination;
    unsigned Identifier = 0;
    unsigned Sequence = 0;
    qint64 Us = 0;
};

class TPingLabTest : public TLabTest {
protected:
    void SetUp() override {
        TLabTest::SetUp();
        // A skipped or fatally failed base set-up leaves FPrepared false, so TearDown undoes
        // nothing here.
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* key :
             {"net.ipv4.icmp_echo_ignore_all", "net.ipv4.ip_forward", "net.ipv4.icmp_ratelimit"})
            FSysctls[key] = Lab().RunInServer({"sysctl", "-n", key}).trimmed();
        // Unlike the other keys, this one is read from the client namespace and written back
        // there. Its tab is turned into a space so the saved value can go back in as a single
        // sysctl -w argument.
        FSysctls["net.ipv4.ping_group_range"] =
            Lab().RunInClient({"sysctl", "-n", "net.ipv4.ping_group_range"}).trimmed().replace('\t', ' ');
        Lab().RunInServer({"sysctl", "-w", "net.ipv4.icmp_echo_ignore_all=1", "net.ipv4.ip_forward=1",
                           "net.ipv4.icmp_ratelimit=0"});
        Lab().RunInServer({"ip", "route", "add", "local", kAnsweredNet, "dev", "lo"});
        Lab().RunInServer({"ip", "route", "add", "blackhole", kSilentNet});
        FPrepared = true;
    }
    void TearDown() override {
        // The responder's output is printed only for failed tests, and before the responder is
        // destroyed.
        if (FResponder && HasFailure())
            std::fprintf(stderr, "responder:\n%s\n", qPrintable(FResponder->Output()));
        FResponder.reset();
        // Without FPrepared there are no routes or saved sysctls to put back.
        if (!FPrepared) return TLabTest::TearDown();
        for (const QStringList& route :
             {QStringList{"ip", "route", "del", "local", kAnsweredNet, "dev", "lo"},
              QStringList{"ip", "route", "del", "blackhole", kSilentNet}})
            try {
                Lab().RunInServer(route);
            } catch (const std::exception&) {
            }
        for (const auto& [key, value] : FSysctls)
            try {
                const QString setting = QStringLiteral("%1=%2").arg(key, value);
                if (key == "net.ipv4.ping_group_range")
                    Lab().RunInClient({"sysctl", "-w", setting});
                else
                    Lab().RunInServer({"sysctl", "-w", setting});
            } catch (const std::exception&) {
            }
        TLabTest::TearDown();
    }

    // Starts the responder in the server namespace with "ADDRESS=DELAY_MS[/payload|/id]" answers.
    void StartResponder(const QStringList& answers) {
        FResponder =
            std::make_unique<TLabProcess>(QStringList{TestBinFolder() + "/icmp_responder"} + answers,
                                          FDir.filePath("responder.log"), QString(), Lab().ServerNamespace());
        // Waits up to ten seconds for "ready"; on failure the ASSERT only returns from this
        // helper.
        ASSERT_TRUE(FResponder->WaitForOutput("ready", std::chrono::seconds(10))) << FResponder->Output().toStdString();
    }
    std::vector<TSeen> Seen() const {
        std::vector<TSeen> seen;
        for (const QString& line : FResponder->Output().split('\n')) {
            const QStringList f = line.split(' ');
            // Lines of any other shape are skipped, including the empty one after the last
            // newline.
            if (f.size() == 8 && f[0] == "request")
                seen.push_back({f[1], f[3].toUInt(), f[5].toUInt(), f[7].toLongLong()});
        }
        return seen;
    }

    QTemporaryDir FDir;
    std::unique_ptr<TLabProcess> FResponder;
    // Each sysctl name mapped to the value it had before SetUp changed it.
    std::map<QString, QString> FSysctls;
    bool FPrepared = false;
};

} // namespace Quelmar::Testing
