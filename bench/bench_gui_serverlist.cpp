// The server list page with 20,000 servers, offscreen. Each operation is timed on the GUI thread with its
// repaint, beside a bare QTableView (no delegate, no page) over a model holding the page's cell texts, given
// the rows the page shows afterwards, with its repaint in the same run, in turns. Judged by the median of the
// rounds' ratios in the GUI thread's processor time, which a loaded machine disturbs less ("cpu_vs_bare";
// "cpu_ms" and "bare_cpu_ms" the means); the median of the rounds' ratios in wall time is printed beside it
// ("vs_bare"; "bare_ms" the bare view's mean wall time), with "max_ms", the longest single operation of the
// page, and "min_vs_bare", the ratio of the shortest processor times of each, which a busy machine disturbs
// least. A load payload is also timed from its arrival to the cells drawn with its values: the catalogue's
// merge on a worker thread, the record handed to the page on the GUI thread as the main window does, the
// page's next refresh tick and its repaint. The stall benchmarks report the longest gap of a 1 ms timer
// while code 37 payloads are handled (the catalogue's merge and reload on a worker thread, as the main window
// runs them), in wall time and in GUI-thread processor time, beside the same gaps with nothing to do. Each
// prints its figures and goals on one line: the page at most 2 times the bare view in GUI-thread processor
// time, and no GUI-thread slice over 16 ms of wall time (on a quiet machine).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <time.h>
#include <vector>

#include "BenchCatalogue.h"
#include "BenchFigures.h"
#include "FrameServers.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.ServerGrid.h"
#include "Quelmar.ServiceLocator.h"
#include "dmFlags.h"

using namespace Quelmar;
using Quelmar::Bench::Median;

namespace {

using Clock = std::chrono::steady_clock;
using TFormContext = TfServers::TFormContext;

constexpr int kServers = 20000;
constexpr double kRatioGoal = 2;
constexpr double kSliceGoalMs = 16;

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The GUI thread's own processor time: on a shared machine the wall time also holds the slices others took.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

class TEvents : public IApplicationEvents {
public:
    TServiceMessageEvent Event;
    TServiceMessageEvent& OnServiceMessage() override { return Event; }
};

class TPage {
public:
    TPage() {
        ::setenv("QUELMAR_ROOT", FRoot.path().toUtf8().constData(), 1);
        InitConfiguration(FContainer);
        RegisterServices(FContainer);
        FContainer.RegisterType<TDMFlags>().Implements<TDMFlags>().Implements<IFlagsProvider>().AsSingleton();
        FContainer.Build();
        const auto config = FContainer.Resolve<IWritableConfiguration>();
        config->SetValue(TConfigItemID::UpdateServersOnAppStart, false);
        Bench::WriteProfiles(config->GetValue(TConfigItemID::OpenVPNConfigPath).ToString(), kServers);
        const auto local = FContainer.Resolve<IObservableDynamicConfiguration>();
        local->SetValue(QStringLiteral("LocalIP"), QStringLiteral("10.0.0.1"));
        local->SetValue(QStringLiteral("ConnectionState"), 11);
        Catalogue = FContainer.Resolve<TOpenVPNServersProvider>();
        Catalogue->GetServers();

        Frame.FCfg = config;
        Frame.FLocalCfg = local;
        Frame.FAppEvents = Events;
        Frame.FPrvServers = Catalogue;
        Frame.FFlags = FContainer.Resolve<TDMFlags>();
        Frame.resize(536, 720);
        Frame.Initialize();
        Frame.show();
        Frame.UpdateContext(TFormContext::ServersAll);
        Frame.Start();

        Bare.setModel(&BareModel);
        Bare.resize(Frame.grdServers->size());
        Bare.show();
        if (!QTest::qWaitForWindowExposed(&Frame) || !QTest::qWaitForWindowExposed(&Bare))
            qFatal("the views were never shown");
    }
    ~TPage() {
        Frame.Stop();
        UnregisterServices();
    }

    // The page's rows as they are now.
    std::vector<TServerGridModel::TRow> Rows() const {
        std::vector<TServerGridModel::TRow> rows;
        for (int r = 0; r < Frame.GridModel->rowCount(); ++r)
            rows.push_back(Frame.GridModel->Row(r));
        return rows;
    }
    // A payload of new users and pings for every server.
    QString Payload(int round) const {
        QStringList items;
        for (int i = 0; i < kServers; ++i)
            items << QStringLiteral(R"({"Name":"%1","Ping":%2,"Usr":%3})")
                         .arg(Bench::ProfileName(i))
                         .arg(10 + (i * 7 + round) % 200)
                         .arg((i + round) % 25);
        return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    void Send(COMResultCode code, const QString& text) { Events->Event.Invoke(nullptr, {code, text}); }

    std::shared_ptr<TOpenVPNServersProvider> Catalogue;
    std::shared_ptr<TEvents> Events = std::make_shared<TEvents>();
    TfServers Frame;
    TServerGridModel BareModel;
    QTableView Bare;

private:
    QTemporaryDir FRoot;
    TContainer FContainer;
};

// Made by the first benchmark that needs it, and gone before the application: its widgets and timers
// cannot outlive QApplication.
std::unique_ptr<TPage> GPage;

TPage& Page() {
    if (!GPage) GPage = std::make_unique<TPage>();
    return *GPage;
}

// Times the page's operation and the bare view's in turns; both include their repaint.
template <class F, class B, class P = void (*)(int)>
void Compare(
    benchmark::State& state, const char* what, F page, B bare, P prepare = [](int) {}) {
    TPage& p = Page();
    double bareTotal = 0, longest = 0, pageCpu = 0, bareCpu = 0;
    double pageCpuMin = 1e9, bareCpuMin = 1e9;
    std::vector<double> cpuRatios, wallRatios;
    int round = 0;
    for (auto _ : state) {
        prepare(round);
        auto start = Clock::now();
        double cpu = ThreadCpuMs();
        page(round);
        p.Frame.grdServers->viewport()->repaint();
        const double pageMs = Ms(Clock::now() - start);
        const double pageCpuMs = ThreadCpuMs() - cpu;
        pageCpu += pageCpuMs;
        pageCpuMin = std::min(pageCpuMin, pageCpuMs);
        start = Clock::now();
        cpu = ThreadCpuMs();
        bare(round);
        p.Bare.viewport()->repaint();
        const double bareMs = Ms(Clock::now() - start);
        const double bareCpuMs = ThreadCpuMs() - cpu;
        bareCpu += bareCpuMs;
        bareCpuMin = std::min(bareCpuMin, bareCpuMs);
        state.SetIterationTime(pageMs / 1000);
        cpuRatios.push_back(pageCpuMs / bareCpuMs);
        wallRatios.push_back(pageMs / bareMs);
        bareTotal += bareMs;
        longest = std::max(longest, pageMs);
        ++round;
    }
    const double n = double(state.iterations());
    const double cpuRatio = Median(cpuRatios), wallRatio = Median(wallRatios);
    state.counters["bare_ms"] = bareTotal / n;
    state.counters["vs_bare"] = wallRatio;
    state.counters["max_ms"] = longest;
    state.counters["cpu_ms"] = pageCpu / n;
    state.counters["bare_cpu_ms"] = bareCpu / n;
    state.counters["cpu_vs_bare"] = cpuRatio;
    state.counters["min_vs_bare"] = pageCpuMin / bareCpuMin;
    std::printf(
        "%s at %d servers, %d rounds: page %.2f ms, bare view %.2f ms of GUI-thread time; median of the "
        "rounds' ratios %.2fx (goal at most %.0fx: %s), in wall time %.2fx; longest %.1f ms wall (goal at "
        "most %.0f ms: %s)\n",
        what, kServers, round, pageCpu / n, bareCpu / n, cpuRatio, kRatioGoal,
        Verdict(cpuRatio <= kRatioGoal), wallRatio, longest, kSliceGoalMs, Verdict(longest <= kSliceGoalMs));
}

void BM_UpdateContext(benchmark::State& state) {
    TPage& p = Page();
    p.Frame.SetFilterText(QString());
    const auto rows = p.Rows();
    Compare(
        state, "UpdateContext", [&](int) { p.Frame.UpdateContext(TFormContext::ServersAll); },
        [&](int) { p.BareModel.SetRows(rows); });
}
BENCHMARK(BM_UpdateContext)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_TwoLetterFilter(benchmark::State& state) {
    TPage& p = Page();
    const QString texts[] = {QStringLiteral("ge"), QStringLiteral("an")};
    std::vector<TServerGridModel::TRow> rows[2];
    // The first search in a context also makes the text of its names that later searches read.
    p.Frame.UpdateContext(TFormContext::ServersAll);
    const double cpu = ThreadCpuMs();
    p.Frame.SetFilterText(texts[0]);
    std::printf("First two-letter search in a context at %d servers: %.2f ms of GUI-thread time, repaint "
                "left out (no goal)\n",
                kServers, ThreadCpuMs() - cpu);
    for (int i = 0; i < 2; ++i) {
        p.Frame.SetFilterText(texts[i]);
        rows[i] = p.Rows();
    }
    Compare(
        state, "Two-letter filter", [&](int round) { p.Frame.SetFilterText(texts[round % 2]); },
        [&](int round) { p.BareModel.SetRows(rows[round % 2]); });
    p.Frame.SetFilterText(QString());
}
BENCHMARK(BM_TwoLetterFilter)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_UpdateServerInfo(benchmark::State& state) {
    TPage& p = Page();
    p.Frame.SetFilterText(QString());
    const QString payloads[] = {p.Payload(1), p.Payload(2)};
    p.BareModel.SetRows(p.Rows());
    std::vector<TServerGridModel::TLoadAndPing> values[2];
    for (int i = 0; i < 2; ++i) {
        p.Catalogue->DeserializeProperties(payloads[i]);
        for (const TBoundVPNServerPtr& s : p.Frame.BoundServerList())
            values[i].push_back({s->GetLoadStr(), QString::number(s->GetPing()) + QStringLiteral(" ms")});
    }
    // The main window merges the payload before the page sees it.
    Compare(
        state, "UpdateServerInfo", [&](int) { p.Frame.UpdateServerInfo(); },
        [&](int round) { p.BareModel.SetLoadAndPing(values[round % 2]); },
        [&](int round) { p.Catalogue->DeserializeProperties(payloads[round % 2]); });
}
BENCHMARK(BM_UpdateServerInfo)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// Sees the page's cells drawn after the model announced new values.
class TCellsWatch : public QObject {
public:
    bool Armed = false;
    bool Changed = false;
    bool Painted = false;
    Clock::time_point ChangedAt;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && Changed) Painted = true;
        return QObject::eventFilter(watched, event);
    }
    void DataChanged() {
        if (!Armed || Changed) return;
        Changed = true;
        ChangedAt = Clock::now();
    }
};

// A load payload from its arrival to the cells drawn with its values, in wall time: the catalogue merges it
// on a worker thread, the record then reaches the page on the GUI thread (as the main window hands it on),
// the page's refresh tick rewrites the cells, and the repaint draws them.
void BM_Code37PayloadToCells(benchmark::State& state) {
    TPage& p = Page();
    p.Frame.SetFilterText(QString());
    TCellsWatch watch;
    p.Frame.grdServers->viewport()->installEventFilter(&watch);
    const QMetaObject::Connection changes =
        QObject::connect(p.Frame.GridModel, &QAbstractItemModel::dataChanged, [&] { watch.DataChanged(); });
    std::vector<double> total, merge, toTick, draw;
    int round = 0;
    for (auto _ : state) {
        const QString payload = p.Payload(1000 + ++round);
        // The page settled: no refresh of an earlier round pending.
        QTest::qWait(2 * TfServers::RefreshUIIntervalMs);
        watch.Armed = watch.Changed = watch.Painted = false;
        Clock::time_point merged, handed;
        const Clock::time_point arrival = Clock::now();
        std::thread worker([&] {
            p.Catalogue->DeserializeProperties(payload);
            merged = Clock::now();
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    handed = Clock::now();
                    watch.Armed = true;
                    p.Send(rcEventVPNServersUpdated, payload);
                },
                Qt::QueuedConnection);
        });
        while (!watch.Painted)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const Clock::time_point drawn = Clock::now();
        worker.join();
        state.SetIterationTime(std::chrono::duration<double>(drawn - arrival).count());
        total.push_back(Ms(drawn - arrival));
        merge.push_back(Ms(merged - arrival));
        toTick.push_back(Ms(watch.ChangedAt - handed));
        draw.push_back(Ms(drawn - watch.ChangedAt));
    }
    QObject::disconnect(changes);
    p.Frame.grdServers->viewport()->removeEventFilter(&watch);
    state.counters["merge_ms"] = Median(merge);
    state.counters["until_tick_ms"] = Median(toTick);
    state.counters["draw_ms"] = Median(draw);
    std::printf("Code 37 payload from its arrival to the rewritten cells at %d servers, median of %d rounds: "
                "%.1f ms wall (the merge on a worker thread %.1f ms; then until the page's refresh tick, "
                "every %d ms, %.1f ms; the rewrite and repaint %.1f ms; no goal)\n",
                kServers, round, Median(total), Median(merge), TfServers::RefreshUIIntervalMs, Median(toTick),
                Median(draw));
}
BENCHMARK(BM_Code37PayloadToCells)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_SortLink(benchmark::State& state) {
    TPage& p = Page();
    QLabel* links[] = {p.Frame.lblConnectionSortByDistance, p.Frame.lblConnectionSortByPing};
    std::vector<TServerGridModel::TRow> rows[2];
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(links[i], Qt::LeftButton);
        rows[i] = p.Rows();
    }
    Compare(
        state, "Sort link", [&](int round) { QTest::mouseClick(links[round % 2], Qt::LeftButton); },
        [&](int round) { p.BareModel.SetRows(rows[round % 2]); });
}
BENCHMARK(BM_SortLink)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The longest gap between the ticks of a 1 ms timer while the work runs and the page settles, in wall time
// ("stall_ms") and in the GUI thread's processor time ("slice_ms": the longest piece of work, without the
// time other programs on a loaded machine took from it).
struct TStall {
    double WallMs = 0;
    double CpuMs = 0;
    void Add(const TStall& other) {
        WallMs = std::max(WallMs, other.WallMs);
        CpuMs = std::max(CpuMs, other.CpuMs);
    }
    // Alone: the gaps with nothing to do, the machine's own reference, which has no goal.
    void Report(benchmark::State& state, const char* what, bool alone = false) const {
        state.counters["stall_ms"] = WallMs;
        state.counters["slice_ms"] = CpuMs;
        std::printf("%s at %d servers: longest GUI-thread gap %.1f ms wall, %.1f ms processor time", what,
                    kServers, WallMs, CpuMs);
        if (alone)
            std::printf(" (the machine alone; no goal)\n");
        else
            std::printf(" (goal: none over %.0f ms wall: %s)\n", kSliceGoalMs,
                        Verdict(WallMs <= kSliceGoalMs));
    }
};

template <class F> TStall LongestStall(F work) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    double lastCpu = 0;
    TStall longest;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double cpu = ThreadCpuMs();
        if (last) longest.Add({double(now - last) / 1e6, cpu - lastCpu});
        last = now;
        lastCpu = cpu;
    });
    ticker.start(1);
    QTest::qWait(20);
    work();
    QTest::qWait(3 * TfServers::RefreshUIIntervalMs);
    return longest;
}

// The catalogue's work on a worker thread, while the GUI thread goes on.
template <class F> void OffThread(F work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    while (!done)
        QTest::qWait(1);
    worker.join();
}

// The same ticks with nothing to do: what the machine alone gives as the longest gap.
void BM_StallIdle(benchmark::State& state) {
    Page();
    TStall worst;
    for (auto _ : state)
        worst.Add(LongestStall([] {}));
    worst.Report(state, "Nothing to do", true);
}
BENCHMARK(BM_StallIdle)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StallCode37Payload(benchmark::State& state) {
    TPage& p = Page();
    int round = 0;
    TStall worst;
    for (auto _ : state) {
        const QString payload = p.Payload(++round);
        worst.Add(LongestStall([&] {
            OffThread([&] { p.Catalogue->DeserializeProperties(payload); });
            p.Send(rcEventVPNServersUpdated, payload);
        }));
    }
    worst.Report(state, "Code 37 payload");
}
BENCHMARK(BM_StallCode37Payload)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StallCode37Reload(benchmark::State& state) {
    TPage& p = Page();
    TStall worst;
    for (auto _ : state)
        worst.Add(LongestStall([&] {
            OffThread([&] { p.Catalogue->ReloadServerList(); });
            p.Send(rcEventVPNServersUpdated, QStringLiteral("*"));
        }));
    worst.Report(state, "Code 37 reload");
}
BENCHMARK(BM_StallCode37Reload)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Inside the application's run, as in the manager: the page handles service records only then.
    QTimer::singleShot(0, [] {
        benchmark::RunSpecifiedBenchmarks();
        QCoreApplication::quit();
    });
    Application::Run(app);
    benchmark::Shutdown();
    GPage.reset();
    return 0;
}
