// In the network lab: the service program, connected in firewall mode with DNS forced, IPv6 off and WebRTC
// blocked, is killed with SIGKILL; the next call starts it again. Measured: from that call (the bus starts
// the program at once) until the machine is restored as the new start decides: the resolver file and every
// disable_ipv6 value as before the connection, the WebRTC rules gone, and the kill switch's rule standing
// without the VPN server's address. Goal: at most 1.3 s, of which 1 s is the start's logging wait; judged by
// the median of five rounds. Beside it, from the new run's log: the time until its start began (the
// program's set-up, the logging set-up's fixed 1000 ms wait included), and the two start steps that come
// first in the service's start order, listing the adapters (before the restore) and killing the leftover
// OpenVPN (here right after the restore, once the kill switch stands), each bounded by the log lines around
// it. Needs root.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QThread>
#include <QTime>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "BenchFigures.h"
#include "Paths.h"
#include "Quelmar.Firewall.Nftables.h"
#include "Quelmar.IPC.Core.h"
#include "QuelmarSvcLib_TLB.h"
#include "RegistryEx.h"
#include "ServiceSession.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using Quelmar::Bench::Median;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalMs = 1300;

std::unique_ptr<TServiceSession> GSession;
QString GUnavailable;

const QByteArray kResolvConf = "# the machine's own\nnameserver 198.18.0.99\n";

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The service's table as nft lists it in JSON; empty when there is none.
QString Table(TNftables& nft) {
    try {
        const auto listing = nft.ListTable("inet", "quelmar");
        return listing ? QString::fromStdString(listing->dump()) : QString();
    } catch (const EFirewallError&) {
        return {};
    }
}

template <class Pred> bool Until(Pred done, int timeoutMs = 60000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return true;
}

bool Connect(const QString& credentials) {
    const qsizetype from = GSession->Records().size();
    GSession->Call(QStringLiteral("Connect"), {TServiceSession::Udp, credentials});
    return Until([&] {
        const auto& records = GSession->Records();
        for (qsizetype i = from; i < records.size(); ++i)
            if (records[i].Code == rcEventAppConnected) return true;
        return false;
    });
}

// The time of the log line (hh:nn:ss:zzz) as milliseconds of the day; -1 when it has none.
int LineTime(const QString& line) {
    const QTime t = QTime::fromString(line.left(12), QStringLiteral("hh:mm:ss:zzz"));
    return t.isValid() ? t.msecsSinceStartOfDay() : -1;
}

struct TStartSteps {
    double StartedMs = -1;   // from the call to "Windows Service started"
    double AdaptersMs = -1;  // "Enumerating adapters" to the next line
    double LeftoversMs = -1; // the line before "Hung ..." to the last "PID ... terminated"
};

TStartSteps StartSteps(const QString& log, int callMs) {
    TStartSteps steps;
    const QStringList lines = log.split(u'\n');
    const auto find = [&](const QRegularExpression& re) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].contains(re)) return i;
        return qsizetype(-1);
    };
    if (const qsizetype i = find(QRegularExpression(QStringLiteral("Windows Service started"))); i >= 0)
        steps.StartedMs = LineTime(lines[i]) - callMs;
    if (const qsizetype i = find(QRegularExpression(QStringLiteral("Enumerating adapters")));
        i >= 0 && i + 1 < lines.size())
        steps.AdaptersMs = LineTime(lines[i + 1]) - LineTime(lines[i]);
    const qsizetype hung = find(QRegularExpression(QStringLiteral("Hung .* processes detected")));
    qsizetype last = -1;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].contains(QRegularExpression(QStringLiteral("PID \\d+ successfully terminated"))))
            last = i;
    if (hung > 0 && last > hung) steps.LeftoversMs = LineTime(lines[last]) - LineTime(lines[hung - 1]);
    return steps;
}

void BM_RestoreAfterKillWhileConnected(benchmark::State& state) {
    if (!GSession) {
        state.SkipWithError(GUnavailable.toStdString().c_str());
        return;
    }
    const auto nft = TNftables::Open();
    if (!nft) {
        state.SkipWithError("no nftables here");
        return;
    }
    const QString credentials = GSession->Seal(GSession->Lab().User(), GSession->Lab().Password());
    if (credentials.isEmpty() || !GSession->ConnectPipe()) {
        state.SkipWithError("the service did not start");
        return;
    }
    const QMap<QString, QByteArray> ipv6 = DisableIPv6Values();
    const QString server = QString(TLab::ServerAddress);
    std::vector<double> restore, started, adapters, leftovers;
    for (auto _ : state) {
        if (!Connect(credentials)) {
            state.SkipWithError("not connected");
            break;
        }
        if (!GSession->KillService()) {
            state.SkipWithError("the service did not end");
            break;
        }
        // The call starts the program; restored is polled while it starts.
        const int callMs = QTime::currentTime().msecsSinceStartOfDay();
        const auto start = Clock::now();
        QDBusMessage call =
            QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
                                           QuelmarSvcLib::InterfaceName, QStringLiteral("GetSystemState"));
        QDBusPendingCall pending = GSession->Bus().asyncCall(call, 60000);
        const bool restored = Until([&] {
            const QString table = Table(*nft);
            return ReadFile(Paths::ResolvConf()) == kResolvConf && DisableIPv6Values() == ipv6 &&
                   !table.contains(QStringLiteral("WebRTC Block")) &&
                   table.contains(QStringLiteral("VPN Server Tunnel")) && !table.contains(server);
        });
        const auto restoredAt = Clock::now();
        pending.waitForFinished();
        if (!restored) {
            state.SkipWithError("the machine was not restored");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(restoredAt - start).count());
        restore.push_back(std::chrono::duration<double, std::milli>(restoredAt - start).count());
        const TStartSteps steps = StartSteps(GSession->LogText(), callMs);
        started.push_back(steps.StartedMs);
        adapters.push_back(steps.AdaptersMs);
        leftovers.push_back(steps.LeftoversMs);

        GSession->ConnectPipe();
        GSession->Call(QStringLiteral("KillSwitch"), {false});
    }
    if (restore.empty()) return;
    const double restoreMs = Median(restore);
    state.counters["restore_ms"] = restoreMs;
    state.counters["until_start_ms"] = Median(started);
    state.counters["list_adapters_ms"] = Median(adapters);
    state.counters["kill_leftovers_ms"] = Median(leftovers);
    std::printf(
        "Restore after the service was killed while connected, median of %zu rounds: %.0f ms (goal at most "
        "%.0f ms, of which 1000 ms is the start's logging wait: %s); until the start began %.0f ms, listing "
        "the adapters %.0f ms, killing the leftover OpenVPN %.0f ms\n",
        restore.size(), restoreMs, kGoalMs, restoreMs <= kGoalMs ? "met" : "MISSED", Median(started),
        Median(adapters), Median(leftovers));
}
BENCHMARK(BM_RestoreAfterKillWhileConnected)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    GUnavailable = TLab::Unavailable();
    if (GUnavailable.isEmpty()) {
        try {
            // Before any thread: the session enters the lab's client namespace.
            GSession = std::make_unique<TServiceSession>(
                QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin")));
            TRegistryEx reg;
            reg.SetRootKey(HKEY_LOCAL_MACHINE);
            reg.OpenKey(QStringLiteral("Software\\Quelmar"), true);
            reg.WriteBool(QStringLiteral("KillSwitchFirewall"), true);
            reg.WriteBool(QStringLiteral("BlockIPv6Traffic"), true);
            reg.CloseKey();
            QFile resolv(Paths::ResolvConf());
            if (resolv.open(QIODevice::WriteOnly | QIODevice::Truncate)) resolv.write(kResolvConf);
            resolv.close();
            GSession->Call(QStringLiteral("GetSystemState"));
        } catch (const std::exception& e) {
            GSession.reset();
            GUnavailable = QString::fromLocal8Bit(e.what());
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    GSession.reset();
    return 0;
}
