// Cost of the registry store's typed reads and atomic writes, and of saving a client's change of settings.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "Logging.h"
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

// What a client's change of a mebibyte of skipped items holds the service's owner thread for: parsing it and
// applying it, with the log at the service's usual level. Goal: at most 50 ms on a quiet machine.
// Takes what the service's log takes at its usual level and formats it, as its appenders would.
class TInfoLogger : public ILogger {
public:
    bool IsEnabled(TLogLevel level, TLogEventTypes) const override { return level >= TLogLevel::Info; }
    void Log(TLogEvent event) override { benchmark::DoNotOptimize(TLogAppenderBase::FormatMessage(event)); }
};

void BM_SaveConfigurationSkippedMebibyte(benchmark::State& state) {
    Store s;
    TRegistryConfigWriter writer;
    writer.FLog = std::make_shared<TInfoLogger>();
    writer.Initialize();
    const bool windowKeys = state.range(0) == 1;
    QString change = QStringLiteral("[");
    for (int i = 0;; ++i) {
        const QString item = windowKeys ? QStringLiteral(R"({"FID":"Coord.fm%1","FValue":"1,2,3,4"})").arg(i)
                                        : QStringLiteral(R"({"FID":"a"})");
        if (change.size() + item.size() + 2 > 1024 * 1024) break;
        if (i) change += u',';
        change += item;
    }
    change += u']';
    double longest = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        writer.SaveChanges(ParseChanges(change), IsClientWritableKey);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        longest = std::max(longest, ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["longest_ms"] = longest;
    state.SetLabel(QStringLiteral("%1; goal at most 50 ms: %2")
                       .arg(windowKeys ? "window keys past the bound" : "items a client may not write",
                            longest <= 50 ? "met" : "MISSED")
                       .toStdString());
}
BENCHMARK(BM_SaveConfigurationSkippedMebibyte)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
