// Cost of the registry store's typed reads and atomic writes, and of saving a client's change of settings.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cstdlib>

#include "Quelmar.Configuration.h"
#include "RegistryEx.h"

using namespace Quelmar;

namespace {

struct Store {
    QTemporaryDir dir;
    TRegistryEx reg;
    Store() {
        ::setenv("QUELMAR_ROOT", dir.path().toUtf8().constData(), 1);
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        reg.OpenKey("Software\\Quelmar", true);
        for (int i = 0; i < 89; ++i)
            reg.WriteStringSmart(QStringLiteral("Item%1").arg(i), QStringLiteral("value %1").arg(i));
    }
};

void BM_ReadStringSmart(benchmark::State& state) {
    Store s;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.reg.ReadStringSmart("Item44"));
}
BENCHMARK(BM_ReadStringSmart);

void BM_WriteString(benchmark::State& state) {
    Store s;
    int i = 0;
    for (auto _ : state)
        s.reg.WriteString("Item44", QString::number(++i));
}
BENCHMARK(BM_WriteString);

// What SaveConfiguration does with a client's change of n items: settings the manager writes, and as many
// window keys, all new, so that a long change also meets the bound on their count. The cost of an item must
// not grow with the length of the change.
void BM_SaveConfiguration(benchmark::State& state) {
    Store s;
    TRegistryConfigWriter writer;
    writer.Initialize();
    const char* const settings[] = {"PrimaryDNS", "LastConnectedServer", "FavoriteServers",
                                    "CustomConfigLines"};
    const int n = static_cast<int>(state.range(0));
    std::vector<TConfAttr> items;
    for (int i = 0; i < n; ++i)
        items.emplace_back(i % 2 ? QStringLiteral("Coord.fmForm%1").arg(i)
                                 : QString::fromLatin1(settings[(i / 2) % std::size(settings)]),
                           QStringLiteral("%1,20,640,480").arg(i), true);
    const QString change = SerializeAttrs(items);
    for (auto _ : state)
        writer.SaveChanges(change, IsClientWritableKey);
    state.counters["per_item"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SaveConfiguration)->Arg(1)->Arg(30)->Arg(2000)->Unit(benchmark::kMicrosecond);

} // namespace
