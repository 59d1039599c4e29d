// The service program's resident memory, idle, in one run: with an empty profile folder, and after its
// catalogue has loaded 1,000 and then 20,000 generated profiles. UpdateServersLoad triggers the load; the
// fake provider answers the public address and a load for every server. The profiles' addresses lie in
// 198.18.0.0/15 and nothing is sent to them. Private (anonymous) memory is reported apart from file-backed
// pages (the program and its libraries), which servers do not add to. Goal: private memory grows by at
// most 2.5 KiB a server from 1,000 to 20,000 servers. Two cases, each judged on its own line: profiles that
// share 26 certificate texts (which the catalogue keeps once for the process), and profiles that each
// carry a certificate of their own.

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

constexpr int kFewServers = 1000;
constexpr int kManyServers = 20000;
constexpr double kGoalBytesPerServer = 2.5 * 1024;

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

// Starts the service, has it learn its public address and load the catalogue; its figures once the load
// has settled, not Alive (with the reason set on State) on failure. Servers: how many the load named.
TProcessFigures IdleServiceMemory(benchmark::State& state, int& servers) {
    TServiceSession& session = *GService->Session;
    const TCOMResult system = CallService(QStringLiteral("GetSystemState"));
    if (system.Code != rcOK || !system.Value.ToString().contains(kPublicIP)) {
        Skip(state, "GetSystemState: " + system.Msg + u' ' + system.Value.ToString());
        return {};
    }
    if (!session.ConnectPipe()) {
        state.SkipWithError("the service's pipe does not answer");
        return {};
    }
    const TCOMResult load = CallService(QStringLiteral("UpdateServersLoad"));
    if (load.Code != rcOK) {
        Skip(state, "UpdateServersLoad: " + load.Msg);
        return {};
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
    std::printf("  %d servers: RSS %lld KiB (private %lld, file-backed %lld); largest: %s\n", servers,
                figures.RssKiB, figures.RssAnonKiB, figures.RssFileKiB, qPrintable(LargestMappings(pid, 8)));
    if (!figures.Alive) state.SkipWithError("the service was gone before it was measured");
    return figures;
}

void BM_ServiceMemory(benchmark::State& state, TCertificate certificate) {
    if (!GService->Unavailable.isEmpty()) {
        Skip(state, GService->Unavailable);
        return;
    }
    TServiceSession& session = *GService->Session;
    const int counts[] = {0, kFewServers, kManyServers};
    TProcessFigures figures[std::size(counts)];
    int named[std::size(counts)] = {};
    for (auto _ : state) {
        for (std::size_t i = 0; i < std::size(counts); ++i) {
            session.StopService();
            QByteArray loads;
            WriteRangeProfiles(session.ProfileFolder(), counts[i], loads, certificate);
            GService->Provider->Put(QStringLiteral("load.txt"), loads);
            figures[i] = IdleServiceMemory(state, named[i]);
            if (!figures[i].Alive) return;
        }
        session.StopService();
    }
    const auto mb = [](qint64 kib) { return kib / 1024.0; };
    const double perServer =
        double(figures[2].RssAnonKiB - figures[1].RssAnonKiB) * 1024 / (kManyServers - kFewServers);
    state.counters["empty_private_MB"] = mb(figures[0].RssAnonKiB);
    state.counters["empty_file_MB"] = mb(figures[0].RssFileKiB);
    state.counters["private_1000_MB"] = mb(figures[1].RssAnonKiB);
    state.counters["private_20000_MB"] = mb(figures[2].RssAnonKiB);
    state.counters["private_bytes_per_server"] = perServer;
    state.counters["servers_loaded"] = named[2];
    std::printf(
        "service memory, idle, %s: private %.1f MB empty, %.1f MB with %d servers, %.1f MB with %d (%d "
        "in the load answer); file-backed %.1f, %.1f, %.1f MB; private memory %.0f bytes a server from %d "
        "to %d, goal at most %.0f: %s\n",
        CertificateCase(certificate), mb(figures[0].RssAnonKiB), mb(figures[1].RssAnonKiB), kFewServers,
        mb(figures[2].RssAnonKiB), kManyServers, named[2], mb(figures[0].RssFileKiB),
        mb(figures[1].RssFileKiB), mb(figures[2].RssFileKiB), perServer, kFewServers, kManyServers,
        kGoalBytesPerServer, perServer <= kGoalBytesPerServer ? "met" : "MISSED");
}
BENCHMARK_CAPTURE(BM_ServiceMemory, shared_certificates, TCertificate::Shared)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServiceMemory, unique_certificates, TCertificate::Unique)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return RunServiceBenchmarks(argc, argv);
}
