// In the network lab: what a user waits for when connecting, beside bare OpenVPN. It runs twice, each time
// on a service program started afresh on the end-to-end session (stopped, its settings written, then started
// by the bus; the activation is not timed): once as installed, once with the firewall kill switch on
// (KillSwitchFirewall), where the service makes the nftables tunnel rule to the server at each attempt. One
// connect is the time from the D-Bus Connect to the pipe's record 30 (application connected). Bare OpenVPN
// is "openvpn --config" with the same profile and the credentials in a file, read on its standard output
// until "Initialization Sequence Completed".
//
// The first connect of the fresh service is timed alone, before anything else is asked of it: it reads the
// service's catalogue. Then the servers are pinged, as a service that has run a while has done, and the
// rounds follow: the two alternate, each going first in every other round; a round starts only once the
// service has answered the last Disconnect, so no connect waits for a disconnect. With the kill switch on,
// the disconnect leaves it on, which would block the bare client: it is released (untimed) after every
// disconnect, so each connect starts with no kill switch standing.
//
// Printed, one line for each run: the medians, the median of the rounds' ratios (goal at most 1.25 on a
// quiet machine), the slowest connect through the service beside the median (goal: none over 2 times it), the
// slowest bare one, and the first connect after the start beside the bare median. When the slowest goal is
// missed, the service's log of the slowest connect follows, and what the lab's server logged meanwhile.
// Needs root.
//
// Every connect of the run, through the service or bare, binds its own UDP port (the profile's "lport" in
// place of "nobind"). Each client is ended without an exit notification, so the server keeps its session
// until its ping-restart; a later client from the same address and port would be taken for that session,
// and its push request would go unanswered for many seconds. The ports count on from one run to the next.

#include <QDBusPendingCall>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchFigures.h"
#include "BenchService.h"
#include "FileHelpers.h"
#include "ShellTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Bench;
using namespace Quelmar::Testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRatioGoal = 1.25;
constexpr double kSlowestGoal = 2.0;
constexpr int kGuardMs = 120000;
// The connects' ports count up from here, below the ephemeral range that other sockets draw from.
quint16 GPort = 20000;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The service's log written from Offset on.
QString LogFrom(qint64 Offset) {
    QFile log(GService->Session->LogFile());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(Offset)) return {};
    return QString::fromUtf8(log.readAll());
}

qint64 LogSize() {
    return QFile(GService->Session->LogFile()).size();
}

// Serves the event loop until record Code has come after index From; the time it was handed over. The loop
// sleeps until an event comes, so the record is seen when it arrives, as the bare client's line is.
std::optional<Clock::time_point> WaitRecord(int Code, qsizetype From) {
    TServiceSession& session = *GService->Session;
    std::optional<Clock::time_point> at;
    for (qsizetype i = From; i < session.Records().size() && !at; ++i)
        if (session.Records()[i].Code == Code) at = Clock::now();
    if (at) return at;
    QEventLoop loop;
    session.OnRecord = [&](const TServiceMessage& record) {
        if (record.Code != Code || at) return;
        at = Clock::now();
        loop.quit();
    };
    QTimer::singleShot(kGuardMs, &loop, &QEventLoop::quit);
    loop.exec();
    session.OnRecord = nullptr;
    return at;
}

// Stops a running service and starts it again with the firewall kill switch as asked (the service reads its
// settings at its start); the reason when it cannot.
QString StartAfresh(bool FirewallKillSwitch) {
    TServiceSession& session = *GService->Session;
    if (!session.StopService()) return QStringLiteral("the service did not stop");
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey(QStringLiteral("Software\\Quelmar"), true))
        return QStringLiteral("cannot open the settings");
    reg.WriteBool(QStringLiteral("KillSwitchFirewall"), FirewallKillSwitch);
    reg.CloseKey();
    const TCOMResult started = CallService(QStringLiteral("GetSystemState"));
    if (started.Code != rcOK) return QStringLiteral("GetSystemState: ") + started.Msg;
    if (!session.ConnectPipe()) return QStringLiteral("the service gave no pipe");
    return {};
}

void BM_ConnectBesideBareOpenVPN(benchmark::State& state) {
    if (!GService->Unavailable.isEmpty()) {
        Skip(state, GService->Unavailable);
        return;
    }
    const bool killSwitch = state.range(0) != 0;
    TServiceSession& session = *GService->Session;
    if (const QString why = StartAfresh(killSwitch); !why.isEmpty()) {
        Skip(state, why);
        return;
    }
    const QString credentials = session.Seal(session.Lab().User(), session.Lab().Password());
    if (credentials.isEmpty()) {
        state.SkipWithError("the service gave no machine key");
        return;
    }
    const QString unbound = session.Lab().Profile(TLabPath::Udp);
    if (!unbound.contains(QLatin1String("\nnobind\n"))) {
        state.SkipWithError("the lab's profile has no \"nobind\" line to bind a port in place of");
        return;
    }
    const auto boundProfile = [&] {
        return QString(unbound)
            .replace(QLatin1String("\nnobind\n"), QStringLiteral("\nlport %1\n").arg(GPort++))
            .toUtf8();
    };
    const QString serviceProfile =
        session.ProfileFolder() + u'/' + TServiceSession::Udp + QStringLiteral(".ovpn");
    QTemporaryDir bare;
    const QString profile = bare.filePath(QStringLiteral("bare.ovpn"));
    const QString auth = bare.filePath(QStringLiteral("bare.auth"));
    FileHelpers::ReplaceFile(auth,
                             (session.Lab().User() + u'\n' + session.Lab().Password() + u'\n').toUtf8());

    // The lab's server logs its lines with the time to the second.
    const auto now = [] {
        return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    };
    QString from, to, slowestFrom, slowestTo;
    const auto throughService = [&](QString& log) -> std::optional<double> {
        // Read by the service at the connect, as it reads every profile.
        FileHelpers::ReplaceFile(serviceProfile, boundProfile());
        const qsizetype first = session.Records().size();
        from = now();
        const qint64 logAt = LogSize();
        const auto start = Clock::now();
        QDBusMessage call =
            QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
                                           QuelmarSvcLib::InterfaceName, QStringLiteral("Connect"));
        call.setArguments({TServiceSession::Udp, credentials});
        session.Bus().asyncCall(call, kGuardMs);
        const std::optional<Clock::time_point> connected = WaitRecord(rcEventAppConnected, first);
        to = now();
        log = LogFrom(logAt);
        if (!connected) return std::nullopt;
        const double ms = Ms(*connected - start);
        const qsizetype disconnectFrom = session.Records().size();
        // The next round starts once the disconnect has ended, its answer included: what the service still
        // does after record 31 belongs to the disconnect, not to the next connect.
        QDBusPendingCall disconnect = session.Bus().asyncCall(
            QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
                                           QuelmarSvcLib::InterfaceName, QStringLiteral("Disconnect")),
            kGuardMs);
        if (!WaitRecord(rcEventAppDisconnected, disconnectFrom)) return std::nullopt;
        disconnect.waitForFinished();
        if (disconnect.isError()) return std::nullopt;
        if (killSwitch && CallService(QStringLiteral("KillSwitch"), {false}).Code != rcOK)
            return std::nullopt;
        return ms;
    };
    const auto bareOpenVPN = [&]() -> std::optional<double> {
        FileHelpers::ReplaceFile(profile, boundProfile());
        const auto start = Clock::now();
        ChildProcess client(QStringLiteral("openvpn"),
                            {QStringLiteral("--config"), profile, QStringLiteral("--auth-user-pass"), auth,
                             QStringLiteral("--auth-retry"), QStringLiteral("none")});
        for (;;) {
            const QString line = client.ReadLine(kGuardMs);
            if (line.isNull()) return std::nullopt;
            if (line.contains(QLatin1String("Initialization Sequence Completed"))) break;
        }
        const double ms = Ms(Clock::now() - start);
        client.Kill();
        return ms;
    };

    // The fresh service's first connect, which reads the catalogue.
    QString log;
    const std::optional<double> firstConnect = throughService(log);
    if (!firstConnect) {
        std::fprintf(stderr, "%s\n", qPrintable(log));
        state.SkipWithError("the service did not connect and disconnect");
        return;
    }
    // The rounds' connects find the catalogue read and the servers pinged, as a service that has run a while
    // does.
    const qsizetype pingFrom = session.Records().size();
    if (CallService(QStringLiteral("UpdateServersPing"), {QString()}).Code != rcOK ||
        !session.WaitRecord(rcStateMetadataUpdating, QStringLiteral("False"), pingFrom)) {
        state.SkipWithError("the service did not ping its servers");
        return;
    }

    std::vector<double> service, plain, ratios;
    QString slowestLog;
    int round = 0;
    for (auto _ : state) {
        std::optional<double> ours, floor;
        if (round++ % 2 == 0) {
            ours = throughService(log);
            if (ours) floor = bareOpenVPN();
        } else {
            floor = bareOpenVPN();
            if (floor) ours = throughService(log);
        }
        if (!ours || !floor) {
            std::fprintf(stderr, "%s\n", qPrintable(log));
            state.SkipWithError(!floor ? "the bare OpenVPN client did not connect"
                                       : "the service did not connect and disconnect");
            return;
        }
        state.SetIterationTime(*ours / 1000);
        if (service.empty() || *ours > *std::max_element(service.begin(), service.end())) {
            slowestLog = log;
            slowestFrom = from;
            slowestTo = to;
        }
        service.push_back(*ours);
        plain.push_back(*floor);
        ratios.push_back(*ours / *floor);
    }
    const double serviceMs = Median(service), bareMs = Median(plain), ratio = Median(ratios);
    const double slowest = *std::max_element(service.begin(), service.end());
    const double slowestBare = *std::max_element(plain.begin(), plain.end());
    state.counters["service_ms"] = serviceMs;
    state.counters["bare_openvpn_ms"] = bareMs;
    state.counters["ratio"] = ratio;
    state.counters["slowest_ms"] = slowest;
    state.counters["first_connect_ms"] = *firstConnect;
    std::printf("Connect through the service%s, median of %zu alternating rounds: %.1f ms beside bare "
                "OpenVPN %.1f ms, ratio %.2f (goal %.2f: %s); slowest connect %.1f ms, %.2f times the median "
                "(goal %.1f: %s); slowest bare OpenVPN %.1f ms; first connect after the start (reads the "
                "catalogue) %.1f ms, %.2f times the bare median\n",
                killSwitch ? " with the firewall kill switch on" : "", service.size(), serviceMs, bareMs,
                ratio, kRatioGoal, ratio <= kRatioGoal ? "met" : "MISSED", slowest, slowest / serviceMs,
                kSlowestGoal, slowest <= kSlowestGoal * serviceMs ? "met" : "MISSED", slowestBare,
                *firstConnect, *firstConnect / bareMs);
    if (slowest <= kSlowestGoal * serviceMs) return;
    QString server;
    for (const QString& line : session.Lab().ServerLog(TLabPath::Udp).split(u'\n'))
        if (line.left(19) >= slowestFrom && line.left(19) <= slowestTo) server += line + u'\n';
    std::printf("The service's log of the slowest connect:\n%s\nThe lab's UDP server meanwhile:\n%s\n",
                qPrintable(slowestLog), qPrintable(server));
    // A connect taken for a session the server still holds ("user/address:port" names that session): what
    // the ports of the connects are there to prevent.
    const QRegularExpression stale(QStringLiteral(R"(^\S+ \S+ [^ /]+/%1:\d+ TLS: Initial packet)")
                                       .arg(QRegularExpression::escape(QString(TLab::ClientAddress))),
                                   QRegularExpression::MultilineOption);
    if (server.contains(stale))
        std::printf("Cause: the server took the connect for a stale session of the same address and port\n");
}
// Argument 0: as installed; 1: with the firewall kill switch on.
BENCHMARK(BM_ConnectBesideBareOpenVPN)
    ->ArgName("firewall_kill_switch")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return RunServiceBenchmarks(argc, argv);
}
