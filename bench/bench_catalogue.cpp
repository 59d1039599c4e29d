// A full catalogue load of 5,000 profiles, with a warm properties cache (goal at most 1.5 times the read) and
// cold (no cache yet, so every server is enriched and located and the cache written), beside the time it
// takes just to read the same files' bytes with plain readdir, openat and read in the same run ("vs_read"
// is the ratio of the two); the resident memory a loaded catalogue adds per server; and the peak a second
// load adds while a reader holds the first list. The location database is the one the tests generate (a
// few city blocks; nothing real is shipped beside the benchmarks).

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchCatalogue.h"
#include "BenchFigures.h"
#include "CatalogueTestSupport.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServiceLocator.h"

using namespace Quelmar;

namespace {

using Bench::kProfiles;
using Bench::Median;
constexpr double kWarmGoal = 1.5;

class Catalogues {
public:
    Catalogues() {
        ::setenv("QUELMAR_ROOT", FRoot.path().toUtf8().constData(), 1);
        InitConfiguration(FContainer);
        RegisterServices(FContainer);
        const auto config = FContainer.Resolve<IWritableConfiguration>();
        Folder = config->GetValue(TConfigItemID::OpenVPNConfigPath).ToString();
        CacheFile = QDir(Folder).filePath(config->GetValue(TConfigItemID::ConfigCacheFileName).ToString());
        const QString database = QDir(FRoot.path()).filePath(QStringLiteral("IP2LOCATION-LITE-DB5.BIN"));
        Testing::WriteFile(database, Testing::BuildDatabase(Testing::FixtureRanges(), true));
        config->SetValue(TConfigItemID::IP2LocFilePath, database);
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
    // The profiles' bytes read with nothing but the system calls: the least any load must do.
    qint64 ReadAllBytes() const {
        DIR* dir = ::opendir(QFile::encodeName(Folder).constData());
        if (!dir) std::abort();
        static char buffer[1 << 16];
        qint64 total = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.size() < 5 || name.substr(name.size() - 5) != ".ovpn") continue;
            const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
                total += got;
            ::close(fd);
        }
        ::closedir(dir);
        return total;
    }
    void DropCache() const { QFile::remove(CacheFile); }

    QString Folder;
    QString CacheFile;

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

// A full load by a new catalogue, with the properties cache of the last load or (cold) none. Each round
// reads the profiles' bytes plainly and then loads them, so that both sides meet the same moment of a
// busy machine; the ratio is the median of the rounds' ratios.
void FullLoad(benchmark::State& state, bool cold) {
    Catalogues& c = Shared();
    using Clock = std::chrono::steady_clock;
    std::vector<double> loads, reads, ratios, cpuRatios;
    for (auto _ : state) {
        state.PauseTiming();
        if (cold) c.DropCache();
        auto start = Clock::now();
        double cpu = CpuSeconds();
        benchmark::DoNotOptimize(c.ReadAllBytes());
        const double readCpu = CpuSeconds() - cpu;
        const double read = Seconds(Clock::now() - start);
        state.ResumeTiming();
        start = Clock::now();
        cpu = CpuSeconds();
        const auto catalogue = c.New();
        if (catalogue->GetServers()->size() != std::size_t(kProfiles)) state.SkipWithError("servers missing");
        const double loadCpu = CpuSeconds() - cpu;
        const double load = Seconds(Clock::now() - start);
        loads.push_back(load);
        reads.push_back(read);
        ratios.push_back(load / read);
        cpuRatios.push_back(loadCpu / readCpu);
    }
    if (loads.empty()) return;
    const double ratio = Median(ratios);
    state.counters["read_ms"] = Median(reads) * 1000;
    state.counters["vs_read"] = ratio;
    state.counters["vs_read_cpu"] = Median(cpuRatios);
    const char* const what = cold ? "cold (no properties cache)" : "warm";
    if (cold)
        std::printf("Catalogue load of %d profiles, %s: %.1f ms, plain read %.1f ms (median of the rounds' "
                    "ratios %.2fx; no goal); located with the tests' generated database\n",
                    kProfiles, what, Median(loads) * 1000, Median(reads) * 1000, ratio);
    else
        std::printf("Catalogue load of %d profiles, %s: %.1f ms, plain read %.1f ms (median of the rounds' "
                    "ratios %.2fx, goal at most %.1fx: %s); located with the tests' generated database\n",
                    kProfiles, what, Median(loads) * 1000, Median(reads) * 1000, ratio, kWarmGoal,
                    ratio <= kWarmGoal ? "met" : "MISSED");
}

void BM_FullCatalogueLoad(benchmark::State& state) {
    FullLoad(state, false);
}
BENCHMARK(BM_FullCatalogueLoad)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ColdCatalogueLoad(benchmark::State& state) {
    FullLoad(state, true);
}
BENCHMARK(BM_ColdCatalogueLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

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
