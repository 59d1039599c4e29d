// The manager's resident memory with 5,000 servers: the real program with the fake service in a private
// desktop session, measured once the server list is shown, beside a bare Qt program (bare_server_rows)
// showing the same 5,000 rows. Counters, in MB: "rss_mb" the manager, "anon_mb" its anonymous part (heap),
// "bare_rss_mb" the bare program, "vs_bare" the ratio. The "slim" run has profiles of three lines under
// the same names: what it saves is the profile text the listed servers keep.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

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

void ManagerMemory(benchmark::State& state, bool slim) {
    for (auto _ : state) {
        TOwnPrograms programs;
        TDesktopSession session(programs.Options());
        TFakeService service(session.SystemBus());
        if (!programs.Copied || !session.IsRunning() || !service.Start()) {
            state.SkipWithError("the desktop session did not come up");
            return;
        }
        const ScopedEnv runtime("XDG_RUNTIME_DIR", session.RuntimeFolder());
        const QString folder =
            TShell::GetKnownPath(FOLDERID_ProgramData) + QStringLiteral("/Quelmar/Configs");
        if (slim) {
            QDir().mkpath(folder);
            for (int i = 0; i < Bench::kProfiles; ++i)
                WriteFile(folder + QLatin1Char('/') + Bench::ProfileName(i) + QStringLiteral(".ovpn"),
                          "client\r\nproto udp\r\nremote 10.0.0.1 1194\r\n");
        } else {
            Bench::WriteProfiles(folder);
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
            120000);
        if (!shown) {
            state.SkipWithError("the manager never showed the list");
            return;
        }
        QThread::sleep(2);
        const double rss = StatusMb(manager.Pid(), "VmRSS");
        const double anon = StatusMb(manager.Pid(), "RssAnon");

        const json rows = probe.Act("cells", QStringLiteral("grdServers")).value("rows", json::array());
        QFile file(session.Folder() + QStringLiteral("/rows.tsv"));
        if (!file.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the rows");
            return;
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
        if (bare.ReadLine(60000) != QLatin1String("shown")) {
            state.SkipWithError("the bare program never showed its rows");
            return;
        }
        QThread::sleep(1);
        const double bareRss = StatusMb(bare.Pid(), "VmRSS");
        state.counters["rows"] = double(rows.size());
        state.counters["rss_mb"] = rss;
        state.counters["anon_mb"] = anon;
        state.counters["bare_rss_mb"] = bareRss;
        state.counters["vs_bare"] = bareRss > 0 ? rss / bareRss : 0;
    }
}

void BM_ManagerMemory(benchmark::State& state) {
    ManagerMemory(state, false);
}
BENCHMARK(BM_ManagerMemory)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ManagerMemorySlimProfiles(benchmark::State& state) {
    ManagerMemory(state, true);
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
