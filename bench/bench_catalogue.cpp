// A full catalogue load of 5,000 profiles with a warm properties cache, beside the time it takes just to
// read the same files' bytes in the same run ("vs_read" is the ratio of the two); the resident memory a
// loaded catalogue adds per server; and the peak a second load adds while a reader holds the first list.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <malloc.h>
#include <string>

#include "BenchCatalogue.h"
#include "FileHelpers.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServiceLocator.h"
#include "ShellUtils.h"

using namespace Quelmar;

namespace {

using Bench::kProfiles;

class Catalogues {
public:
    Catalogues() {
        ::setenv("QUELMAR_ROOT", FRoot.path().toUtf8().constData(), 1);
        InitConfiguration(FContainer);
        RegisterServices(FContainer);
        Folder = FContainer.Resolve<IConfiguration>()->GetValue(TConfigItemID::OpenVPNConfigPath).ToString();
        Bench::WriteProfiles(Folder);
        // The first load enriches every server and writes the cache: the loads measured find it warm.
        New()->GetServers();
    }
    ~Catalogues() { UnregisterServices(); }

    // A catalogue of its own, as a program starting up has.
    std::shared_ptr<TOpenVPNServersProvider> New() {
        auto c = std::make_shared<TOpenVPNServersProvider>();
        c->FCfg = FContainer.Resolve<IConfiguration>();
        c->FLocalCfg = FContainer.Resolve<IDynamicConfiguration>();
        c->FPrvLocations = FContainer.Resolve<ILocationProvider>();
        c->Initialize();
        return c;
    }
    qint64 ReadAllBytes() const {
        qint64 total = 0;
        for (const QString& path : TShell::FindFiles(Folder, QStringLiteral("*.ovpn")))
            total += FileHelpers::ReadFile(path).size();
        return total;
    }

    QString Folder;

private:
    QTemporaryDir FRoot;
    TContainer FContainer;
};

Catalogues& Shared() {
    static Catalogues catalogues;
    return catalogues;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time of this thread, system time included: on a machine shared with other work it shows the cost
// that the wall clock hides under waiting.
double CpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_ReadProfileBytes(benchmark::State& state) {
    Catalogues& c = Shared();
    for (auto _ : state)
        benchmark::DoNotOptimize(c.ReadAllBytes());
}
BENCHMARK(BM_ReadProfileBytes)->Unit(benchmark::kMillisecond);

void BM_FullCatalogueLoad(benchmark::State& state) {
    Catalogues& c = Shared();
    using Clock = std::chrono::steady_clock;
    // The reference of this run: the best of a few reads of the same bytes.
    double read = 1e9, readCpu = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const double cpu = CpuSeconds();
        benchmark::DoNotOptimize(c.ReadAllBytes());
        readCpu = std::min(readCpu, CpuSeconds() - cpu);
        read = std::min(read, Seconds(Clock::now() - start));
    }
    double loads = 0, loadsCpu = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpu = CpuSeconds();
        const auto catalogue = c.New();
        if (catalogue->GetServers()->size() != std::size_t(kProfiles)) state.SkipWithError("servers missing");
        loadsCpu += CpuSeconds() - cpu;
        loads += Seconds(Clock::now() - start);
    }
    state.counters["read_ms"] = read * 1000;
    state.counters["vs_read"] = loads / double(state.iterations()) / read;
    state.counters["vs_read_cpu"] = loadsCpu / double(state.iterations()) / readCpu;
}
BENCHMARK(BM_FullCatalogueLoad)->Unit(benchmark::kMillisecond);

// Resident and peak resident memory of the process, in bytes.
struct TResident {
    double Now = 0;
    double Peak = 0;
};

TResident Resident() {
    TResident r;
    std::ifstream status("/proc/self/status");
    std::string key;
    double kb = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> kb)
            r.Now = kb * 1024;
        else if (key == "VmHWM:" && status >> kb)
            r.Peak = kb * 1024;
    }
    return r;
}

// Freed memory given back to the system, and the peak reset to what is resident now, so that a figure
// shows what lives, not what the allocator keeps.
TResident Settled() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return Resident();
}

// What a loaded catalogue adds to the process, against the same catalogue before it has read its empty
// list, per server; and the peak of a second full load while a reader still holds the first list, against
// the first list's size ("reload_peak_vs_list" at most 1 means nothing of the first list is copied).
void BM_CatalogueMemory(benchmark::State& state) {
    Catalogues& c = Shared();
    double perServer = 0, peakVsList = 0;
    for (auto _ : state) {
        const auto catalogue = c.New();
        const TResident empty = Settled();
        IVPNServerListPtr first = catalogue->GetServers();
        const TResident loaded = Settled();
        const double list = loaded.Now - empty.Now;
        catalogue->LoadServerList();
        const TResident reloaded = Resident();
        if (catalogue->GetServers() == first) state.SkipWithError("no new list");
        perServer += list / kProfiles;
        peakVsList += (reloaded.Peak - loaded.Now) / list;
    }
    state.counters["bytes_per_server"] = perServer / double(state.iterations());
    state.counters["reload_peak_vs_list"] = peakVsList / double(state.iterations());
}
BENCHMARK(BM_CatalogueMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
