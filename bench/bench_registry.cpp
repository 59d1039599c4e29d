// Cost of the registry store's typed reads and atomic writes.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cstdlib>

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

} // namespace
