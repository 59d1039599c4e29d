// The service program's resident memory, idle, in one run: with an empty profile folder, and after its
// catalogue has loaded 5,000 generated profiles. UpdateServersLoad triggers the load; the fake provider
// answers the public address and a load for every server. The profiles' addresses lie in 198.18.0.0/15 and
// nothing is sent to them. Goal: under 30 MB with 5,000 servers.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "BenchCatalogue.h"
#include "BenchService.h"
#include "ProcessFigures.h"
#include "Quelmar.IPC.Messages.h"
#include "ServiceTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Bench;
using namespace Quelmar::Testing;

namespace {

constexpr double kGoalMB = 30;

// What is resident in the process, by mapping (a library's file, "[heap]", "[anon]"): the largest Count,
// for the note on what dominates.
QString LargestMappings(pid_t pid, int count) {
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly)) return {};
    std::map<QString, qint64> rss;
    QString current;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':')) {
            current =
                fields.size() >= 6 ? QString::fromUtf8(fields.mid(5).join(' ')) : QStringLiteral("[anon]");
            current = current.section(u'/', -1);
        } else if (fields.size() >= 2 && fields[0] == "Rss:") {
            rss[current] += fields[1].toLongLong();
        }
    }
    std::vector<std::pair<qint64, QString>> sorted;
    for (const auto& [name, kib] : rss)
        sorted.emplace_back(kib, name);
    std::sort(sorted.rbegin(), sorted.rend());
    QStringList out;
    for (int i = 0; i < count && i < int(sorted.size()); ++i)
        out << QStringLiteral("%1 %2 KiB").arg(sorted[i].second).arg(sorted[i].first);
    return out.join(QStringLiteral(", "));
}

// Starts the service, has it learn its public address and load the catalogue; the idle RSS in KiB after the
// load has settled, or -1 (with the reason set on State) on failure. Servers: how many the load named.
qint64 IdleServiceMemory(benchmark::State& state, int& servers) {
    TServiceSession& session = *GService->Session;
    const TCOMResult system = CallService(QStringLiteral("GetSystemState"));
    if (system.Code != rcOK || !system.Value.ToString().contains(kPublicIP)) {
        Skip(state, "GetSystemState: " + system.Msg + u' ' + system.Value.ToString());
        return -1;
    }
    if (!session.ConnectPipe()) {
        state.SkipWithError("the service's pipe does not answer");
        return -1;
    }
    const TCOMResult load = CallService(QStringLiteral("UpdateServersLoad"));
    if (load.Code != rcOK) {
        Skip(state, "UpdateServersLoad: " + load.Msg);
        return -1;
    }
    ProcessEventsUntil([&] {
        for (const TServiceMessage& record : session.Records())
            if (record.Code == rcEventVPNServersUpdated) return true;
        return false;
    });
    servers = -1;
    for (const TServiceMessage& record : session.Records())
        if (record.Code == rcEventVPNServersUpdated)
            servers = int(QJsonDocument::fromJson(record.Value.toUtf8()).array().size());
    // Idle: the download tasks and the properties cache are done; what the program keeps is resident.
    ProcessEventsFor(3000);
    const pid_t pid = session.ServicePid();
    const TProcessFigures figures = MeasureProcess(pid, {});
    std::printf("  %d servers: RSS %lld KiB (anonymous %lld, file-backed %lld); largest: %s\n", servers,
                figures.RssKiB, figures.RssAnonKiB, figures.RssFileKiB, qPrintable(LargestMappings(pid, 8)));
    return figures.RssKiB;
}

void BM_ServiceMemory(benchmark::State& state) {
    if (!GService->Unavailable.isEmpty()) {
        Skip(state, GService->Unavailable);
        return;
    }
    TServiceSession& session = *GService->Session;
    qint64 emptyKiB = 0, fullKiB = 0;
    int emptyServers = 0, fullServers = 0;
    for (auto _ : state) {
        session.StopService();
        QByteArray none;
        WriteRangeProfiles(session.ProfileFolder(), 0, none);
        GService->Provider->Put(QStringLiteral("load.txt"), {});
        emptyKiB = IdleServiceMemory(state, emptyServers);
        if (emptyKiB < 0) return;
        session.StopService();

        QByteArray loads;
        WriteRangeProfiles(session.ProfileFolder(), kProfiles, loads);
        GService->Provider->Put(QStringLiteral("load.txt"), loads);
        fullKiB = IdleServiceMemory(state, fullServers);
        if (fullKiB < 0) return;
        session.StopService();
    }
    const double emptyMB = emptyKiB / 1024.0, fullMB = fullKiB / 1024.0;
    const double perServer = (fullKiB - emptyKiB) * 1024.0 / kProfiles;
    state.counters["empty_MB"] = emptyMB;
    state.counters["servers_5000_MB"] = fullMB;
    state.counters["bytes_per_server"] = perServer;
    state.counters["servers_loaded"] = fullServers;
    std::printf("service memory, idle: %.1f MB with an empty profile folder, %.1f MB with %d profiles (%d "
                "servers in the load answer); %.0f bytes a server; goal under %.0f MB: %s\n",
                emptyMB, fullMB, kProfiles, fullServers, perServer, kGoalMB,
                fullMB < kGoalMB ? "met" : "MISSED");
}
BENCHMARK(BM_ServiceMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return RunServiceBenchmarks(argc, argv);
}
