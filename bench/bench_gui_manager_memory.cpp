// The manager's resident memory with 1,000 and with 20,000 servers: the real program with the fake service
// in a private desktop session, measured once the server list is shown, beside a bare Qt program
// (bare_server_rows) showing the same rows. Private (anonymous) memory is reported apart from file-backed
// pages (the program and its libraries). Goal: the manager's private memory grows by at most 2.5 KiB a
// server from 1,000 to 20,000 servers, judged on its own line for profiles that share 26 certificate texts
// (which the catalogue keeps once for the process) and for profiles that each carry a certificate of their
// own. The "slim" run has profiles of three lines under the same names: what it saves is the profile text
// the listed servers keep.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <cstdio>
#include <optional>

#include "BenchCatalogue.h"
#include "DesktopSession.h"
#include "FakeService.h"
#include "OwnPrograms.h"
#include "ProbeClient.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using json = nlohmann::ordered_json;

namespace {

constexpr int kFewServers = 1000;
constexpr int kManyServers = 20000;
constexpr double kGoalBytesPerServer = 2.5 * 1024;

// A field of /proc/<pid>/status in MB ("VmRSS", "RssAnon").
double StatusMb(pid_t pid, const char* field) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

struct TManagerFigures {
    double Rows = 0;
    double RssMb = 0, PrivateMb = 0, FileMb = 0;
    double BareRssMb = 0, BarePrivateMb = 0;
};

// The manager showing Count servers, and the bare program showing its rows; false (with the reason set on
// State) when either did not come up. Profiles of the usual shape carry Certificate; without one they are
// slim, of three lines.
bool ManagerMemory(benchmark::State& state, int count, std::optional<Bench::TCertificate> certificate,
                   TManagerFigures& figures) {
    TOwnPrograms programs;
    TDesktopSession session(programs.Options());
    TFakeService service(session.SystemBus());
    if (!programs.Copied || !session.IsRunning() || !service.Start()) {
        state.SkipWithError("the desktop session did not come up");
        return false;
    }
    const ScopedEnv runtime("XDG_RUNTIME_DIR", session.RuntimeFolder());
    const QString folder = TShell::GetKnownPath(FOLDERID_ProgramData) + QStringLiteral("/Quelmar/Configs");
    if (!certificate) {
        QDir().mkpath(folder);
        for (int i = 0; i < count; ++i)
            WriteFile(folder + QLatin1Char('/') + Bench::ProfileName(i) + QStringLiteral(".ovpn"),
                      "client\r\nproto udp\r\nremote 10.0.0.1 1194\r\n");
    } else {
        Bench::WriteProfiles(folder, count, *certificate);
    }
    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    reg.OpenKey(QStringLiteral("Software\\Quelmar"), true);
    reg.WriteBool(QStringLiteral("SaveCredentials"), true);
    reg.WriteString(QStringLiteral("Credentials"), QStringLiteral("user-secret"));
    reg.WriteBool(QStringLiteral("UpdateServersOnAppStart"), false);

    TSessionProcess& manager = session.Start(QStringLiteral("Quelmar"), {}, true);
    TProbeClient probe(session, manager, QStringLiteral("manager"));
    // The connect button names the selected server once the list is bound; the rows are read after the
    // measurement, since the probe's copy of them would count too.
    const bool shown = WaitFor(
        [&] {
            const QString caption =
                QString::fromStdString(probe.Find(QStringLiteral("btnConnect")).value("text", ""));
            return !caption.isEmpty() && caption != QLatin1String("(Unknown)");
        },
        300000);
    if (!shown) {
        state.SkipWithError("the manager never showed the list");
        return false;
    }
    QThread::sleep(2);
    figures.RssMb = StatusMb(manager.Pid(), "VmRSS");
    figures.PrivateMb = StatusMb(manager.Pid(), "RssAnon");
    figures.FileMb = StatusMb(manager.Pid(), "RssFile");

    const json rows = probe.Act("cells", QStringLiteral("grdServers")).value("rows", json::array());
    QFile file(session.Folder() + QStringLiteral("/rows.tsv"));
    if (!file.open(QIODevice::WriteOnly)) {
        state.SkipWithError("cannot write the rows");
        return false;
    }
    for (const json& row : rows) {
        QStringList cells;
        for (const json& cell : row)
            cells << QString::fromStdString(cell.get<std::string>());
        file.write(cells.join(QLatin1Char('\t')).toUtf8() + '\n');
    }
    file.close();

    TSessionProcess& bare =
        session.Start(QStringLiteral(QUELMAR_BINARY_DIR "/bench/bare_server_rows"), {file.fileName()});
    if (bare.ReadLine(120000) != QLatin1String("shown")) {
        state.SkipWithError("the bare program never showed its rows");
        return false;
    }
    QThread::sleep(1);
    figures.Rows = double(rows.size());
    figures.BareRssMb = StatusMb(bare.Pid(), "VmRSS");
    figures.BarePrivateMb = StatusMb(bare.Pid(), "RssAnon");
    std::printf("  %d servers%s: RSS %.1f MB (private %.1f, file-backed %.1f); bare program RSS %.1f MB "
                "(private %.1f)\n",
                count, certificate ? "" : " (slim profiles)", figures.RssMb, figures.PrivateMb,
                figures.FileMb, figures.BareRssMb, figures.BarePrivateMb);
    return true;
}

void BM_ManagerMemory(benchmark::State& state, Bench::TCertificate certificate) {
    TManagerFigures few, many;
    for (auto _ : state)
        if (!ManagerMemory(state, kFewServers, certificate, few) ||
            !ManagerMemory(state, kManyServers, certificate, many))
            return;
    const double perServer = (many.PrivateMb - few.PrivateMb) * 1024 * 1024 / (kManyServers - kFewServers);
    state.counters["rows"] = many.Rows;
    state.counters["private_1000_mb"] = few.PrivateMb;
    state.counters["private_20000_mb"] = many.PrivateMb;
    state.counters["file_20000_mb"] = many.FileMb;
    state.counters["private_bytes_per_server"] = perServer;
    state.counters["vs_bare"] = many.BareRssMb > 0 ? many.RssMb / many.BareRssMb : 0;
    std::printf(
        "manager memory, %s: private %.1f MB with %d servers, %.1f MB with %d (bare program %.1f MB); "
        "file-backed %.1f MB; private memory %.0f bytes a server from %d to %d, goal at most %.0f: %s\n",
        Bench::CertificateCase(certificate), few.PrivateMb, kFewServers, many.PrivateMb, kManyServers,
        many.BarePrivateMb, many.FileMb, perServer, kFewServers, kManyServers, kGoalBytesPerServer,
        perServer <= kGoalBytesPerServer ? "met" : "MISSED");
}
BENCHMARK_CAPTURE(BM_ManagerMemory, shared_certificates, Bench::TCertificate::Shared)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ManagerMemory, unique_certificates, Bench::TCertificate::Unique)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_ManagerMemorySlimProfiles(benchmark::State& state) {
    TManagerFigures many;
    for (auto _ : state)
        if (!ManagerMemory(state, kManyServers, std::nullopt, many)) return;
    state.counters["private_20000_mb"] = many.PrivateMb;
}
BENCHMARK(BM_ManagerMemorySlimProfiles)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
